#!/usr/bin/env bash
# Builds libVortan optimised and runs every benchmark once, each figure beside the limit it
# is measured against on this machine. The receive benchmark multicasts, so it runs inside a
# private network namespace with loopback alone, where the system allows one (it skips itself
# elsewhere).
# Usage: tools/run-benchmarks.sh [build directory] [Google Benchmark options...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vortan-bench vortan-bench-allocations vortan-bench-receive
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/vortan-bench" "$@"
"$build/bench/vortan-bench-allocations" "$@"
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && ip link set lo multicast on && exec "$@"' receive \
    "$build/bench/vortan-bench-receive" "$@"
else
  echo "note: no private network namespace here (unshare -n refused): the receive benchmark skips itself"
  "$build/bench/vortan-bench-receive" "$@"
fi
