#!/usr/bin/env bash
# The test command: installs what is missing, then builds every preset and runs
# its suite, then runs every fuzz target briefly. Every part runs even when one
# fails; the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh || exit 1

failed=()
for preset in native native-asan native-tsan win32; do
  echo "=== $preset: configure, build, test"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" && ctest --preset "$preset"; }; then
    failed+=("$preset")
  fi
done

echo "=== fuzz: a short run of every target on its corpus"
bash scripts/fuzz-smoke.sh || failed+=("fuzz")

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
echo "=== every preset passed"
