#!/bin/sh
# Renders tallidord(8) with man and checks that it names every option of
# tallidord's own help and the sections an administrator looks for:
#   man_page_test.sh MAN-PAGE TALLIDORD
set -u
page=$1
tallidord=$2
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
for section in NAME SYNOPSIS OPTIONS "SOCKET ACTIVATION" ACCESS ENVIRONMENT SIGNALS FILES "EXIT STATUS"; do
    check "^$section"
done
for option in $("$tallidord" --help | grep -o -e '--[a-z][a-z-]*' | sort -u); do
    check "$option"
done
[ "$failures" -eq 0 ] && echo "the man page renders and names every option"
exit $((failures > 0))
