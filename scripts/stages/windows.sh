#!/usr/bin/env bash
# The Windows DLLs cross-compiled with mingw-w64 and the whole suite under
# 32-bit wine, in a wine prefix of the stage's own.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=build-win-ci
WINEPREFIX=$PWD/$build_dir/wine-prefix
export WINEPREFIX

# A new prefix is made in a wine session of its own, ended before anything
# else runs in it, so that its registry is on disk and its devices come up
# once, in the session the tests start.
if [ ! -f "$WINEPREFIX/.tallidor-prepared" ]; then
  echo "-- a new wine prefix: $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  cmake/wine-run.sh cmd /c exit
  wineserver -k
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "windows: the new wine prefix has no registry" >&2; exit 1; }
fi
cmake/run-windows-ci.sh "$build_dir"

# wine gives every program the sharing it asks for, also on HID devices.
scripts/check-skips.sh "$build_dir" 'SystemHidDevices\.AnOpenDeviceCannotBeOpenedAgain'
