#!/usr/bin/env bash
# The main job: installs what is missing, builds the Linux library and its
# tools, and runs a short session against the virtual probe, with the command
# log switched on and off; then shows the log it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target probelink_cli probelink_sim_program >/dev/null

bin=build/native/bin
echo "=== probelink --sim --log --script examples/demo.script"
"$bin/probelink" --sim --log --script examples/demo.script
echo
echo "=== the command log: $bin/pp.log"
cat "$bin/pp.log"
