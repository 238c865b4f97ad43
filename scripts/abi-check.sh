#!/usr/bin/env bash
# The libraries' binary interface against the last release's, which
# packaging/abi/ keeps (one file per SONAME, written by abidw): the check
# fails when a function, a variable or a type that they use is removed or
# changed (abidiff counts harmless changes, such as a parameter's name, as
# none), and shows an addition, which programs built against the release
# survive.
#
#   scripts/abi-check.sh BUILD_DIR             compare the build's libraries
#   scripts/abi-check.sh BUILD_DIR --update    make them the reference (at a release)
#
# BUILD_DIR is a native build with debug information (-g): abidw reads the
# types from it. The packaging stage makes one of its release build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: scripts/abi-check.sh BUILD_DIR [--update]}
update=${2:-}
reference_dir=packaging/abi

dump() {  # library, output file
    abidw --headers-dir "$PWD/include" --drop-private-types --exported-interfaces-only --no-corpus-path \
        --no-comp-dir-path --no-show-locs --no-elf-needed --type-id-style hash --out-file "$2" "$1"
}

status=0
for name in TallidorUSB TallidorUSBSim; do
    library=$(find "$build_dir/src" -maxdepth 1 -name "lib$name.so.*.*.*" -type f | head -n 1)
    [ -n "$library" ] || { echo "abi: no lib$name.so in $build_dir/src" >&2; exit 1; }
    soname=$(objdump -p "$library" | sed -n 's/^ *SONAME *//p')
    reference=$reference_dir/$soname.abi
    if [ "$update" = "--update" ]; then
        dump "$library" "$reference"
        echo "abi: $reference written from $library"
        continue
    fi
    [ -f "$reference" ] || { echo "abi: no reference $reference for $soname" >&2; exit 1; }
    current=$(mktemp)
    dump "$library" "$current"
    result=0
    report=$(abidiff --no-show-locs "$reference" "$current") || result=$?
    rm -f "$current"
    # abidiff's status: 1 error, 2 usage, 4 a change, 8 a change it knows
    # to be incompatible. It gives 4 alone for a changed type too, so its
    # summary decides: anything removed or changed breaks programs.
    if ((result & 3)); then
        echo "abi: abidiff could not compare $soname ($result): $report" >&2
        exit 1
    elif ((result & 8)) || grep -Eq 'summary: ([1-9][0-9]* Removed|[0-9]+ Removed, [1-9][0-9]* Changed)' <<<"$report"; then
        echo "abi: $soname breaks the interface of the release:" >&2
        echo "$report" >&2
        status=1
    elif ((result & 4)); then
        echo "abi: $soname adds to the interface of the release:"
        echo "$report"
    else
        echo "abi: $soname has the release's interface"
    fi
done
exit $status
