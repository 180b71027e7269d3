#!/usr/bin/env bash
# Runs the decoder's stop-and-cut property (pdtrace_stop_property_test) for
# longer than CI does: random traces drawn from the test encoder's model of
# the core, from a seed on, each decoded whole, cut, with opcodes on demand
# and in 64 KiB packet buffers, the whole decode checked against what the
# model says each instruction, load and store did; on a GCC build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   bash scripts/pdtrace-property.sh [--truth] [seconds] [seed] [jobs]
# Default: 600 seconds, a seed from the clock, one job. Job j starts at
# seed + j * 1000000. The seeds are printed first; a failing trace names its
# seed and configuration, and the same seed gives the same trace. With
# --truth the runs are those of pdtrace_truth_test instead: a core of its own
# that knows each load's and store's address and value, with late and
# relative addresses, values on any frame, narrow data orders, syncs whose
# pending values come anywhere after their IPC, user-trace words and counter
# values, on any frame.
set -euo pipefail
cd "$(dirname "$0")/.."
test_name=pdtrace_stop_property_test
env_prefix=QZT_PDTRACE_PROPERTY
if [ "${1:-}" = "--truth" ]; then
  test_name=pdtrace_truth_test
  env_prefix=QZT_PDTRACE_TRUTH
  shift
fi
seconds=${1:-600}
seed=${2:-$(date +%s)}
jobs=${3:-1}
script_usage="bash scripts/pdtrace-property.sh [--truth] [seconds] [seed] [jobs]"
source scripts/count-arguments.sh
require_at_most 3 "$@"
require_count seconds "$seconds" 1
require_count seed "$seed" 0
require_count jobs "$jobs" 1

source scripts/build-dir.sh
build="$build_root/test"
require_writable_dir "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=gcc CXX=g++ cmake -S . -B "$build" -G Ninja -DQZT_WERROR=ON -DQZT_BUILD_TESTS=ON -DQZT_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DQZT_SANITIZE=ON
fi
cmake --build "$build" --parallel 4 --target "$test_name"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
binary="$build/tests/dbserv/trace/trace_plugins/trace_mips/$test_name"
again="$seconds $seed $jobs"
[ "$test_name" = pdtrace_truth_test ] && again="--truth $again"
echo "pdtrace-property.sh: $test_name, $seconds s, seed $seed, $jobs jobs (again: bash scripts/pdtrace-property.sh $again)"
pids=()
for ((j = 0; j < jobs; j++)); do
  env "${env_prefix}_SEED=$((seed + j * 1000000))" "${env_prefix}_SECONDS=$seconds" "$binary" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
