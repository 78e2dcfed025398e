#!/usr/bin/env bash
# Builds both release archives the way a user does, from a clean copy of the
# source: the files git tracks, as they stand in this working tree (on a clean
# checkout that is exactly a fresh clone), with no build tree beside them.
# release.sh checks each archive against its list in tests/package/.
#   scripts/release-check.sh [-j N]      (the work is under build/release-check/)
set -euo pipefail
cd "$(dirname "$0")/.."

work=$PWD/build/release-check
rm -rf "$work"
mkdir -p "$work/source"
# Tracked files only; one deleted in the working tree is left out, as a
# commit of the tree would leave it out.
git ls-files -z | tar --null --ignore-failed-read -cf - -T - 2>/dev/null | tar -xf - -C "$work/source"
bash "$work/source/scripts/release.sh" --out "$work/release" --build-dir "$work/build" "$@"
# The archives were checked; the builds are large and of no further use.
rm -rf "$work/build" "$work/source"
