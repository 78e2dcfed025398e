#!/bin/sh
# The command-line front-end end to end, as a user runs it.
#   cli_test.sh BIN_DIR SOURCE_DIR [RUNNER...]
# RUNNER runs a program of BIN_DIR (empty natively; the Wine runner for the
# Windows build). The virtual probe program (but for its --version), the
# serial line and Ctrl-C are tried natively only. PROBELINK_VERSION is the version the
# tools must show.
set -u
version=${PROBELINK_VERSION:-unset}
bin=$1
src=$2
shift 2
runner="$*"
prefix=
. "$(dirname "$0")/common.sh"

# tool OUT ARGS...: runs the front-end, its output (line ends made plain) in OUT.
tool() {
    out=$1
    shift
    $runner "$bin/probelink${exe:-}" "$@" >"$out.raw" 2>&1
    status=$?
    tr -d '\r' <"$out.raw" >"$out"
    return $status
}
case "$runner" in *wine*) exe=.exe ;; esac

# A session against the embedded virtual probe.
tool "$work/demo.out" --sim --log --script "$src/examples/demo.script"
check "demo exits 0" test $? -eq 0
check "version shown" grep -q "version 2.0.0" "$work/demo.out"
check "read_memory shown" grep -q "read_memory  send 9  reply 22  ok" "$work/demo.out"
check "the block the library answers is marked" \
    grep -q "^  reply 55 D3 00 00 00 00  (made by the library: the probe does not answer a block in the middle" "$work/demo.out"
check "the probe's replies are not marked" test "$(grep -c "made by the library" "$work/demo.out")" -eq 1
check "log written" grep -q "^Download application" "$bin/pp.log"
check "--log says the log starts afresh, and where" \
    grep -q "^command log on: .*pp.log (started afresh: what it held is gone)$" "$work/demo.out"
cp "$bin/pp.log" "$work/recorded.log"
# LOG_control sent as a packet: the library's own answer, marked, and what it
# did to the log said (a switch on empties it).
tool "$work/logcontrol.out" --sim "55 F1 01" "55 F1 03"
check "LOG_control on: the log starting afresh is said" \
    grep -q "^  the library's command log .*pp.log starts afresh: what it held is gone$" "$work/logcontrol.out"
check "LOG_control off: the log closing is said" grep -q "^  the library's command log .*pp.log is closed$" "$work/logcontrol.out"
check "LOG_control: the replies are marked as the library's" \
    test "$(grep -c "^  reply 55 F1 00 00 [0-9A-F][0-9A-F]  (made by the library: its answer to LOG_control)$" "$work/logcontrol.out")" -eq 2
tool "$work/demo.json" --sim --json --script "$src/examples/demo.script"
check "--json marks the reply the library made" \
    test "$(grep -c '"reply":"55 D3 00 00 00 00","reply_from":"library"' "$work/demo.json")" -eq 1
check "--json marks the probe's replies" test "$(grep -c '"reply_from":"probe"' "$work/demo.json")" -eq 4
check "--json names a script packet's file and line" \
    grep -q '^{"command":"get_version",.*,"file":"[^"]*demo.script","line":3,' "$work/demo.json"

check "the run ends with its summary" grep -qx "5 exchanges, 0 failed (ok: 5)" "$work/demo.out"

# The recorded log replayed: the same commands again, in order, and with
# --check the same replies; a probe of another version answers otherwise.
tool "$work/replay.out" --sim --replay "$work/recorded.log" --check
check "replay exits 0" test $? -eq 0
grep -o '^[A-Za-z_ /]*  send' "$work/demo.out" >"$work/demo.names"
grep -o '^[A-Za-z_ /]*  send' "$work/replay.out" >"$work/replay.names"
check "replay repeats the commands" cmp -s "$work/demo.names" "$work/replay.names"
check "replay finds the replies the same" grep -q "5 exchanges, 0 failed, 0 differ from the log" "$work/replay.out"
tool "$work/differ.out" --sim --probe-version 1.3.0 --replay "$work/recorded.log" --check
check "a reply unlike the log's exits 1" test $? -eq 1
check "what differs is shown" grep -q "differs from the log: byte 4 is 01, the log has 02" "$work/differ.out"
check "the differences are counted" grep -q "2 differ from the log" "$work/differ.out"

