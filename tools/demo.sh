#!/usr/bin/env bash
# The main job: installs what is missing, builds the simulated server and the command-line
# client, starts vortan-sim on loopback and runs `vortan stream` against it for a few
# seconds: frame rate, lost frames, latency and the live rigid-body poses, once a second.
# Usage: tools/demo.sh [build directory] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-demo}
seconds=${2:-5}

"$root/tools/install-deps.sh"

log=$(mktemp)
ready=$(mktemp)
sim=
cleanup() {
  if [ -n "$sim" ]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  rm -f "$log" "$ready"
}
trap cleanup EXIT

echo "Building vortan-sim and vortan in $build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTAN_BUILD_TESTS=OFF &&
  cmake --build "$build" -j"$(nproc)" --target vortan-sim vortan; } >"$log" 2>&1; then
  cat "$log"
  echo "demo: the build failed" >&2
  exit 1
fi

# Ports the system picks, which the ready line names: a server already on the default
# ports (a real one, or another demo) cannot get in the way.
"$build/tools/vortan-sim" --address 127.0.0.1 --command-port 0 --data-port 0 >"$ready" 2>&1 &
sim=$!
line=
for _ in $(seq 100); do
  line=$(grep -m1 '^vortan-sim: serving' "$ready" || true)
  if [ -n "$line" ] || ! kill -0 "$sim" 2>/dev/null; then break; fi
  sleep 0.1
done
pattern='on 127\.0\.0\.1:([0-9]+), multicast ([0-9.]+):([0-9]+)'
if ! [[ $line =~ $pattern ]]; then
  cat "$ready" >&2
  echo "demo: vortan-sim did not start" >&2
  exit 1
fi
echo "$line"

status=0
"$build/tools/vortan" stream --address 127.0.0.1 --command-port "${BASH_REMATCH[1]}" \
  --multicast-group "${BASH_REMATCH[2]}" --data-port "${BASH_REMATCH[3]}" --seconds "$seconds" || status=$?

kill -INT "$sim"
wait "$sim" || true
sim=
exit $status
