#!/usr/bin/env bash
# Requests per second against the local test server's R4 endpoint, in one
# run on this machine: mvfhir's FhirClient (one at a time) and
# FhirAsyncClient (8 in flight), the same with creates through the lower
# level, HAPI FHIR's generic client (1 and 8 threads), fhirpy's
# AsyncFHIRClient (1 and 8 in flight) and, for the server's own limit,
# libcurl without FHIR parsing (1, 8 and 16 in flight, and 8 without
# compressed answers). Each program makes
# COUNT Patients, then reads each one back and checks it. The runs are
# interleaved over rounds, each round in another order; a figure is the
# median over the rounds. Starts its own server (on a free port, state in
# the build folder) and stops it on exit. Prints a Markdown table and writes
# it into docs/performance.md ("## Requests in flight").
#   bench/compare/inflight.sh
# MV_INFLIGHT_COUNT (default 2000) and MV_INFLIGHT_ROUNDS (default 3) change the size.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/bench/compare"
count="${MV_INFLIGHT_COUNT:-2000}"
rounds="${MV_INFLIGHT_ROUNDS:-3}"

"$root/scripts/setup.sh"
build_dir="$("$root/scripts/build.sh" | tail -n 1)"
echo "inflight: HAPI FHIR's client (Maven)" >&2
(cd "$here/hapi-client" && mvn -q -B -Dstyle.color=never package -DskipTests) >&2

venv="$build_dir/fhirpy-venv"
if [ ! -x "$venv/bin/python" ]; then
  if ! python3 -m venv "$venv" 2>/dev/null; then
    rm -rf "$venv"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv >/dev/null
    python3 -m venv "$venv"
  fi
fi
if ! "$venv/bin/python" -c 'import fhirpy' 2>/dev/null; then
  echo "inflight: fhirpy (pip)" >&2
  "$venv/bin/pip" install -q fhirpy==2.3.1
fi
fhirpy_version="$("$venv/bin/python" -c 'import importlib.metadata as m; print(m.version("fhirpy"), m.version("aiohttp"))')"

# Our own server, stopped however this script ends.
export MV_SERVER_STATE="$build_dir/inflight-server"
mkdir -p "$MV_SERVER_STATE"
trap '"$root/scripts/server.sh" stop' EXIT
trap 'exit 130' INT TERM
"$root/scripts/server.sh" start
base="$(cat "$MV_SERVER_STATE/r4url")"

ours="$build_dir/bench/mvfhir_inflight"
hapi=(java -cp "$here/hapi-client/target/classes:$here/hapi-client/target/lib/*" org.mvfhir.bench.HapiClientBench)
fhirpy=("$venv/bin/python" "$here/inflight_fhirpy.py")

# key and command (without base and count) of each run
runs=(
  "ours-client-1|$ours client"
  "ours-async-8|$ours async"
  "ours-lower-1|$ours lower"
  "ours-lower-8|$ours lower"
  "hapi-1|${hapi[*]}"
  "hapi-8|${hapi[*]}"
  "fhirpy-1|${fhirpy[*]}"
  "fhirpy-8|${fhirpy[*]}"
  "raw-1|$ours raw"
  "raw-8|$ours raw"
  "raw-16|$ours raw"
  "rawplain-8|$ours rawplain"
)

results="$build_dir/inflight-results"
rm -rf "$results"
mkdir -p "$results"
# The server's first requests (its JIT, its first connections), untimed.
echo "inflight: warming the server" >&2
"$ours" raw "$base" "$count" 8 > /dev/null
"$ours" async "$base" "$count" 8 > /dev/null

start=$SECONDS
for round in $(seq 1 "$rounds"); do
  n=${#runs[@]}
  for step in $(seq 0 $((n - 1))); do
    # each round starts further along the list
    entry="${runs[$(((step + (round - 1) * 4) % n))]}"
    key="${entry%%|*}"
    read -r -a command <<< "${entry#*|}"
    echo "inflight: round $round of $rounds: $key" >&2
    cut -d ' ' -f 1 /proc/loadavg >> "$results/$key.load"
    if ! "${command[@]}" "$base" "$count" "${key##*-}" > "$results/$key.$round.txt"; then
      echo "inflight: $key failed (round $round)" >&2
      exit 1
    fi
  done
done
echo "inflight: $rounds rounds in $((SECONDS - start)) s" >&2

python3 "$here/inflight_table.py" "$results" "$root/docs/performance.md" "$count" "$rounds" \
  "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)" "$(nproc)" "$fhirpy_version"
