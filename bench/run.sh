#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints their tables as markdown.
# Arguments pick sections: floor cost parallel rest scan steady (default: all).
# "realkernel" runs alone and only when named: it boots the real-kernel guest
# and times the library against hidapi there (bench/realkernel/run.sh; its
# options, --boots N or --smoke, follow it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = realkernel ]; then
    shift
    exec bench/realkernel/run.sh "$@"
fi
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTD_BUILD_BENCH=ON -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target tdusb_bench >/dev/null
exec build-bench/bench/tdusb_bench "$@"
