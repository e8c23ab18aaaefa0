#!/usr/bin/env bash
# Regenerates definitions/MVFRSTU3.MVL from the STU3 StructureDefinitions.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

package_dir="$("$root/scripts/fetch-fhir-package.sh")"
build_dir="$("$root/scripts/build.sh" | tail -n 1)"
"$build_dir/mvfhir_deflib" \
  "$package_dir/profiles/stu3/profiles-types.json" \
  "$package_dir/profiles/stu3/profiles-resources.json" \
  "$root/definitions/MVFRSTU3.MVL"
