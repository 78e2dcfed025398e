#!/usr/bin/env bash
# Makes the two archives a user downloads, binaries stripped:
#   probelink-VERSION-win32.zip            probelink.dll, probelink.exe,
#                                          probelink-sim.exe, the header, a
#                                          README for Windows users, probelink's
#                                          licence and those of the runtimes
#                                          linked into them
#   probelink-VERSION-linux-x86_64.tar.gz  the library (with its soname links),
#                                          the tools, the header, the CMake
#                                          package and probelink.pc, the README
#                                          and the licence
# Each comes from a build of its own (RelWithDebInfo, as the presets test it;
# no tests built) and is checked against its list in tests/package/ before
# the script ends. Needs what scripts/setup-debian.sh installs.
#   scripts/release.sh [--out DIR] [--build-dir DIR] [-j N]
#     --out        where the archives go (default build/release)
#     --build-dir  where the two builds go (default build/release-build)
#     -j N         build jobs (default: the machine's cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

out=build/release
builds=build/release-build
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    --build-dir) builds=${2:?--build-dir needs a directory}; shift 2 ;;
    -j) jobs=${2:?-j needs a number}; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "release.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $jobs in
  '' | *[!0-9]* | 0) echo "release.sh: -j needs a positive number, not \"$jobs\"" >&2; exit 2 ;;
esac
mkdir -p "$out" "$builds"
out=$(cd "$out" && pwd)
builds=$(cd "$builds" && pwd)

start=$(date +%s)
made=()
for build in native win32; do
  dir=$builds/$build
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DPROBELINK_RELEASE_DIR="$out")
  [ $build = win32 ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake")
  echo "=== $build: configure, build, pack"
  cmake -S "$source_dir" -B "$dir" "${args[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" --target release_archive >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log"; exit 1; }
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  name=$(sed -n 's/^set(ARCHIVE_NAME \(.*\))$/\1/p' "$dir/release-archive-settings.cmake")
  format=$(sed -n 's/^set(ARCHIVE_FORMAT \(.*\))$/\1/p' "$dir/release-archive-settings.cmake")
  objdump=$(sed -n 's/^set(ARCHIVE_OBJDUMP \(.*\))$/\1/p' "$dir/release-archive-settings.cmake")
  archive=$out/$name.$format
  PROBELINK_LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$dir/CMakeCache.txt") \
    sh tests/package/package_test.sh check "$archive" "tests/package/$build-archive.txt" "$version" "$objdump"
  made+=("$archive")
done

echo "=== made in $(($(date +%s) - start)) s:"
ls -l "${made[@]}"
