#!/usr/bin/env bash
# Regenerates the typed STU3 classes (include/mvfhir/mvFhir_stu3.h,
# include/mvfhir/stu3/, src/stu3/) and the tests' member probes from the
# definitions library and tools/stu3_classes.list.
#   scripts/stu3classes.sh                    build the generator, regenerate the tree
#   scripts/stu3classes.sh GENERATOR OUT_DIR  only write what it generates into OUT_DIR
#                                             (include/, src/, mvFhir_stu3_probes.cpp)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

generate() {  # generator, output folder
  mkdir -p "$2/include" "$2/src"
  local units
  mapfile -t units < "$root/tests/stu3/probed_units"
  "$1" "$root/definitions/MVFRSTU3.MVL" "$root/tools/stu3_classes.list" "$2/include" "$2/src" \
    "$2/mvFhir_stu3_probes.cpp" "${units[@]}"
}

if [ $# -eq 2 ]; then
  generate "$1" "$2"
  exit 0
fi

cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target mvfhir_stu3gen
# Generated into a scratch folder and moved in only when the generator
# succeeds, so a failed run leaves the tree (and the generator's build) whole.
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
generate "$root/build/mvfhir_stu3gen" "$out"
rm -rf "$root/include/mvfhir/stu3" "$root/src/stu3"
mv "$out/include/stu3" "$root/include/mvfhir/stu3"
mv "$out/include/mvFhir_stu3.h" "$root/include/mvfhir/mvFhir_stu3.h"
mv "$out/src/stu3" "$root/src/stu3"
mv "$out/mvFhir_stu3_probes.cpp" "$root/tests/stu3/mvFhir_stu3_probes.cpp"
