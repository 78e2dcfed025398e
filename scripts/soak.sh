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
# With --chaos MINUTES, instead: the chaos soak (tests/chaos), the built
# library against the virtual probe misbehaving at random, on TCP and serial,
# natively (a pseudo-terminal) and under Wine (COM30 and COM31 of the prefix
# joined through socat), the four side by side for MINUTES each; the seed
# is CHAOS_SEED, or one from the clock, and each run's log is printed when
# they have all ended.
# Builds the presets native and win32 first if needed.
#
#   bash scripts/soak.sh [--native-only] [--chaos MINUTES]
set -uo pipefail
cd "$(dirname "$0")/.."

builds=(native win32)
chaos_minutes=
while [ $# -gt 0 ]; do
  case "$1" in
    --native-only) builds=(native) ;;
    --chaos)
      chaos_minutes=${2:-}
      case "$chaos_minutes" in
        '' | *[!0-9]*) echo "soak.sh: --chaos takes a number of minutes" >&2; exit 2 ;;
      esac
      shift ;;
    *) echo "usage: bash scripts/soak.sh [--native-only] [--chaos MINUTES]" >&2; exit 2 ;;
  esac
  shift
done
serial_cycles=${SERIAL_CYCLES:-10000}

failed=0
run() {
  echo "=== $*"
  "$@" || failed=1
}

for build in "${builds[@]}"; do
  cmake --preset "$build" >/dev/null || exit 1  # also picks up targets added since the last configure
  if [ -n "$chaos_minutes" ]; then
    cmake --build --preset "$build" --target chaos_soak probelink >/dev/null || exit 1
  else
    cmake --build --preset "$build" --target soak soak_scaled probelink test_usb_driver_full >/dev/null || exit 1
  fi
done

if [ -n "$chaos_minutes" ]; then
  seconds=$((chaos_minutes * 60))
  seed=${CHAOS_SEED:-$(date +%s)}
  logs=$(mktemp -d)
  pids=()
  names=()
  for build in "${builds[@]}"; do
    if [ "$build" = native ]; then
      bin=build/native/bin
      for link in tcp serial; do
        $bin/chaos_soak $bin/libprobelink.so $link $seconds "$seed" >"$logs/native-$link.log" 2>&1 &
        pids+=($!) names+=("native-$link")
      done
    else
      prefix="$PWD/build/win32/wineprefix"
      [ -d "$prefix" ] || sh cmake/wine-prefix.sh "$prefix"
      (cd build/win32/bin && sh ../../../cmake/wine-run.sh "$prefix" ./chaos_soak.exe probelink.dll tcp $seconds "$seed") \
        >"$logs/wine-tcp.log" 2>&1 &
      pids+=($!) names+=(wine-tcp)
      (cd build/win32/bin && sh ../../../tests/wine/com_pair.sh "$prefix" 30 31 \
         sh ../../../cmake/wine-run.sh "$prefix" ./chaos_soak.exe probelink.dll serial $seconds "$seed") \
        >"$logs/wine-serial.log" 2>&1 &
      pids+=($!) names+=(wine-serial)
    fi
  done
  echo "=== chaos soak, seed $seed, $chaos_minutes min each: ${names[*]}"
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed=1
    echo "=== ${names[$i]}"
    cat "$logs/${names[$i]}.log"
  done
  rm -rf "$logs"
  exit $failed
fi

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
