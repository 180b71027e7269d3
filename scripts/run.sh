#!/usr/bin/env bash
# Installs what is needed, builds the program optimised and runs it as the
# suite does: the stand-in service router launches pdtrace_plugin, and the
# stand-in trace server decodes the PDtrace trace of a MIPS program (built
# and run under qemu during the build, encoded by the test encoder) through
# the router's connection. Prints the decoded instructions, compares them
# with what qemu executed and ends with a verdict: exit 0 when every
# instruction matches, 1 with the first difference otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/release-build.sh
echo "Building pdtrace_plugin, the stand-in peers and the traced MIPS program in $build" \
  "(a few minutes the first time) ..."
build_release pdtrace_plugin router_peer trace_server_peer mips_trace_demo pdtrace_replay

plugin="$build/src/trace_arch_plugin/pdtrace_plugin"
programs="$build/tests/dbserv/trace/trace_plugins/trace_mips/mips_programs"
trace="$programs/jumptable.trace"
if [ ! -f "$trace.raw" ]; then
  echo "error: no traced MIPS program: mips-linux-gnu-gcc or qemu-mips is missing" >&2
  exit 1
fi
work="$(mktemp -d)"
router=""
cleanup() {
  if [ -n "$router" ]; then kill "$router" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in router talks through two FIFOs that this shell holds open, so
# what it printed stays readable after it has ended. Nothing here may hang:
# after 5 minutes the router goes, and the plugin with it, which ends every
# read below.
mkfifo "$work/to_router" "$work/from_router"
timeout 300 "$build/tests/peers/router_peer" --launch "$plugin" <"$work/to_router" >"$work/from_router" &
router=$!
exec {to_router}>"$work/to_router" {from_router}<"$work/from_router"

# The stand-in router's next line that starts with one of the arguments.
router_line() {
  local line prefix
  while IFS= read -r line <&"$from_router"; do
    for prefix in "$@"; do
      case "$line" in "$prefix"*) echo "$line"; return 0 ;; esac
    done
  done
  echo "error: the stand-in router ended before it said \"$1\"" >&2
  exit 1
}

# Counts with thousands separators: 30407 as 30,407.
grouped() { echo "$1" | sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta'; }

router_line "launched pid=" >/dev/null
router_line "recv RegisterServiceList names=TraceArchPlugin.PDtrace" >/dev/null
echo "relay 100 300" >&"$to_router"
port="$(router_line "relay port ")"
"$build/tests/peers/trace_server_peer" file "${port#relay port }" "$trace.raw" "$trace.ranges" "$trace.items" 256 \
  >"$work/decoded.txt" &
server=$!
echo "connect 9 100 300 relay" >&"$to_router"
server_status=0
wait "$server" || server_status=$?
echo "drop 100 300" >&"$to_router"
# "exit N" when the program ended, "signal N" when it was killed.
plugin_end="$(router_line "exit " "signal ")"
how_plugin_ended="ended with $plugin_end"
case "$plugin_end" in "signal "*) how_plugin_ended="was killed by $plugin_end" ;; esac
exec {to_router}>&-
wait "$router" || true
router=""
if [ "$server_status" -ne 0 ]; then
  echo "error: the stand-in trace server failed (exit $server_status); pdtrace_plugin $how_plugin_ended" >&2
  exit 1
fi

# PC and opcode of every instruction packet, as "%08x %08x" like the
# expected file.
awk '$1 == "packet" && $2 == "type=0" {
       pc = substr($3, 11); while (length(pc) < 8) pc = "0" pc
       print pc, substr($4, 10) }' "$work/decoded.txt" >"$work/instructions.txt"
count=$(wc -l <"$work/instructions.txt")
expected=$(wc -l <"$trace.expected")
echo "pdtrace_plugin decoded the trace of the MIPS program jumptable (PC, opcode):"
if [ "$count" -gt 40 ]; then
  head -n 20 "$work/instructions.txt"
  echo "  ... $((count - 30)) more ..."
  tail -n 10 "$work/instructions.txt"
else
  cat "$work/instructions.txt"
fi

# The round trips through the router, timed by the trace server, and the
# decoder's own time for the same chunks in one process with no peer between.
items=()
while IFS= read -r item; do items+=(--item "$item"); done <"$trace.items"
own="$("$build/tests/dbserv/trace/trace_plugins/trace_mips/pdtrace_replay" --elf "$programs/jumptable.elf" \
  --raw "$trace.raw" --chunk-words 256 --time "${items[@]}")"
awk -v own="$own" '$1 == "summary" {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); s[kv[1]] = kv[2] }
    split(own, words, " "); for (i in words) { split(words[i], kv, "="); o[kv[1]] = kv[2] }
    printf "%d Decode requests of 256 trace words (%d bytes in all) through the stand-in router: %.1f ms from the first request to the last response, printing excluded (%.2f MB/s end to end)\n", s["decodes"], s["trace_bytes"], s["seconds"] * 1000, s["MB/s"]
    if (o["seconds"] > 0)
      printf "the decoder alone, the same chunks in one process: %.1f ms (%.2f MB/s, %.2f million instructions/s)\n", o["seconds"] * 1000, o["trace_bytes"] / o["seconds"] / 1e6, o["instructions"] / o["seconds"] / 1e6
  }' "$work/decoded.txt"
echo "pdtrace_plugin: $plugin_end"

first_difference="$(paste -d '|' "$trace.expected" "$work/instructions.txt" |
  awk -F '|' 'function shown(text) { return text == "" ? "nothing" : "\"" text "\"" }
    !found && $1 != $2 { printf "instruction %d: qemu executed %s, decoded %s", NR, shown($1), shown($2); found = 1 }')"
if [ "$plugin_end" != "exit 0" ]; then
  echo "FAILED: pdtrace_plugin $how_plugin_ended" >&2
  exit 1
fi
if [ -n "$first_difference" ]; then
  echo "FAILED: $(grouped "$count") instructions decoded, $(grouped "$expected") executed; first difference at" \
    "$first_difference (expected: $trace.expected)" >&2
  exit 1
fi
echo "$(grouped "$count") instructions, all as qemu executed them"