# A script is strict: hex, blank lines and comments; any other line is an
# error with its line number, and a command log is no script.
#   name|script text (printf)|exit status|text in the output
while IFS='|' read -r name text want_status want_text; do
    printf "$text" >"$work/case.script"
    tool "$work/case.out" --sim --script "$work/case.script"
    status=$?
    check "script, $name: exit $want_status" test $status -eq "$want_status"
    check "script, $name: says \"$want_text\"" grep -qF "$want_text" "$work/case.out"
done <<'CASES'
a trailing comment|55 01 00   # get_version\n\n  # indented comment\n55 01 00#\n|0|2 exchanges, 0 failed
a title line|My session\n55 01 00\n|2|line 1: "My session" is not a hex packet
a word after the hex|55 01 00 get_version\n|2|line 1: "55 01 00 get_version" is not a hex packet
odd digits on line 3|55 01 00\n\n55 0\n|2|line 3: "55 0" is not a hex packet (an odd number of hex digits)
a command log|get_version\n55 01 00 \n55 01 00 00 02 00 00 00 19 1C 1F 22 25 28 3A \n|2|line 1: "get_version" is not a hex packet
CASES
# A log keeps only the head of a long request: the replay says so.
printf 'get_version\n55 01 00 \n55 01 00 00 02 00 00 00 19 1C 1F 22 25 28 3A \nDownload application\n55 D3 00 00 00 00 AA 00 00 00 00 01 00 DE AD BE EF 00 00 00 \n55 D3 00 00 0D 20 \n' >"$work/short.log"
tool "$work/short.out" --sim --replay "$work/short.log"
check "a short logged request is sent" \
    grep -q "^Download application  send 272 (padded: 20 bytes given, 252 zeros added)  reply 6  ok" "$work/short.out"
check "a short logged request is said" grep -q "the log holds 20 of the request's 272 bytes" "$work/short.out"
printf 'get_version\nread_memory\n55 32 00 00 10 00 00 10 00 \n' >"$work/torn.log"
tool "$work/torn.out" --sim --replay "$work/torn.log"
check "a record without its request exits 2" test $? -eq 2
check "a record without its request is named" grep -q 'line 1: the record "get_version" has no request line' "$work/torn.out"
printf '\nget_version\n55 01 00 \n' >"$work/blank-first.log"
tool "$work/blank-first.out" --sim --replay "$work/blank-first.log"
check "an empty first line is named as such" grep -q "line 1: an empty line before the first record's name" \
    "$work/blank-first.out"
tool "$work/log-as-log.out" --sim --replay "$src/examples/demo.script"
check "a script is no command log: exit 2" test $? -eq 2
check "a script is no command log: said" grep -q "not a command log" "$work/log-as-log.out"
# A log with no exchange in it (the library empties pp.log whenever its log is
# switched on) replays nothing: an error, with its reason, and nothing sent.
#   name|log text (printf)|reason
while IFS='|' read -r name text reason; do
    printf "$text" >"$work/none.log"
    tool "$work/none.out" --sim --replay "$work/none.log" --check
    check "a log that $name: exit 1" test $? -eq 1
    check "a log that $name: said" grep -qF "command log $work/none.log $reason: nothing to replay" "$work/none.out"
    check "a log that $name: nothing sent" sh -c "! grep -q 'exchanges\\|connect \"' '$work/none.out'"
done <<'CASES'
is empty||is empty (0 bytes)
holds serial trace lines only|expected=15\nexpected=6\n|holds no exchange
CASES
tool "$work/none.json" --sim --json --replay "$work/none.log"
check "--json: a log with no exchange ends with the summary and its reason" \
    grep -q '^{"summary":{"exchanges":0,.*"error":"command log .*holds no exchange: nothing to replay' "$work/none.json"

# A packet longer than the largest send: refused with its line, nothing sent.
{
    echo "55 01 00"
    printf '55D3'
    i=0
    while [ $i -lt 1032 ]; do printf '%0128d' 0; i=$((i + 1)); done
    echo
} >"$work/long.script"
tool "$work/long.out" --sim --script "$work/long.script"
check "a packet too long exits 2" test $? -eq 2
check "a packet too long is named by its file and line" \
    grep -q "script $work/long.script, line 2: 66050 bytes, longer than the largest send (65551 bytes)" "$work/long.out"
