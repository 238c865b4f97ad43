#!/usr/bin/env bash
# TallidorUSB.dll, 32-bit and 64-bit, on a real HID stack: wine inside
# Debian's kernel under qemu, with USB HID gadgets playing the reader. Shares
# its builds with the Windows and the real-kernel stages.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/realkernel/wine/run.sh --native-build-dir build-realkernel --windows-build-dir build-win-ci \
    --windows64-build-dir build-win64-ci
