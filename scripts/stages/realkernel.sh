#!/usr/bin/env bash
# The hidraw layer against a real kernel: Debian's kernel under qemu with a
# USB HID gadget playing the reader, and tallidord serving it to tdusb in the
# same boot; then a short run of the benchmark there.
set -euo pipefail
cd "$(dirname "$0")/../.."
tests/realkernel/run.sh --build-dir build-realkernel
# The benchmark's real-kernel section, a few rounds in one boot, to keep it working.
exec bench/realkernel/run.sh --smoke --build-dir build-realkernel --work-dir /tmp/td-realkernel
