#!/bin/sh
# The serial recording proxy (probelink-serve --proxy-serial) and the replay
# of its capture (probelink-sim --replay), end to end: the front-end on one
# line, the proxy between it and the virtual probe's line, then the same
# session against the replay on a line of its own; tshark reads the capture.
# The old probelink-sim --proxy-serial still records, and names its new place.
#   capture_serial_test.sh BIN_DIR DISSECTOR
#       natively: every line a new pseudo-terminal pair.
#   capture_serial_test.sh BIN_DIR DISSECTOR LIB PROXY DEVICE PROBE RUNNER...
#       under Wine, inside two com_pair.sh: COM<LIB> (the library's) joined
#       to COM<PROXY> (the proxy's front), COM<DEVICE> (the proxy's probe
#       side) joined to COM<PROBE> (the virtual probe's).
# Every wait is bounded; every process started is ended.
set -u
bin=$1
dissector=$2
shift 2
exe= prefix= lib= front= device= probe_line=
if [ $# -gt 0 ]; then
    exe=.exe lib=$1 front="\\\\.\\COM$2" device="\\\\.\\COM$3" probe_line="\\\\.\\COM$4"
    shift 4
    prefix=${*##* }
fi
runner="$*"
. "$(dirname "$0")/common.sh"

line_of() { tr -d '\r' <"$1" | sed -n "s/.*$2 \([^ ]*\) .*/\1/p" | head -1; }
# session OUT LINE: the front-end's session on LINE (a device natively, a
# port number under Wine); its output without the times and the device in OUT.
session() {
    if [ -n "$prefix" ]; then
        $runner "$bin/probelink$exe" --connect "COM$2,115200" "55 01 00" "55 F0 00 00 00 00 00" \
            "55 32 00 00 10 00 00 10 00" >"$1.raw" 2>&1
    else
        PROBELINK_COM5=$2 "$bin/probelink" --connect COM5,115200 "55 01 00" "55 F0 00 00 00 00 00" \
            "55 32 00 00 10 00 00 10 00" >"$1.raw" 2>&1
    fi
    status=$?
    # Without the times, and without the device behind the COM port, which
    # is another pseudo-terminal for each line.
    tr -d '\r' <"$1.raw" | sed -e 's/  [0-9.]* ms$//' -e 's|(/dev/[^)]*)|(device)|' >"$1"
    return $status
}

# The virtual probe's line, and the proxy between it and a line of its own.
(live "$bin/probelink-sim$exe" --port 0 --serial $probe_line >"$work/sim.out" 2>&1) &
pids="$pids $!"
wait_for "$work/sim.out" "serial line" || exit 1
[ -z "$prefix" ] && device=$(line_of "$work/sim.out" "serial line")
# probelink-serve's --serial takes a line; without one it makes a pair.
(live "$bin/probelink-serve$exe" ${front:+--serial} $front --proxy-serial "$device" --record "$work/serial.pcapng" \
    >"$work/proxy.out" 2>&1) &
proxy=$!
pids="$pids $proxy"
wait_for "$work/proxy.out" "recording serial proxy" || exit 1
[ -z "$prefix" ] && lib=$(line_of "$work/proxy.out" "on the line")
session "$work/proxied.out" "$lib"
check "the serial session runs through the proxy" test $? -eq 0
check "the version comes through" grep -q "version 2.0.0" "$work/proxied.out"
check "set_connect (after the service line) comes through" grep -q "^set_connect  send 7  reply 5  ok" \
    "$work/proxied.out"
kill -INT $proxy
ended $proxy 10
check "the serial proxy ends cleanly on a signal" test $? -eq 0

# probelink-sim's --proxy-serial stays for this release: it opens both lines
# (the session through it is the same code as above), makes its capture, ends
# cleanly, and says once where the proxy lives now.
(live "$bin/probelink-sim$exe" --serial $front --proxy-serial "$device" --record "$work/old.pcapng" \
    >"$work/old-proxy.out" 2>&1) &
proxy=$!
pids="$pids $proxy"
wait_for "$work/old-proxy.out" "recording serial proxy" || exit 1
kill -INT $proxy
ended $proxy 10
check "probelink-sim --proxy-serial still ends cleanly on a signal" test $? -eq 0
check "with its capture" test -s "$work/old.pcapng"
tr -d '\r' <"$work/old-proxy.out" >"$work/old-proxy.txt"
check "and names the new command, once" test "$(grep -c \
    '^probelink-sim: --proxy-serial now lives in probelink-serve: probelink-serve --proxy-serial DEVICE .*--record FILE (this option stays for this release)$' \
    "$work/old-proxy.txt")" -eq 1

tshark -X "lua_script:$dissector" -r "$work/serial.pcapng" -Y "probelink.command && !probelink.reply_to" -T fields -E occurrence=a -e probelink.command \
    2>/dev/null | grep . | tr ',' '\n' >"$work/commands"
printf 'connect byte\nget_version\nservice line\nset_connect\nread_memory\ndisconnect byte\n' >"$work/commands.want"
check "tshark lists the serial session's commands" cmp -s "$work/commands" "$work/commands.want"
tshark -X "lua_script:$dissector" -r "$work/serial.pcapng" -Y probelink.bad_reply 2>/dev/null >"$work/bad"
check "tshark marks no reply" test ! -s "$work/bad"

# The replay of the serial capture serves a serial line; the session gets
# every reply the same, and the replay ends after the last request.
(live "$bin/probelink-sim$exe" --replay "$work/serial.pcapng" --serial $front >"$work/replay.out" 2>&1) &
replay=$!
pids="$pids $replay"
wait_for "$work/replay.out" "on the serial line" || exit 1
[ -z "$prefix" ] && lib=$(line_of "$work/replay.out" "on the serial line")
session "$work/replayed.out" "$lib"
check "the serial session runs against the replay" test $? -eq 0
check "every reply the same from the serial replay" cmp -s "$work/proxied.out" "$work/replayed.out"
ended $replay 10
check "the serial replay ends 0 after the recorded session" test $? -eq 0

# What the library is told to open: the far end of a pair the tool made
# itself; for a line it was given, the other end of that line, never the
# tool's own end.
if [ -z "$prefix" ]; then
    check "a pair it made: the library opens its far end" grep -q "for the library: PROBELINK_COM1=$device " \
        "$work/sim.out"
    socat pty,raw,echo=0,link="$work/line-a" pty,raw,echo=0,link="$work/line-b" >/dev/null 2>&1 &
    pids="$pids $!"
    for _ in $(seq 50); do [ -e "$work/line-b" ] && break; sleep 0.1; done
    given=$work/line-a
    (live "$bin/probelink-sim" --port 0 --serial "$given" >"$work/given.out" 2>&1) &
    pids="$pids $!"
    wait_for "$work/given.out" "serial line" || exit 1
    PROBELINK_COM5=$work/line-b "$bin/probelink" --connect COM5,115200 "55 01 00" >"$work/given-front.out" 2>&1
    check "the other end of the given line reaches the probe" test $? -eq 0
else
    given=$probe_line
fi
tr -d '\r' <"$work/$([ -z "$prefix" ] && echo given || echo sim).out" >"$work/given.txt"
check "a line it was given: the library is sent to the other end" grep -q \
    "for the library: .*the other end of the line" "$work/given.txt"
check "not to the tool's own end" sh -c "! grep -q 'PROBELINK_COM1=' '$work/given.txt'"

# A serial proxy whose front-end's line nobody reads, while the probe sends
# without end: the proxy's write to that line cannot go on. SIGINT still ends
# it within its bound, and the capture holds what came.
if [ -z "$prefix" ]; then
    socat pty,raw,echo=0,link="$work/flood-dev" pty,raw,echo=0,link="$work/flood-probe" >/dev/null 2>&1 &
    pids="$pids $!"
    for _ in $(seq 50); do [ -e "$work/flood-probe" ] && break; sleep 0.1; done
    flood_device=$work/flood-dev flood_into=$work/flood-probe flood_front=
else
    # The library's COM<LIB> is open nowhere: the line to it fills. The
    # probe's end of the proxy's device line is COM<PROBE>'s pseudo-terminal.
    flood_device=$device flood_into=$prefix/dosdevices/com${probe_line##*COM} flood_front=$front
fi
(live "$bin/probelink-serve$exe" ${flood_front:+--serial} $flood_front --proxy-serial "$flood_device" \
    --record "$work/flood.pcapng" >"$work/flood-proxy.out" 2>&1) &
proxy=$!
pids="$pids $proxy"
wait_for "$work/flood-proxy.out" "recording serial proxy" || exit 1
head -c 400000 /dev/zero >"$flood_into" 2>/dev/null &
pids="$pids $!"
sleep 2
kill -INT $proxy
# At most 5 s; a proxy held up for good takes SIGKILL (a SIGTERM would only
# ask it again).
for _ in $(seq 50); do kill -0 $proxy 2>/dev/null || break; sleep 0.1; done
if kill -0 $proxy 2>/dev/null; then
    kill -KILL $proxy
    wait $proxy 2>/dev/null
    status=124
else
    wait $proxy
    status=$?
fi
check "a serial proxy whose line is not read ends on SIGINT ($status)" test $status -eq 0
check "and says it stopped" grep -q "stopped, recorded in" "$work/flood-proxy.out"
frames=$(tshark -r "$work/flood.pcapng" -T fields -e frame.number 2>/dev/null | tail -1)
check "its capture is whole and holds what came (${frames:-no} frames)" test "${frames:-0}" -gt 3

summary
