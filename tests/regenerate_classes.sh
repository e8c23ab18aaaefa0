#!/usr/bin/env bash
# Regenerates the STU3 classes and the tests' member probes and checks they
# are the committed ones, file for file, with no file missing or left over.
#   regenerate_stu3.sh GENERATOR SOURCE_ROOT WORK_DIR
set -euo pipefail
tool="$1" root="$2" out="$3/stu3-regenerated"
rm -rf "$out"
"$root/scripts/stu3classes.sh" "$tool" "$out"
cmp "$root/include/mvfhir/mvFhir_stu3.h" "$out/include/mvFhir_stu3.h"
diff -r "$root/include/mvfhir/stu3" "$out/include/stu3"
diff -r "$root/src/stu3" "$out/src/stu3"
cmp "$root/tests/stu3/mvFhir_stu3_probes.cpp" "$out/mvFhir_stu3_probes.cpp"
