#!/usr/bin/env bash
# Regenerates a definitions library from its release's published definitions
# and checks it is byte-for-byte the committed file. Exit 77 (skipped) when the
# definitions are not in the cache (scripts/fetch-fhir-package.sh [stu3|r4]).
#   regenerate_definitions.sh DEFLIB TYPES RESOURCES COMMITTED.MVL OUT.MVL
set -euo pipefail
tool="$1" types="$2" resources="$3" expected="$4" out="$5"
if [ ! -f "$types" ] || [ ! -f "$resources" ]; then
  echo "definitions not found at $types (scripts/fetch-fhir-package.sh fetches them)"
  exit 77
fi
"$tool" "$types" "$resources" "$out"
cmp "$expected" "$out"
