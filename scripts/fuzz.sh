#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz with clang 14, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each one in turn.
#   bash scripts/fuzz.sh [seconds per harness] [harness...]
# Default: 300 seconds for every harness of tests/fuzz; a first argument that
# is not a number is the first harness, fuzzed for the default time. A
# harness that tests/fuzz does not hold, or 0 seconds, is refused before
# anything is built. Inputs go up to FUZZ_MAX_LEN bytes (default 1048576);
# an input that runs longer than FUZZ_TIMEOUT seconds (default 20) counts as
# a failure, so that a path whose cost grows faster than its input shows up
# as a failing input rather than as a slow run. A harness with a dictionary
# of its grammar's pieces, tests/fuzz/<harness>.dict, is given it (-dict),
# so that the fuzzer repeats them; do not pass it again in FUZZ_FLAGS.
# FUZZ_FLAGS adds libFuzzer flags, for instance -len_control=0 to try long
# inputs from the start instead of letting their length grow slowly. New
# inputs go to <build>/fuzz/corpus/<harness> (seeded from
# tests/fuzz/corpus/<harness>), failing inputs to
# <build>/fuzz/artifacts/<harness>/; copy a failing input into
# tests/fuzz/corpus/<harness>/ once it is mended, so the tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
refuse() {
  echo "fuzz.sh: $1" >&2
  echo "usage: bash scripts/fuzz.sh [seconds per harness] [harness...] (--help says more)" >&2
  exit 2
}
case "${1:-}" in
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
esac
seconds=300
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  # libFuzzer takes 0 seconds as no limit at all.
  if [ "$((10#$1))" -eq 0 ]; then refuse "the seconds per harness must be at least 1, not $1"; fi
  seconds=$((10#$1))
  shift
fi
max_len=${FUZZ_MAX_LEN:-1048576}
timeout=${FUZZ_TIMEOUT:-20}
read -r -a extra_flags <<<"${FUZZ_FLAGS:-}"
harnesses=("$@")
for harness in ${harnesses[@]+"${harnesses[@]}"}; do
  if [ ! -f "tests/fuzz/$harness.cpp" ] || [[ "$harness" != fuzz_* ]]; then
    refuse "no harness \"$harness\" in tests/fuzz (each is tests/fuzz/fuzz_<name>.cpp)"
  fi
done
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
fi

if ! command -v clang++-14 >/dev/null; then
  echo "fuzz.sh: clang++-14 is missing; install clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi

source scripts/build-dir.sh
build="$build_root/fuzz"
require_writable_dir "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQZT_SANITIZE=ON -DQZT_FUZZ=ON -DQZT_BUILD_TESTS=ON -DQZT_BUILD_BENCH=OFF
cmake --build "$build" --parallel 4 --target "${harnesses[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for harness in "${harnesses[@]}"; do
  corpus="$build/corpus/$harness"
  artifacts="$build/artifacts/$harness/"
  mkdir -p "$corpus" "$artifacts"
  dictionary=()
  if [ -f "tests/fuzz/$harness.dict" ]; then dictionary=(-dict="tests/fuzz/$harness.dict"); fi
  echo "== $harness: $seconds s"
  "$build/tests/fuzz/$harness" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" \
    -rss_limit_mb=4096 -artifact_prefix="$artifacts" -print_final_stats=1 ${dictionary[@]+"${dictionary[@]}"} \
    ${extra_flags[@]+"${extra_flags[@]}"} "$corpus" "tests/fuzz/corpus/$harness" || status=1
done
exit $status
