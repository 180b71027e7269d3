#!/usr/bin/env bash
# Builds one test program as a static big-endian MIPS32r2 executable and
# records what qemu-user executes, with the registers before every
# instruction; mips_qemu_log boils that log down as it streams by:
# OUTPUT_PREFIX.pcs, one "PC FLAGS" line (hex) per executed instruction
# (bits 11-13 of qemu's translation flags tell a delay slot and the kind of
# its branch), and OUTPUT_PREFIX.mem, one line per load or store (step,
# kind, address, size, value).
# Usage: build_mips_program.sh SOURCE OUTPUT_PREFIX MIPS_QEMU_LOG [COMPILER FLAGS...]
# Writes OUTPUT_PREFIX.elf, OUTPUT_PREFIX.pcs and OUTPUT_PREFIX.mem.
set -euo pipefail
source_file="$1"
prefix="$2"
log_tool="$3"
shift 3
# The ELF is linked aside and moved in last, like the logs: a test still
# running from an earlier build reads the old file or the new, never one
# half written.
mips-linux-gnu-gcc -static -EB -march=mips32r2 "$@" -o "$prefix.tmp.elf" "$source_file"
# The programs' exit codes do not matter; only what ran does. The log goes
# through descriptor 3 into the pipe, the program's own output away. The C
# library's start-up reads the environment and the program's path, so the
# program runs with an empty environment, by a relative name, from a copy in
# a new directory whose path has the same length everywhere: what it executes
# is then the same in every checkout and build directory.
run_dir="$(mktemp -d /tmp/qzt-mips.XXXXXXXX)"
trap 'rm -rf "$run_dir"' EXIT
cp "$prefix.tmp.elf" "$run_dir/program.elf"
{ cd "$run_dir" &&
    env -i "$(command -v qemu-mips)" -singlestep -d exec,cpu,fpu,nochain -D /dev/fd/3 ./program.elf \
      3>&1 >/dev/null 2>&1 || true; } |
  "$log_tool" "$prefix.tmp.elf" "$prefix.tmp"
mv "$prefix.tmp.mem" "$prefix.mem"
mv "$prefix.tmp.pcs" "$prefix.pcs"
mv "$prefix.tmp.elf" "$prefix.elf"
