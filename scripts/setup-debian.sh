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
  libcpp-httplib-dev                  # probelink-serve's status page: the HTTP server (Linux build)
  dpkg-dev                            # unpacks cpp-httplib's source for the Windows build (below)
  nlohmann-json3-dev                  # probelink-serve's status page: its JSON
  chromium                            # the status page's test: the page in a headless browser
  python3-pytest python3-setuptools python3-wheel python3-pip python3-venv  # the Python package: its tests, its offline install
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

# The Windows build of probelink-serve compiles cpp-httplib itself: Debian's
# package holds the Linux library and its declarations only, so the single
# header of the same version comes from the package's source, unpacked into
# /usr/local/src/cpp-httplib/httplib.h. The source lists are this machine's
# own, read as deb-src in a directory of their own (the system's are left
# as they are).
httplib_dir=/usr/local/src/cpp-httplib
httplib_version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
if [ "$(cat "$httplib_dir/version" 2>/dev/null)" != "$httplib_version" ]; then
  echo "setup: cpp-httplib $httplib_version's source for the Windows build"
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/get"
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ -e "$f" ]; then sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources/$(basename "$f")"; fi
  done
  if [ -s /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  else
    : >"$apt_dir/sources.list"
  fi
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources"
               -o "Dir::State::Lists=$apt_dir/lists")
  apt-get "${apt_options[@]}" update -q
  (cd "$apt_dir/get" && apt-get "${apt_options[@]}" source -q --download-only "cpp-httplib=$httplib_version" &&
     dpkg-source -x --no-check ./*.dsc source)
  mkdir -p "$httplib_dir"
  cp "$apt_dir/get/source/httplib.h" "$apt_dir/get/source/LICENSE" "$httplib_dir/"
  echo "$httplib_version" >"$httplib_dir/version"
  rm -rf "$apt_dir"
fi
echo "setup: everything is installed"
