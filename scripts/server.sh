#!/usr/bin/env bash
# The local HAPI FHIR test server (tests/server): DSTU3 at /fhir/ and R4 at
# /r4/ in one process on one port, each with its own store keeping every
# version of Patients and Observations in memory (history, conditional and
# versioned writes, JSON Patch, transactions, paging, $everything, $validate),
# on 127.0.0.1 only.
#   scripts/server.sh start [PORT]   build if needed, start, wait for both metadata
#   scripts/server.sh stop           stop it by its process id
# State goes to $MV_SERVER_STATE (default build/server): pid, port, log, and
# the base URLs, url (DSTU3) and r4url (R4), written once both answer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
state="${MV_SERVER_STATE:-$root/build/server}"
server="$root/tests/server"

build_server() {
  if [ ! -f "$server/target/classes/org/mvfhir/testserver/TestServer.class" ] || [ ! -d "$server/target/lib" ] ||
     [ -n "$(find "$server/src" "$server/pom.xml" -newer "$server/target/classes/org/mvfhir/testserver/TestServer.class" 2>/dev/null)" ]; then
    echo "server: building the HAPI test server (Maven)" >&2
    (cd "$server" && mvn -q -B package -DskipTests) >&2
  fi
}

answers() {
  curl -s -o /dev/null -m 2 -w '%{http_code}' "$1" 2>/dev/null | grep -q 200
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start() {
  local port="${1:-}"
  mkdir -p "$state"
  if [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; then
    echo "server: already running at $(cat "$state/url")" >&2
    return 0
  fi
  build_server
  [ -n "$port" ] || port="$(free_port)"
  nohup java -cp "$server/target/classes:$server/target/lib/*" org.mvfhir.testserver.TestServer "$port" \
    > "$state/server.log" 2>&1 < /dev/null &
  echo $! > "$state/pid"
  echo "$port" > "$state/port"
  local url="http://127.0.0.1:$port/fhir/" r4url="http://127.0.0.1:$port/r4/"
  for _ in $(seq 1 120); do
    if answers "${url}metadata" && answers "${r4url}metadata"; then
      echo "$url" > "$state/url"
      echo "$r4url" > "$state/r4url"
      echo "server: ready at $url (DSTU3) and $r4url (R4)" >&2
      return 0
    fi
    if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then break; fi
    sleep 1
  done
  echo "server: did not answer at $url and $r4url; log:" >&2
  tail -n 20 "$state/server.log" >&2 || true
  stop
  return 1
}

stop() {
  if [ -f "$state/pid" ]; then
    local pid
    pid="$(cat "$state/pid")"
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$state/pid" "$state/url" "$state/r4url"
  fi
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop ;;
  build) build_server ;;
  *) echo "usage: scripts/server.sh start [PORT] | stop | build" >&2; exit 2 ;;
esac
