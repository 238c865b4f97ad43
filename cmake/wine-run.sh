#!/bin/sh
# Runs a Windows program under wine, in a wine prefix of the project's own
# (WINEPREFIX, created on first use). ctest uses this as the emulator of the
# cross-compiled programs. TD_WINE_ARCH is the prefix's architecture: win32
# (the default) runs 32-bit programs only, win64 runs both.
#
# wine's server and its services outlive the program that started them, and
# they keep the standard handles they were started with. Handed our output
# pipes, they would make ctest wait until they end; so the server is started
# here, detached, and the program's output goes through files, which nobody
# waits on, and is passed on when the program has ended.
set -e

WINEARCH=${TD_WINE_ARCH:-win32}
case "$WINEARCH" in
    win32) default_prefix=tallidor-wine ;;
    win64) default_prefix=tallidor-wine64 ;;
    *) echo "wine-run.sh: TD_WINE_ARCH must be win32 or win64" >&2; exit 2 ;;
esac
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/$default_prefix}"
WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer when the prefix is created.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

mkdir -p "$WINEPREFIX"
(
    # Parallel tests: one of them prepares the prefix, the others wait. The
    # lock is not handed on to the processes that stay behind.
    flock 9
    # A marker of our own tells a prepared prefix: its registry reaches the
    # disk only when the server saves it, and a second boot would bring up
    # another copy of wine's device drivers, which takes the HID devices away
    # from the first.
    setsid wineserver -p120 </dev/null >/dev/null 2>&1 9>&- || true
    if [ ! -f "$WINEPREFIX/.tallidor-prepared" ]; then
        wineboot --init </dev/null >/dev/null 2>&1 9>&-
        touch "$WINEPREFIX/.tallidor-prepared"
    fi
) 9>"$WINEPREFIX/.tallidor-lock"

output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
status=0
wine "$@" >"$output" 2>"$errors" || status=$?
cat "$output"
cat "$errors" >&2
exit $status
