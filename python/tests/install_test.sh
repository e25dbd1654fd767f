#!/bin/sh
# Installs the python component under a temporary root, as python/install.sh installs it into
# an interpreter, and imports the installed package from there: its module, and the copy of
# libVortan.so beside it rather than the build tree's.
# Usage: install_test.sh BUILD_DIR INTERPRETER SITE_PACKAGES
set -eu
build=$1 python=$2 site=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work cmake --install "$build" --component python >"$work/install.log" || { cat "$work/install.log"; exit 1; }
cd /
PYTHONPATH=$work$site "$python" - "$work" <<'CHECK'
import sys

import vortan

root = sys.argv[1]
assert vortan.__file__.startswith(root), vortan.__file__
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libVortan.so" in line}
assert libraries and all(path.startswith(root) for path in libraries), libraries
assert vortan.timecode_string(0x01020304, 5) == "01:02:03:04.5"
with vortan.Client() as client:
    assert client.queue_stats().capacity == 256
CHECK
