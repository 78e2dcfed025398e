#!/usr/bin/env bash
# Long connect / exchange / disconnect runs over every link the tests can
# drive, printing descriptors (handles under Wine), threads and resident
# memory every 1,000 cycles; a run fails when any of them has grown after the
# first 1,000.
#   TCP and USB (the test driver library): the built library, 10,000 cycles
#   natively and 2,000 under Wine.
#   Serial: the library's code linked into soak_scaled, with the connect's
#   2 s settle at a hundredth; natively 10,000 cycles on a pseudo-terminal
#   (about 4 minutes, 200 s of it the connects' 20 ms settles; SERIAL_CYCLES
#   to change), under Wine 2,000 on two COM
#   ports of the prefix joined through socat (about 5 minutes).
# Builds the presets native and win32 first if needed.
#
#   bash scripts/soak.sh [--native-only]
set -uo pipefail
cd "$(dirname "$0")/.."

builds=(native win32)
[ "${1:-}" = "--native-only" ] && builds=(native)
serial_cycles=${SERIAL_CYCLES:-10000}

failed=0
run() {
  echo "=== $*"
  "$@" || failed=1
}

for build in "${builds[@]}"; do
  if [ ! -f "build/$build/CMakeCache.txt" ]; then cmake --preset "$build" >/dev/null || exit 1; fi
  cmake --build --preset "$build" --target soak soak_scaled probelink test_usb_driver_full >/dev/null || exit 1
done

for build in "${builds[@]}"; do
  if [ "$build" = native ]; then
    bin=build/native/bin
    run $bin/soak $bin/libprobelink.so tcp 10000 1000
    run $bin/soak $bin/libprobelink.so "usb=$bin/test_usb_driver_full.so" 10000 1000
    run $bin/soak_scaled - serial "$serial_cycles" 1000
  else
    prefix="$PWD/build/win32/wineprefix"
    [ -d "$prefix" ] || sh cmake/wine-prefix.sh "$prefix"
    for link in tcp usb=test_usb_driver_full.dll; do
      echo "=== wine soak.exe probelink.dll $link 2000 1000"
      (cd build/win32/bin && sh ../../../cmake/wine-run.sh "$prefix" ./soak.exe probelink.dll "$link" 2000 1000) || failed=1
    done
    echo "=== wine soak_scaled.exe - serial 2000 1000"
    (cd build/win32/bin && sh ../../../tests/wine/com_pair.sh "$prefix" 28 29 \
       sh ../../../cmake/wine-run.sh "$prefix" ./soak_scaled.exe - serial 2000 1000) || failed=1
  fi
done
exit $failed
