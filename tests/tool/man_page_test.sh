#!/bin/sh
# Renders tdusb(1) with man and checks that it names every command and every
# option that tdusb's own help shows (wide and in ASCII, so that no option
# is hyphenated or drawn with other dashes):
#   man_page_test.sh MAN-PAGE TDUSB
set -u
page=$1
tdusb=$2
rendered=$(mktemp)
warnings=$(mktemp)
trap 'rm -f "$rendered" "$warnings"' EXIT
LC_ALL=C MANWIDTH=250 man -l "$page" >"$rendered" 2>"$warnings" || { echo "FAILED: man -l $page"; cat "$warnings"; exit 1; }
if [ -s "$warnings" ]; then
    echo "FAILED: man warns:"; cat "$warnings"; exit 1
fi
failures=0
check() {
    grep -q -e "$1" "$rendered" || { echo "FAILED: the man page does not name $1"; failures=$((failures + 1)); }
}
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
[ "$failures" -eq 0 ] && echo "the man page renders and names every command and option"
exit $((failures > 0))
