#!/bin/sh
# Builds the examples against an installed libVortan found by pkg-config, as an application
# without CMake would. PREFIX, when given, is where libVortan was installed (--prefix of
# `cmake --install`); otherwise pkg-config searches its usual places and PKG_CONFIG_PATH.
# The programs carry the library's directory as their run path, so that they start without
# ldconfig or LD_LIBRARY_PATH, wherever the library was installed.
# Usage: examples/build-with-pkg-config.sh [OUTPUT_DIRECTORY [PREFIX]]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-.}
if [ $# -ge 2 ]; then
  for dir in "$2"/lib*/pkgconfig "$2"/lib/*/pkgconfig; do
    [ -f "$dir/vortan.pc" ] && PKG_CONFIG_PATH=$dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
  done
  export PKG_CONFIG_PATH
fi
if ! pkg-config --exists vortan; then
  echo "build-with-pkg-config.sh: pkg-config finds no vortan.pc; give the prefix libVortan was installed to" >&2
  exit 1
fi
cflags=$(pkg-config --cflags vortan)
libs=$(pkg-config --libs vortan)
rpath=-Wl,-rpath,$(pkg-config --variable=libdir vortan)

# shellcheck disable=SC2086 # the flags are lists of words
${CC:-cc} -Wall -Wextra ${CFLAGS:-} $cflags -o "$out/stream-c" "$here/c/stream.c" $libs "$rpath"
# shellcheck disable=SC2086
${CXX:-c++} -std=c++17 -Wall -Wextra ${CXXFLAGS:-} $cflags -o "$out/stream-cpp" "$here/cpp/stream.cpp" $libs "$rpath"
