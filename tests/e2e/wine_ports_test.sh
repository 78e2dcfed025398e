#!/bin/sh
# The front-end's serial ports under Wine: --list-ports lists the COM ports
# that the prefix's system lists (its SERIALCOMM key, read here with reg),
# each with its connect text; a connect to a port the prefix lacks says so.
#   wine_ports_test.sh BIN_DIR RUNNER...
bin=$1
shift
out=$(mktemp)
ports=$(mktemp)
failed=0
fail() { echo "FAIL: $1"; cat "$out"; failed=1; }
"$@" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' | tr -d '\r' | sed -n 's/.*REG_SZ *\(COM[0-9]*\)$/\1/p' >"$ports"
"$@" "$bin/probelink.exe" --list-ports >"$out" 2>&1
[ $? -eq 0 ] || fail "--list-ports exit status"
if [ -s "$ports" ]; then
  while read -r port; do
    tr -d '\r' <"$out" | grep -q "^$port\\b" || fail "$port is not listed"
    tr -d '\r' <"$out" | grep -q "^    probelink --connect $port,115200$" || fail "$port has no connect text"
  done <"$ports"
  [ "$(tr -d '\r' <"$out" | grep -c '^COM')" -eq "$(wc -l <"$ports")" ] || fail "ports listed that the system lacks"
else
  grep -q "no serial ports found" "$out" || fail "no ports, but not said so"
fi
"$@" "$bin/probelink.exe" --connect COM99,115200 550100 >"$out" 2>&1
[ $? -eq 1 ] || fail "a missing port's exit status"
grep -q "failed: failed (-1): no such port: COM99" "$out" || fail "a missing port is not said"
rm -f "$out" "$ports"
exit $failed
