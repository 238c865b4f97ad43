#!/usr/bin/env bash
# Drives tdusb's bash completion as bash does on <TAB>:
#   completion_test.sh COMPLETION-FILE TDUSB
set -u
completion=$1
tdusb=$2
# shellcheck source=/dev/null
source "$completion"
failures=0

# Completes the words given (the last one is the word being typed) for the
# program $program and compares the candidates with the expected ones, in any
# order.
program=$tdusb
expect() {
    local expected=$1
    shift
    COMP_WORDS=("$program" "$@")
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
expect "status sim --socket" daemon ""
expect "place plug" daemon sim pl
expect "--family" daemon sim place --fam
expect "23" daemon sim place --family 2
expect "--password-stdin" eeprom erase --pass
expect "auto bin hex" read --format ""
expect "bin hex ihex" firmware dump --format ""
expect "green" led g
expect "--json" --js
expect "watch write" -d 0 w
expect "0 1" --sim --sim-readers 2 key -d ""
expect "0 1 2" --sim --sim-readers 3 -d ""
expect "--wait" watch --wa
expect "--memory-range" firmware dump --mem

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
touch "$folder/firmware.hex" "$folder/key.bin"
expect "$folder/firmware.hex" firmware flash "$folder/f"
expect "$folder/key.bin" --sim write "$folder/k"
expect "$folder/key.bin" read --all -o "$folder/k"

# The device IDs come from a program whose output may be anything: only the
# IDs it lists as such are taken, none of its text is run, and one that does
# not end is not waited for.
cat >"$folder/odd-tdusb" <<EOF
#!/bin/sh
cat <<'LIST'
{
  "library": {
    "path": "\$(touch $folder/ran)",
    "version": "\`touch $folder/ran\`"
  },
  "readers": [
    {
      "deviceId": 3,
      "serialNumber": "\\"deviceId\\": 99",
      "productString": "; touch $folder/ran"
    },
    {
      "deviceId": 12345678901234567890
    },
    {
"deviceId": \$(touch $folder/ran)
    },
    {
      "deviceId": 7
    }
  ]
}
LIST
EOF
# The daemon's reader keys come the same way, from daemon status, on the
# socket the command line names; a client's id is not a reader's key.
cat >"$folder/daemon-tdusb" <<EOF
#!/bin/sh
[ "\$*" = "--json daemon --socket /s status" ] || exit 1
cat <<'STATUS'
{
  "readers": [
    {
      "key": 4,
      "path": "; touch $folder/ran"
    },
    {
      "key": 9
    }
  ],
  "clients": [
    {
      "id": 5
    }
  ]
}
STATUS
EOF
printf '#!/bin/sh\nexec sleep 60\n' >"$folder/stuck-tdusb"
chmod +x "$folder/odd-tdusb" "$folder/daemon-tdusb" "$folder/stuck-tdusb"
program=$folder/odd-tdusb
expect "3 7" key -d ""
[ -e "$folder/ran" ] && { echo "FAILED: completing -d ran text from the program's output"; failures=$((failures + 1)); }
program=$folder/daemon-tdusb
expect "4 9" daemon --socket /s sim remove -d ""
program=$folder/stuck-tdusb
started=$SECONDS
expect "" -d ""
if [ $((SECONDS - started)) -ge 30 ]; then
    echo "FAILED: completing -d waited for a program that does not end"
    failures=$((failures + 1))
fi

complete -p tdusb >/dev/null || { echo "FAILED: no completion registered for tdusb"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "completion answers"
exit $((failures > 0))
