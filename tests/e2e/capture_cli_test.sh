#!/bin/sh
# The recording proxy (probelink-serve --proxy) and the replay
# (probelink-sim --replay) end to end, as a support engineer runs them: the
# demo's session through the proxy to the virtual probe, the same session
# against the replay of its capture, tshark's reading of the capture with the
# generated dissector, the proxy's option errors, and the faults. The old
# probelink-sim --proxy still records, and names its new place.
#   capture_cli_test.sh BIN_DIR SOURCE_DIR DISSECTOR [RUNNER...]
# RUNNER runs the Windows tools of BIN_DIR (the Wine runner, "sh
# wine-run.sh PREFIX"), which then stand on both sides of the proxy too;
# tshark reads their capture natively. Every wait is bounded; every process
# started is ended.
set -u
bin=$1
src=$2
dissector=$3
shift 3
runner="$*"
exe=
prefix=
case "$runner" in *wine*) exe=.exe prefix=${runner##* } ;; esac
. "$(dirname "$0")/common.sh"

port_of() { tr -d '\r' <"$1" | sed -n 's/.*connect text "xx127.0.0.1:\([0-9]*\)".*/\1/p' | head -1; }

# front OUT PORT SCRIPT: the front-end's session; its output with the times
# and the connect line left out, in OUT.
front() {
    $runner "$bin/probelink$exe" --connect "xx127.0.0.1:$2" --script "$3" >"$1.raw" 2>&1
    status=$?
    tr -d '\r' <"$1.raw" | sed 's/  [0-9.]* ms$//' | grep -v '^connect ' >"$1"
    return $status
}

demo=$src/examples/demo.script

# recording_proxy OUT PROBE_PORT CAPTURE [PROGRAM]: a recording proxy to the
# probe on PROBE_PORT, probelink-serve's (or the old one of probelink-sim), in
# the background as $proxy, its output in OUT; waits until it listens.
recording_proxy() {
    if [ "${4:-}" = probelink-sim ]; then
        (live "$bin/probelink-sim$exe" --port 0 --proxy "127.0.0.1:$2" --record "$3" >"$1" 2>&1) &
    else
        (live "$bin/probelink-serve$exe" --proxy "127.0.0.1:$2" --listen 127.0.0.1:0 --record "$3" >"$1" 2>&1) &
    fi
    proxy=$!
    pids="$pids $proxy"
    wait_for "$1" "recording proxy on"
}

# The virtual probe, direct.
(live "$bin/probelink-sim$exe" --port 0 >"$work/sim.out" 2>&1) &
sim=$!
pids="$pids $sim"
wait_for "$work/sim.out" listening || exit 1
sim_port=$(port_of "$work/sim.out")
front "$work/direct.out" "$sim_port" "$demo"
check "the demo runs direct" test $? -eq 0

# Through the recording proxy.
recording_proxy "$work/proxy.out" "$sim_port" "$work/demo.pcapng" || exit 1
front "$work/proxied.out" "$(port_of "$work/proxy.out")" "$demo"
check "the demo runs through the proxy" test $? -eq 0
check "the same results through the proxy" cmp -s "$work/direct.out" "$work/proxied.out"
wait_for "$work/proxy.out" "connection 1: closed"
kill -INT $proxy
ended $proxy 10
check "the proxy ends cleanly on a signal" test $? -eq 0
check "the proxy says what it recorded" grep -q "stopped after 1 connection," "$work/proxy.out"

# tshark with the generated dissector: the commands in order, one a frame.
tshark -X "lua_script:$dissector" -r "$work/demo.pcapng" -Y "probelink.command && !probelink.reply_to" -T fields -E occurrence=a -e probelink.command \
    2>/dev/null | grep . | tr ',' '\n' >"$work/commands"
printf 'get_version\nread_memory\nDownload application\nDownload application\nDownload application\ndisconnect byte\n' \
    >"$work/commands.want"
check "tshark lists the session's commands" cmp -s "$work/commands" "$work/commands.want"
tshark -X "lua_script:$dissector" -r "$work/demo.pcapng" -Y probelink.bad_reply 2>/dev/null >"$work/bad"
check "tshark marks no reply of the demo" test ! -s "$work/bad"

# replay OUT [--replay FILE] ARGS...: starts the replay of the demo's capture
# (or of FILE); its pid in $replay.
replay() {
    out=$1
    shift
    file=$work/demo.pcapng
    if [ "${1:-}" = --replay ]; then
        file=$2
        shift 2
    fi
    (live "$bin/probelink-sim$exe" --port 0 --replay "$file" "$@" >"$out" 2>&1) &
    replay=$!
    pids="$pids $replay"
    wait_for "$out" "listening on"
}

# The session against the replay: the same results; the replay ends by itself.
replay "$work/replay.out"
front "$work/replayed.out" "$(port_of "$work/replay.out")" "$demo"
check "the demo runs against the replay" test $? -eq 0
check "every reply the same from the replay" cmp -s "$work/direct.out" "$work/replayed.out"
ended $replay 10
check "the replay ends 0 after its conversations" test $? -eq 0
check "the replay says all was as recorded" grep -q "every request as recorded" "$work/replay.out"

# A session with read_memory's address changed: reported, then answered as
# recorded; a strict replay ends there with status 3.
sed 's/^55 32 00 00 10 00/55 32 00 00 10 20/' "$demo" >"$work/changed.script"
replay "$work/changed.out"
front "$work/changed-front.out" "$(port_of "$work/changed.out")" "$work/changed.script"
check "the changed session is answered" test $? -eq 0
ended $replay 10
check "a replay that met a difference ends 3" test $? -eq 3
tr -d '\r' <"$work/changed.out" >"$work/changed.txt"
check "the difference is reported" grep -q \
    "request 2 (read_memory): differs from the recorded request at byte 5" "$work/changed.txt"
check "with both requests in hex" grep -q "received: 55 32 00 00 10 20 00 10 00" "$work/changed.txt"
replay "$work/strict.out" --replay-strict
front "$work/strict-front.out" "$(port_of "$work/strict.out")" "$work/changed.script"
check "the front-end fails where a strict replay ends" test $? -eq 1
ended $replay 10
check "a strict replay ends 3" test $? -eq 3
check "it says where it ended" grep -q "strict replay: ended at the first difference" "$work/strict.out"

# --replay-timing keeps the recorded delays: a probe that waits 300 ms,
# recorded by probelink-sim's --proxy, which stays for this release and says
# where the proxy lives now.
(live "$bin/probelink-sim$exe" --port 0 --delay 300 >"$work/slow.out" 2>&1) &
slow=$!
pids="$pids $slow"
wait_for "$work/slow.out" listening
recording_proxy "$work/slow-proxy.out" "$(port_of "$work/slow.out")" "$work/slow.pcapng" probelink-sim
$runner "$bin/probelink$exe" --connect "xx127.0.0.1:$(port_of "$work/slow-proxy.out")" 550100 >/dev/null 2>&1
wait_for "$work/slow-proxy.out" "connection 1: closed"
kill -INT $proxy
ended $proxy 10
check "probelink-sim --proxy still ends cleanly on a signal" test $? -eq 0
tr -d '\r' <"$work/slow-proxy.out" >"$work/slow-proxy.txt"
check "and names the new command, once" test "$(grep -c \
    '^probelink-sim: --proxy now lives in probelink-serve: probelink-serve --proxy HOST\[:PORT\] --listen ADDR:PORT --record FILE (this option stays for this release)$' \
    "$work/slow-proxy.txt")" -eq 1
for timing in "" --replay-timing; do
    (live "$bin/probelink-sim$exe" --port 0 --replay "$work/slow.pcapng" $timing >"$work/timed.out" 2>&1) &
    replay=$!
    pids="$pids $replay"
    wait_for "$work/timed.out" "listening on"
    $runner "$bin/probelink$exe" --connect "xx127.0.0.1:$(port_of "$work/timed.out")" 550100 2>&1 |
        tr -d '\r' | sed -n 's/^get_version .* ok  \([0-9]*\)\.[0-9]* ms$/\1/p' >"$work/ms"
    ended $replay 10
    ms=$(cat "$work/ms")
    if [ -n "$timing" ]; then
        check "--replay-timing waits as the probe did ($ms ms)" test "${ms:-0}" -ge 250
    else
        check "without it the replay answers at once ($ms ms)" test "${ms:-999}" -lt 250
    fi
done

# The serve program's options that do not go with the proxy: a usage error
# (status 2) that says why, and nothing listens.
echo "a token of more than sixteen characters" >"$work/token"
for row in "--token-file $work/token|has no place for a token" \
    "--proxy-serial /dev/null|give one of them" \
    "--status 0|the status page is the USB service's" \
    "--listen 127.0.0.1:99999|the port must be 0 to 65535" \
    "--allow 192.0.2.0/33|the prefix after / must be 0 to 32" \
    "-|give --record FILE"; do
    options=${row%%|*}
    reason=${row#*|}
    record="--record $work/refused.pcapng"
    [ "$options" = - ] && options= record=
    $runner "$bin/probelink-serve$exe" --proxy "127.0.0.1:$sim_port" $options $record >"$work/usage.out" 2>&1
    check "--proxy ${options:-without --record} is a usage error" test $? -eq 2
    check "--proxy ${options:-without --record} says why" grep -q "^probelink-serve: .*$reason" "$work/usage.out"
    check "--proxy ${options:-without --record} listens nowhere" sh -c "! grep -q 'recording proxy on' '$work/usage.out'"
done
check "and makes no capture" test ! -e "$work/refused.pcapng"

# Faults. A capture file that cannot be written: said, status 1, nothing
# forwarded (the proxy never listens).
$runner "$bin/probelink-serve$exe" --proxy "127.0.0.1:$sim_port" --listen 127.0.0.1:0 \
    --record "$work/no-such-dir/x.pcapng" >"$work/unwritable.out" 2>&1
check "an unwritable capture ends the proxy with 1" test $? -eq 1
tr -d '\r' <"$work/unwritable.out" >"$work/unwritable.txt"
check "an unwritable capture is named" grep -q "cannot write the capture file .*no-such-dir/x.pcapng" \
    "$work/unwritable.txt"
check "nothing is forwarded" sh -c "! grep -q 'recording proxy on' '$work/unwritable.txt'"

# A capture file already there is never destroyed: refused without
# --overwrite; with it, a proxy that cannot listen (the port in use) says the
# system's reason and leaves the file as it was.
cp "$work/demo.pcapng" "$work/kept.pcapng"
(live "$bin/probelink-serve$exe" --proxy "127.0.0.1:$sim_port" --listen 127.0.0.1:0 --record "$work/kept.pcapng" \
    >"$work/exists.out" 2>&1) &
refused=$!
pids="$pids $refused"
ended $refused 10
check "an existing capture ends the proxy with 1" test $? -eq 1
check "it is refused with a hint" grep -q "kept.pcapng is there already: name a new file, or give --overwrite" \
    "$work/exists.out"
check "the existing capture is left as it was" cmp -s "$work/demo.pcapng" "$work/kept.pcapng"
# The system's reason for a port in use: natively strerror, under Wine the
# WinSock message with its code.
in_use="Address already in use"
[ -n "$prefix" ] && in_use="(10048)"
$runner "$bin/probelink-serve$exe" --proxy "127.0.0.1:$sim_port" --listen "127.0.0.1:$sim_port" \
    --record "$work/kept.pcapng" --overwrite >"$work/in-use.out" 2>&1
check "a proxy that cannot listen ends with 1" test $? -eq 1
check "it says the system's reason" grep -q "cannot listen on 127.0.0.1:$sim_port: .*$in_use" "$work/in-use.out"
check "and leaves the capture as it was" cmp -s "$work/demo.pcapng" "$work/kept.pcapng"
$runner "$bin/probelink-sim$exe" --port "$sim_port" --replay "$work/demo.pcapng" >"$work/in-use.out" 2>&1
check "a replay that cannot listen ends with 1" test $? -eq 1
check "it says the system's reason" grep -q "cannot listen on 127.0.0.1:$sim_port: .*$in_use" "$work/in-use.out"

# A proxy killed outright (SIGKILL) leaves a capture of what it recorded (the
# file is flushed every second): its replay serves the demo the same. Cut
# inside its last block, the blocks before are replayed, and the cut is said.
recording_proxy "$work/killed-proxy.out" "$sim_port" "$work/killed.pcapng"
front "$work/killed-front.out" "$(port_of "$work/killed-proxy.out")" "$demo"
wait_for "$work/killed-proxy.out" "connection 1: closed"
sleep 1.5
kill -KILL $proxy
wait $proxy 2>/dev/null
replay "$work/killed-replay.out" --replay "$work/killed.pcapng"
front "$work/killed-replayed.out" "$(port_of "$work/killed-replay.out")" "$demo"
check "the capture of a killed proxy is replayed" cmp -s "$work/direct.out" "$work/killed-replayed.out"
ended $replay 10
check "to its end" test $? -eq 0
size=$(wc -c <"$work/killed.pcapng")
head -c $((size - 6)) "$work/killed.pcapng" >"$work/cut-end.pcapng"
replay "$work/cut-end.out" --replay "$work/cut-end.pcapng"
check "a capture cut inside its last block is said to be" grep -q "the capture ends inside a block at byte" \
    "$work/cut-end.out"
front "$work/cut-end-front.out" "$(port_of "$work/cut-end.out")" "$demo"
check "and what it holds whole is replayed" grep -q "^get_version .* ok" "$work/cut-end-front.out"
ended $replay 10

# A replay stopped before it served every recorded conversation says which
# were not, and ends with status 4: a capture of two demo sessions, one served.
recording_proxy "$work/two-proxy.out" "$sim_port" "$work/two.pcapng"
front "$work/two-1.out" "$(port_of "$work/two-proxy.out")" "$demo"
wait_for "$work/two-proxy.out" "connection 1: closed"
front "$work/two-2.out" "$(port_of "$work/two-proxy.out")" "$demo"
wait_for "$work/two-proxy.out" "connection 2: closed"
kill -INT $proxy
ended $proxy 10
replay "$work/two-replay.out" --replay "$work/two.pcapng"
front "$work/two-replayed.out" "$(port_of "$work/two-replay.out")" "$demo"
wait_for "$work/two-replay.out" "connection 1: ended after 6 of 6"
# SIGTERM natively; under Wine SIGINT, which reaches the program as Ctrl-C
# (SIGTERM ends a Wine process outright).
if [ -n "$prefix" ]; then kill -INT $replay; else kill -TERM $replay; fi
ended $replay 10
check "a replay stopped early ends 4" test $? -eq 4
tr -d '\r' <"$work/two-replay.out" >"$work/two-replay.txt"
check "it says it ended before serving every request" grep -q \
    "replay ended before it served every recorded request (stopped):" "$work/two-replay.txt"
check "and which conversation was not served" grep -q "conversation 2: not served (6 requests)" "$work/two-replay.txt"
check "and not that all went as recorded" sh -c "! grep -q 'every request as recorded' '$work/two-replay.txt'"

# Truncated, foreign and missing captures given to --replay: a reason, status 1.
head -c 300 "$work/demo.pcapng" >"$work/cut.pcapng"
for row in "cut.pcapng:ends inside a block" "README.md:not a pcapng file" "none.pcapng:cannot read"; do
    file=${row%%:*}
    reason=${row#*:}
    [ "$file" = README.md ] && cp "$src/README.md" "$work/README.md"
    $runner "$bin/probelink-sim$exe" --port 0 --replay "$work/$file" >"$work/bad-replay.out" 2>&1
    check "--replay of $file ends 1" test $? -eq 1
    check "--replay of $file says why" grep -q "$reason" "$work/bad-replay.out"
done

kill $sim
wait $sim 2>/dev/null
summary
