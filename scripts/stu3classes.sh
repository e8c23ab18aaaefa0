#!/usr/bin/env bash
# Regenerates the typed STU3 classes (include/mvfhir/mvFhir_stu3.h,
# include/mvfhir/stu3/, src/stu3/) and the tests' member probes from the
# definitions library and tools/stu3_classes.list.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target mvfhir_stu3gen
rm -rf "$root/include/mvfhir/stu3" "$root/src/stu3"
mapfile -t units < "$root/tests/stu3/probed_units"
"$root/build/mvfhir_stu3gen" "$root/definitions/MVFRSTU3.MVL" "$root/tools/stu3_classes.list" \
  "$root/include/mvfhir" "$root/src" "$root/tests/stu3/mvFhir_stu3_probes.cpp" "${units[@]}"
