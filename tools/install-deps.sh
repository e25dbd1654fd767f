#!/usr/bin/env bash
# Installs what building and testing libVortan needs on Debian 12, when run as root;
# otherwise names exactly what is missing and the command that installs it.
# Usage: tools/install-deps.sh [extra Debian packages...]
set -euo pipefail

# iproute2: the discovery tests build a veth pair inside their own network namespace.
# pkgconf: the install test builds the examples with pkg-config.
# libbenchmark-dev: the benchmarks in bench/.
# nlohmann-json3-dev: the command-line tests read the JSON lines that vortan records; vortan
# bridge and the web server of vortan view write JSON with it.
# python3-dev, pybind11-dev: the Python package in python/; python3-numpy only for the test of
# its array views under Debian's python3 (the package itself never needs numpy).
# cyclonedds-dev, cyclonedds-tools (idlc), libmosquitto-dev: vortan bridge; mosquitto: the
# broker its tests and benchmark start.
# libboost-dev (Beast, Asio): the web server of vortan view; npm fetches three.js for its page;
# chromium, chromium-driver, python3-selenium: its browser test.
# doxygen: the reference documentation of the public headers (target docs).
# clang-format, clang-tidy, clang-tools (run-clang-tidy): the style and lint step of .ci/run.
packages=(cmake ninja-build g++ libeigen3-dev libgtest-dev libbenchmark-dev iproute2 pkgconf nlohmann-json3-dev
  python3-dev pybind11-dev python3-numpy cyclonedds-dev cyclonedds-tools libmosquitto-dev mosquitto
  libboost-dev chromium chromium-driver python3-selenium doxygen clang-format clang-tidy clang-tools "$@")
# Node.js from elsewhere may bring its own npm, which Debian's npm package would conflict with.
command -v npm >/dev/null || packages+=(npm)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
