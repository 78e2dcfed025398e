#!/bin/sh
# Ctrl-C to probelink.exe under Wine: the checks of cli_interrupt_test.sh,
# run in the build's Wine prefix.
#   wine_interrupt_test.sh BIN_DIR PREFIX
exec sh "$(dirname "$0")/cli_interrupt_test.sh" "$1" "$2"
