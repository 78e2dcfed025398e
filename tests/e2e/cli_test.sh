#!/bin/sh
# The command-line front-end end to end, as a user runs it.
#   cli_test.sh BIN_DIR SOURCE_DIR [RUNNER...]
# RUNNER runs a program of BIN_DIR (empty natively; the Wine runner for the
# Windows build). The virtual probe program (but for its --version) and the
# serial line are tried natively only. PROBELINK_VERSION is the version the
# tools must show.
set -u
version=${PROBELINK_VERSION:-unset}
bin=$1
src=$2
shift 2
runner="$*"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checks=0

check() {  # check WHAT COMMAND...: the command must succeed
    what=$1
    shift
    checks=$((checks + 1))
    if ! "$@"; then
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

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
check "streamed block answered locally" grep -q "reply 55 D3 00 00 00 00$" "$work/demo.out"
check "log written" grep -q "^Download application" "$bin/pp.log"
cp "$bin/pp.log" "$work/recorded.log"

# The recorded log replayed: the same commands again, in order.
tool "$work/replay.out" --sim --script "$work/recorded.log"
check "replay exits 0" test $? -eq 0
grep -o '^[A-Za-z_ /]*  send' "$work/demo.out" >"$work/demo.names"
grep -o '^[A-Za-z_ /]*  send' "$work/replay.out" >"$work/replay.names"
check "replay repeats the commands" cmp -s "$work/demo.names" "$work/replay.names"

# A probe that does not answer "read_memory": exit status 1.
tool "$work/fault.out" --sim --sim-silent 32 550100 "55 32 00 00 10 00 00 10 00"
check "a failed exchange exits 1" test $? -eq 1
check "its result is named" grep -q "reply timed out" "$work/fault.out"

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
tool "$work/connect.out" --connect "xx127.0.0.1:99999" 550100
check "a failed connect exits 1" test $? -eq 1
check "a failed connect is named" grep -q "TCP connect failed (32799)" "$work/connect.out"

if [ -z "$runner" ]; then
    # The virtual probe as its own program, ended by SIGTERM.
    "$bin/probelink-sim" --port 0 --probe-version 1.3.2 >"$work/sim.out" 2>&1 &
    sim=$!
    for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q listening "$work/sim.out" && break; sleep 0.1; done
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
    "$bin/probelink" --connect "xx127.0.0.1:$port" 550100 >"$work/remote.out" 2>&1
    check "the tool reaches the sim program" grep -q "version 1.3.2" "$work/remote.out"
    kill -TERM $sim
    wait $sim
    check "SIGTERM ends the sim cleanly" test $? -eq 0
    check "the sim says what it served" grep -q "stopped after 1 requests" "$work/sim.out"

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
    kill -TERM $sim
    wait $sim
    check "the service line is echoed" grep -q "^2f686f6d652f64726f76616e740a5501" "$work/serial.bytes"
    check "get_version is answered on the line" test "$(wc -c <"$work/serial.bytes")" -eq 58
fi

echo "$((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
