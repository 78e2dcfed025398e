#!/usr/bin/env bash
# The round-trip benchmark of both builds: builds round_trip_bench in the
# presets native and win32 (configuring them first where they are not yet),
# starts one native peer process, runs the Linux harness and then the Windows
# one under Wine against it, and prints one table: native rows, then Wine rows.
# Besides TCP: a serial row (natively a pseudo-terminal pair; under Wine two
# COM ports of the prefix joined by socat through tests/wine/com_pair.sh) and
# USB rows through the test driver library, locally and behind a
# probelink-serve on loopback through the remote driver library (both under
# Wine for the Windows harness); then the system calls (natively)
# and Wine server requests (under Wine) of each TCP exchange, counted in runs of
# their own; then what an exchange costs from Python (the package's
# link.exchange against do_command from C, natively); last, a 64 KiB read through probelink-sim's recording proxy
# against direct and against socat, to probes that run natively (its figures
# also in DATA/proxy.dat). Beside the tables, one picture per build (SVG,
# gnuplot). Run scripts/setup-debian.sh once before.
#
#   bash scripts/bench.sh [--rounds N] [--count N] [--idle-ms N] [--disconnects N]
#                         [--links LIST] [--native-only] [--build-root DIR]
#                         [--data DIR] [--plots DIR]
#
# The first five are passed on to both harnesses (9, 2000, 2000, 5 and all
# unless given; LIST is tcp,serial,usb or a part of it); a smoke run: --rounds 1
# --count 100 --idle-ms 200 --disconnects 1.
# --build-root DIR builds in DIR/native and DIR/win32 instead of the presets'
# build/native and build/win32.
# --data DIR: where each harness writes the time of every timed exchange
# (DIR/BUILD/, round_trip_bench --samples; default BUILD-ROOT/bench-data);
# --plots DIR: where scripts/bench-plot.sh draws them with gnuplot, one SVG
# per build (default BUILD-ROOT/bench-plots).
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
builds=(native win32)
root=build
data_dir=
plots_dir=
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
    --data | --plots)
      [ $# -ge 2 ] || { echo "bench.sh: $1 needs a value" >&2; exit 2; }
      if [ "$1" = --data ]; then data_dir=$2; else plots_dir=$2; fi
      shift 2
      ;;
    -h | --help) sed -n '2,31s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

data_dir=${data_dir:-$root/bench-data}
plots_dir=${plots_dir:-$root/bench-plots}

