#!/bin/sh
# Installs the build into a temporary prefix and uses the result as an application would:
# the soname, every public header compiled alone in C and C++, the examples built with the
# CMake package and with pkg-config and starting without help, the tools finding every
# library they need and telling their versions.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CMAKE_GENERATOR C_COMPILER CXX_COMPILER [TOOL...]
set -eu
build=$1 source=$2 generator=$3
CC=$4 CXX=$5
export CC CXX
shift 5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

pc=$(find "$prefix" -name vortan.pc)
[ -n "$pc" ] || fail "no vortan.pc installed"
libdir=$(dirname "$(dirname "$pc")")
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
includedir=$(pkg-config --variable=includedir vortan)
case $includedir in "$prefix"/*) ;; *) fail "vortan.pc names $includedir, outside $prefix" ;; esac

readelf -d "$libdir/libVortan.so" | grep -q 'SONAME.*\[libVortan\.so\.4\]' || fail "soname is not libVortan.so.4"
[ -f "$libdir/libVortan.so.4" ] || fail "libVortan.so.4 missing"

# Exactly the public headers, each complete on its own; two of them are C++ only.
(cd "$source/include" && ls) >"$work/headers.expected"
(cd "$includedir" && ls) >"$work/headers.installed"
diff "$work/headers.expected" "$work/headers.installed" || fail "installed headers differ from include/"
flags=$(pkg-config --cflags vortan)
while read -r header; do
  # shellcheck disable=SC2086 # the flags are a list of words
  printf '#include <%s>\n' "$header" | "$CXX" -x c++ -std=c++17 -Wall -Wextra -Werror $flags -fsyntax-only - \
    || fail "$header does not compile alone in C++"
  case $header in VortanClient.h | VortanHelper.h) continue ;; esac
  # shellcheck disable=SC2086
  printf '#include <%s>\n' "$header" | "$CC" -x c -std=c11 -Wall -Wextra -Werror $flags -fsyntax-only - \
    || fail "$header does not compile alone in C"
done <"$work/headers.installed"

# No package beyond Vortan itself may be needed, Eigen and GoogleTest least of all.
cmake -S "$source/examples" -B "$work/cmake" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_C_FLAGS="-Werror" -DCMAKE_CXX_FLAGS="-Werror" >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "configuring the examples"; }
grep -q "^Vortan_DIR:PATH=$prefix/" "$work/cmake/CMakeCache.txt" || fail "find_package found another Vortan"
cmake --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log"; fail "building the examples with CMake"; }

# Given only the prefix, as the README says for a prefix pkg-config does not search.
mkdir "$work/pkg-config"
(unset PKG_CONFIG_PATH && CFLAGS=-Werror CXXFLAGS=-Werror \
  "$source/examples/build-with-pkg-config.sh" "$work/pkg-config" "$prefix") \
  || fail "building the examples with pkg-config"

# Each binary starts against the installed library, with neither ldconfig nor LD_LIBRARY_PATH.
for example in "$work"/cmake/stream-c "$work"/cmake/stream-cpp "$work"/pkg-config/stream-c "$work"/pkg-config/stream-cpp; do
  env -u LD_LIBRARY_PATH "$example" --help >/dev/null || fail "$example --help"
  env -u LD_LIBRARY_PATH ldd "$example" | grep -q "libVortan\.so\.4 => $libdir/" || fail "$example does not load $libdir/libVortan.so.4"
done
for tool in "$@"; do
  [ -x "$prefix/bin/$tool" ] || fail "tool $tool not installed"
  ! ldd "$prefix/bin/$tool" | grep 'not found' || fail "$tool misses a library"
  "$prefix/bin/$tool" --version | grep -qx "$tool [0-9.]*, libVortan [0-9.]*" || fail "$tool --version"
done
# The viewer's page, where the installed tool looks for it.
for file in index.html js/main.js three/three.module.js three/three.core.js three/addons/controls/OrbitControls.js; do
  [ -f "$prefix/share/vortan/view/$file" ] || fail "the viewer's page lacks $file"
done
echo "installed into a temporary prefix; examples built with CMake and with pkg-config"