check "nothing is sent before it" sh -c "! grep -q get_version '$work/long.out'"

# Connect and disconnect packets are what they are, each with its result.
tool "$work/cd.out" --sim 01 "55 01 00" "00 41 42"
check "a disconnect packet is shown as one" grep -q "^disconnect  ok" "$work/cd.out"
check "the next exchange finds the link down" grep -q "^get_version  send 3  reply 15  no reply: link down" "$work/cd.out"
check "a connect packet is shown as one" grep -q '^connect "AB"  TCP connect failed' "$work/cd.out"
check "their results are counted" grep -q "3 exchanges, 2 failed" "$work/cd.out"

# A probe that does not answer "read_memory": exit status 1, the time-out
# named, and --stop-on-error sends nothing after it.
tool "$work/fault.out" --sim --sim-silent 32 --stop-on-error 550100 "55 32 00 00 10 00 00 10 00" 550100
check "a failed exchange exits 1" test $? -eq 1
check "its result is named" grep -q "read_memory  send 9  reply 22  no reply: timed out after 3[0-9][0-9][0-9] ms" "$work/fault.out"
check "--stop-on-error stops there" grep -q "2 exchanges, 1 failed (no reply: timed out: 1, ok: 1)" "$work/fault.out"

# A packet shorter than its command's send length goes out padded with zeros,
# a longer one cut; a packet the library refuses says why. Each on the
# exchange's line.
#   packet|on the exchange's line|in --json
while IFS='|' read -r packet line object; do
    tool "$work/len.out" --sim "$packet"
    check "\"$packet\": says \"$line\"" grep -qF "$line" "$work/len.out"
    tool "$work/len.json" --sim --json "$packet"
    check "\"$packet\": --json has $object" grep -qF "$object" "$work/len.json"
done <<'CASES'
55 32 00|read_memory  send 9 (padded: 3 bytes given, 6 zeros added)  reply 6  ok|"send":9,"reply_length":6,"result":0,"result_text":"ok","us":
55 32 00|read_memory  send 9 (padded: 3 bytes given, 6 zeros added)|"packet_bytes":3,"padded_bytes":6,
55 32 00 00 00 00 00 00|read_memory  send 9 (padded: 8 bytes given, 1 zero added)|"packet_bytes":8,"padded_bytes":1,
55 01 00 00 00|get_version  send 3 (cut: 5 bytes given, the last 2 not sent)  reply 15  ok|"packet_bytes":5,"cut_bytes":2,
55 32 00 00 10 00 00 90 00|read_memory  send 0  reply 0  packet refused: byte 7 (0x90) is a count of 0x80 or more, which the library refuses|"refused":"byte 7 (0x90) is a count of 0x80 or more, which the library refuses"
55 1A 00 00 00 80 00 00|send 0  reply 0  packet refused: byte 5 (0x80) is a count of 0x80 or more|"result_text":"packet refused: byte 5 (0x80)
55 41 00 00 00 00 00 00 FF FF 00|send 11  reply 65546  ok|"send":11,"reply_length":65546
CASES
tool "$work/exact.out" --sim "55 32 00 00 10 00 00 10 00"
check "a packet of its send length is not said to be padded or cut" sh -c "! grep -q 'padded\\|cut' '$work/exact.out'"

# --json: one object a line; --quiet: only the summary when all is well.
tool "$work/json.out" --sim --json 550100 "55 32 00 00 10 00 00 10 00"
check "--json exits 0" test $? -eq 0
check "--json prints only objects" sh -c "! grep -qv '^{.*}\$' '$work/json.out'"
check "--json shows an exchange" grep -q '^{"command":"read_memory","code":50,"send":9,"reply_length":22,"result":0,"result_text":"ok","us":[0-9]*,"reply":"55 32 00 00' "$work/json.out"
check "--json ends with the summary" grep -q '^{"summary":{"exchanges":2,"failed":0,"differ":0,"results":{"ok":2}}}$' "$work/json.out"
# Every run in --json ends with its summary object, with the reason when
# the run failed apart from its exchanges.
#   name|arguments|exit status|in the summary
while IFS='|' read -r name arguments want_status want; do
    # shellcheck disable=SC2086
    tool "$work/jsonend.out" --json $arguments
    check "--json, $name: exit $want_status" test $? -eq "$want_status"
    check "--json, $name: the last line is the summary" sh -c 'tail -n 1 "$1" | grep -q "^{\"summary\":{.*}}\$"' - "$work/jsonend.out"
    check "--json, $name: the summary says \"$want\"" sh -c 'tail -n 1 "$1" | grep -qF "$2"' - "$work/jsonend.out" "$want"
