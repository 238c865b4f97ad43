#!/usr/bin/env bash
# Fuzzes every target in fuzz/ from its seed corpus (fuzz/corpus/<target>),
# built with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
# FUZZ_SECONDS is the time per target (default 7), one target per processor at a time;
# new inputs go to build-fuzz/found/<target>, findings to build-fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh clang libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-7}
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The progress lines go; sed, unlike grep -v, succeeds when it prints
# nothing, so the pipeline's status is the build's.
cmake --build build-fuzz -j"$(nproc)" | sed -E '/^\[ *[0-9]+%\] (Building|Built|Linking)/d'

# Every target of fuzz/targets/ is fuzzed, and each needs its binary and its
# seeds; a seed folder without a target is one whose target has gone.
targets=()
problems=()
for source in fuzz/targets/*.cpp; do
  target=$(basename "$source" .cpp)
  targets+=("$target")
  [ -x "build-fuzz/fuzz_$target" ] || problems+=("no binary build-fuzz/fuzz_$target")
  [ -d "fuzz/corpus/$target" ] || problems+=("no seed corpus fuzz/corpus/$target")
done
for corpus in fuzz/corpus/*/; do
  [ -f "fuzz/targets/$(basename "$corpus").cpp" ] || problems+=("no target for the seeds in $corpus")
done
if [ ${#problems[@]} -gt 0 ]; then
  printf 'fuzz: %s\n' "${problems[@]}" >&2
  exit 1
fi

mkdir -p build-fuzz/crashes
fuzz_target() {  # target; its status goes to build-fuzz/<target>.status
  local target=$1 per_input_leaks=1 status=0
  mkdir -p "build-fuzz/found/$target"
  # The event threads outlive an input, and libFuzzer's leak check after each
  # input can catch their objects in flight; for that target the check at
  # exit, after the library has joined its threads, does the work.
  [ "$target" = event_mode ] && per_input_leaks=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -detect_leaks="$per_input_leaks" -artifact_prefix=build-fuzz/crashes/"$target"- "build-fuzz/found/$target" \
      "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1 || status=$?
  echo "$status" >"build-fuzz/$target.status"
}
# A fuzzer works on one processor: as many targets at once as there are
# processors, each for its whole time.
for target in "${targets[@]}"; do
  rm -f "build-fuzz/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz_target "$target" &
done
wait

for target in "${targets[@]}"; do
  log=build-fuzz/$target.log
  status=$(cat "build-fuzz/$target.status" 2>/dev/null || echo 1)
  done_line=$(grep -E '[[:space:]]DONE' "$log" | tail -n 1 || true)
  echo "$target: $done_line"
  if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
    { grep -E -A40 'ERROR|invariant broken|runtime error' "$log" || tail -n 40 "$log"; } | head -n 80 || true
    [ "$status" -ne 0 ] || echo "fuzz: $target ended without fuzzing to the end" >&2
    exit $((status == 0 ? 1 : status))
  fi
done
echo "fuzz: ${targets[*]} ran ${seconds} s each without a finding"
