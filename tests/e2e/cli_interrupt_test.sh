#!/bin/sh
# Ctrl-C to the front-end while a reply is awaited from its virtual probe,
# natively (SIGINT) and under Wine (which turns SIGINT into the console's
# Ctrl-C event): the program shows the exchange it was in as interrupted,
# then the summary, keeps what it printed, keeps the command log it was asked
# to keep, and exits 130.
#   cli_interrupt_test.sh BIN_DIR [PREFIX]
# PREFIX is the Wine prefix of the Windows build (none natively).
set -u
bin=$1
prefix=${2:-}
exe=
[ -n "$prefix" ] && exe=.exe
. "$(dirname "$0")/common.sh"

# interrupt NAME WAIT_FOR ARGS...: runs the front-end in the background, its
# output in $work/NAME, sends Ctrl-C once the virtual probe has reported
# WAIT_FOR, and gives its exit status; the output, line ends made plain, in
# $work/NAME.plain.
interrupt() {
    name=$1
    until=$2
    shift 2
    (live "$bin/probelink$exe" --sim --sim-verbose "$@" >"$work/$name" 2>&1) &
    cli=$!
    pids="$pids $cli"
    wait_for "$work/$name" "$until" || true
    kill -INT $cli
    ended $cli 20
    status=$?
    tr -d '\r' <"$work/$name" >"$work/$name.plain"
    return $status
}

# read_memory is never answered (the probe keeps silent on it), so Ctrl-C
# comes while its reply is awaited, after get_version has been answered.
interrupt text "read_memory: 9 bytes" --sim-silent 32 "55 01 00" "55 32 00 00 10 00 00 10 00" "55 01 00"
check "Ctrl-C: exit 130" test $? -eq 130
out=$work/text.plain
check "Ctrl-C: what was printed before is kept" grep -q '^connect "xx127.0.0.1:[0-9]*"  ok' "$out"
check "Ctrl-C: the exchange before is kept" grep -q '^get_version  send 3  reply 15  ok' "$out"
check "Ctrl-C: the exchange it came in is shown interrupted" \
    grep -q '^read_memory  send 9  reply 22  interrupted  [0-9.]* ms$' "$out"
check "Ctrl-C: the summary follows" grep -qx "2 exchanges, 1 failed (interrupted: 1, ok: 1)" "$out"
check "Ctrl-C: the summary comes after the interrupted exchange" \
    sh -c 'grep -A1 "^read_memory  send 9  reply 22  interrupted" "$1" | grep -q "^2 exchanges"' - "$out"
check "Ctrl-C: nothing after it is sent" test "$(grep -c '^get_version  send' "$out")" -eq 1
check "Ctrl-C: said" grep -q "^probelink: interrupted" "$out"

interrupt json "read_memory: 9 bytes" --json --sim-silent 32 "55 01 00" "55 32 00 00 10 00 00 10 00"
check "Ctrl-C, --json: exit 130" test $? -eq 130
out=$work/json.plain
check "Ctrl-C, --json: the exchange is shown interrupted" \
    grep -q '^{"command":"read_memory","code":50,"send":9,"reply_length":22,"result":null,"result_text":"interrupted","interrupted":true,"us":[0-9]*}$' "$out"
check "Ctrl-C, --json: the summary is the last object" \
    sh -c 'grep "^{" "$1" | tail -n 1 | grep -qx "{\"summary\":{\"exchanges\":2,\"failed\":1,\"differ\":0,\"results\":{\"interrupted\":1,\"ok\":1},\"interrupted\":true}}"' - "$out"

# --keep-log: the log as it stood, kept though the run was cut short. The
# library is a copy of its own, so that its pp.log is not the one beside the
# built library, which the other front-end tests write at the same time.
interrupt keep "read_memory: 9 bytes" --library "$(library_copy "$work/lib")" --keep-log "$work/kept.log" --sim-silent 32 \
    "55 01 00" "55 32 00 00 10 00 00 10 00"
check "Ctrl-C, --keep-log: exit 130" test $? -eq 130
check "Ctrl-C, --keep-log: the log is kept" grep -q "^get_version" "$work/kept.log"
check "Ctrl-C, --keep-log: said" grep -q "^command log kept as $work/kept.log$" "$work/keep.plain"

summary
