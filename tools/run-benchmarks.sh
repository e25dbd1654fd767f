#!/usr/bin/env bash
# Builds libVortan optimised and runs every benchmark once, each figure beside the limit it
# is measured against on this machine.
# Usage: tools/run-benchmarks.sh [build directory] [Google Benchmark options...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vortan-bench vortan-bench-allocations
"$build/bench/vortan-bench" "$@"
"$build/bench/vortan-bench-allocations" "$@"
