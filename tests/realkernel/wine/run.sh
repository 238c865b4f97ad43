#!/bin/bash
# TallidorUSB.dll on a real HID stack: boots Debian's own kernel under qemu
# (TCG) with the host's root file system shared read-only into the guest, so
# that the guest runs the host's own wine and the cross-built DLL, tool and
# test program. In the guest, USB HID gadgets on the dummy controller play
# the reader (the reader model behind /dev/hidg0) and another device; wine's
# bus driver reaches their hidraw nodes. Exit status 0 when the guest reports
# that every check passed.
#
#   tests/realkernel/wine/run.sh [--native-build-dir DIR] [--windows-build-dir DIR]
#                                [--windows64-build-dir DIR] [--work-dir DIR]
#
# --native-build-dir:  a configured native build (not a sanitizer build) in
#                      which to build the reader model's program; default
#                      WORK/native.
# --windows-build-dir: the 32-bit mingw-w64 build in which to build the DLL,
#                      tdusb, the example host and the test program; default
#                      WORK/windows.
# --windows64-build-dir: the same for 64-bit Windows; default WORK/windows64.
# --work-dir:          the initramfs, the wine prefixes and the unpacked udev;
#                      default build-wine-realkernel in the source tree (the
#                      guest sees it through the shared root, outside /tmp).
# TD_REALKERNEL_CACHE: where downloads are kept and reused (default
#                      /tmp/td-realkernel/cache, shared with the real-kernel run).
# TD_WINE_REALKERNEL_TIME_LIMIT: seconds the guest may run (default 400).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
work=$source_dir/build-wine-realkernel
native_build=
windows_build=
windows64_build=
time_limit=${TD_WINE_REALKERNEL_TIME_LIMIT:-400}
kernel_cache=${TD_REALKERNEL_CACHE:-/tmp/td-realkernel/cache}

