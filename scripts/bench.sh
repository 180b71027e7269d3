#!/usr/bin/env bash
# Installs what is needed, builds optimised and runs the benchmark suite,
# which ends with the table of ratios against the references. Arguments go
# to the benchmark program (for instance --benchmark_filter=plugin).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/release-build.sh
build_release qzt_bench
"$build/bench/qzt_bench" "$@"
