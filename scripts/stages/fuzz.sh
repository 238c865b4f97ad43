#!/usr/bin/env bash
# Fuzzes every target in fuzz/ from its seed corpus (fuzz/corpus/<target>),
# built with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
# FUZZ_SECONDS is the time per target (default 7, about a minute in all);
# new inputs go to build-fuzz/found/<target>, findings to build-fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh clang libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-7}
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" | grep -v -E "^\[ *[0-9]+%\] (Building|Built|Linking)" || true
mkdir -p build-fuzz/crashes
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  found=build-fuzz/found/$target
  mkdir -p "$found"
  log=build-fuzz/$target.log
  # The event threads outlive an input, and libFuzzer's leak check after each
  # input can catch their objects in flight; for that target the check at
  # exit, after the library has joined its threads, does the work.
  per_input_leaks=1
  [ "$target" = event_mode ] && per_input_leaks=0
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -detect_leaks="$per_input_leaks" -artifact_prefix=build-fuzz/crashes/"$target"- "$found" "$corpus" \
      >"$log" 2>&1 || status=$?
  echo "$target: $(grep -E '[[:space:]]DONE' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    grep -E -A40 'ERROR|invariant broken|runtime error' "$log" | head -n 80
    exit "$status"
  fi
done
