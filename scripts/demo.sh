#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
build_dir="$("$root/scripts/build.sh" | tail -n 1)"

echo "Built into $build_dir:"
find "$build_dir" -maxdepth 3 -type f \( -name 'libmvfhir*' -o -name 'mvfhir_*' \) | sort
echo "The demo window is not part of this build yet."