done <<'CASES'
a refused connect|--connect xx127.0.0.1:1 550100|1|"error":"the connect to \"xx127.0.0.1:1\" failed: TCP connect failed (32799): refused: nothing listens on 127.0.0.1:1"
a bad packet|--sim 5|2|"error":"packet 1 \"5\": an odd number of hex digits"
an unknown option|--sim --no-such-option|2|"error":"The following argument was not expected: --no-such-option"
a virtual probe option without it|--connect xx127.0.0.1:1 --sim-delay 5|2|"error":"--sim-delay is an option of the virtual probe, which runs only with --sim"
a stop at a failure|--sim --stop-on-error 55320000100000900000 550100|1|"error":"stopped at the first failure (--stop-on-error): packet 1"
a dry run|--dry-run --connect xx|0|"exchanges":0
CASES

tool "$work/quiet.out" --sim --quiet 550100
check "--quiet shows the summary alone" test "$(cat "$work/quiet.out")" = "1 exchange, 0 failed (ok: 1)"

# A long reply is folded 32 bytes a line, or cut.
tool "$work/fold.out" --sim "55 41 00 00 00 00 00 00 00 40 00"
check "a 75-byte reply takes three lines" test "$(grep -c '^  reply \|^        [0-9A-F][0-9A-F] ' "$work/fold.out")" -eq 3
tool "$work/cut.out" --sim --max-reply-bytes 4 "55 41 00 00 00 00 00 00 00 40 00"
check "--max-reply-bytes cuts the reply" grep -q "^  reply 55 41 00 00 ... (71 bytes more)$" "$work/cut.out"
tool "$work/cut1.out" --sim --max-reply-bytes 74 "55 41 00 00 00 00 00 00 00 40 00"
check "one byte left out is one byte" grep -q "... (1 byte more)$" "$work/cut1.out"

# The virtual probe's options without it: a usage error that names them,
# and nothing connects.
#   options|named
while IFS='|' read -r options named; do
    # shellcheck disable=SC2086
    tool "$work/nosim.out" --connect xx127.0.0.1:1 $options 550100
    check "$options without --sim: exit 2" test $? -eq 2
    check "$options without --sim: said" grep -qF "probelink: $named of the virtual probe, which runs only with --sim" "$work/nosim.out"
    check "$options without --sim: no connect" sh -c "! grep -q '^connect' '$work/nosim.out'"
done <<'CASES'
--sim-delay 500 --probe-version 9.9.9|--probe-version, --sim-delay are options
--sim-version 1.3.0|--probe-version is an option
--sim-silent 32|--sim-silent is an option
--sim-hold-open|--sim-hold-open is an option
CASES
tool "$work/nosim.out" --dry-run --connect xx127.0.0.1:1 --sim-split 4
check "--sim-split with --dry-run and without --sim: exit 2" test $? -eq 2

# The virtual probe's version: one name in both tools, the old one kept.
for option in --probe-version --sim-version; do
    tool "$work/pv.out" --sim "$option" 1.3.2 550100
    check "$option sets the probe's version" grep -q "version 1.3.2" "$work/pv.out"
done

# --help: the exit codes and examples.
tool "$work/help.out" --help
check "--help exits 0" test $? -eq 0
check "--help gives the exit codes" grep -q "130  ended by Ctrl-C" "$work/help.out"
check "--help gives examples" test "$(grep -c '^  probelink --' "$work/help.out")" -eq 3

