#!/bin/sh
# Runs a Windows program of the build under Wine, in the build's own prefix
# (the first argument). The first program run under a prefix starts Wine's
# server and system processes, which keep the output they were given open
# until the last program ends; so the program writes to a file, and this
# script passes it on when the program ends, so that CTest sees the end of
# each test when it comes.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
output=$(mktemp)
wine "$@" </dev/null >"$output" 2>&1
status=$?
cat "$output"
rm -f "$output"
exit $status
