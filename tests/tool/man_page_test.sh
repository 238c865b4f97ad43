#!/bin/sh
# Renders tdusb(1) and checks that it names every command and every option
# that tdusb's own help shows:
#   man_page_test.sh MAN-PAGE TDUSB
set -u
. "$(dirname "$0")/../support/man_page.sh"
tdusb=$2
render_man_page "$1"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" ENVIRONMENT "JSON OUTPUT"; do
    check "^$section"
done
for command in "" list key read write watch led config timeout version eeprom "eeprom read" "eeprom write" \
    "eeprom erase" firmware "firmware version" "firmware flash" "firmware dump" "firmware reset" daemon \
    "daemon status" "daemon sim"; do
    # shellcheck disable=SC2086
    help=$("$tdusb" $command --help)
    [ -n "$command" ] && check "$command"
    for option in $(printf '%s\n' "$help" | grep -o -e '--[a-z][a-z-]*' | sort -u); do
        check "$option"
    done
done
finish "the man page renders and names every command and option"
