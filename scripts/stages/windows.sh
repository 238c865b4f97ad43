#!/usr/bin/env bash
# The Windows DLLs cross-compiled with mingw-w64 and the whole suite under
# 32-bit wine, in a wine prefix of the stage's own.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=build-win-ci
WINEPREFIX=$PWD/$build_dir/wine-prefix
export WINEPREFIX

# A new prefix is made in a wine session of its own, ended before anything
# else runs in it. Its registry reaches the disk only when the session's
# server saves it, and until then cmake/wine-run.sh takes the prefix for a
# new one: every program it starts would boot the prefix again, and each boot
# brings up another copy of wine's device drivers, which takes the HID
# devices away from the first.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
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
