#!/bin/sh
# tallidord-sim.exe as a console program ended by Ctrl-C: wine turns the
# SIGINT a terminal sends into the console's CTRL_C_EVENT, which the daemon
# takes as its stop. It ends with 0 after its loop ended and its clients
# were closed. (tallidord.exe --sim runs this program; on Windows the
# console's Ctrl-C reaches both.)
#
#   console_stop_test.sh WINE_RUN TALLIDORD_SIM_EXE
set -eu
wine_run=$1
program=$2
work=$(mktemp -d)
trap 'kill -KILL "$daemon" 2>/dev/null || true; rm -rf "$work"' EXIT

# The prefix is made and its server started by the project's runner first.
"$wine_run" cmd /c exit
TALLIDOR_USB_DEBUG=3 WINEDEBUG=-all wine "$program" --foreground --sim --pipe "tallidord-stop-test-$$" \
    </dev/null >/dev/null 2>"$work/errors" &
daemon=$!

# It says when it serves; the bound is generous for wine on two cores.
waited=0
until grep -q "serving on" "$work/errors"; do
    if [ "$waited" -ge 300 ] || ! kill -0 "$daemon" 2>/dev/null; then
        echo "console_stop_test: the daemon did not start:" >&2
        cat "$work/errors" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done

kill -INT "$daemon"
status=0
wait "$daemon" || status=$?
if [ "$status" -ne 0 ] || ! grep -q "asked to stop: ending" "$work/errors"; then
    echo "console_stop_test: Ctrl-C gave exit status $status:" >&2
    cat "$work/errors" >&2
    exit 1
fi
