#!/usr/bin/env bash
# The Windows DLLs cross-compiled with mingw-w64, for 32-bit and for 64-bit
# Windows, and the whole suite on each under wine (32-bit and 64-bit), each in
# a wine prefix of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."

run_suite() {  # build directory, 32 or 64
  local build_dir=$1 bits=$2
  WINEPREFIX=$PWD/$build_dir/wine-prefix
  TD_WINE_ARCH=win$bits
  export WINEPREFIX TD_WINE_ARCH
  # A new prefix is made in a wine session of its own, ended before anything
  # else runs in it, so that its registry is on disk and its devices come up
  # once, in the session the tests start (and the service manager starts
  # services there). The daemon client's tests have a prefix of their own.
  local prefix
  for prefix in "$PWD/$build_dir/wine-prefix" "$PWD/$build_dir/wine-prefix-daemon"; do
    if [ ! -f "$prefix/.tallidor-prepared" ]; then
      echo "-- a new wine prefix: $prefix"
      mkdir -p "$prefix"
      WINEPREFIX=$prefix cmake/wine-run.sh cmd /c exit
      WINEPREFIX=$prefix wineserver -k
      WINEPREFIX=$prefix wineserver -w
      [ -f "$prefix/system.reg" ] || { echo "windows: the new wine prefix has no registry" >&2; exit 1; }
    fi
  done
  cmake/run-windows-ci.sh "$build_dir" "$bits"
  # wine gives every program the sharing it asks for, also on HID devices.
  scripts/check-skips.sh "$build_dir" 'SystemHidDevices\.AnOpenDeviceCannotBeOpenedAgain'
}

echo "-- 32-bit Windows"
run_suite build-win-ci 32
echo "-- 64-bit Windows"
run_suite build-win64-ci 64
