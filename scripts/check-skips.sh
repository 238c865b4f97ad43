#!/usr/bin/env bash
# After a ctest run: names every test that skipped, with the reason the test
# gave, and fails when one of them is not among the allowed. A test may skip
# in CI only where the machine cannot have what it needs; the stage that runs
# it names it here.
#
#   scripts/check-skips.sh <build directory> [allowed test]...
#
# An allowed test is an extended regular expression for its whole name.
set -euo pipefail
build_dir=$1
shift
log=$build_dir/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "check-skips: no test log in $build_dir" >&2; exit 1; }

# ctest's log holds each test as "N/M Test: <name>", then its output, then
# "Skip regular expression found in output" if it skipped. GoogleTest gives
# the reason on the line after "<file>:<line>: Skipped".
skipped=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, "Test: ") + 6); reason = ""; next }
  /: Skipped$/ { getline reason; gsub(/[[:cntrl:]]/, "", reason); next }
  /^Skip regular expression found in output/ { print name "\t" reason }
' "$log" | sort -u)

status=0
while IFS=$'\t' read -r name reason; do
  [ -n "$name" ] || continue
  allowed=no
  for pattern in "$@"; do
    if [[ $name =~ ^($pattern)$ ]]; then allowed=yes; fi
  done
  if [ "$allowed" = yes ]; then
    echo "skipped, as this machine cannot run it: $name ($reason)"
  else
    echo "skipped without leave: $name ($reason)" >&2
    status=1
  fi
done <<<"$skipped"
exit "$status"
