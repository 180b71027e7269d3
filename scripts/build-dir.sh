# Sourced by the commands, from the top of the checkout. Builds go under
# $QZT_BUILD_DIR when it is set, else under build/ of the checkout; a
# read-only checkout or a build/ made by root then does not stop anyone.
build_root="${QZT_BUILD_DIR:-$PWD/build}"

# Stops with a clear message when the build directory cannot be written.
require_writable_dir() {
  mkdir -p "$1" 2>/dev/null || true
  if [ ! -d "$1" ] || [ ! -w "$1" ]; then
    echo "error: cannot write to the build directory $1" >&2
    echo "Set QZT_BUILD_DIR to a directory you can write, for example:" >&2
    echo "  QZT_BUILD_DIR=\$HOME/qzt-build bash $0" >&2
    exit 1
  fi
}
