#!/usr/bin/env bash
# What one exchange costs the whole process in calls to the system: system
# calls natively (strace -f), requests to the Wine server under Wine (the
# server's own trace, WINEDEBUG=+server, in a server started for the run), for
# the plain exchange and the library's, for each TCP row of the round-trip
# benchmark. bench/call_count makes the exchanges and marks each batch in the
# trace; this counts what the process's threads asked between the marks. A
# run of its own, so that the timed runs stay clean; the peer is the one that
# scripts/bench.sh started.
#
#   bash scripts/bench-calls.sh BUILD_ROOT PORT [native|win32 ...]
#
# CALL_COUNT=N sets the exchanges of each row and side (5000).
#
# Prints one line per build and row: plain and library per exchange (the
# library's with the receive thread's share beside it: its looks whether the
# link is free, by time, not by exchange), and the goal for the caller's
# thread (natively at most plain + 1; under Wine at most plain's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$1
port=$2
shift 2
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(native win32)
count=${CALL_COUNT:-5000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names() {
  case $1 in
    22) echo "read_memory 22 B" ;;
    4107) echo "read_large 4107 B" ;;
    65546) echo "read_large 65546 B" ;;
    200us) echo "read_memory 200us" ;;
  esac
}

# Counts the calls between each pair of marks of a trace: natively every
# system call that begins there (a call resumed there began before it), under
# Wine every request of the marking process's threads (the one that marks and
# those it made), but the mark's own close. Prints "side case count".
count_native() {
  awk '
    / <\.\.\. .* resumed>/ { next }
    /^[0-9]+ +(\+\+\+|---)/ { next }
    /access\("\/call-count-begin / { split($0, a, "\""); split(a[2], w, " "); side = w[2]; row = w[3]; n = 0; others = 0; main = $1; on = 1; next }
    /access\("\/call-count-end / { print side, row, n, others; on = 0; next }
    on { n++; if ($1 != main) others++ }
  ' "$1"
}
count_wine() {
  awk '
    function thread(line) { return substr(line, 1, index(line, ":") - 1) }
    /create_event\(.*name=L"call-count-/ {
      main = thread($0); ours[main] = 1
      split($0, a, "name=L\""); split(a[2], w, "\""); split(w[1], f, " ")
      if (f[1] == "call-count-begin") { side = f[2]; row = f[3]; n = -1; others = 0; on = 1 } else { print side, row, n, others; on = 0 }
      next
    }
    / new_thread\(\) = 0 \{ tid=/ { if (thread($0) in ours) { split($0, t, "tid="); ours[substr(t[2], 1, 4)] = 1 } }
    !/^[0-9a-f]+: [a-z_]+\( / { next }
    on && (thread($0) in ours) { n++; if (thread($0) != main) others++ }
  ' "$1"
}

report() {
  local build=$1 counts=$2
  awk -v build="$build" -v count="$count" -v wine="$([ "$build" = win32 ] && echo 1 || echo 0)" '
    { per[$1 " " $2] = $3 / count; others[$1 " " $2] = $4 / count; order[++k] = $2 }
    END {
      for (i = 1; i <= k; i++) {
        row = order[i]; if (row in done) continue; done[row] = 1
        plain = per["plain " row]; lib = per["library " row]; thread = others["library " row]
        goal = wine ? plain : plain + 1
        # The exchange is what the caller'"'"'s thread asks; the receive thread
        # only looks now and then whether the link is free (two calls a
        # look, after 10 ms and then twice as long each time up to 640 ms),
        # which counts by the time the run takes, not by its exchanges.
        # Either side makes a receive more for a reply that comes in two
        # pieces, and under Wine a request or two more for one that is not
        # there yet: the plain side itself moves by up to a call in two
        # hundred exchanges natively, and a request in a hundred under Wine,
        # from run to run. That much is noise, not a miss.
        slack = wine ? 0.01 : 0.005
        printf "%-7s %-19s %9.3f %9.3f %9.3f %9.3f %s\n", build, row, plain, lib, thread, goal, (lib - thread <= goal + slack ? "met" : "NOT MET")
      }
    }' "$counts" | while read -r b row rest; do
    printf '%-7s %-19s %s\n' "$b" "$(names "$row")" "$rest"
  done
}

printf '%-7s %-19s %9s %9s %9s %9s\n' build case plain library 'of which' goal
printf '%-7s %-19s %9s %9s %9s %9s\n' '' '' '' '' 'receive' ''
for build in "${builds[@]}"; do
  case $build in
    native)
      strace -f -o "$work/native.trace" "$root/native/bin/call_count" --port "$port" --count "$count"
      count_native "$work/native.trace" >"$work/native.counts"
      report native "$work/native.counts"
      ;;
    win32)
      prefix=$(realpath "$root/win32")/wineprefix
      # The trace is the server's: a server of its own for this run, started
      # with the trace on, and ended after it.
      WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
      (cd "$root/win32/bin" && WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=+server WINEDLLOVERRIDES=mscoree,mshtml= \
        wine call_count.exe --port "$port" --count "$count" </dev/null >"$work/wine.trace" 2>&1) ||
        { tail -20 "$work/wine.trace" >&2; echo "bench-calls.sh: call_count.exe failed" >&2; exit 1; }
      WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
      count_wine "$work/wine.trace" >"$work/wine.counts"
      report win32 "$work/wine.counts"
      ;;
  esac
done
