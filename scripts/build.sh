#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--sanitize|--tsan]
# The normal build goes to build/, the ASan+UBSan build to build-sanitize/,
# the ThreadSanitizer build to build-tsan/ (neither has the demo or the benchmarks).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_dir="$root/build"
options=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir="$root/build-sanitize"
  options+=(-DMV_SANITIZE=ON -DMV_BUILD_BENCHMARKS=OFF -DMV_BUILD_DEMO=OFF -DCMAKE_BUILD_TYPE=Debug)
elif [ "${1:-}" = "--tsan" ]; then
  build_dir="$root/build-tsan"
  options+=(-DMV_TSAN=ON -DMV_BUILD_BENCHMARKS=OFF -DMV_BUILD_DEMO=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

source "$root/scripts/compiler-cache.sh"
options+=("${compiler_cache_options[@]}")

cmake -S "$root" -B "$build_dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
echo "$build_dir"
