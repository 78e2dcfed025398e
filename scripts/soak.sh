#!/usr/bin/env bash
# Long connect / exchange / disconnect runs of the built library over every
# link the tests can drive: 10,000 cycles natively and 2,000 under Wine (TCP),
# printing descriptors (handles under Wine), threads and resident memory every
# 1,000 cycles; a run fails when any of them has grown after the first 1,000.
# A serial connect settles for 2 s, so the serial run is shorter (SERIAL_CYCLES,
# 300 unless set). Builds the presets native and win32 first if needed.
#
#   bash scripts/soak.sh [--native-only]
set -uo pipefail
cd "$(dirname "$0")/.."

builds=(native win32)
[ "${1:-}" = "--native-only" ] && builds=(native)
serial_cycles=${SERIAL_CYCLES:-300}

failed=0
run() {
  echo "=== $*"
  "$@" || failed=1
}

for build in "${builds[@]}"; do
  if [ ! -f "build/$build/CMakeCache.txt" ]; then cmake --preset "$build" >/dev/null || exit 1; fi
  cmake --build --preset "$build" --target soak probelink >/dev/null || exit 1
done

for build in "${builds[@]}"; do
  if [ "$build" = native ]; then
    lib=build/native/bin/libprobelink.so
    run build/native/bin/soak "$lib" tcp 10000 1000
    run build/native/bin/soak "$lib" serial "$serial_cycles" 100
  else
    prefix="$PWD/build/win32/wineprefix"
    [ -d "$prefix" ] || sh cmake/wine-prefix.sh "$prefix"
    echo "=== wine soak.exe probelink.dll tcp 2000 1000"
    (cd build/win32/bin && sh ../../../cmake/wine-run.sh "$prefix" ./soak.exe probelink.dll tcp 2000 1000) || failed=1
  fi
done
exit $failed
