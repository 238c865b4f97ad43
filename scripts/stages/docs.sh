#!/usr/bin/env bash
# The documentation stage: the reference manual builds without a warning
# (and, without Doxygen, the target fails saying so, never an empty success),
# the guide quotes its examples exactly as their files hold them and shows
# the tool's JSON as its schemas describe it, every
# example builds and runs against the simulator, and the guide's CMake
# consumer builds the quickstart against an installed library, as the
# installed examples build and run from their installed copy.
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

echo "-- without Doxygen, the target docs fails and says why"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/no-doxygen" -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF \
  >/dev/null
if output=$(cmake --build "$work/no-doxygen" --target docs 2>&1); then
  echo "docs: the target docs succeeded without Doxygen" >&2
  exit 1
fi
grep -q "needs Doxygen" <<<"$output" || { echo "docs: no word of Doxygen in: $output" >&2; exit 1; }

echo "-- the examples, against the simulator"
cmake --build "$build_dir" -j"$jobs"  # everything, as the install below needs it
ctest --test-dir "$build_dir" -R '^Example\.' --output-on-failure --timeout 120

echo "-- the quickstart built against the installed library"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
mkdir "$work/project"
cp examples/consumer/CMakeLists.txt examples/quickstart.c "$work/project/"
cmake -S "$work/project" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build"
# No reader is attached here: the real library finds none and says so.
"$work/build/quickstart" | grep -q '^0 reader(s)$'

echo "-- the installed examples, built and run from the installed files"
cmake -S "$work/prefix/share/doc/libtallidorusb-dev/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$work/prefix" \
  >/dev/null
cmake --build "$work/examples" -j"$jobs" >/dev/null
ctest --test-dir "$work/examples" -j"$jobs" --output-on-failure
echo "docs stage passed"
