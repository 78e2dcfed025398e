#!/bin/sh
# Makes a Wine prefix for the USB tests once: Windows version VERSION (winxp,
# win7, ...), and Wine's display-less graphics driver, with which a message
# box is made without a display, so that a test can see it and close it.
#   wine-usb-prefix.sh PREFIX VERSION
set -e
prefix=$1
version=$2
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [ ! -f "$prefix/usb-prefix-ready" ]; then
  wineboot -i
  wine reg add 'HKCU\Software\Wine' /v Version /d "$version" /f >/dev/null
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  # Leave no half-written registry behind for the tests to find.
  wineserver -w
  touch "$prefix/usb-prefix-ready"
fi
test -f "$prefix/system.reg"
