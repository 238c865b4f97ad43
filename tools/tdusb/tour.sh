#!/bin/sh
# A short tour of tdusb on the simulator: a virtual reader with a key on it.
#   tour.sh [BUILD-FOLDER | PATH-TO-TDUSB]     (default: the folder build)
set -e

tdusb=${1:-build}
[ -d "$tdusb" ] && tdusb=$tdusb/tools/tdusb/tdusb
if [ ! -x "$tdusb" ]; then
    echo "tour.sh: no tdusb at $tdusb; build it first or give its path" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() {
    printf '\n# %s\n$ tdusb %s\n' "$1" "$2"
    shift 2
    "$tdusb" "$@"
}

step "The readers on the (simulated) bus" "--sim list" --sim list
step "The key that lies on the reader" "--sim key" --sim key
step "Its whole memory, 16 pages (the progress bar shows on a terminal)" \
    "--sim read --all --format hex -o key.hex" --sim read --all --format hex -o "$work/key.hex"
head -n 4 "$work/key.hex"

# A new first line for the dump: "Hello, tour!" and four zero bytes.
sed 's/^00000000:.*/00000000:  48 65 6C 6C 6F 2C 20 74  6F 75 72 21 00 00 00 00/' "$work/key.hex" >"$work/new.hex"
step "Write the edited dump back; the key is read again and compared" \
    "--sim write new.hex" --sim write "$work/new.hex"

step "Watch keys come and go; once 'watching reader 0' shows (event mode on, a second after the first line), the simulator takes the key off 1 s later and unplugs the reader 2 s later" \
    "--sim watch --sim-remove-after 1s --sim-unplug-after 2s" --sim watch --sim-remove-after 1s --sim-unplug-after 2s

printf '\nMore: tdusb --help, tdusb COMMAND --help\n'
