#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan + UBSan and runs one.
# Usage: scripts/fuzz.sh TARGET [SECONDS]   e.g. scripts/fuzz.sh json_reader_fuzz 600
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="$1"
seconds="${2:-60}"

"$root/scripts/setup.sh"
build_dir="$root/build-fuzz"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMV_FUZZ=ON -DMV_SANITIZE=ON -DMV_BUILD_TESTS=OFF -DMV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --target "$target"

corpus="$build_dir/corpus/$target"
mkdir -p "$corpus"
seeds="$root/tests/fuzz/seeds/$target"
[ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
"$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -artifact_prefix="$build_dir/" "$corpus"
