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
# The loader of the program's own architecture runs it in this very process
# (wine's 32-bit loader would hand a 64-bit program to start.exe), so that
# the signal reaches it and its exit status comes back. The PE machine type
# is at the offset the DOS header names.
loader=wine
machine=$(od -An -tx2 -j $(($(od -An -tu4 -j60 -N4 "$program") + 4)) -N2 "$program" | tr -d ' ')
if [ "$machine" = 8664 ] && [ -x /usr/lib/wine/wine64 ]; then
    loader=/usr/lib/wine/wine64
    export WINELOADER=$loader
fi
TALLIDOR_USB_DEBUG=3 WINEDEBUG=-all "$loader" "$program" --foreground --sim --pipe "tallidord-stop-test-$$" \
    </dev/null >/dev/null 2>"$work/errors" &
daemon=$!

# Whether the daemon still runs (an ended child stays a zombie until waited for).
running() {
    [ -r "/proc/$daemon/stat" ] && [ "$(sed 's/.*) //' "/proc/$daemon/stat" | cut -c1)" != Z ]
}

# It says when it serves; the bound is generous for wine on two cores.
waited=0
until grep -q "serving on" "$work/errors"; do
    if [ "$waited" -ge 300 ] || ! running; then
        echo "console_stop_test: the daemon did not start:" >&2
        cat "$work/errors" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done

kill -INT "$daemon"
waited=0
while running; do
    if [ "$waited" -ge 300 ]; then
        echo "console_stop_test: the daemon did not end on Ctrl-C:" >&2
        cat "$work/errors" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
status=0
wait "$daemon" || status=$?
if [ "$status" -ne 0 ] || ! grep -q "asked to stop: ending" "$work/errors"; then
    echo "console_stop_test: Ctrl-C gave exit status $status:" >&2
    cat "$work/errors" >&2
    exit 1
fi
