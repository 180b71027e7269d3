#!/usr/bin/env bash
# shm_sweep.sh start|end <stamp file>
# Runs first and last in a ctest run. A test that ctest ends for its time
# limit is killed with its children, so the program's packet segments and
# the test's own are never removed. At the end, every segment of ours in
# /dev/shm that was made during the run and that no process has open or
# mapped is such a leftover, and goes. A segment handed from one program to
# another may be neither for a moment, so nothing goes while another test
# run, a benchmark or one of the programs that hand segments over runs
# beside this run.
set -euo pipefail
stamp="$2"
case "$1" in
  start)
    mkdir -p "$(dirname "$stamp")"
    : >"$stamp"
    ;;
  end)
    [ -f "$stamp" ] || exit 0
    beside="$(pgrep -u "$(id -u)" -f '(^|/)(ctest|qzt_bench|pdtrace_plugin|hostile_peer|trace_server_peer|router_peer)( |$)' \
      | grep -vx -e "$PPID" -e "$$" || true)"
    if [ -n "$beside" ]; then
      echo "segments left in /dev/shm by ended tests: not swept, as other test runs or programs use segments now"
      rm -f -- "$stamp"
      exit 0
    fi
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
