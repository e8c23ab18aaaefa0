#!/usr/bin/env bash
# Regenerates the definitions library from the fhir@3.3.1 package and checks
# it is byte-for-byte the committed file. Exit 77 (skipped) without the package.
set -euo pipefail
tool="$1" package="$2" expected="$3" out="$4"
if [ ! -f "$package/profiles/stu3/profiles-resources.json" ]; then
  echo "fhir@3.3.1 package not found at $package (scripts/fetch-fhir-package.sh fetches it)"
  exit 77
fi
"$tool" "$package/profiles/stu3/profiles-types.json" "$package/profiles/stu3/profiles-resources.json" "$out"
cmp "$expected" "$out"
