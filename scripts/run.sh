#!/usr/bin/env bash
# Installs what is needed, builds the program optimised and runs its main
# job. Until the plugin's main exists, the main job is the benchmark suite,
# which ends with the table of ratios against the references.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/build-dir.sh
build="$build_root/release"
require_writable_dir "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZT_SANITIZE=OFF \
  -DQZT_BUILD_TESTS=OFF -DQZT_BUILD_BENCH=ON
cmake --build "$build" --parallel "$(nproc)"
"$build/bench/qzt_bench" "$@"
