#!/usr/bin/env bash
# The Windows DLLs cross-compiled with mingw-w64 and the whole suite under
# 32-bit wine, in a wine prefix of the stage's own.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=build-win-ci
cmake/run-windows-ci.sh "$build_dir"

# wine gives every program the sharing it asks for, also on HID devices.
scripts/check-skips.sh "$build_dir" 'SystemHidDevices\.AnOpenDeviceCannotBeOpenedAgain'
