#!/usr/bin/env bash
# Drives tdusb's bash completion as bash does on <TAB>:
#   completion_test.sh COMPLETION-FILE TDUSB
set -u
completion=$1
tdusb=$2
# shellcheck source=/dev/null
source "$completion"
failures=0

# Completes the words given (the last one is the word being typed) and
# compares the candidates with the expected ones, in any order.
expect() {
    local expected=$1
    shift
    COMP_WORDS=("$tdusb" "$@")
    COMP_CWORD=$(($# ))
    COMPREPLY=()
    _tdusb
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    expected=$(printf '%s\n' $expected | sort | xargs)
    if [ "$got" != "$expected" ]; then
        echo "FAILED: tdusb $* <TAB>: expected '$expected', got '$got'"
        failures=$((failures + 1))
    fi
}

expect "read" re
expect "read write erase" eeprom ""
expect "version flash dump reset" firmware ""
expect "--password-stdin" eeprom erase --pass
expect "auto bin hex" read --format ""
expect "bin hex ihex" firmware dump --format ""
expect "green" led g
expect "--json" --js
expect "watch write" -d 0 w
expect "0 1" --sim --sim-readers 2 key -d ""

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
touch "$folder/firmware.hex" "$folder/key.bin"
expect "$folder/firmware.hex" firmware flash "$folder/f"
expect "$folder/key.bin" --sim write "$folder/k"
expect "$folder/key.bin" read --all -o "$folder/k"

complete -p tdusb >/dev/null || { echo "FAILED: no completion registered for tdusb"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "completion answers"
exit $((failures > 0))
