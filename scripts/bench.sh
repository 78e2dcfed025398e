#!/usr/bin/env bash
# The round-trip benchmark of both builds: builds round_trip_bench in the
# presets native and win32 (configuring them first where they are not yet),
# starts one native peer process, runs the Linux harness and then the Windows
# one under Wine against it, and prints one table: native rows, then Wine rows.
# Besides TCP: a serial row (natively a pseudo-terminal pair; under Wine two
# COM ports of the prefix joined by socat through tests/wine/com_pair.sh) and
# a USB row through the test driver library; last, a 64 KiB read through
# probelink-sim's recording proxy against direct. Run scripts/setup-debian.sh once
# before.
#
#   bash scripts/bench.sh [--rounds N] [--count N] [--idle-ms N] [--disconnects N]
#                         [--links LIST] [--native-only] [--build-root DIR]
#
# The first five are passed on to both harnesses (9, 2000, 2000, 5 and all
# unless given; LIST is tcp,serial,usb or a part of it); a smoke run: --rounds 1
# --count 100 --idle-ms 200 --disconnects 1.
# --build-root DIR builds in DIR/native and DIR/win32 instead of the presets'
# build/native and build/win32.
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
builds=(native win32)
root=build
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds | --count | --idle-ms | --disconnects | --links)
      [ $# -ge 2 ] || { echo "bench.sh: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2")
      shift 2
      ;;
    --native-only) builds=(native); shift ;;
    --build-root)
      [ $# -ge 2 ] || { echo "bench.sh: $1 needs a value" >&2; exit 2; }
      root=$2
      shift 2
      ;;
    -h | --help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The native build is always needed: its harness is also the peer of both.
for preset in "${builds[@]}"; do
  echo "bench.sh: building round_trip_bench ($preset)" >&2
  if ! { { [ -f "$root/$preset/CMakeCache.txt" ] || cmake --preset "$preset" -B "$root/$preset"; } &&
    cmake --build "$root/$preset" -j 8 --target round_trip_bench test_usb_driver_full proxy_bench; } >"$work/build-$preset.log" 2>&1; then
    cat "$work/build-$preset.log" >&2
    echo "bench.sh: the $preset build failed" >&2
    exit 1
  fi
done

native_bench=$root/native/bin/round_trip_bench
"$native_bench" --peer <"/dev/null" >"$work/ports" &
peer_pid=$!
for _ in $(seq 50); do
  [ -s "$work/ports" ] && break
  sleep 0.1
done
read -r _ answer_port hold_port <"$work/ports" || { echo "bench.sh: the peer did not start" >&2; exit 1; }
peer_args=(--port "$answer_port" --hold-port "$hold_port")

run() {
  local preset=$1
  shift
  echo "bench.sh: measuring the $preset build" >&2
  # (A Windows program's lines end in CR LF.)
  if ! "$@" "${peer_args[@]}" ${args[@]+"${args[@]}"} >"$work/$preset.raw" 2>&1; then
    cat "$work/$preset.raw" >&2
    echo "bench.sh: the $preset harness failed" >&2
    exit 1
  fi
  tr -d '\r' <"$work/$preset.raw" >"$work/$preset.out"
}

run native "$native_bench"
if [[ " ${builds[*]} " == *" win32 "* ]]; then
  # The Windows harness runs under Wine in the build's own prefix, as the
  # Windows tests do.
  prefix=$(realpath "$root/win32")/wineprefix
  sh cmake/wine-prefix.sh "$prefix" >"$work/wineprefix.log" 2>&1 || { cat "$work/wineprefix.log" >&2; exit 1; }
  # Its serial row runs between COM5 (the library's) and COM6 (the probe's)
  # of the prefix, joined back to back.
  run win32 sh tests/wine/com_pair.sh "$prefix" 5 6 sh cmake/wine-run.sh "$prefix" \
    "$root/win32/bin/round_trip_bench.exe" --no-header --com 5 --peer-com 6
fi

# Each harness prints two blocks (the exchanges, then the link figures), the
# second build's without headers.
block() { awk -v want="$1" 'BEGIN { RS = "" } NR == want' "$2"; }
echo
echo "Round trips over loopback TCP: plain blocking send/recv against do_command, interleaved."
echo "p50/p99: us per exchange (median of the rounds); MB/s: reply bytes; cpu: us of process CPU per"
echo "exchange; allocs: heap allocations per library exchange. See README.md, \"Performance\"."
echo "serial: a pseudo-terminal pair (Wine: two COM ports joined by socat), plain write/read against"
echo "do_command over the same line; paced: the probe's line at 115200 baud, 8N1 (86.8 us a byte),"
echo "with the exchange's wire time in the second block."
echo "usb: do_command through the test driver library against plain TCP to the peer it forwards to; the"
echo "driver's read waits in receives of 10 ms (10ms recvs, its default), in a select before each receive"
echo "(select+recv), or in one blocking receive (one recv). thread hand-over RT: a request handed to a"
echo "sleeping thread and its answer handed back, with the library's lock and signal (Windows: SRW lock and"
echo "condition variable); its p50 and cpu in both columns."
# What kind of machine made the figures: its cores, its processor, and the
# plain round trip of the first row (a loopback TCP exchange of 9 and 22
# bytes), by which the other rows' times can be judged.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $(nproc) cores, ${cpu:-unknown processor}"
for preset in "${builds[@]}"; do
  plain=$(block 1 "$work/$preset.out" | awk '$2 == "read_memory" { print $5; exit }')
  if [ -n "$plain" ]; then echo "machine: $preset plain loopback TCP round trip (read_memory, p50): $plain us"; fi
done
echo
# The USB rows' lines against their limit are printed after the table.
usb_limit='against plain \+ hand-over'
for preset in "${builds[@]}"; do block 1 "$work/$preset.out" | grep -Ev "$usb_limit" || true; done
echo
if grep -Eq "$usb_limit" "$work"/*.out; then
  echo "USB against its limit, plain + one thread hand-over round trip (goal: p50 at most 1.2 times it),"
  echo "and its CPU per exchange against plain's:"
  for preset in "${builds[@]}"; do grep -E "$usb_limit" "$work/$preset.out" || true; done
  echo
fi
for preset in "${builds[@]}"; do block 2 "$work/$preset.out"; done
echo
# The recording proxy of probelink-sim against direct (bench/proxy_bench.cpp).
echo "Through probelink-sim's recording proxy (in process, recording to a file) against direct:"
"$root/native/bin/proxy_bench" | sed 's/^/native: /'
if [[ " ${builds[*]} " == *" win32 "* ]]; then
  sh cmake/wine-run.sh "$prefix" "$root/win32/bin/proxy_bench.exe" | tr -d '\r' | sed 's/^/wine:   /'
fi
echo
echo "bench.sh: took ${SECONDS} s" >&2
