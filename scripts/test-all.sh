#!/usr/bin/env bash
# The test command: installs what is missing, then builds every preset and runs
# its suite, builds both release archives from a clean copy of the source, then
# runs every fuzz target briefly. Every part runs even when one
# fails; the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh || exit 1

# No test waits longer than a minute and a bit; one that hangs fails after
# 4 minutes instead of holding the run.
limit=240

# The Windows suite runs under Wine, whose server has been seen, on a loaded
# machine, to go away or stop answering partway through a run: every client
# still connected then waits for ever, whatever it was testing. The tests
# that failed are listed and run once more, on a new server; a failure that
# comes again is a failure.
run_win32() {
  ctest --preset win32 --timeout "$limit" && return 0
  echo "=== win32: failed once:"
  ctest --preset win32 -N --rerun-failed 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: /  /p'
  for prefix in build/win32/wineprefix*; do
    [ -d "$prefix" ] && WINEPREFIX="$(realpath "$prefix")" wineserver -k 2>/dev/null
  done
  echo "=== win32: those tests again, on a new Wine server"
  ctest --preset win32 --timeout "$limit" --rerun-failed
}

failed=()
for preset in native native-asan native-tsan native-sim win32; do
  echo "=== $preset: configure, build, test"
  if [ "$preset" = win32 ]; then
    run=run_win32
  else
    run="ctest --preset $preset --timeout $limit"
  fi
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" && $run; }; then
    failed+=("$preset")
  fi
done

echo "=== release: both archives from a clean copy of the source"
bash scripts/release-check.sh || failed+=("release")

echo "=== fuzz: a short run of every target on its corpus"
bash scripts/fuzz-smoke.sh || failed+=("fuzz")

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
echo "=== every preset passed"
