#!/bin/sh
# Renders tallidord(8) and checks that it names every option of tallidord's
# own help and the sections an administrator looks for:
#   man_page_test.sh MAN-PAGE TALLIDORD
set -u
. "$(dirname "$0")/../support/man_page.sh"
tallidord=$2
render_man_page "$1"
for section in NAME SYNOPSIS OPTIONS "SOCKET ACTIVATION" ACCESS ENVIRONMENT SIGNALS FILES "EXIT STATUS"; do
    check "^$section"
done
for option in $("$tallidord" --help | grep -o -e '--[a-z][a-z-]*' | sort -u); do
    check "$option"
done
finish "the man page renders and names every option"
