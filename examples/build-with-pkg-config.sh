#!/bin/sh
# Builds the examples against an installed libVortan found by pkg-config, as an application
# without CMake would. For a library outside the default search path, point PKG_CONFIG_PATH
# at its lib/pkgconfig directory.
# Usage: examples/build-with-pkg-config.sh [output directory, default: the current one]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-.}
cflags=$(pkg-config --cflags vortan)
libs=$(pkg-config --libs vortan)

# shellcheck disable=SC2086 # the flags are lists of words
${CC:-cc} -Wall -Wextra ${CFLAGS:-} $cflags -o "$out/stream-c" "$here/c/stream.c" $libs
# shellcheck disable=SC2086
${CXX:-c++} -std=c++17 -Wall -Wextra ${CXXFLAGS:-} $cflags -o "$out/stream-cpp" "$here/cpp/stream.cpp" $libs
