#!/usr/bin/env bash
# Installs what is needed, builds the program optimised and runs it as the
# suite does: the stand-in service router launches pdtrace_plugin, and the
# stand-in trace server decodes the PDtrace trace of a MIPS program (built
# and run under qemu during the build, encoded by the test encoder) through
# the router's connection, then prints the decoded instructions and a
# summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/release-build.sh
build_release pdtrace_plugin router_peer trace_server_peer mips_trace_demo

plugin="$build/src/trace_arch_plugin/pdtrace_plugin"
trace="$build/tests/dbserv/trace/trace_plugins/trace_mips/mips_programs/jumptable.trace"
if [ ! -f "$trace.raw" ]; then
  echo "error: no traced MIPS program: mips-linux-gnu-gcc or qemu-mips is missing" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The stand-in router's next line that starts with $1.
router_line() {
  local line
  while IFS= read -r line <&"${ROUTER[0]}"; do
    case "$line" in "$1"*) echo "$line"; return 0 ;; esac
  done
  echo "error: the stand-in router ended before it said \"$1\"" >&2
  exit 1
}

# Nothing here may hang: after 5 minutes the router goes, and the plugin with
# it, which ends every read above.
coproc ROUTER { exec timeout 300 "$build/tests/peers/router_peer" --launch "$plugin"; }
router_line "launched pid=" >/dev/null
router_line "recv RegisterServiceList names=TraceArchPlugin.PDtrace" >/dev/null
echo "relay 100 300" >&"${ROUTER[1]}"
port="$(router_line "relay port ")"
"$build/tests/peers/trace_server_peer" file "${port#relay port }" "$trace.raw" "$trace.ranges" "$trace.items" 256 \
  >"$work/decoded.txt" &
server=$!
echo "connect 9 100 300 relay" >&"${ROUTER[1]}"
wait "$server"
echo "drop 100 300" >&"${ROUTER[1]}"
plugin_end="$(router_line "exit ")"

grep '^packet type=0 ' "$work/decoded.txt" | awk '{ sub("address=", "", $3); sub("opcode=", "", $4); print $3, $4 }' \
  >"$work/instructions.txt"
count=$(wc -l <"$work/instructions.txt")
echo "pdtrace_plugin decoded the trace of the MIPS program jumptable (PC, opcode):"
if [ "$count" -gt 40 ]; then
  head -n 20 "$work/instructions.txt"
  echo "  ... $((count - 30)) more ..."
  tail -n 10 "$work/instructions.txt"
else
  cat "$work/instructions.txt"
fi
grep '^summary ' "$work/decoded.txt" | sed -E 's/^summary instructions=([0-9]+) decodes=([0-9]+) trace_bytes=([0-9]+) seconds=([0-9.]+) MB\/s=([0-9.]+)/\1 instructions from \3 bytes of trace in \2 Decode requests, \4 s of decoding (printing excluded), \5 MB\/s/'
echo "pdtrace_plugin: $plugin_end"
