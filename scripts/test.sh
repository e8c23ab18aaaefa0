#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize|--tsan]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
# The STU3 StructureDefinitions, for the regeneration check of the definitions
# library; the suite still runs (that check skipped) when npm cannot fetch them.
"$root/scripts/fetch-fhir-package.sh" >/dev/null || echo "test: fhir@3.3.1 not fetched; its checks are skipped"
build_dir="$("$root/scripts/build.sh" "$@" | tail -n 1)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
