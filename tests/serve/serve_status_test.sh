#!/bin/sh
# serve_status_test.sh BIN PAGE_TEST [WINEPREFIX]: probelink-serve's status
# page in headless Chromium against the real USB service: the test driver
# behind probelink-serve in front of a virtual probe, a front-end holding the
# probe after a few hundred exchanges; the page must show that holder, those
# exchanges and their histogram (PAGE_TEST checks it against /status). Under
# Wine with a prefix, the programs and the driver are the Windows ones.
bin=$1
page_test=$2
prefix=${3:-}
. "$(dirname "$0")/../e2e/common.sh"
if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
    echo "chromium is not installed: skipped"
    exit 77
fi

exe=
lib=.so
path_of() { echo "$1"; }
if [ -n "$prefix" ]; then
    exe=.exe
    lib=.dll
    path_of() { echo "Z:$1"; }
fi

(live "$bin/probelink-sim$exe" --port 0 >"$work/sim.out" 2>&1) &
pids="$pids $!"
wait_for "$work/sim.out" 'listening on' || exit 1
probe=$(tr -d '\r' <"$work/sim.out" | sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p')

mkdir -p "$work/driver"
cp "$bin/test_usb_driver_full$lib" "$work/driver/usbdriver$lib"
printf 'probe=127.0.0.1:%s\n' "$probe" >"$work/driver/test-driver.txt"
(PROBELINK_USB_DRIVER=$(path_of "$work/driver/usbdriver$lib") \
    live "$bin/probelink-serve$exe" --listen 127.0.0.1:0 --status 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err") &
pids="$pids $!"
wait_for "$work/serve.out" 'status page on' || { cat "$work/serve.err"; exit 1; }
server=$(tr -d '\r' <"$work/serve.out" | sed -n 's/.*serving the USB driver on \(127.0.0.1:[0-9]*\).*/\1/p')
page=$(tr -d '\r' <"$work/serve.out" | sed -n 's/.*status page on \(http:[^ ]*\).*/\1/p')

# 1 cycle of 300 exchanges, then the probe held for a minute.
(live "$bin/serve_front_end$exe" "$server" 1 0 60000 7 300 0 >"$work/front.out" 2>&1) &
pids="$pids $!"
wait_for "$work/front.out" '^exchanged 0 300' || { cat "$work/serve.err"; exit 1; }
check "the page shows the holder, the exchanges and the histogram" sh "$page_test" "$page"
if [ -n "${SCREENSHOT:-}" ]; then SCREENSHOT=$SCREENSHOT sh "$page_test" "$page" >/dev/null; fi
summary
