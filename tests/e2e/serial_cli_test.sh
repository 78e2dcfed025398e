#!/bin/sh
# The front-end over a serial line, as a user runs it: probelink-sim serves a
# pseudo-terminal, and probelink reaches it as COM5 (PROBELINK_COM5) and
# asks for the version and for set_connect, which brings the service line.
#   serial_cli_test.sh BIN_DIR
bin=$1
dir=$(mktemp -d)
"$bin/probelink-sim" --port 0 --serial --verbose >"$dir/sim" 2>&1 &
sim=$!
pty=
tries=0
while [ -z "$pty" ] && [ $tries -lt 100 ]; do
  sleep 0.05
  tries=$((tries + 1))
  pty=$(sed -n 's/.*serial line \(\/dev\/[^ ]*\).*/\1/p' "$dir/sim")
done
PROBELINK_COM5=$pty "$bin/probelink" --connect COM5,115200 "55 01 00" "55 F0 00" >"$dir/cli" 2>&1
status=$?
kill $sim 2>/dev/null
wait $sim 2>/dev/null
cat "$dir/cli"
failed=0
[ -n "$pty" ] || { echo "FAIL: probelink-sim named no serial line"; failed=1; }
[ $status -eq 0 ] || { echo "FAIL: probelink exited with $status"; failed=1; }
grep -q "version 2.0.0" "$dir/cli" || { echo "FAIL: no version"; failed=1; }
grep -q "service line, echoed" "$dir/sim" || { echo "FAIL: no service line"; failed=1; }
grep -q "disconnect byte 0x01" "$dir/sim" || { echo "FAIL: no disconnect byte"; failed=1; }
[ $failed -eq 0 ] || cat "$dir/sim"
rm -rf "$dir"
exit $failed
