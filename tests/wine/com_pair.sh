#!/bin/sh
# Runs a command with two COM ports of a Wine prefix joined back to back, as
# a probe's cable joins the front-end's port to the probe's: COM<a> and
# COM<b> are two pseudo-terminals between which socat relays. The command
# finds the numbers in PROBELINK_TEST_COM (the library's port) and
# PROBELINK_TEST_PEER_COM (the probe's). Once it makes the file that
# PROBELINK_TEST_VANISH names (a Windows path), both pseudo-terminals vanish,
# as an unplugged adapter does.
#   com_pair.sh PREFIX A B COMMAND...
set -u
prefix=$1 a=$2 b=$3
shift 3
# Two runs on the same port number would talk across each other's lines:
# each port is claimed for the run (a claim whose run has ended is stale).
mkdir -p "$prefix/dosdevices"
claimed=
claim() {
  lock="$prefix/dosdevices/com$1.in-use"
  if ! mkdir "$lock" 2>/dev/null; then
    other=$(cat "$lock/pid" 2>/dev/null)
    if [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
      echo "com_pair.sh: COM$1 is in use by another run (pid $other): give this test port numbers of its own"
      return 1
    fi
    rm -rf "$lock"
    mkdir "$lock" || return 1
  fi
  echo $$ >"$lock/pid"
  claimed="$claimed $lock"
}
release() {
  for lock in $claimed; do rm -rf "$lock"; done
}
if ! claim "$a" || ! claim "$b"; then
  release
  exit 1
fi
dir=$(mktemp -d)
socat pty,raw,echo=0,link="$dir/a" pty,raw,echo=0,link="$dir/b" >/dev/null 2>"$dir/socat.log" &
relay=$!
tries=0
while [ ! -e "$dir/a" ] || [ ! -e "$dir/b" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ]; then
    echo "com_pair.sh: socat made no pseudo-terminals"
    cat "$dir/socat.log"
    kill $relay 2>/dev/null
    rm -rf "$dir"
    release
    exit 1
  fi
  sleep 0.05
done
pa=$(readlink "$dir/a")
pb=$(readlink "$dir/b")
# Both far ends stay open here, so that socat goes on relaying when a port
# is closed and opened again. The helpers keep no hold on the output, which
# CTest reads to its end.
sleep 86400 <"$pa" 3<"$pb" >/dev/null 2>&1 &
holder=$!
ln -sfn "$pa" "$prefix/dosdevices/com$a"
ln -sfn "$pb" "$prefix/dosdevices/com$b"
(
  while kill -0 $relay 2>/dev/null; do
    if [ -e "$dir/vanish" ]; then
      kill $relay $holder 2>/dev/null
      break
    fi
    sleep 0.05
  done
) >/dev/null 2>&1 &
watcher=$!

PROBELINK_TEST_COM=$a PROBELINK_TEST_PEER_COM=$b PROBELINK_TEST_VANISH="Z:$(echo "$dir/vanish" | tr / '\\')" "$@"
status=$?

kill $relay $holder $watcher 2>/dev/null
wait 2>/dev/null
rm -f "$prefix/dosdevices/com$a" "$prefix/dosdevices/com$b"
rm -rf "$dir"
release
exit $status
