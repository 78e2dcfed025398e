#!/usr/bin/env bash
# scripts/bench-plot.sh on a small made-up data directory: it must write one
# well-formed SVG per build, titled from the file names, with the
# nearest-rank p50 and p99 of each side's times, and each build's own proxy
# bars only (a key entry only for what was measured), a log time axis where
# the times span a wide range, and no far tail on the axis; a directory
# without times is an error.
#   plot_test.sh PATH/TO/bench-plot.sh
set -u
plot=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

data=$work/data
mkdir -p "$data/native" "$data/win32"
# 1..100 us: nearest rank p50 50, p99 99 (the order in the file is not sorted).
seq 100 | sort -R >"$data/native/01_read_memory-22-B.plain.txt"
seq 101 300 | awk '{ print $1 / 2 }' >"$data/native/01_read_memory-22-B.library.txt"
# A narrow row (a linear axis) and a row with one side only.
seq 2700 2720 >"$data/native/02_serial-115200-paced.plain.txt"
seq 2710 2730 >"$data/native/02_serial-115200-paced.library.txt"
seq 5 >"$data/native/03_usb-read_memory-22B.library.txt"
seq 100 200 >"$data/win32/01_read_memory-22-B.plain.txt"
seq 150 250 >"$data/win32/01_read_memory-22-B.library.txt"
# A far tail: 990 times of 100 to 110 us and 10 of 10 ms, whose axis must end
# near the p99 (110), not at the 99.9th percentile (10000).
{ seq 990 | awk '{ print 100 + $1 / 99 }'; for _ in $(seq 10); do echo 10000; done; } |
  tee "$data/win32/02_usb-read_memory-22B.plain.txt" >"$data/win32/02_usb-read_memory-22B.library.txt"
cat >"$data/proxy.dat" <<'EOF'
# build probe direct_MBps proxy_MBps socat_MBps
native loopback 1811.5 1422.25 977.75
native 1Gbit/s 112.5 110.75 -
win32 loopback 406.5 300.25 -
EOF
echo "3 cores, a made-up processor" >"$data/machine.txt"

if ! bash "$plot" "$data" "$work/out" >"$work/stdout" 2>"$work/stderr"; then
  fail "bench-plot.sh failed: $(cat "$work/stderr")"
fi
[ "$(cat "$work/stdout")" = "$work/out/native.svg
$work/out/win32.svg" ] || fail "printed $(cat "$work/stdout"), not the two pictures' paths"

well_formed() {
  if command -v xmllint >/dev/null; then
    xmllint --noout "$1"
  elif command -v python3 >/dev/null; then
    python3 -c 'import sys, xml.etree.ElementTree as t; sys.exit(t.parse(sys.argv[1]).getroot().tag != "{http://www.w3.org/2000/svg}svg")' "$1"
  else
    grep -q '</svg>' "$1"
  fi
}

# What each picture must hold (extended regular expressions, one a line), and
# what it must not.
native_has='probelink round trips: native build, 3 cores, a made-up processor
>read_memory 22 B<
>serial 115200 paced<
>usb read_memory 22B<
plain +p50 +50\.0 us +p99 +99\.0 us +n 100<
library +p50 +100\.0 us +p99 +149\.0 us +n 200<
library +p50 +3\.0 us +p99 +5\.0 us +n 5<
<text>100<
us per exchange \(log scale\)<
us per exchange<
>recording proxy: 64 KiB reads
>1811\.5<
>977\.75<
>not measured<
>1Gbit/s<
>socat<'
win32_has='probelink round trips: win32 build
>usb read_memory 22B<
plain +p50 +150\.0 us +p99 +199\.0 us +n 101<
>406\.5<'
native_not='>406\.5<'
win32_not='>1811\.5<
<text>[0-9]{4,}(\.[0-9]*)?<
>socat<
>1Gbit/s<
>serial 115200 paced<'

for build in native win32; do
  svg=$work/out/$build.svg
  [ -s "$svg" ] || { fail "no $build.svg"; continue; }
  well_formed "$svg" || fail "$build.svg is not a well-formed SVG"
  has=${build}_has not=${build}_not
  while IFS= read -r want; do
    grep -Eq -- "$want" "$svg" || fail "$build.svg lacks /$want/"
  done <<<"${!has}"
  while IFS= read -r unwanted; do
    grep -Eq -- "$unwanted" "$svg" && fail "$build.svg holds /$unwanted/"
  done <<<"${!not}"
done

# Only the builds named; and nothing to draw is an error.
rm -rf "$work/out"
bash "$plot" "$data" "$work/out" win32 >/dev/null 2>&1 || fail "bench-plot.sh failed on win32 alone"
if [ ! -f "$work/out/win32.svg" ] || [ -e "$work/out/native.svg" ]; then fail "win32 alone drew $(ls "$work/out")"; fi
mkdir -p "$work/empty/native"
bash "$plot" "$work/empty" "$work/out" >/dev/null 2>&1 && fail "a data directory without times gave success"

[ $failures -eq 0 ] && echo "bench-plot.sh: all checks passed"
exit $((failures > 0))
