# Sourced by scripts/server.sh and scripts/jpa-server.sh: builds (Maven),
# starts, waits for and stops a Java FHIR server serving DSTU3 at /fhir/ and
# R4 at /r4/ on 127.0.0.1, then runs the command line's subcommand.
# The sourcing script sets:
#   server_name      name in messages, and the script's name in the usage line
#   server_dir       its Maven project (target/classes, target/lib)
#   server_class     the main class, which takes the port as its one argument
#   java_options     array of JVM options
#   state            folder for pid, port, server.log, url and r4url
#   start_timeout    seconds to wait for both releases' metadata
#   stop_grace       seconds between TERM and KILL
#   probe_timeout    seconds a metadata probe may take
main_class_file="$server_dir/target/classes/${server_class//.//}.class"

build_server() {
  if [ ! -f "$main_class_file" ] || [ ! -d "$server_dir/target/lib" ] ||
     [ -n "$(find "$server_dir/src" "$server_dir/pom.xml" -newer "$main_class_file" 2>/dev/null)" ]; then
    echo "$server_name: building $server_dir (Maven)" >&2
    (cd "$server_dir" && mvn -q -B -Dstyle.color=never package -DskipTests) >&2
  fi
}

answers() {
  curl -s -o /dev/null -m "$probe_timeout" -w '%{http_code}' "$1" 2>/dev/null | grep -q 200
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# The recorded process is alive and is this server (a pid can be reused).
running() {
  [ -f "$state/pid" ] || return 1
  local pid
  pid="$(cat "$state/pid")"
  kill -0 "$pid" 2>/dev/null && grep -qF "$server_class" "/proc/$pid/cmdline" 2>/dev/null
}

# Waits for both releases' metadata; on time-out or a dead server, shows the
# log's end and stops it.
wait_until_ready() {
  local port url r4url waited_from=$SECONDS deadline=$((SECONDS + start_timeout))
  port="$(cat "$state/port")"
  url="http://127.0.0.1:$port/fhir/"
  r4url="http://127.0.0.1:$port/r4/"
  while [ "$SECONDS" -lt "$deadline" ]; do
    if answers "${url}metadata" && answers "${r4url}metadata"; then
      echo "$url" > "$state/url"
      echo "$r4url" > "$state/r4url"
      echo "$server_name: ready at $url (DSTU3) and $r4url (R4) after $((SECONDS - waited_from)) s" >&2
      return 0
    fi
    running || break
    sleep 1
  done
  echo "$server_name: did not answer at $url and $r4url; log:" >&2
  tail -n 20 "$state/server.log" >&2 || true
  stop
  return 1
}

# One start at a time per state folder: a second start (a test run beside a
# start begun earlier, while the code built) waits for the first one's
# server and uses it.
start() {
  local port="${1:-}"
  mkdir -p "$state"
  exec 9> "$state/lock"
  flock -w $((start_timeout + 600)) 9 || { echo "$server_name: another start holds $state/lock" >&2; return 1; }
  if running; then
    if [ -f "$state/url" ]; then
      echo "$server_name: already running (process $(cat "$state/pid"))" >&2
      return 0
    fi
  else
    build_server 9>&-
    [ -n "$port" ] || port="$(free_port)"
    rm -f "$state/url" "$state/r4url"
    nohup java "${java_options[@]}" -cp "$server_dir/target/classes:$server_dir/target/lib/*" "$server_class" "$port" \
      > "$state/server.log" 2>&1 < /dev/null 9>&- &
    echo $! > "$state/pid"
    echo "$port" > "$state/port"
  fi
  wait_until_ready
}

stop() {
  if [ -f "$state/pid" ]; then
    local pid
    pid="$(cat "$state/pid")"
    if running; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 $((stop_grace * 2))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$state/pid" "$state/url" "$state/r4url"
  fi
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop ;;
  build) build_server ;;
  *) echo "usage: scripts/$server_name.sh start [PORT] | stop | build" >&2; exit 2 ;;
esac