work=$(mktemp -d)
peer_pid=
prefix=
proxy_pids=()
stop_proxy_peers() {
  local pid
  for pid in ${proxy_pids[@]+"${proxy_pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${proxy_pids[@]+"${proxy_pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  proxy_pids=()
}
hop_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  # The Wine peer ends when its input closes.
  if [ -n "$hop_pid" ]; then exec 9>&-; wait "$hop_pid" 2>/dev/null || true; fi
  stop_proxy_peers
  # The prefix's server would stay up for minutes, and the next run's start
  # of the prefix waits for it to end.
  if [ -n "$prefix" ]; then sh cmake/wine-prefix.sh "$prefix" --end; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The native build is always needed: its harness is also the peer of both.
for preset in "${builds[@]}"; do
  echo "bench.sh: building round_trip_bench ($preset)" >&2
  if ! { { [ -f "$root/$preset/CMakeCache.txt" ] || cmake --preset "$preset" -B "$root/$preset"; } &&
    cmake --build "$root/$preset" -j 8 --target round_trip_bench test_usb_driver_full probelink_serve_program probelink_remote_usb \
      proxy_bench call_count; } >"$work/build-$preset.log" 2>&1; then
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

# Each build's times go into a folder of their own, emptied of an earlier
# run's (the rows measured may differ); proxy.dat and the rest are left.
samples_dir() {
  mkdir -p "$data_dir/$1"
  find "$data_dir/$1" -maxdepth 1 -type f \( -name '*.plain.txt' -o -name '*.library.txt' \) -delete
  realpath "$data_dir/$1"
}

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

run native "$native_bench" --samples "$(samples_dir native)"
if [[ " ${builds[*]} " == *" win32 "* ]]; then
  # The Windows harness runs under Wine in the build's own prefix, as the
  # Windows tests do.
  prefix=$(realpath "$root/win32")/wineprefix
  sh cmake/wine-prefix.sh "$prefix" >"$work/wineprefix.log" 2>&1 || { cat "$work/wineprefix.log" >&2; exit 1; }
  # The harness writes its times to the Windows name of its folder (Wine's
  # drive Z: is the root of the file system, should winepath fail).
  win32_samples=$(samples_dir win32)
  win32_samples_w=$(WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all winepath -w "$win32_samples" 2>/dev/null | tr -d '\r') ||
    win32_samples_w=
  [ -n "$win32_samples_w" ] || win32_samples_w="Z:$(printf '%s' "$win32_samples" | tr / '\\')"
  # The hop to probelink-serve runs between two Wine processes: a peer in a
  # Wine process of its own gives the plain round trip of that kind, which
  # the USB row through the server is also set against. It serves until its
  # input closes (at the end, in cleanup).
  mkfifo "$work/hop-in"
  WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
    wine "$root/win32/bin/round_trip_bench.exe" --peer --until-stdin-closes <"$work/hop-in" >"$work/hop-ports" 2>&1 &
  hop_pid=$!
  exec 9>"$work/hop-in"
  for _ in $(seq 100); do
    grep -q '^ports' "$work/hop-ports" 2>/dev/null && break
    sleep 0.1
  done
  read -r _ hop_port _ < <(tr -d '\r' <"$work/hop-ports") || { echo "bench.sh: the Wine peer did not start" >&2; exit 1; }
  # Its serial row runs between COM5 (the library's) and COM6 (the probe's)
  # of the prefix, joined back to back.
  run win32 sh tests/wine/com_pair.sh "$prefix" 5 6 sh cmake/wine-run.sh "$prefix" \
    "$root/win32/bin/round_trip_bench.exe" --no-header --com 5 --peer-com 6 --samples "$win32_samples_w" \
    --hop-peer-port "$hop_port"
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
echo "(select+recv), or in one blocking receive (one recv); via serve: the first of them behind probelink-serve"
echo "on loopback, the remote driver library in the driver's place (cpu: this process's only, not the server's)."
echo "All USB rows in the same rounds, against one plain side. thread hand-over RT: a request handed to a"
echo "sleeping thread and its answer handed back, with the library's lock and signal (Windows: SRW lock and"
echo "condition variable); its p50 and cpu in both columns."
# What kind of machine made the figures: its cores, its processor, and the
# plain round trip of the first row (a loopback TCP exchange of 9 and 22
# bytes), by which the other rows' times can be judged.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $(nproc) cores, ${cpu:-unknown processor}"
# The same, with the day and the commit, for the pictures' titles.
echo "$(nproc) cores, ${cpu:-unknown processor}, $(date -u +%F)$(git describe --always --dirty 2>/dev/null | sed 's/^/, at /')" \
  >"$data_dir/machine.txt"
for preset in "${builds[@]}"; do
  plain=$(block 1 "$work/$preset.out" | awk '$2 == "read_memory" { print $5; exit }')
  if [ -n "$plain" ]; then echo "machine: $preset plain loopback TCP round trip (read_memory, p50): $plain us"; fi
done
echo
# The USB rows' lines against their limit are printed after the table.
usb_limit='against plain \+ hand-over'
serve_limit='against local \+ [0-9.]+ plain RT'
for preset in "${builds[@]}"; do block 1 "$work/$preset.out" | grep -Ev "$usb_limit|$serve_limit" || true; done
echo
if grep -Eq "$usb_limit" "$work"/*.out; then
  echo "USB against its limit, plain + one thread hand-over round trip (goal: p50 at most 1.2 times it),"
  echo "and its CPU per exchange against plain's:"
  for preset in "${builds[@]}"; do grep -E "$usb_limit" "$work/$preset.out" || true; done
  echo
fi
if grep -Eq "$serve_limit" "$work"/*.out; then
  echo "USB through probelink-serve on loopback against the local row of the same driver and read_wait,"
  echo "measured in the same rounds (goal: p50 at most the local p50 + 1.2 plain loopback round trips; under"
  echo "Wine also against plain round trips between two Wine processes, the hop's own kind):"
  for preset in "${builds[@]}"; do grep -E "$serve_limit" "$work/$preset.out" || true; done
  echo
fi
for preset in "${builds[@]}"; do block 2 "$work/$preset.out"; done
echo
# What an exchange costs in calls to the system, from runs of their own
# (scripts/bench-calls.sh).
echo "Calls to the system per TCP exchange, the whole process: system calls natively (strace -f), requests"
echo "to the Wine server under Wine (its trace); plain against do_command, from a run of their own."
bash scripts/bench-calls.sh "$root" "$answer_port" "${builds[@]}"
echo
# What an exchange costs from Python: the package's link.exchange against
# do_command from C (the harness's "read_memory 22 B"), to the same peer,
# in alternating rounds (bench/python_exchange.py; natively).
python_args=()
for ((i = 0; i < ${#args[@]}; i += 2)); do
  case ${args[i]} in --rounds | --count) python_args+=("${args[i]}" "${args[i + 1]}") ;; esac
done
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if ! "$python" bench/python_exchange.py --build-dir "$root/native" --port "$answer_port" \
  ${python_args[@]+"${python_args[@]}"} >"$work/python.out" 2>&1; then
  cat "$work/python.out" >&2
  echo "bench.sh: bench/python_exchange.py failed" >&2
  exit 1
fi
cat "$work/python.out"
echo
# The recording proxy of probelink-sim against direct and against socat
# (bench/proxy_bench.cpp), in the same rounds, to the same three virtual
# probes, which run natively beside both builds, as a networked probe is a
# machine of its own (probelink-sim: one that answers at once, two behind a
# link paced at 1 Gbit/s and at 100 Mbit/s). socat forwards to each with the
# same buffer as the proxy and TCP_NODELAY on both sides, recording nothing.
if ! cmake --build "$root/native" -j 8 --target probelink_sim_program >"$work/build-sim.log" 2>&1; then
  cat "$work/build-sim.log" >&2
  echo "bench.sh: probelink-sim did not build" >&2
  exit 1
fi
rates=(0 1000 100)  # Mbit/s of each probe's link, 0: none
# Starts the probes at ports base, base+1, base+2 and socat to each at
# base+3 to base+5; false when one of them cannot listen.
start_proxy_peers() {
  local base=$1 i pid
  for i in 0 1 2; do
    "$root/native/bin/probelink-sim" --port $((base + i)) --link-rate "${rates[$i]}" </dev/null \
      >"$work/probe-$i.log" 2>&1 &
    proxy_pids+=($!)
    socat -b 262144 "TCP-LISTEN:$((base + 3 + i)),bind=127.0.0.1,reuseaddr,fork,nodelay" \
      "TCP:127.0.0.1:$((base + i)),nodelay" 2>>"$work/socat.log" &
    proxy_pids+=($!)
  done
  for _ in $(seq 30); do
    sleep 0.1
    [ "$(grep -l listening "$work"/probe-[012].log | wc -l)" -eq 3 ] && break
  done
  for pid in "${proxy_pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
  [ "$(grep -l listening "$work"/probe-[012].log | wc -l)" -eq 3 ]
}
proxy_args=()
for _ in $(seq 10); do
  base=$((20000 + RANDOM % 40000))
  if start_proxy_peers "$base"; then
    proxy_args=(--probes "$base,$((base + 1)),$((base + 2))" --via "$((base + 3)),$((base + 4)),$((base + 5))")
    break
  fi
  stop_proxy_peers
done
if [ ${#proxy_args[@]} -eq 0 ]; then
  cat "$work/socat.log" "$work"/probe-[012].log >&2
  echo "bench.sh: the probes or socat could not listen (above); the proxy is measured against direct only," \
    "with probes inside proxy_bench" >&2
fi
echo "Through probelink-sim's recording proxy (in process, recording to a file) against direct, and through"
echo "socat (-b 262144, TCP_NODELAY on both sides, recording nothing; via), to the same probes, which run"
echo "natively beside both builds (probelink-sim; --link-rate 1000 and 100); /via: proxy over socat:"
proxy_run() {
  local build=$1
  shift
  if ! "$@" ${proxy_args[@]+"${proxy_args[@]}"} </dev/null 2>&1 | tr -d '\r' >"$work/proxy-$build.out"; then
    cat "$work/proxy-$build.out" >&2
    echo "bench.sh: proxy_bench ($build) failed" >&2
    exit 1
  fi
  grep -v '^data ' "$work/proxy-$build.out" | sed "s/^/$(printf '%-8s' "$build:")/"
  # One line per probe: build probe direct_MBps proxy_MBps socat_MBps
  sed -n "s/^data /$build /p" "$work/proxy-$build.out" >>"$data_dir/proxy.dat"
}
mkdir -p "$data_dir"
: >"$data_dir/proxy.dat"
proxy_run native "$root/native/bin/proxy_bench"
if [[ " ${builds[*]} " == *" win32 "* ]]; then
  proxy_run win32 sh cmake/wine-run.sh "$prefix" "$root/win32/bin/proxy_bench.exe"
fi
stop_proxy_peers
echo "proxy figures (build probe direct_MBps proxy_MBps socat_MBps): $data_dir/proxy.dat"
echo
# The pictures: each build's times against the plain exchange's, and the
# proxy's figures where proxy.dat holds them.
plot_failed=0
if command -v gnuplot >/dev/null; then
  if bash scripts/bench-plot.sh "$data_dir" "$plots_dir" "${builds[@]}" >"$work/plots" 2>"$work/plot.err"; then
    echo "pictures (gnuplot): $(paste -sd ' ' "$work/plots")"
  else
    cat "$work/plot.err" >&2
    echo "bench.sh: drawing the pictures failed (the times are in $data_dir)" >&2
    plot_failed=1
  fi
else
  echo "bench.sh: gnuplot is not installed, so no pictures (scripts/setup-debian.sh installs it); the times are in $data_dir" >&2
fi
echo "bench.sh: took ${SECONDS} s" >&2
exit $plot_failed
