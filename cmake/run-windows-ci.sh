#!/bin/sh
# The Windows stage of CI: installs mingw-w64 and wine if they are missing,
# cross-compiles the DLLs, the test programs and the example for 32-bit or
# 64-bit Windows, and runs the whole suite under wine through ctest, in a wine
# prefix of its own.
#
#   cmake/run-windows-ci.sh [build directory] [32|64]   (default: build-win 32)
#
# JOBS sets the parallelism (default: the number of processors).
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build-win}
bits=${2:-32}
jobs=${JOBS:-$(nproc)}
case "$bits" in
    32) triple=i686-w64-mingw32 wine_arch=win32 ;;
    64) triple=x86_64-w64-mingw32 wine_arch=win64 ;;
    *) echo "run-windows-ci.sh: the architecture is 32 or 64, not $bits" >&2; exit 2 ;;
esac

need_packages=no
command -v "$triple-g++-posix" >/dev/null 2>&1 || need_packages=yes
command -v wine >/dev/null 2>&1 || need_packages=yes
dpkg -s wine32:i386 >/dev/null 2>&1 || need_packages=yes
dpkg -s wine64 >/dev/null 2>&1 || need_packages=yes
[ -f /usr/src/googletest/CMakeLists.txt ] || need_packages=yes
if [ "$need_packages" = yes ]; then
    dpkg --add-architecture i386
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        mingw-w64 wine wine32:i386 wine64 googletest cmake make
fi

mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# The suite's own prefix: nothing of another wine setup takes part.
WINEPREFIX=$build_dir/wine-prefix
TD_WINE_ARCH=$wine_arch
export WINEPREFIX TD_WINE_ARCH

cmake -S "$source_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw$bits.cmake" \
    -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" -j "$jobs"

# wine 8 now and then crashes while a process ends (a thread it is still
# starting meets the process's termination), after the test has passed; a
# failed test gets one more run, so only a failure that repeats counts.
status=0
ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --repeat until-pass:2 || status=$?
# The wine servers of this prefix and of the daemon tests' are ours: end them.
wineserver -k >/dev/null 2>&1 || true
WINEPREFIX=$build_dir/wine-prefix-daemon wineserver -k >/dev/null 2>&1 || true
exit $status
