#!/usr/bin/env bash
# The documentation stage: the reference manual builds without a warning,
# the guide quotes its examples exactly as their files hold them and shows
# the tool's JSON as its schemas describe it, every
# example builds and runs against the simulator, and the guide's CMake
# consumer builds the quickstart against an installed library.
#
#   scripts/stages/docs.sh [build directory]
#
# Default build directory: the native suite's build-test when it exists
# (the test command has built it already), else build-docs-ci. JOBS sets
# the parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh doxygen python3-jsonschema
jobs=${JOBS:-$(nproc)}

build_dir=${1:-}
if [ -z "$build_dir" ]; then
  build_dir=build-docs-ci
  [ -f build-test/CMakeCache.txt ] && build_dir=build-test
fi
configure=()
[ -f "$build_dir/CMakeCache.txt" ] || configure=(-DCMAKE_BUILD_TYPE=Release -DTD_BUILD_TOOL=OFF)

echo "-- the guide's examples"
/usr/bin/python3 docs/test_sync_examples.py
/usr/bin/python3 docs/sync_examples.py --check
/usr/bin/python3 docs/check_json_examples.py

echo "-- the reference manual"
cmake -S . -B "$build_dir" "${configure[@]}" >/dev/null
cmake --build "$build_dir" --target docs
test -f "$build_dir/docs/html/index.html"

echo "-- the examples, against the simulator"
cmake --build "$build_dir" -j"$jobs"  # everything, as the install below needs it
ctest --test-dir "$build_dir" -R '^Example\.' --output-on-failure --timeout 120

echo "-- the quickstart built against the installed library"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
mkdir "$work/project"
cp examples/consumer/CMakeLists.txt examples/quickstart.c "$work/project/"
cmake -S "$work/project" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build"
# No reader is attached here: the real library finds none and says so.
"$work/build/quickstart" | grep -q '^0 reader(s)$'
echo "docs stage passed"
