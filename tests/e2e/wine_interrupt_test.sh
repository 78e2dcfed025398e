#!/bin/sh
# Ctrl-C to probelink.exe under Wine, which turns SIGINT into the console's
# Ctrl-C event: while a reply is awaited from its virtual probe (which
# answers after 4 s) the program ends the wait, keeps what it printed and
# exits 130. Wine runs here without cmake/wine-run.sh, whose copy of the
# output comes only at the end, so that the probe's report can be watched.
#   wine_interrupt_test.sh BIN_DIR PREFIX
bin=$1
export WINEPREFIX="$2" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
dir=$(mktemp -d)
wine "$bin/probelink.exe" --sim --sim-delay 4000 --sim-verbose "55 01 00" "55 01 00" </dev/null >"$dir/out" 2>&1 &
cli=$!
tries=0
while ! grep -q "get_version: 3 bytes" "$dir/out" && [ $tries -lt 200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
failed=0
fail() { echo "FAIL: $1"; failed=1; }
grep -q "get_version: 3 bytes" "$dir/out" || fail "the virtual probe never saw get_version"
kill -INT $cli
wait $cli
status=$?
tr -d '\r' <"$dir/out" >"$dir/plain"
[ $status -eq 130 ] || fail "exit status $status, not 130"
grep -q '^connect "xx127.0.0.1:[0-9]*"  ok' "$dir/plain" || fail "what was printed before is lost"
grep -q "get_version  send" "$dir/plain" && fail "the exchange was waited for to its end"
grep -q "interrupted" "$dir/plain" || fail "the interruption is not said"
[ $failed -eq 0 ] || cat "$dir/plain"
rm -rf "$dir"
exit $failed
