#!/usr/bin/env bash
# The local HAPI FHIR test server (tests/server): DSTU3, every version of
# Patients and Observations in memory (history, conditional and versioned
# writes, JSON Patch, transactions, paging, $everything, $validate), on
# 127.0.0.1 only.
#   scripts/server.sh start [PORT]   build if needed, start, wait for metadata
#   scripts/server.sh stop           stop it by its process id
# State (pid, port, base URL, log) goes to $MV_SERVER_STATE (default build/server).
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
  local url="http://127.0.0.1:$port/fhir/"
  for _ in $(seq 1 120); do
    if curl -s -o /dev/null -m 2 -w '%{http_code}' "${url}metadata" 2>/dev/null | grep -q 200; then
      echo "$url" > "$state/url"
      echo "server: ready at $url" >&2
      return 0
    fi
    if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then break; fi
    sleep 1
  done
  echo "server: did not answer at $url; log:" >&2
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
    rm -f "$state/pid" "$state/url"
  fi
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop ;;
  build) build_server ;;
  *) echo "usage: scripts/server.sh start [PORT] | stop | build" >&2; exit 2 ;;
esac