# What a connect text opens, and the warnings for texts that look meant
# otherwise, before any connect (--dry-run connects nowhere).
#   connect text|what it opens|a warning, or -
while IFS='|' read -r text opens warning; do
    tool "$work/plan.out" --dry-run --connect "$text"
    check "dry run of $text: exit 0" test $? -eq 0
    check "dry run of $text: opens $opens" grep -qF "connect \"$text\": $opens" "$work/plan.out"
    if [ "$warning" = - ]; then
        check "dry run of $text: no warning" sh -c "! grep -q warning '$work/plan.out'"
    else
        check "dry run of $text: warns $warning" \
            sh -c 'grep -F "warning: " "$1" | grep -qF "$2"' - "$work/plan.out" "$warning"
    fi
done <<'CASES'
xx127.0.0.1:7000|TCP to "127.0.0.1" port 7000|-
127.0.0.1:7000|TCP to "7.0.0.1" port 7000|"127.0.0.1:7000" goes to "7.0.0.1:7000"; write "xx127.0.0.1:7000"
localhost:7000|TCP to "calhost" port 7000|write "xxlocalhost:7000"
192.0.2.7|TCP to "2.0.2.7" port 700|write "xx192.0.2.7"
com1,115200|TCP to "m1,115200" port 700|"com1,115200" is taken as TCP
xxhost:99999|TCP to "host", port "99999", which is not a port|-
xx::1|TCP to ":" port 1|":" cannot be a host
xx|TCP to "" port 700|no host
xx:7000|TCP to "" port 7000|no host
xxa b:7000|TCP to "a b" port 7000|"a b" cannot be a host
xxprobe-1.lab_2.example.:7000|TCP to "probe-1.lab_2.example." port 7000|-
COM12,9600|serial COM12|-
COM3,fast|serial COM3|the baud "fast" does not parse
COM3,0300|serial COM3|read as octal: 192
COM3|serial COM3|no baud after "COM3,"
USB|USB, through the probe maker's driver|-
CASES

# The project version, from both tools.
tool "$work/version.out" --version
check "--version exits 0" test $? -eq 0
check "--version names the release" grep -qx "probelink $version" "$work/version.out"
$runner "$bin/probelink-sim${exe:-}" --version 2>&1 | tr -d '\r' >"$work/sim-version.out"
check "the sim's --version names the release" grep -qx "probelink-sim $version" "$work/sim-version.out"

# Usage errors: exit status 2 and a message that names the problem.
tool "$work/odd.out" --sim "55 0"
check "odd hex exits 2" test $? -eq 2
check "odd hex is named" grep -q "odd number of hex digits" "$work/odd.out"
tool "$work/missing.out" --sim --script "$work/no-such-script"
check "missing script exits 2" test $? -eq 2
tool "$work/nowhere.out" 550100
check "no probe named exits 2" test $? -eq 2
for usage in "--sim --dry-run" "--sim --check" "--sim --json --quiet" "--sim --max-reply-bytes -1"; do
    # shellcheck disable=SC2086
    tool "$work/usage.out" $usage 550100
    check "$usage exits 2" test $? -eq 2
done
# A failed connect says why, beside the library's result.
#   connect text|reason
while IFS='|' read -r text reason; do
    tool "$work/connect.out" --connect "$text" 550100
    check "connect $text: exit 1" test $? -eq 1
    check "connect $text: the result and its reason" \
        grep -qF "the connect to \"$text\" failed: TCP connect failed (32799): $reason" "$work/connect.out"
done <<'CASES'
xx127.0.0.1:99999|the port is out of range (decimal, 1 to 65535)
xx127.0.0.1:1|refused: nothing listens on 127.0.0.1:1
CASES

# A command log the library cannot open (here pp.log is a folder) ends the run.
library=$(library_copy "$work/lib")
mkdir "$work/lib/pp.log"
tool "$work/nolog.out" --library "$library" --log --sim 550100
check "an unopened log exits 1" test $? -eq 1
check "an unopened log is said" grep -q "the library cannot open its command log" "$work/nolog.out"
check "nothing is sent without the log" sh -c "! grep -q get_version '$work/nolog.out'"
echo "kept from before" >"$work/kept-before.log"
tool "$work/nolog.out" --library "$library" --keep-log "$work/kept-before.log" --sim 550100
check "--keep-log, the log unopened: exit 1" test $? -eq 1
check "--keep-log, the log unopened: the file kept is as it was" grep -qx "kept from before" "$work/kept-before.log"
check "--keep-log, the log unopened: said" grep -q "kept-before.log is as it was" "$work/nolog.out"

