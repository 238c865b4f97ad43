#!/usr/bin/env bash
# Runs the behaviour suites (tests/<suite>/, through the exported functions)
# under valgrind's memcheck: no invalid access, no use of undefined memory,
# no leak. Each suite runs in shards, spread over the processors.
#
# The suites are those of a plain Debug build: the native suite's build-test
# when the test command has made it (only what is missing is built), else
# build-valgrind.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh valgrind
jobs=$(nproc)

build=build-valgrind
cache=build-test/CMakeCache.txt
if [ -f "$cache" ] && grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$cache" && grep -qx 'TD_SANITIZE:STRING=' "$cache" &&
  grep -qx 'TD_BUILD_TESTS:BOOL=ON' "$cache"; then
  build=build-test
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTD_BUILD_TOOL=OFF >/dev/null
fi

# Every behaviour suite: a folder of tests/ with sources and no build of its
# own (tests/CMakeLists.txt makes each one executable). Each must have been
# built: a suite left out would pass unseen.
suites=()
for dir in tests/*/; do
  name=$(basename "$dir")
  case "$name" in support|internal) continue ;; esac
  [ -e "$dir/CMakeLists.txt" ] && continue
  compgen -G "$dir*.cpp" >/dev/null || continue
  suites+=("$name")
done
# The progress lines go; sed, unlike grep -v, succeeds when it prints
# nothing, so the pipeline's status is the build's.
cmake --build "$build" -j"$jobs" --target "${suites[@]/%/_tests}" |
  sed -E '/^\[ *[0-9]+%\] (Building|Built|Linking)/d'
missing=()
for name in "${suites[@]}"; do
  [ -x "$build/tests/${name}_tests" ] || missing+=("$build/tests/${name}_tests")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "valgrind: suites without a binary: ${missing[*]}" >&2
  exit 1
fi

logs=$build/memcheck
rm -rf "$logs" && mkdir -p "$logs"
shards=$jobs
run_shard() {  # suite, shard index, shard count, log folder, build folder
  GTEST_TOTAL_SHARDS=$3 GTEST_SHARD_INDEX=$2 TD_STRESS_SECONDS=3 \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
      --errors-for-leak-kinds=definite,indirect --track-fds=no --quiet --log-file="$4/$1.$2.log" \
      "$5/tests/$1_tests" --gtest_brief=1 >"$4/$1.$2.out" 2>&1 || echo "$1 shard $2" >>"$4/failed"
}
export -f run_shard
for suite in "${suites[@]}"; do
  for ((shard = 0; shard < shards; shard++)); do echo "$suite $shard $shards $logs $build"; done
done | xargs -P "$jobs" -n 5 bash -c 'run_shard "$@"' _

if [ -s "$logs/failed" ]; then
  while read -r suite _ shard; do
    echo "---- $suite, shard $shard"
    cat "$logs/$suite.$shard.log" "$logs/$suite.$shard.out" | tail -n 60
  done <"$logs/failed"
  exit 1
fi
echo "memcheck clean: ${suites[*]}"
