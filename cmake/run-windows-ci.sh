#!/bin/sh
# The Windows stage of CI: installs mingw-w64 and 32-bit wine if they are
# missing, cross-compiles the DLLs, the test programs and the example, and
# runs the whole suite under wine through ctest, in a wine prefix of its own.
#
#   cmake/run-windows-ci.sh [build directory]    (default: build-win)
#
# JOBS sets the parallelism (default: the number of processors).
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build-win}
jobs=${JOBS:-$(nproc)}

need_packages=no
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need_packages=yes
command -v wine >/dev/null 2>&1 || need_packages=yes
dpkg -s wine32:i386 >/dev/null 2>&1 || need_packages=yes
[ -f /usr/src/googletest/CMakeLists.txt ] || need_packages=yes
if [ "$need_packages" = yes ]; then
    dpkg --add-architecture i386
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        mingw-w64 wine wine32:i386 googletest cmake make
fi

mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# The suite's own prefix: nothing of another wine setup takes part.
WINEPREFIX=$build_dir/wine-prefix
export WINEPREFIX

cmake -S "$source_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" -j "$jobs"

# wine 8 now and then crashes while a process ends (a thread it is still
# starting meets the process's termination), after the test has passed; a
# failed test gets one more run, so only a failure that repeats counts.
status=0
ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --repeat until-pass:2 || status=$?
# The wine server of this prefix is ours: end it.
wineserver -k >/dev/null 2>&1 || true
exit $status
