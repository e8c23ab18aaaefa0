#!/usr/bin/env bash
# Regenerates the typed classes of both releases from their definitions
# libraries and lists (tools/stu3_classes.list, tools/r4_classes.list):
# include/mvfhir/mvFhir_stu3.h, include/mvfhir/stu3/, src/stu3/, the R4 twins
# (mvFhir_r4.h, r4/) and the tests' member probes of the STU3 classes.
#   scripts/classes.sh                    build the generator, regenerate the tree
#   scripts/classes.sh GENERATOR OUT_DIR  only write what it generates into OUT_DIR
#                                         (include/, src/, mvFhir_stu3_probes.cpp)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

generate() {  # generator, output folder
  mkdir -p "$2/include" "$2/src"
  local units
  mapfile -t units < "$root/tests/stu3/probed_units"
  "$1" "$root/definitions/MVFRSTU3.MVL" "$root/tools/stu3_classes.list" "$2/include" "$2/src" \
    "$2/mvFhir_stu3_probes.cpp" "${units[@]}"
  "$1" "$root/definitions/MVFRR4.MVL" "$root/tools/r4_classes.list" "$2/include" "$2/src"
}

if [ $# -eq 2 ]; then
  generate "$1" "$2"
  exit 0
fi

cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target mvfhir_classgen
# A file whose text did not change is left alone (its time stamp too), so a
# regeneration rebuilds only what it changed.
update_file() {  # generated file, file in the tree
  cmp -s "$1" "$2" || cp "$1" "$2"
}

update_folder() {  # generated folder, folder in the tree (both flat)
  local file
  mkdir -p "$2"
  for file in "$2"/*; do
    [ -e "$file" ] && [ ! -e "$1/${file##*/}" ] && rm -f "$file"
  done
  for file in "$1"/*; do update_file "$file" "$2/${file##*/}"; done
}

# Generated into a scratch folder and copied in only when the generator
# succeeds, so a failed run leaves the tree (and the generator's build) whole.
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
generate "$root/build/mvfhir_classgen" "$out"
for release in stu3 r4; do
  update_folder "$out/include/$release" "$root/include/mvfhir/$release"
  update_file "$out/include/mvFhir_$release.h" "$root/include/mvfhir/mvFhir_$release.h"
  update_folder "$out/src/$release" "$root/src/$release"
done
update_file "$out/mvFhir_stu3_probes.cpp" "$root/tests/stu3/mvFhir_stu3_probes.cpp"
