#!/usr/bin/env bash
# The Windows DLLs cross-compiled with mingw-w64 and the whole suite under
# 32-bit wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec cmake/run-windows-ci.sh build-win-ci
