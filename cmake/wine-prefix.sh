#!/bin/sh
# Makes the Wine prefix of a build once, before its Windows tests run: parallel
# first runs of Wine on a new prefix race each other.
set -e
prefix=$1
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i
fi
# Leave no half-written registry behind for the tests to find.
wineserver -w
test -f "$prefix/system.reg"
