#!/usr/bin/env bash
# shm_sweep.sh start|end <stamp file>
# Runs first and last in a ctest run. A test that ctest ends for its time
# limit is killed with its children, so the program's packet segments and
# the test's own are never removed. At the end, every segment of ours in
# /dev/shm that was made during the run and that no process has open or
# mapped is such a leftover, and goes.
set -euo pipefail
stamp="$2"
case "$1" in
  start)
    mkdir -p "$(dirname "$stamp")"
    : >"$stamp"
    ;;
  end)
    [ -f "$stamp" ] || exit 0
    in_use="$({
      find /proc/[0-9]*/fd -lname '/dev/shm/QZT_*' -printf '%l\n' 2>/dev/null || true
      grep -ho '/dev/shm/QZT_[^ ]*' /proc/[0-9]*/maps 2>/dev/null || true
    } | sort -u)"
    removed=0
    while IFS= read -r -d '' segment; do
      if ! grep -qxF "$segment" <<<"$in_use"; then
        rm -f -- "$segment" && removed=$((removed + 1))
      fi
    done < <(find /dev/shm -maxdepth 1 -name 'QZT_*' -user "$(id -u)" -cnewer "$stamp" -print0 2>/dev/null)
    echo "segments left in /dev/shm by ended tests, removed: $removed"
    rm -f -- "$stamp"
    ;;
  *)
    echo "usage: $0 start|end <stamp file>" >&2
    exit 2
    ;;
esac
