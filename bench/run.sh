#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints their tables as markdown.
# Arguments pick sections: floor cost parallel rest scan steady daemon
# (default: all; daemon runs the reader daemon and its clients as root).
# "wine" first builds the program for 32-bit and 64-bit Windows
# (build-bench-win32, build-bench-win64) and runs the sections named after it
# (floor parallel; default: both) under wine, 32-bit first, each in a wine
# prefix of its own inside its build directory.
# "realkernel" runs alone and only when named: it boots the real-kernel guest
# and times the library against hidapi there (bench/realkernel/run.sh; its
# options, --boots N or --smoke, follow it).
# "fleet" runs alone and only when named, as root: tallidord --sim sites in
# network namespaces bridged to a central MQTT broker, under a storm of key
# events (bench/fleet/run.sh; its options follow it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = realkernel ]; then
    shift
    exec bench/realkernel/run.sh "$@"
fi
if [ "${1:-}" = fleet ]; then
    shift
    exec bench/fleet/run.sh "$@"
fi

build() {  # build directory, further cmake arguments
    local build_dir=$1
    shift
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTD_BUILD_BENCH=ON -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF \
        "$@" >/dev/null
    cmake --build "$build_dir" -j6 --target tdusb_bench >/dev/null
}

scripts/setup.sh
if [ "${1:-}" != wine ]; then
    build build-bench
    exec build-bench/bench/tdusb_bench "$@"
fi
shift
for bits in 32 64; do
    build_dir=build-bench-win$bits
    build "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw$bits.cmake
    WINEPREFIX=$PWD/$build_dir/wine-prefix
    TD_WINE_ARCH=win$bits
    export WINEPREFIX TD_WINE_ARCH
    # A new prefix is made in a wine session of its own, ended before the
    # benchmark starts, so that wine's first boot does not run beside it.
    if [ ! -f "$WINEPREFIX/.tallidor-prepared" ]; then
        mkdir -p "$WINEPREFIX"
        cmake/wine-run.sh cmd /c exit
        wineserver -k
        wineserver -w
    fi
    cmake/wine-run.sh "$build_dir/bin/tdusb_bench.exe" "$@"
done
