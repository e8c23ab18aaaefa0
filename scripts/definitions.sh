#!/usr/bin/env bash
# Regenerates definitions/MVFRSTU3.MVL and definitions/MVFRR4.MVL from the
# published StructureDefinitions of each release.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

stu3="$("$root/scripts/fetch-fhir-package.sh" stu3)"
r4="$("$root/scripts/fetch-fhir-package.sh" r4)"
build_dir="$("$root/scripts/build.sh" | tail -n 1)"
"$build_dir/mvfhir_deflib" \
  "$stu3/profiles/stu3/profiles-types.json" \
  "$stu3/profiles/stu3/profiles-resources.json" \
  "$root/definitions/MVFRSTU3.MVL"
"$build_dir/mvfhir_deflib" \
  "$r4/profile/profiles-types.xml" \
  "$r4/profile/profiles-resources.xml" \
  "$root/definitions/MVFRR4.MVL"
