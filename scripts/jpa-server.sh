#!/usr/bin/env bash
# HAPI FHIR's JPA server for the tests (tests/jpa-server): DSTU3 at /fhir/
# and R4 at /r4/ in one JVM on one port, each release with its own Spring
# context and in-memory H2 database (emptied when the server stops), on
# 127.0.0.1 only, bulk export enabled. It needs a minute or two to start.
#   scripts/jpa-server.sh start [PORT]   build if needed, start, wait for both metadata
#   scripts/jpa-server.sh stop           stop it by its process id
#   scripts/jpa-server.sh build          build it (Maven) if its sources changed
# State goes to $MV_JPA_SERVER_STATE (default build/jpa-server): pid, port,
# log, and the base URLs, url (DSTU3) and r4url (R4), written once both answer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
state="${MV_JPA_SERVER_STATE:-$root/build/jpa-server}"
server="$root/tests/jpa-server"
main_class="$server/target/classes/org/mvfhir/jpaserver/JpaServer.class"
# Seconds to wait for both releases' metadata: the JVM needs about 50 s
# alone on two cores, more beside a build.
start_timeout="${MV_JPA_SERVER_TIMEOUT:-240}"

build_server() {
  if [ ! -f "$main_class" ] || [ ! -d "$server/target/lib" ] ||
     [ -n "$(find "$server/src" "$server/pom.xml" -newer "$main_class" 2>/dev/null)" ]; then
    echo "jpa-server: building HAPI's JPA server (Maven)" >&2
    (cd "$server" && mvn -q -B package -DskipTests) >&2
  fi
}

answers() {
  curl -s -o /dev/null -m 5 -w '%{http_code}' "$1" 2>/dev/null | grep -q 200
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start() {
  local port="${1:-}"
  mkdir -p "$state"
  if [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; then
    echo "jpa-server: already running (process $(cat "$state/pid"))" >&2
    return 0
  fi
  build_server
  [ -n "$port" ] || port="$(free_port)"
  nohup java -Xmx2g -cp "$server/target/classes:$server/target/lib/*" org.mvfhir.jpaserver.JpaServer "$port" \
    > "$state/server.log" 2>&1 < /dev/null &
  echo $! > "$state/pid"
  echo "$port" > "$state/port"
  local url="http://127.0.0.1:$port/fhir/" r4url="http://127.0.0.1:$port/r4/"
  local deadline=$((SECONDS + start_timeout))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if answers "${url}metadata" && answers "${r4url}metadata"; then
      echo "$url" > "$state/url"
      echo "$r4url" > "$state/r4url"
      echo "jpa-server: ready at $url (DSTU3) and $r4url (R4)" >&2
      return 0
    fi
    if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then break; fi
    sleep 1
  done
  echo "jpa-server: did not answer at $url and $r4url; log:" >&2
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
      for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$state/pid" "$state/url" "$state/r4url"
  fi
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop ;;
  build) build_server ;;
  *) echo "usage: scripts/jpa-server.sh start [PORT] | stop | build" >&2; exit 2 ;;
esac
