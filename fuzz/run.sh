#!/usr/bin/env bash
# Builds the decoders' fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# seeds them with payloads of every protocol version and fuzzes each for a bounded time.
# Fails on any crash, leak or sanitizer report; the reproducer is left in the build
# directory under fuzz-artifacts/.
# Usage: fuzz/run.sh [build directory]; FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}

"$root/tools/install-deps.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVORTAN_BUILD_FUZZERS=ON \
  -DVORTAN_SANITIZE=address,undefined -DVORTAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_frame_decoder fuzz_description_decoder make_seeds

seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/make_seeds" "$seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for kind in frame description; do
  corpus=$build/fuzz-corpus/$kind
  artifacts=$build/fuzz-artifacts/$kind/
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_${kind}_decoder for ${seconds} s =="
  # New inputs go to the first directory, which persists between runs; the seeds are read only.
  # The longest input is the prefix and the largest payload a datagram can carry.
  if ! "$build/fuzz/fuzz_${kind}_decoder" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65505 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$seeds/$kind"; then
    echo "fuzz_${kind}_decoder failed; reproducer in $artifacts" >&2
    status=1
  fi
done
exit $status
