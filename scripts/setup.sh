#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev rapidjson-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  maven openjdk-17-jdk-headless
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth
  clang libclang-rt-14-dev
  locales libxml2-utils unzip curl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# npm fetches the STU3 definitions package; the machine's own Node.js may
# already bring it (Debian's npm would conflict with such a Node.js).
if ! command -v npm >/dev/null; then missing+=(nodejs npm); fi

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a comma decimal separator, so the tests can show that number
# text never follows the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
