#!/usr/bin/env bash
# Installs what is missing, builds, starts the local FHIR server on the port
# the demo's first server entry names (8080), and runs the demo window.
# Without a display it tells how to run it under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
build_dir="$("$root/scripts/build.sh" | tail -n 1)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != "offscreen" ]; then
  echo "demo: no display. Run it under a virtual one, for example:"
  echo "  xvfb-run -a scripts/demo.sh"
  exit 1
fi

export MV_SERVER_STATE="$build_dir/demo-server"
"$root/scripts/server.sh" start 8080
trap '"$root/scripts/server.sh" stop' EXIT
cd "$build_dir/demo"   # MVFRSTU3.MVL is here: the window loads it from its working directory
./mvfhir_demo "$@"
