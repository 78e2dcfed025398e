#!/bin/sh
# status_fixture_test.sh FIXTURE PAGE_TEST [WINEPREFIX]: runs the fixture
# status server (status_fixture.cpp; under Wine with a prefix) and PAGE_TEST
# against it, with the holder that the fixture shows.
fixture=$1
page_test=$2
prefix=${3:-}
. "$(dirname "$0")/../e2e/common.sh"

(live "$fixture" >"$work/port" 2>"$work/fixture.err") &
pids=$!
wait_for "$work/port" '^[0-9]' || exit 1
port=$(tr -d '\r' <"$work/port")
sh "$page_test" "http://127.0.0.1:$port/" 127.0.0.1:50123 "müller's bench, probelink (pid 4242)"
