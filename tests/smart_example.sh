#!/bin/sh
# Runs examples/smart_backend against the small test server's protected R4
# endpoint: a key pair made by the command line, the client registered with
# the server's test authorization server, then the example.
#   smart_example.sh SERVER_STATE_DIR MVFHIR SMART_BACKEND WORK_DIR
set -eu
state=$1 cli=$2 example=$3 work=$4
origin="http://127.0.0.1:$(cat "$state/port")"
rm -rf "$work"
mkdir -p "$work"
"$cli" keygen --alg ES384 --out "$work/service" > "$work/jwks.json"
client="example-$$"
printf '{"client_id":"%s","scope":"system/*.rs","jwks":%s}' "$client" "$(cat "$work/jwks.json")" |
  curl -sf -H 'Content-Type: application/json' --data-binary @- "$origin/auth/register" > /dev/null
exec "$example" "$origin/smart/" "$client" "$work/service.pem"
