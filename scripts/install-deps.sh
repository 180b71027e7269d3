#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
# Does nothing when everything is already there, so it needs neither root
# nor sudo then.
set -euo pipefail
packages=(cmake ninja-build g++ clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  rapidjson-dev
  # the generator of the protocol classes, run by the build
  python3
  # the stand-in trace CPU plugin reads requests with an independent JSON library
  nlohmann-json3-dev
  # pgrep, with which the tests' segment sweep sees other runs beside it
  procps
  # the MIPS test programs: built for MIPS32r2 and run under qemu-user
  gcc-mips-linux-gnu libc6-dev-mips-cross binutils-mips-linux-gnu qemu-user)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "error: these packages are missing: ${missing[*]}" >&2
  echo "Installing them needs root or sudo, and this user has neither. Ask an administrator to run:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi
# sudo drops DEBIAN_FRONTEND from the environment, so env sets it on the far side.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