while [ $# -gt 0 ]; do
    case "$1" in
        --native-build-dir) native_build=$2; shift 2 ;;
        --windows-build-dir) windows_build=$2; shift 2 ;;
        --windows64-build-dir) windows64_build=$2; shift 2 ;;
        --work-dir) work=$2; shift 2 ;;
        *) echo "usage: $0 [--native-build-dir DIR] [--windows-build-dir DIR] [--windows64-build-dir DIR]" \
               "[--work-dir DIR]" >&2; exit 2 ;;
    esac
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
native_build=${native_build:-$work/native}
windows_build=${windows_build:-$work/windows}
windows64_build=${windows64_build:-$work/windows64}
mkdir -p "$native_build" "$windows_build" "$windows64_build"
native_build=$(cd "$native_build" && pwd)
windows_build=$(cd "$windows_build" && pwd)
windows64_build=$(cd "$windows64_build" && pwd)
# The guest mounts a /tmp of its own and puts back only the source tree.
for place in "$work" "$native_build" "$windows_build" "$windows64_build"; do
    case "$place" in
        "$source_dir"/*) ;;
        /tmp/*) echo "wine-realkernel: $place must lie in the source tree or outside /tmp: the guest has a /tmp of its own" >&2; exit 2 ;;
    esac
done

log() { echo "wine-realkernel: $*" >&2; }
fail() { log "$*"; exit 1; }

kernel_work=$work
# shellcheck source-path=SCRIPTDIR source=../kernel.sh
source "$source_dir/tests/realkernel/kernel.sh"

# ---- Tools and packages -------------------------------------------------

install_commands qemu-system-x86_64:qemu-system-x86 cpio:cpio xz:xz-utils setpriv:util-linux \
    i686-w64-mingw32-g++-posix:mingw-w64 x86_64-w64-mingw32-g++-posix:mingw-w64
if ! dpkg -s wine32:i386 >/dev/null 2>&1 || ! dpkg -s wine64 >/dev/null 2>&1 || ! command -v wine >/dev/null ||
    [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    log "installing wine"
    dpkg --add-architecture i386
    apt_updated=
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine wine32:i386 wine64 \
        googletest >/dev/null
fi

prepare_kernel
udev_deb=$(download udev)

# ---- The programs ---------------------------------------------------------

build() {  # build directory, log name, targets...
    local dir=$1 name=$2
    shift 2
    if ! cmake --build "$dir" --target "$@" -j "$(nproc)" > "$work/$name.log" 2>&1; then
        tail -n 50 "$work/$name.log" >&2
        fail "the $name programs did not build"
    fi
}

# Configured every time: a build folder another stage made from an older tree
# may not know the programs yet, and asking it for them would fail at once.
native_options=() windows_options=() windows64_options=()
[ -f "$native_build/CMakeCache.txt" ] || native_options=(-DCMAKE_BUILD_TYPE=Release -DTD_BUILD_TOOL=OFF)
[ -f "$windows_build/CMakeCache.txt" ] ||
    windows_options=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw32.cmake" -DCMAKE_BUILD_TYPE=Release)
[ -f "$windows64_build/CMakeCache.txt" ] ||
    windows64_options=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release)
log "configuring $native_build, $windows_build and $windows64_build"
cmake -S "$source_dir" -B "$native_build" "${native_options[@]}" >/dev/null
cmake -S "$source_dir" -B "$windows_build" "${windows_options[@]}" >/dev/null
cmake -S "$source_dir" -B "$windows64_build" "${windows64_options[@]}" >/dev/null
log "building the programs"
build "$native_build" native td_realkernel_gadget
build "$windows_build" windows tdusb_libraries list_readers td_wine_host tallidord
build "$windows64_build" windows64 tdusb_libraries list_readers td_wine_host
gadget_program=$(find "$native_build" -name td_realkernel_gadget -type f -perm -u+x | head -n 1)
programs_folder() {  # build directory: the folder of its test program, with tdusb.exe, the example and the DLL beside it
    local folder
    folder=$(dirname "$(find "$1" -name td_wine_host.exe -type f | head -n 1)")
    for program in tdusb.exe list_readers.exe TallidorUSB.dll; do
        [ -f "$folder/$program" ] || fail "$program is not beside td_wine_host.exe in $folder"
    done
    echo "$folder"
}
windows_bin=$(programs_folder "$windows_build")
windows64_bin=$(programs_folder "$windows64_build")

# ---- What the guest uses from here ----------------------------------------

# udev is not installed on the host: the guest runs its daemon from here.
udev_root=$work/udev
if [ ! -f "$udev_root/unpacked-from" ] || [ "$(cat "$udev_root/unpacked-from")" != "$udev_deb" ]; then
    rm -rf "$udev_root"
    dpkg-deb -x "$udev_deb" "$udev_root"
    echo "$udev_deb" > "$udev_root/unpacked-from"
fi

# A wine prefix for root and one for the user who is not root (wine refuses
# a prefix that another user owns), made here so that the guest never runs
# wineboot. Both are 64-bit prefixes, which run 32-bit programs as 64-bit
# Windows does. Without SDL, wine's bus driver reaches HID devices only through
# hidraw when its SDL bus is switched off.
user_id=1000
plugdev=46
prepare_prefix() {  # prefix, then the command that runs wine as its owner
    local prefix=$1 stamp
    shift
    stamp="$(wine --version) $user_id"
    [ -f "$prefix/td-made-by" ] && [ "$(cat "$prefix/td-made-by")" = "$stamp" ] && return 0
    log "making the wine prefix $prefix"
    rm -rf "$prefix"
    mkdir -p "$prefix"
    chown "$(stat -c %u:%g "$(dirname "$prefix")")" "$prefix"
    "$@" env WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all sh -c '
        wineboot -i >/dev/null 2>&1 &&
        wine reg add "HKLM\\System\\CurrentControlSet\\Services\\winebus" /v "Enable SDL" /t REG_DWORD /d 0 /f >/dev/null 2>&1 &&
        wineserver -w' || fail "cannot make the wine prefix $prefix"
    echo "$stamp" > "$prefix/td-made-by"
}
mkdir -p "$work/root" "$work/user"
chown "$user_id:$plugdev" "$work/user"
prepare_prefix "$work/root/prefix" env HOME="$work/root"
prepare_prefix "$work/user/prefix" setpriv --reuid="$user_id" --regid="$plugdev" --clear-groups \
    env HOME="$work/user" USER=tdreader

# ---- The initramfs --------------------------------------------------------

root=$work/initramfs
start_initramfs "$root" "$here/guest_init.sh"
add_modules "$root" virtio_pci 9pnet_virtio 9p overlay dummy_hcd libcomposite usb_f_hid usbhid hid_generic

# What the guest's script needs to know, as shell assignments.
cat > "$root/etc/td/paths" <<EOF
source_dir='$source_dir'
work='$work'
gadget_program='$gadget_program'
windows_bin='$windows_bin'
windows64_bin='$windows64_bin'
user_id=$user_id
plugdev=$plugdev
EOF

# ---- The guest --------------------------------------------------------------

# Without SMAP: with it, this kernel under TCG oopses in wine's 32-bit code.
console=$work/console.log
boot_guest "$root" "$console" "$time_limit" -cpu max,-smap -m 1536 \
    -virtfs local,path=/,security_model=none,readonly=on,multidevs=remap,mount_tag=hostroot

result=$(tr -d '\r' < "$console" | grep -a '^TD-WINE-REALKERNEL-RESULT:' | tail -n 1 || true)
if [ "$result" = "TD-WINE-REALKERNEL-RESULT: PASS" ]; then
    tr -d '\r' < "$console" | grep -a -E '^(ok|FAILED) |^  the DLL reports' || true
    log "passed"
    exit 0
fi
tr -d '\r' < "$console" | tail -n 200 >&2 || true
[ -n "$result" ] || log "the guest gave no result within ${time_limit} s"
fail "failed"