# --keep-log: the log copied at the end (--log implied), in place of a file
# that was there; a copy that cannot be put in place (there is a folder
# there) leaves what was there and says so, with exit 1.
echo "an older log" >"$work/kept.log"
tool "$work/keep.out" --sim --keep-log "$work/kept.log" --script "$src/examples/demo.script"
check "--keep-log: exit 0" test $? -eq 0
check "--keep-log: the log is copied" cmp -s "$bin/pp.log" "$work/kept.log"
check "--keep-log: it holds this run" grep -q "^Download application" "$work/kept.log"
check "--keep-log: said" grep -q "^command log kept as $work/kept.log$" "$work/keep.out"
check "--keep-log: nothing left beside it" test "$(ls "$work" | grep -c '^kept.log')" -eq 1
mkdir "$work/kept-folder"
tool "$work/keep.out" --sim --json --keep-log "$work/kept-folder" 550100
check "--keep-log onto a folder: exit 1" test $? -eq 1
check "--keep-log onto a folder: the folder is left" test -d "$work/kept-folder"
check "--keep-log onto a folder: nothing left beside it" test "$(ls "$work" | grep -c '^kept-folder')" -eq 1
check "--keep-log onto a folder: the summary says why" \
    grep -q '^{"summary":.*"error":"--keep-log: cannot put the copy in place as .*kept-folder is as it was"}}$' "$work/keep.out"

