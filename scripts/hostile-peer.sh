#!/usr/bin/env bash
# Runs the hostile peer against the real program for longer than the test
# does: seeded random rounds of every attack, the heavy ones included, at
# sizes up to eight times the base ones, on a GCC build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   bash scripts/hostile-peer.sh [rounds] [seed]
# Default: 200 rounds, a seed from the clock. The seed is printed first;
# the same seed runs the same rounds. Attacks known to fail are reported
# (XFAIL) without failing the run; add --strict through HOSTILE_PEER_ARGS to
# have them fail it, e.g. HOSTILE_PEER_ARGS="--strict --only sync-flood".
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}
seed=${2:-$(date +%s)}
script_usage="bash scripts/hostile-peer.sh [rounds] [seed]"
source scripts/count-arguments.sh
require_at_most 2 "$@"
require_count rounds "$rounds" 1
require_count seed "$seed" 0

source scripts/build-dir.sh
build="$build_root/test"
require_writable_dir "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=gcc CXX=g++ cmake -S . -B "$build" -G Ninja -DQZT_WERROR=ON -DQZT_BUILD_TESTS=ON -DQZT_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DQZT_SANITIZE=ON
fi
cmake --build "$build" --parallel 4 --target hostile_peer pdtrace_plugin

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "hostile-peer.sh: seed $seed, $rounds rounds (again: bash scripts/hostile-peer.sh $rounds $seed)"
# shellcheck disable=SC2086
"$build/tests/peers/hostile_peer" --plugin "$build/src/trace_arch_plugin/pdtrace_plugin" --long \
  --seed "$seed" --rounds "$rounds" ${HOSTILE_PEER_ARGS:-}
