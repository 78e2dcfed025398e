#!/bin/sh
# The front-end over a serial line, as a user runs it: probelink-sim serves a
# pseudo-terminal, and probelink reaches it as COM5 (PROBELINK_COM5) and
# asks for the version and for set_connect, which brings the service line;
# then as COM2 by --serial-device, while it is busy, and devices that fail.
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
cat "$dir/cli"
failed=0
fail() { echo "FAIL: $1"; failed=1; }
[ -n "$pty" ] || fail "probelink-sim named no serial line"
[ $status -eq 0 ] || fail "probelink exited with $status"
grep -q "version 2.0.0" "$dir/cli" || fail "no version"
grep -q "serial COM5 ($pty) at 115200 baud" "$dir/cli" || fail "the device of COM5 is not shown"
grep -q "service line, echoed" "$dir/sim" || fail "no service line"
grep -q "disconnect byte 0x01" "$dir/sim" || fail "no disconnect byte"

# The same line as COM2 by --serial-device, held by one run while another
# tries it: the second says the device is busy; then the first is ended by
# Ctrl-C and closes the line.
"$bin/probelink" --serial-device "$pty" --connect COM2,115200 "55 01 00" >"$dir/first" 2>&1 &
first=$!
tries=0
while ! grep -q "^connect \"COM2,115200\": serial" "$dir/first" && [ $tries -lt 100 ]; do
  sleep 0.02
  tries=$((tries + 1))
done
sleep 0.2
"$bin/probelink" --serial-device "$pty" --connect COM2,115200 "55 01 00" >"$dir/second" 2>&1
status=$?
kill -INT $first
wait $first
first_status=$?
[ $status -eq 1 ] || fail "the busy device gave exit $status"
grep -q "failed (-1): $pty is busy: another program holds it exclusively" "$dir/second" ||
  { cat "$dir/second"; fail "busy is not said"; }
[ $first_status -eq 130 ] || { cat "$dir/first"; fail "Ctrl-C during the serial connect gave $first_status"; }
# A user who may not open the device (the pseudo-terminal is root's alone):
# tried where this runs as root and can run the program as another user.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
  setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$bin/probelink"; then
  PROBELINK_COM5=$pty setpriv --reuid=65534 --regid=65534 --clear-groups "$bin/probelink" --connect COM5,115200 \
    "55 01 00" >"$dir/denied" 2>&1
  status=$?
  [ $status -eq 1 ] || fail "a denied device gave exit $status"
  grep -q "failed (-1): no permission to open $pty (Permission denied; its group is" "$dir/denied" ||
    { cat "$dir/denied"; fail "no permission is not said"; }
fi
kill $sim 2>/dev/null
wait $sim 2>/dev/null

# Devices that fail: the reason beside the library's result.
: >"$dir/plain-file"
for row in "$dir/none|no such device: $dir/none" "$dir/plain-file|$dir/plain-file is not a serial device"; do
  device=${row%%|*}
  reason=${row#*|}
  PROBELINK_COM5=$device "$bin/probelink" --connect COM5,115200 "55 01 00" >"$dir/bad" 2>&1
  status=$?
  [ $status -eq 1 ] || fail "$device gave exit $status"
  grep -qF "the connect to \"COM5,115200\" failed: failed (-1): $reason" "$dir/bad" || { cat "$dir/bad"; fail "$reason"; }
done

# A --serial-device that is no terminal is refused before any connect: a
# device without line settings (/dev/null would connect and then carry
# nothing), a folder, a regular file.
for row in "/dev/null|/dev/null is not a terminal, so not a serial device" "$dir|$dir is a folder, not a serial device" \
  "$dir/plain-file|$dir/plain-file is a regular file, not a serial device"; do
  device=${row%%|*}
  reason=${row#*|}
  "$bin/probelink" --serial-device "$device" --connect COM1,115200 "55 01 00" >"$dir/bad" 2>&1
  status=$?
  [ $status -eq 2 ] || fail "--serial-device $device gave exit $status"
  grep -qxF "probelink: --serial-device $reason" "$dir/bad" || { cat "$dir/bad"; fail "$reason"; }
  ! grep -q '^connect' "$dir/bad" || { cat "$dir/bad"; fail "--serial-device $device was connected to"; }
done

[ $failed -eq 0 ] || cat "$dir/sim"
rm -rf "$dir"
exit $failed
