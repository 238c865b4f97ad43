#!/bin/bash
# The hidraw layer against a real Linux kernel: boots Debian's own kernel
# under qemu (TCG) with a small initramfs, in which a USB HID gadget on the
# dummy controller plays the reader (the reader model behind /dev/hidg0) and
# a statically linked test program uses the library on the host side
# (/dev/hidraw*); then tallidord owns the reader and tdusb's commands reach
# it through the daemon (guest_daemon.sh; tallidord, tdusb and the library
# in the guest's /opt/td with the shared libraries they need). Exit status 0
# when the guest reports that both passed.
#
#   tests/realkernel/run.sh [--build-dir DIR] [--work-dir DIR] [--guest-root DIR]
#
# --build-dir: a configured build of this project (not a sanitizer build)
#              in which to build the two programs; default WORK/build.
# --work-dir:  downloads, the unpacked kernel and the initramfs; default
#              /tmp/td-realkernel. Downloads there are reused.
# --guest-root: files laid over the initramfs; an executable
#              etc/td/guest-program among them runs instead of the test (the
#              benchmark's guest side), with the same reader and environment;
#              the daemon's programs are then neither built nor copied.
# TD_REALKERNEL_TIME_LIMIT: seconds the guest may run (default 240).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=/tmp/td-realkernel
build=
guest_root=
time_limit=${TD_REALKERNEL_TIME_LIMIT:-240}

while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$2; shift 2 ;;
        --work-dir) work=$2; shift 2 ;;
        --guest-root) guest_root=$2; shift 2 ;;
        *) echo "usage: $0 [--build-dir DIR] [--work-dir DIR] [--guest-root DIR]" >&2; exit 2 ;;
    esac
done
build=${build:-$work/build}
mkdir -p "$work"
work=$(cd "$work" && pwd)

log() { echo "realkernel: $*" >&2; }
fail() { log "$*"; exit 1; }

kernel_work=$work
kernel_cache=$work/cache
# shellcheck source-path=SCRIPTDIR source=kernel.sh
source "$here/kernel.sh"

# ---- Tools and packages -------------------------------------------------

install_commands qemu-system-x86_64:qemu-system-x86 cpio:cpio xz:xz-utils
prepare_kernel

# ---- The programs ---------------------------------------------------------

# The daemon's round (guest_daemon.sh) goes with the test, not with a guest
# program laid over it.
daemon_round=1
[ -n "$guest_root" ] && [ -x "$guest_root/etc/td/guest-program" ] && daemon_round=
targets=(td_realkernel_host td_realkernel_gadget)
if [ ! -f "$build/CMakeCache.txt" ]; then
    log "configuring $build"
    cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
elif [ -n "$daemon_round" ]; then
    cmake -S "$source_dir" -B "$build" -DTD_BUILD_TOOL=ON -DTD_BUILD_DAEMON=ON >/dev/null
fi
[ -z "$daemon_round" ] || targets+=(tallidord tdusb TallidorUSB)
log "building the test programs"
if ! cmake --build "$build" --target "${targets[@]}" -j "$(nproc)" > "$work/build.log" 2>&1; then
    tail -n 50 "$work/build.log" >&2
    fail "the test programs did not build (a sanitizer build cannot link them statically)"
fi
host_program=$(find "$build" -name td_realkernel_host -type f -perm -u+x | head -n 1)
gadget_program=$(find "$build" -name td_realkernel_gadget -type f -perm -u+x | head -n 1)

# ---- The initramfs --------------------------------------------------------

root=$work/initramfs
start_initramfs "$root" "$here/guest_init.sh"
cp "$here/gadget.sh" "$root/etc/td/"
cp "$host_program" "$gadget_program" "$root/bin/"
add_modules "$root" dummy_hcd libcomposite usb_f_hid usbhid hid_generic
if [ -n "$daemon_round" ]; then
    # tdusb loads the library beside itself, by its soname.
    library=$(find "$build" -name libTallidorUSB.so -print -quit)
    soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
    add_programs "$root" /opt/td "$(find "$build" -name tallidord -type f -perm -u+x -print -quit)" \
        "$(find "$build" -name tdusb -type f -perm -u+x -print -quit)" "${library%/*}/$soname"
    cp "$here/guest_daemon.sh" "$root/etc/td/"
fi
[ -z "$guest_root" ] || cp -a "$guest_root/." "$root/"

# ---- The guest --------------------------------------------------------------

console=$work/console.log
boot_guest "$root" "$console" "$time_limit" -cpu max -m 512

if grep -aq 'TD-REALKERNEL-RESULT: PASS' "$console"; then
    grep -a -E '^\[ *(PASSED|FAILED|OK|RUN) *\]|tests? from .* ran|^daemon round:' "$console" | tr -d '\r' || true
    log "passed"
    exit 0
fi
tr -d '\r' < "$console" | tail -n 200 >&2 || true
grep -aq 'TD-REALKERNEL-RESULT:' "$console" || log "the guest gave no result within ${time_limit} s"
fail "failed"
