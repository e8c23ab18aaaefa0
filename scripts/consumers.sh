#!/usr/bin/env bash
# Builds programs outside the project against mvfhir as a user's machine
# would, and runs each. The library is installed (shared with both releases
# and its command line; static with R4 alone), each install is moved to
# another folder, and then, with
# the source tree and the library's build folders hidden (a mount namespace
# of its own), programs are built and run through find_package (with and
# without components) and pkg-config. The add_subdirectory build runs with
# the project's definitions hidden. Every program loads its definitions with
# LoadDefaultLibrary() and must say where from: a shared install's from the
# install's share/mvfhir, a program linked statically outside an install from
# the copy embedded in the library.
# Usage: scripts/consumers.sh [WORK-DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"

if [ "${1:-}" = "--hidden" ]; then
  hidden_phase=1
  work="$2"
else
  hidden_phase=0
  work="${1:-$root/build-consumers}"
fi
work="$(realpath -m "$work")"
moved="$work/moved"
expected='"family" : "Consumer"'

run_consumer() {  # name, program, expected definitions place...
  local name="$1" program="$2" output place
  shift 2
  output="$("$program")" || { echo "consumers: $name failed: $output" >&2; exit 1; }
  grep -qF "$expected" <<<"$output" || { echo "consumers: $name printed: $output" >&2; exit 1; }
  for place in "$@"; do
    grep -qxF "definitions: $place" <<<"$output" ||
      { echo "consumers: $name did not load $place; it printed: $output" >&2; exit 1; }
  done
  echo "consumers: $name ok ($(du -h "$program" | cut -f1), definitions from $*)"
}

# What a program built against an install must not do: link STU3 when it uses R4 only.
check_r4_only() {  # program
  local symbols needed
  symbols="$(nm -C "$1")"
  needed="$(readelf -d "$1")"
  if grep -qE 'RegisterSTU3Classes| mv::TPatient::' <<<"$symbols" || grep -q 'libmvfhir-stu3' <<<"$needed"; then
    echo "consumers: $1 links the STU3 classes although it uses R4 only" >&2
    exit 1
  fi
}

