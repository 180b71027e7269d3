#!/usr/bin/env bash
# Installs what is needed, builds optimised and runs the benchmark suite,
# which ends with the table of ratios against the references. Arguments go
# to the benchmark program (for instance --benchmark_filter=plugin).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/release-build.sh
echo "Building the benchmark program and the peers it starts in $build (a few minutes the first time) ..."
build_release qzt_bench
echo "Running $build/bench/qzt_bench $* (the whole suite takes about 20 minutes, 12 of them the doubling table) ..."
# Debian's Google Benchmark library was compiled without NDEBUG and says so
# in its context header; our code is optimised all the same.
"$build/bench/qzt_bench" "$@" 2> >(sed -u 's/^\*\*\*WARNING\*\*\* Library was built as DEBUG\..*/note: Debian'"'"'s libbenchmark itself was built without NDEBUG (its own warning); the code measured here is optimised (Release)./' >&2)
