#!/usr/bin/env bash
# Regenerates the STU3 classes and checks they are the committed ones.
set -euo pipefail
tool="$1" root="$2" out="$3"
"$tool" "$root/definitions/MVFRSTU3.MVL" "$root/tools/stu3_classes.list" "$out/mvFhir_stu3.h" "$out/mvFhir_stu3.cpp"
cmp "$root/include/mvfhir/mvFhir_stu3.h" "$out/mvFhir_stu3.h"
cmp "$root/src/mvFhir_stu3.cpp" "$out/mvFhir_stu3.cpp"