if [ "$hidden_phase" = 1 ]; then
  # Hide what a user's machine does not have: the checkout's sources and
  # definitions, and the build folders the installs came from.
  for folder in "$root/definitions" "$root/include" "$root/src" "$work/shared" "$work/static"; do
    mount -t tmpfs -o size=64k mvfhir-hidden "$folder"
  done
  [ ! -e "$root/definitions/MVFRSTU3.MVL" ] || { echo "consumers: the definitions are still visible" >&2; exit 1; }
  unset MVFHIR_DEFINITIONS MVFHIR_DEFINITIONS_R4

  shared="$moved/shared-prefix"
  static="$moved/static-prefix"
  definition="$("$shared/bin/mvfhir" definition Patient)"
  grep -q '^Patient (kind R' <<<"$definition" || { echo "consumers: the command line printed: $definition" >&2; exit 1; }
  echo "consumers: moved shared install's command line ok"

  # find_package without components: every release, from the moved shared install.
  cmake -S "$root/tests/consumer" -B "$work/find-package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$shared" >/dev/null
  cmake --build "$work/find-package" >/dev/null
  run_consumer "find_package (shared, moved)" "$work/find-package/consumer" \
    "$shared/share/mvfhir/MVFRSTU3.MVL" "$shared/share/mvfhir/MVFRR4.MVL"
  check_r4_only "$work/find-package/consumer_r4"

  # find_package(mvfhir COMPONENTS R4) against the moved static install, which has R4 alone.
  cmake -S "$root/tests/consumer" -B "$work/find-package-r4" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$static" -DMVFHIR_COMPONENT=R4 >/dev/null
  cmake --build "$work/find-package-r4" >/dev/null
  run_consumer "find_package COMPONENTS R4 (static, moved)" "$work/find-package-r4/consumer_r4" \
    "embedded:MVFRR4.MVL"
  check_r4_only "$work/find-package-r4/consumer_r4"
  if cmake -S "$root/tests/consumer" -B "$work/find-package-stu3" -G Ninja -DCMAKE_PREFIX_PATH="$static" \
           -DMVFHIR_COMPONENT=STU3 >"$work/find-package-stu3.log" 2>&1 ||
     ! grep -q 'component STU3 is not in this install' "$work/find-package-stu3.log"; then
    echo "consumers: find_package(mvfhir COMPONENTS STU3) did not fail as it should on an R4 install:" >&2
    cat "$work/find-package-stu3.log" >&2
    exit 1
  fi
  echo "consumers: find_package COMPONENTS STU3 refused by the R4-only install ok"

  # pkg-config against the moved installs.
  # shellcheck disable=SC2046
  g++ -O2 -o "$work/pkg-config-consumer" "$root/tests/consumer/main.cpp" \
      $(PKG_CONFIG_PATH="$shared/lib/pkgconfig" pkg-config --cflags --libs mvfhir-stu3 mvfhir-r4) \
      -Wl,-rpath,"$shared/lib"
  run_consumer "pkg-config (shared, moved)" "$work/pkg-config-consumer" \
    "$shared/share/mvfhir/MVFRSTU3.MVL" "$shared/share/mvfhir/MVFRR4.MVL"
  # shellcheck disable=SC2046
  g++ -O2 -o "$work/pkg-config-consumer-r4" "$root/tests/consumer/r4_only.cpp" \
      $(PKG_CONFIG_PATH="$static/lib/pkgconfig" pkg-config --cflags --libs mvfhir-r4)
  run_consumer "pkg-config mvfhir-r4 (static, moved)" "$work/pkg-config-consumer-r4" "embedded:MVFRR4.MVL"
  check_r4_only "$work/pkg-config-consumer-r4"

  # add_subdirectory of the checkout, built before hiding; its definitions now hidden.
  run_consumer add_subdirectory "$work/subdirectory/consumer" "embedded:MVFRSTU3.MVL" "embedded:MVFRR4.MVL"
  run_consumer "add_subdirectory R4 only" "$work/subdirectory/consumer_r4" "embedded:MVFRR4.MVL"
  check_r4_only "$work/subdirectory/consumer_r4"
  exit 0
fi

source "$root/scripts/compiler-cache.sh"
rm -rf "$work"
mkdir -p "$work" "$moved"
library_only=(-DMV_BUILD_TESTS=OFF -DMV_BUILD_BENCHMARKS=OFF -DMV_BUILD_DEMO=OFF -DMV_BUILD_EXAMPLES=OFF
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib "${compiler_cache_options[@]}")

install_and_move() {  # build folder name, extra CMake options...
  local name="$1"
  shift
  cmake -S "$root" -B "$work/$name" -G Ninja -DCMAKE_INSTALL_PREFIX="$work/$name-staged" \
        "${library_only[@]}" "$@" >/dev/null
  cmake --build "$work/$name" --parallel "$(nproc)" >/dev/null
  cmake --install "$work/$name" >/dev/null
  mv "$work/$name-staged" "$moved/$name-prefix"
}

install_and_move shared -DBUILD_SHARED_LIBS=ON
install_and_move static -DMV_BUILD_TOOLS=OFF -DMVFHIR_RELEASES=R4
cmake -S "$root/tests/consumer" -B "$work/subdirectory" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DMVFHIR_SOURCE="$root" "${compiler_cache_options[@]}" >/dev/null
cmake --build "$work/subdirectory" --parallel "$(nproc)" >/dev/null

# The rest in a mount namespace of its own (as root, or as a user mapped to root).
namespace=(unshare --mount --propagation private)
[ "$(id -u)" = 0 ] || namespace+=(--map-root-user)
if ! "${namespace[@]}" true; then
  echo "consumers: cannot make a mount namespace here (unshare refused); the checks need one to hide the source tree" >&2
  exit 1
fi
"${namespace[@]}" bash "$root/scripts/consumers.sh" --hidden "$work"
