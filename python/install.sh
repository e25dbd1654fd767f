#!/usr/bin/env bash
# Builds the Python package vortan and installs it, with a copy of libVortan.so, into the
# site-packages of a Python 3 interpreter: the python3 first on PATH, or the one named.
# Needs no Python package registry: pybind11 and the interpreter's headers come from Debian.
# Usage: python/install.sh [interpreter]; with DESTDIR set, the files go under it instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$(command -v "${1:-python3}") || { echo "no Python interpreter \"${1:-python3}\"" >&2; exit 1; }
executable=$("$python" -c 'import sys; print(sys.executable)')
build=$root/build-python$(echo "$executable" | tr / -)

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTAN_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$executable" >/dev/null
cmake --build "$build" --target vortan_python
cmake --install "$build" --component python
# From elsewhere than the source tree, so that the installed package is the one imported.
if [ -z "${DESTDIR:-}" ]; then
  cd /
  "$executable" -c 'import vortan; print(f"vortan {vortan.__version__} installed in {vortan.__path__[0]}")'
fi
