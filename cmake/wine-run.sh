#!/bin/sh
# Runs a 32-bit Windows program under wine, in a wine prefix of the project's
# own (WINEPREFIX, created on first use). ctest uses this as the emulator of
# the cross-compiled programs.
#
# wine's server outlives the program it serves. Started by wine itself, it
# would inherit our output pipes and ctest would wait for it; so it is started
# here first, detached, with nothing of ours open.
set -e

: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/tallidor-wine}"
WINEARCH=win32
WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer when the prefix is created.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

mkdir -p "$WINEPREFIX"
(
    # Parallel tests: one of them prepares the prefix, the others wait. The
    # lock is not handed on to the processes that stay behind.
    flock 9
    setsid wineserver -p120 </dev/null >/dev/null 2>&1 9>&- || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot --init </dev/null >/dev/null 2>&1 9>&-
    fi
) 9>"$WINEPREFIX/.tallidor-lock"

exec wine "$@"
