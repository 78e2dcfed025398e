#!/bin/sh
# status_fixture_test.sh FIXTURE PAGE_TEST: runs the fixture status server
# (tests/serve/status_fixture.cpp) and PAGE_TEST against it, with the
# holder that the fixture shows.
fixture=$1
page_test=$2
work=$(mktemp -d)
"$fixture" >"$work/port" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
while [ ! -s "$work/port" ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "FAILED: the fixture gave no port"; exit 1; }
sh "$page_test" "http://127.0.0.1:$port/" 127.0.0.1:50123 "müller's bench, probelink (pid 4242)"
