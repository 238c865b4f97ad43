#!/usr/bin/env bash
# The hidraw layer against a real kernel: Debian's kernel under qemu with a
# USB HID gadget playing the reader.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec tests/realkernel/run.sh --build-dir build-realkernel
