#!/usr/bin/env bash
# Builds and runs every test stage: the native suite, the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the suite under
# ThreadSanitizer, and the platform stages whose scripts are present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

stage() { echo; echo "==== $1"; }

run_suite() {  # build directory, then extra CMake arguments
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300)
}

# The tests that may skip: where the machine cannot have what they need.
# Each skip is named with its reason after its suite has run; any other fails.
machine_skips=(
  'AccessCheckTest\.AReaderThisUserMayNotOpenNamesTheRemedy'  # root that may not give up its rights
  'SharedBlockAttack\..*'                                      # acting as another user needs root
  'DaemonAdmission\..*'                                        # the same
  'DaemonLimits\.TheClientOverTheDaemonsBoundIsRefusedWhateverItsUser'  # the same
  'SharedBlockRefusal\.AFullSharedMemoryFileSystemCrashesNoLoad'  # a mount namespace needs root
  'OpenedNode\.FindsItsSysfsDirectoryThroughItsDeviceNumbers'  # a container may forbid device nodes
  'Scan\.EntersAReaderOnlyWhenTheReportsItsDescriptorDeclaresFit'  # the same
)
needs_asan='Libraries/LoadCycles\.LoseNothingUnderTheLeakChecker/.*'
# ThreadSanitizer does not follow threads started in a child of a threaded process.
no_tsan='client_link\.DaemonLinkFork\.AChildMakesAConnectionOfItsOwn|Client\.AForkedChildMakesItsOwnConnectionAndTheParentsGoesOn'

# gcc 12's AddressSanitizer does not hold its allocator across fork: a child's new thread may wait for ever.
no_asan='client_link\.DaemonLinkFork\.AChildMakesAConnectionOfItsOwn'

stage "native build and tests"
run_suite build-test
scripts/check-skips.sh build-test "${machine_skips[@]}" "$needs_asan"

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DTD_SANITIZE=address,undefined -DTD_BUILD_TOOL=OFF
scripts/check-skips.sh build-asan "${machine_skips[@]}" "$no_asan"

stage "ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DTD_SANITIZE=thread -DTD_BUILD_TOOL=OFF
scripts/check-skips.sh build-tsan "${machine_skips[@]}" "$needs_asan" "$no_tsan"

for extra in scripts/stages/*.sh; do
  [ -e "$extra" ] || continue
  stage "$(basename "$extra" .sh)"
  "$extra"
done
echo; echo "all test stages passed"
