#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root. Whatever
# is installed already is skipped; with nothing missing this changes nothing.
set -euo pipefail

packages=(
  cmake make g++ binutils             # the Linux library and its tests
  googletest libbenchmark-dev         # GoogleTest sources (for every build), Google Benchmark
  g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686  # the Windows DLL
  wine wine32:i386                    # the Windows tests
  socat                               # serial tests: pseudo-terminal pairs
  libcli11-dev                        # argument parsing of the tools
  pkg-config                          # the package tests: a project built against probelink.pc
  clang libclang-rt-14-dev            # the fuzz targets (libFuzzer)
  tshark                              # the capture tests: the generated dissector read by tshark
  gnuplot-nox                         # scripts/bench.sh's pictures (SVG)
  strace                              # scripts/bench.sh: the system calls of an exchange, counted
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get update -q
  # tshark's package asks whether to install its capture helper setuid; it
  # is only read here, so no.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
elif [ $need_update -eq 1 ]; then
  apt-get update -q
fi
echo "setup: everything is installed"
