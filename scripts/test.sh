#!/usr/bin/env bash
# Builds everything twice, warnings as errors, and runs the whole test suite
# on each build: with GCC under AddressSanitizer and
# UndefinedBehaviorSanitizer, then with clang 14 optimised and without
# sanitizers, so that a test that passes only under the sanitizer's allocator
# cannot hide.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/build-dir.sh
jobs="$(nproc)"
# Many tests wait on peers, children and sockets for part of their time: two
# at a time per core keep the cores busy (on two cores the sanitizer build's
# tests take 6 minutes instead of 8). The verdict does not hang on it: every
# wait of a test ends at its event with a ceiling made for a busy machine,
# the long tests are split or carry a TIMEOUT of their own, and the 300 s
# below is for the rest. ctest's --test-load is not used: while other work
# keeps the load above its level, ctest starts no test at all.
test_jobs=$((2 * jobs))

# build_and_test <build dir> <C compiler> <C++ compiler> <cmake options...>
# The compilers count only when the directory is configured the first time.
build_and_test() {
  local build="$1" cc="$2" cxx="$3"
  shift 3
  require_writable_dir "$build"
  CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DQZT_WERROR=ON -DQZT_BUILD_TESTS=ON -DQZT_BUILD_BENCH=OFF "$@"
  cmake --build "$build" --parallel "$jobs"
  ctest --test-dir "$build" --output-on-failure --parallel "$test_jobs" --timeout 300
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Line tables are all the sanitizers' reports need; full debug information
# costs a quarter more compile time, most of this script's. GCC tracks
# variables at -O1 with any -g, for locations -g1 never writes: a third of
# the compile time of a test file, spent for nothing.
build_and_test "$build_root/test" gcc g++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -fno-var-tracking" \
  -DQZT_SANITIZE=ON
build_and_test "$build_root/test-clang" clang-14 clang++-14 -DCMAKE_BUILD_TYPE=Release -DQZT_SANITIZE=OFF
