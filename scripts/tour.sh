#!/usr/bin/env bash
# Builds the library and tdusb, then takes tdusb on a short tour of a
# simulated reader.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTD_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
exec tools/tdusb/tour.sh build
