#!/bin/sh
# Runs a host program in daemon mode: starts tallidord with virtual readers
# on a socket of its own, runs PROGRAM with TALLIDOR_USB_MODE=daemon and
# TALLIDOR_USB_SOCKET naming that socket, stops the daemon, and exits with
# the program's status.
#   with_daemon.sh TALLIDORD [SIM-OPTION...] -- PROGRAM [ARGUMENT...]
set -u
daemon=$1
shift
options=
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  options="$options $1"
  shift
done
[ "$#" -gt 1 ] || { echo "usage: with_daemon.sh TALLIDORD [SIM-OPTION...] -- PROGRAM [ARGUMENT...]" >&2; exit 2; }
shift

folder=$(mktemp -d)
pid=
finish() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$folder"
}
trap finish EXIT

# shellcheck disable=SC2086 # the options are words
TALLIDOR_USB_DEBUG=3 "$daemon" --socket "$folder/d.sock" --sim $options 2>"$folder/daemon.log" &
pid=$!
# The daemon says when it listens; it is given 30 s (sanitizer builds on two cores).
tries=0
until grep -q "serving on" "$folder/daemon.log"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with_daemon.sh: the daemon did not start:" >&2
    cat "$folder/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done

TALLIDOR_USB_MODE=daemon TALLIDOR_USB_SOCKET="$folder/d.sock" "$@"
