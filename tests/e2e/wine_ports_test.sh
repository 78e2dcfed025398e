#!/bin/sh
# The front-end's serial ports under Wine, inside com_pair.sh, whose two COM
# ports (PROBELINK_TEST_COM, PROBELINK_TEST_PEER_COM) the prefix then has:
# --list-ports lists both with their connect texts, and a connect to a port
# the prefix lacks says so.
#   wine_ports_test.sh BIN_DIR RUNNER...
bin=$1
shift
out=$(mktemp)
failed=0
fail() { echo "FAIL: $1"; cat "$out"; failed=1; }
"$@" "$bin/probelink.exe" --list-ports >"$out" 2>&1
[ $? -eq 0 ] || fail "--list-ports exit status"
for n in "$PROBELINK_TEST_COM" "$PROBELINK_TEST_PEER_COM"; do
  tr -d '\r' <"$out" | grep -q "^COM$n\\b" || fail "COM$n is not listed"
  tr -d '\r' <"$out" | grep -q "^    probelink --connect COM$n,115200$" || fail "COM$n has no connect text"
done
"$@" "$bin/probelink.exe" --connect COM99,115200 550100 >"$out" 2>&1
[ $? -eq 1 ] || fail "a missing port's exit status"
grep -q "failed: failed (-1): no such port: COM99" "$out" || fail "a missing port is not said"
rm -f "$out"
exit $failed
