# Helpers of the end-to-end scripts, sourced by them after they have set
# `prefix` (the Wine prefix of the Windows tools, empty natively). Makes the
# script's work directory, ends every process listed in `pids` at the exit,
# and counts the checks.

work=$(mktemp -d)
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
checks=0

# check WHAT COMMAND...: the command must succeed.
check() {
    what=$1
    shift
    checks=$((checks + 1))
    if ! "$@"; then
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

# summary: the count of checks passed and failed; the script's status.
summary() {
    echo "$((checks - failures)) passed, $failures failed"
    [ $failures -eq 0 ]
}

# live PROGRAM ARGS...: runs a tool that goes on in the background, its output
# straight to where it is sent (the Wine runner would hold it to the end);
# under Wine it becomes the wine process itself, so that a signal reaches it.
live() {
    if [ -n "$prefix" ]; then
        WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= exec wine "$@" </dev/null
    fi
    exec "$@"
}

# library_copy DIR: copies the built library (of BIN_DIR, $bin) into DIR and
# prints the path of the copy, so that a run has files beside its library
# (pp.log, kestrova.ini) that no other test writes.
library_copy() {
    mkdir -p "$1"
    for f in "$bin"/libprobelink.so* "$bin/probelink.dll"; do [ -e "$f" ] && cp -P "$f" "$1/"; done
    echo "$1/$(ls "$1" | grep -e '^libprobelink\.so\.[0-9]*$' -e '^probelink\.dll$' | head -1)"
}

# wait_for FILE TEXT: at most 10 s (slow under Wine) for TEXT in FILE.
wait_for() {
    for _ in $(seq 100); do
        [ -f "$1" ] && tr -d '\r' <"$1" | grep -q "$2" && return 0
        sleep 0.1
    done
    echo "no \"$2\" in $1:" && cat "$1"
    return 1
}

# ended PID SECONDS: waits at most SECONDS for the process to end; its status,
# or 124 when it had to be ended (SIGTERM, then SIGKILL 2 s later for one that
# ignores it), so that a process that does not end never holds the script.
ended() {
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$1" 2>/dev/null; then
        kill "$1" 2>/dev/null
        for _ in $(seq 20); do
            kill -0 "$1" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$1" 2>/dev/null
        wait "$1"
        return 124
    fi
    wait "$1"
}
