#!/usr/bin/env bash
# Builds a small program outside the project against mvfhir in the three ways
# a C++ project uses a library, and runs each: find_package against an
# install prefix (a shared build, whose installed command line runs too),
# add_subdirectory of the checkout, and pkg-config against a static install.
# Usage: scripts/consumers.sh [WORK-DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-$root/build-consumers}"
rm -rf "$work"
mkdir -p "$work"
expected='"family" : "Consumer"'
library_only=(-DMV_BUILD_TESTS=OFF -DMV_BUILD_BENCHMARKS=OFF -DMV_BUILD_DEMO=OFF -DMV_BUILD_EXAMPLES=OFF)

run_consumer() {  # name, program
  local output
  output="$("$2")"
  grep -qF "$expected" <<<"$output" || { echo "consumers: $1 printed: $output" >&2; exit 1; }
  echo "consumers: $1 ok"
}

# 1. find_package, against a shared install.
cmake -S "$root" -B "$work/shared" -G Ninja -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$work/shared-prefix" "${library_only[@]}" >/dev/null
cmake --build "$work/shared" --parallel "$(nproc)" >/dev/null
cmake --install "$work/shared" >/dev/null
"$work/shared-prefix/bin/mvfhir" definition Patient | head -n 1 | grep -q '^Patient (kind R'
echo "consumers: installed shared command line ok"
cmake -S "$root/tests/consumer" -B "$work/find-package" -G Ninja -DCMAKE_PREFIX_PATH="$work/shared-prefix" >/dev/null
cmake --build "$work/find-package" >/dev/null
LD_LIBRARY_PATH="$work/shared-prefix/lib" run_consumer find_package "$work/find-package/consumer"

# 2. add_subdirectory of the checkout (tests, benchmarks, demo and tools are off there).
cmake -S "$root/tests/consumer" -B "$work/subdirectory" -G Ninja -DMVFHIR_SOURCE="$root" >/dev/null
cmake --build "$work/subdirectory" --parallel "$(nproc)" >/dev/null
run_consumer add_subdirectory "$work/subdirectory/consumer"

# 3. pkg-config, against a static install.
cmake -S "$root" -B "$work/static" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$work/static-prefix" "${library_only[@]}" -DMV_BUILD_TOOLS=OFF >/dev/null
cmake --build "$work/static" --parallel "$(nproc)" >/dev/null
cmake --install "$work/static" >/dev/null
export PKG_CONFIG_PATH="$work/static-prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ -o "$work/pkg-config-consumer" "$root/tests/consumer/main.cpp" $(pkg-config --cflags --libs mvfhir)
run_consumer pkg-config "$work/pkg-config-consumer"
