#!/usr/bin/env bash
# Checks that the README's first code sample is examples/tour.cpp, which the
# suite compiles and runs.
set -euo pipefail
root="$1"
sample="$(awk '/^## Using the library/ {section = 1} section && /^```cpp/ {inside = 1; next}
               inside && /^```/ {exit} inside {print}' "$root/README.md")"
if ! diff <(printf '%s\n' "$sample") "$root/examples/tour.cpp"; then
  echo "README.md's sample differs from examples/tour.cpp" >&2
  exit 1
fi
