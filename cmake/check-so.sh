#!/bin/sh
# The Linux library exports do_command and nothing else.
set -e
exports=$(nm -D --defined-only "$1" | awk '{print $3}' | sort -u | tr '\n' ' ')
echo "exports: $exports"
[ "$exports" = "do_command " ]
