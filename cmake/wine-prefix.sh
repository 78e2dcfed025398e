#!/bin/sh
# Makes the Wine prefix of a build once, before its Windows tests run: parallel
# first runs of Wine on a new prefix race each other. Then starts the prefix's
# server for the whole run, so that the tests all join one server instead of
# starting and ending one after another (a client that came while a server
# was on its way out was seen waiting for it for ever). `--end` stops it.
#   wine-prefix.sh PREFIX [--end]
set -e
prefix=$1
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [ "${2:-}" = "--end" ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i
fi
# Leave no half-written registry behind for the tests to find.
wineserver -w
test -f "$prefix/system.reg"
# It stays up to 5 minutes after its last client, should the run be cut
# short; it keeps none of the output that CTest reads.
wineserver -p300 </dev/null >/dev/null 2>&1
