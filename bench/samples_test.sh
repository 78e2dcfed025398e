#!/usr/bin/env bash
# round_trip_bench --samples: a file per row and side, named after the row,
# with one time in us a line for every timed exchange of every round (the
# warm-up's left out), and the table as without it.
#   samples_test.sh PATH/TO/round_trip_bench
set -u
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# 3 rounds of 20 exchanges (64 KiB and 200us: 20/4 each).
if ! "$bench" --rounds 3 --count 20 --idle-ms 0 --disconnects 0 --links tcp --samples "$work/times/native" \
  >"$work/table" 2>"$work/stderr"; then
  fail "round_trip_bench failed: $(cat "$work/stderr")"
fi
[ "$(grep -c '^native ' "$work/table")" -eq 4 ] || fail "the table has not its 4 rows: $(cat "$work/table")"

# file, lines
expected='01_read_memory-22-B.plain.txt 60
01_read_memory-22-B.library.txt 60
02_read_large-4107-B.plain.txt 60
02_read_large-4107-B.library.txt 60
03_read_large-65546-B.plain.txt 15
03_read_large-65546-B.library.txt 15
04_read_memory-200us.plain.txt 15
04_read_memory-200us.library.txt 15'
while read -r file lines; do
  path=$work/times/native/$file
  [ -f "$path" ] || { fail "no $file"; continue; }
  [ "$(wc -l <"$path")" -eq "$lines" ] || fail "$file has $(wc -l <"$path") lines, not $lines"
  # Each a time in us, above 0; the 200us row's at least the peer's delay.
  bad=$(awk -v floor="$([[ $file == *200us* ]] && echo 200 || echo 0)" \
    '!($1 ~ /^[0-9]+\.[0-9]+$/ && $1 + 0 > floor) { print; exit }' "$path")
  [ -z "$bad" ] || fail "$file holds \"$bad\""
done <<<"$expected"
[ "$(ls "$work/times/native" | wc -l)" -eq 8 ] || fail "more files than the rows' own: $(ls "$work/times/native")"

[ $failures -eq 0 ] && echo "round_trip_bench --samples: all checks passed"
exit $((failures > 0))