if [ -z "$runner" ]; then
    # The virtual probe as its own program, ended by SIGTERM.
    "$bin/probelink-sim" --port 0 --probe-version 1.3.2 >"$work/sim.out" 2>&1 &
    sim=$!
    for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q listening "$work/sim.out" && break; sleep 0.1; done
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
    "$bin/probelink" --connect "xx127.0.0.1:$port" 550100 >"$work/remote.out" 2>&1
    check "the tool reaches the sim program" grep -q "version 1.3.2" "$work/remote.out"
    "$bin/probelink-sim" --port "$port" >"$work/taken.out" 2>&1
    check "a port in use: the sim exits 1" test $? -eq 1
    check "a port in use: the system's reason" grep -q "cannot listen on 127.0.0.1:$port: Address already in use" "$work/taken.out"
    kill -TERM $sim
    wait $sim
    check "SIGTERM ends the sim cleanly" test $? -eq 0
    check "the sim says what it served" grep -q "stopped after 1 request$" "$work/sim.out"

    # Its serial line: the connect byte is taken silently, the service line
    # echoed, and "get_version" answered with 15 bytes.
    "$bin/probelink-sim" --port 0 --serial >"$work/serial.out" 2>&1 &
    sim=$!
    for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q "serial line" "$work/serial.out" && break; sleep 0.1; done
    pty=$(sed -n 's/.*serial line \([^ ]*\) .*/\1/p' "$work/serial.out")
    exec 3<>"$pty"
    printf '\033/home/drovant\n\125\001\000' >&3
    timeout 3 dd bs=1 count=29 <&3 2>/dev/null | od -An -tx1 | tr -d ' \n' >"$work/serial.bytes"
    exec 3>&-

    # The serial ports present, and the devices PROBELINK_COMn names.
    PROBELINK_COM7=$pty "$bin/probelink" --list-ports >"$work/ports.out" 2>&1
    check "--list-ports exits 0" test $? -eq 0
    check "--list-ports names a mapped device" grep -q "^$pty  COM7 by PROBELINK_COM7$" "$work/ports.out"
    check "--list-ports gives its connect text" grep -q "^    probelink --connect COM7,115200$" "$work/ports.out"
    PROBELINK_COM7=$pty "$bin/probelink" --dry-run --connect COM7,115200 >"$work/com7.out" 2>&1
    check "a COM port shows its device" grep -q "serial COM7 ($pty) at 115200 baud" "$work/com7.out"
    "$bin/probelink" --dry-run --serial-device "$pty" --connect COM3,9600 >"$work/com3.out" 2>&1
    check "--serial-device maps the port" grep -q "serial COM3 ($pty) at 9600 baud" "$work/com3.out"
    "$bin/probelink" --dry-run --serial-device "$pty" --connect xx127.0.0.1 >"$work/notcom.out" 2>&1
    check "--serial-device needs a COM text" test $? -eq 2
    kill -TERM $sim
    wait $sim
    check "the service line is echoed" grep -q "^2f686f6d652f64726f76616e740a5501" "$work/serial.bytes"
    check "get_version is answered on the line" test "$(wc -c <"$work/serial.bytes")" -eq 58

    # A USB driver without IsUsbConnected: the report says so once.
    PROBELINK_USB_DRIVER=$(cd "$bin" && pwd)/test_usb_driver_no_is_connected.so "$bin/probelink" --connect USB 550100 >"$work/usb.out" 2>&1
    check "a driver without IsUsbConnected: exit 1" test $? -eq 1
    check "a driver without IsUsbConnected: said once" test "$(grep -c IsUsbConnected "$work/usb.out")" -eq 1

    # Ctrl-C while a reply is awaited ends the wait: the program exits 130
    # with what it printed kept, and the probe sees the connection end.
    "$bin/probelink-sim" --port 0 --delay 2500 --verbose >"$work/slow.out" 2>&1 &
    sim=$!
    for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q listening "$work/slow.out" && break; sleep 0.1; done
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/slow.out")
    "$bin/probelink" --connect "xx127.0.0.1:$port" 550100 >"$work/int.out" 2>"$work/int.err" &
    cli=$!
    for _ in $(seq 50); do grep -q "get_version: 3 bytes" "$work/slow.out" && break; sleep 0.05; done
    kill -INT $cli
    wait $cli
    check "Ctrl-C exits 130" test $? -eq 130
    check "Ctrl-C keeps what was printed" grep -q "^connect \"xx127.0.0.1:$port\"  ok" "$work/int.out"
    check "Ctrl-C ends the wait" sh -c "! grep -q 'get_version  send 3  reply 15  ok' '$work/int.out'"
    check "Ctrl-C shows the exchange interrupted" grep -q "^get_version  send 3  reply 15  interrupted  [0-9.]* ms$" "$work/int.out"
    check "Ctrl-C: the summary follows" test "$(tail -n 1 "$work/int.out")" = "1 exchange, 1 failed (interrupted: 1)"
    check "Ctrl-C is said" grep -q "interrupted" "$work/int.err"
    for _ in $(seq 60); do grep -q "connection ended" "$work/slow.out" && break; sleep 0.1; done
    check "the probe sees the link end after Ctrl-C" grep -q "tcp: connection ended" "$work/slow.out"
    kill -TERM $sim
    wait $sim

    # A run held up by output that nobody reads (a full pipe): the first
    # Ctrl-C cannot end it, the second ends it at once.
    mkfifo "$work/full"
    sleep 20 <"$work/full" &
    reader=$!
    "$bin/probelink" --sim "55 41 00 00 00 00 00 00 FF FF 00" >"$work/full" 2>/dev/null &
    cli=$!
    sleep 1
    kill -INT $cli
    sleep 0.3
    check "a run held up outlives the first Ctrl-C" kill -0 $cli
    kill -INT $cli
    wait $cli
    check "the second Ctrl-C ends it: 130" test $? -eq 130
    kill $reader
    wait $reader 2>/dev/null

    # On a terminal (script(1) gives one) the wait line is wiped at Ctrl-C.
    if command -v script >/dev/null; then
        rm -f "$work/pid"
        timeout 20 script -qec "'$bin/probelink' --sim --sim-delay 5000 550100 & echo \$! >'$work/pid'; wait \$!" \
            /dev/null >"$work/term.out" 2>&1 &
        term=$!
        for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
        for _ in $(seq 100); do grep -q "waiting" "$work/term.out" && break; sleep 0.05; done
        kill -INT "$(cat "$work/pid")"
        wait $term
        check "Ctrl-C wipes the wait line" \
            sh -c "tr '\r' '|' <'$work/term.out' | grep -q 'of at most 3 s | *|get_version  send 3  reply 15  interrupted'"
        check "Ctrl-C on a terminal: the wait line is not written again" \
            sh -c "tr '\r' '|' <'$work/term.out' | awk 'seen && /waiting/ { bad = 1 } /interrupted/ { seen = 1 } END { exit bad }'"
    fi

fi

summary
