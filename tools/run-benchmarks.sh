#!/usr/bin/env bash
# Builds libVortan optimised and runs every benchmark once, each figure beside the limit it
# is measured against on this machine. The receive and bridge benchmarks multicast, so they
# run inside a private network namespace with loopback alone, where the system allows one
# (the receive benchmark skips itself elsewhere, the bridge's is left out).
# Usage: tools/run-benchmarks.sh [build directory] [Google Benchmark options...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vortan-bench vortan-bench-allocations vortan-bench-receive vortan-bench-bridge \
  vortan_python vortan-py-bench-stream
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/vortan-bench" "$@"
"$build/bench/vortan-bench-allocations" "$@"

# Cyclone DDS on loopback alone.
cyclone='<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="lo" multicast="true"/></Interfaces></General></Domain></CycloneDDS>'
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  private() { unshare -n sh -c 'ip link set lo up && ip link set lo multicast on && exec "$@"' private "$@"; }
  private "$build/bench/vortan-bench-receive" "$@"
  CYCLONEDDS_URI="$cyclone" private "$build/bench/vortan-bench-bridge" "$@"
else
  echo "note: no private network namespace here (unshare -n refused): the receive benchmark skips itself," \
    "the bridge's is not run"
  "$build/bench/vortan-bench-receive" "$@"
fi
python3 "$root/python/bench/bench_next_frame.py" "$build"
