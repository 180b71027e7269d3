# Sourced by run.sh and bench.sh, from the top of the checkout: configures
# the optimised build in $build (the stand-in peers and the traced MIPS
# program come from the test tree, so tests are configured too) and builds
# the targets given to build_release.
source scripts/build-dir.sh
build="$build_root/release"
require_writable_dir "$build"

build_release() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZT_SANITIZE=OFF \
    -DQZT_BUILD_TESTS=ON -DQZT_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target "$@"
}
