#!/usr/bin/env bash
# Regenerates the typed classes of both releases and the tests' member probes
# and checks they are the committed ones, file for file, with no file missing
# or left over.
#   regenerate_classes.sh GENERATOR SOURCE_ROOT WORK_DIR
set -euo pipefail
tool="$1" root="$2" out="$3/classes-regenerated"
rm -rf "$out"
"$root/scripts/classes.sh" "$tool" "$out"
for release in stu3 r4; do
  cmp "$root/include/mvfhir/mvFhir_$release.h" "$out/include/mvFhir_$release.h"
  diff -r "$root/include/mvfhir/$release" "$out/include/$release"
  diff -r "$root/src/$release" "$out/src/$release"
done
cmp "$root/tests/stu3/mvFhir_stu3_probes.cpp" "$out/mvFhir_stu3_probes.cpp"
