#!/usr/bin/env bash
# Takes docs/demo-window.png: the demo window after a Create Patient against
# the local server, under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec xvfb-run -a -s "-screen 0 1024x768x24" "$root/scripts/demo.sh" --grab-after-create "$root/docs/demo-window.png"
