#!/usr/bin/env bash
# Builds one test program as a static big-endian MIPS32r2 executable and
# records what qemu-user executes: one line per executed instruction, "PC
# FLAGS" in hex, FLAGS being qemu's translation flags (bits 11-13 tell a
# delay slot and the kind of its branch).
# Usage: build_mips_program.sh SOURCE OUTPUT_PREFIX [COMPILER FLAGS...]
# Writes OUTPUT_PREFIX.elf and OUTPUT_PREFIX.pcs.
set -euo pipefail
source_file="$1"
prefix="$2"
shift 2
mips-linux-gnu-gcc -static -EB -march=mips32r2 "$@" -o "$prefix.elf" "$source_file"
log="$prefix.qemu.log"
# The programs' exit codes do not matter; only what ran does.
qemu-mips -singlestep -d exec,nochain -D "$log" "$prefix.elf" || true
# "Trace 0: 0x... [00000000/00400570/000000e2/00000201] name"
sed -n 's/^Trace [0-9]*: [^[]*\[[0-9a-f]*\/\([0-9a-f]*\)\/\([0-9a-f]*\)\/.*/\1 \2/p' "$log" > "$prefix.pcs.tmp"
rm -f "$log"
[ -s "$prefix.pcs.tmp" ] || { echo "error: qemu logged no instructions for $prefix.elf" >&2; exit 1; }
mv "$prefix.pcs.tmp" "$prefix.pcs"
