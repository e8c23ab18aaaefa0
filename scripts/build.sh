#!/usr/bin/env bash
# Configures and builds the project, and prints the build folder last.
# Usage: scripts/build.sh [--dir] [--sanitize|--tsan]
# The normal build goes to build/, the ASan+UBSan build to build-sanitize/,
# the ThreadSanitizer build to build-tsan/ (neither has the demo or the
# benchmarks). With --dir it only prints the folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
print_only=false
if [ "${1:-}" = "--dir" ]; then
  print_only=true
  shift
fi

build_dir="$root/build"
options=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir="$root/build-sanitize"
  options+=(-DMV_SANITIZE=ON -DMV_BUILD_BENCHMARKS=OFF -DMV_BUILD_DEMO=OFF -DCMAKE_BUILD_TYPE=Debug)
elif [ "${1:-}" = "--tsan" ]; then
  build_dir="$root/build-tsan"
  options+=(-DMV_TSAN=ON -DMV_BUILD_BENCHMARKS=OFF -DMV_BUILD_DEMO=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

if "$print_only"; then
  echo "$build_dir"
  exit 0
fi

source "$root/scripts/compiler-cache.sh"
options+=("${compiler_cache_options[@]}")

cmake -S "$root" -B "$build_dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
echo "$build_dir"
