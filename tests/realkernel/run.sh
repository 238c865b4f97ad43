#!/bin/bash
# The hidraw layer against a real Linux kernel: boots Debian's own kernel
# under qemu (TCG) with a small initramfs, in which a USB HID gadget on the
# dummy controller plays the reader (the reader model behind /dev/hidg0) and
# a statically linked test program uses the library on the host side
# (/dev/hidraw*). Exit status 0 when the guest reports that the test passed.
#
#   tests/realkernel/run.sh [--build-dir DIR] [--work-dir DIR] [--guest-root DIR]
#
# --build-dir: a configured build of this project (not a sanitizer build)
#              in which to build the two programs; default WORK/build.
# --work-dir:  downloads, the unpacked kernel and the initramfs; default
#              /tmp/td-realkernel. Downloads there are reused.
# --guest-root: files laid over the initramfs; an executable
#              etc/td/guest-program among them runs instead of the test (the
#              benchmark's guest side), with the same reader and environment.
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
mkdir -p "$work/cache"
work=$(cd "$work" && pwd)

log() { echo "realkernel: $*" >&2; }
fail() { log "$*"; exit 1; }

# ---- Tools and packages -------------------------------------------------

apt_updated=
apt_update() {
    if [ -z "$apt_updated" ]; then
        apt-get update -qq
        apt_updated=1
    fi
}

missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
command -v cpio >/dev/null || missing+=(cpio)
command -v xz >/dev/null || missing+=(xz-utils)
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Downloads a package into the cache (once) and prints the file's path.
download() {
    local name=$1 file
    file=$(ls "$work/cache/${name}_"*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$file" ]; then
        (cd "$work/cache" && apt-get download -qq "$name" 2>/dev/null) ||
            { apt_update; (cd "$work/cache" && apt-get download -qq "$name" 2>/dev/null); } ||
            fail "cannot download $name"
        file=$(ls "$work/cache/${name}_"*.deb | head -n 1)
    fi
    echo "$file"
}

# linux-image-amd64 only depends on the current kernel's own package.
kernel_package() {
    local name
    name=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    if [ -z "$name" ]; then
        apt_update
        name=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    fi
    [ -n "$name" ] || fail "cannot tell the kernel package of linux-image-amd64"
    echo "$name"
}

kernel_deb=$(download "$(kernel_package)")
busybox_deb=$(download busybox-static)

kernel_root=$work/kernel
if [ ! -f "$kernel_root/unpacked-from" ] || [ "$(cat "$kernel_root/unpacked-from")" != "$kernel_deb" ]; then
    rm -rf "$kernel_root"
    mkdir -p "$kernel_root"
    dpkg-deb -x "$kernel_deb" "$kernel_root"
    echo "$kernel_deb" > "$kernel_root/unpacked-from"
fi
vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-* | head -n 1)
kernel_version=${vmlinuz##*/vmlinuz-}
module_dir=$kernel_root/lib/modules/$kernel_version
log "kernel $kernel_version"

# qemu boots the uncompressed kernel (the xz stream inside vmlinuz) through
# its PVH entry much faster than it decompresses it under TCG.
kernel=$vmlinuz
vmlinux=$kernel_root/vmlinux
if [ ! -s "$vmlinux" ]; then
    offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
    if [ -n "$offset" ]; then
        tail -c +$((offset + 1)) "$vmlinuz" | xz -dc --single-stream > "$vmlinux" 2>/dev/null || rm -f "$vmlinux"
    fi
fi
if [ -s "$vmlinux" ] && readelf -n "$vmlinux" 2>/dev/null | grep -q Xen; then
    kernel=$vmlinux
fi

# ---- The programs ---------------------------------------------------------

if [ ! -f "$build/CMakeCache.txt" ]; then
    log "configuring $build"
    cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTD_BUILD_TOOL=OFF >/dev/null
fi
log "building the test programs"
if ! cmake --build "$build" --target td_realkernel_host td_realkernel_gadget -j "$(nproc)" > "$work/build.log" 2>&1; then
    tail -n 50 "$work/build.log" >&2
    fail "the test programs did not build (a sanitizer build cannot link them statically)"
fi
host_program=$(find "$build" -name td_realkernel_host -type f -perm -u+x | head -n 1)
gadget_program=$(find "$build" -name td_realkernel_gadget -type f -perm -u+x | head -n 1)

# ---- The initramfs --------------------------------------------------------

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,etc/td,lib/td-modules}
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -C "$work" ./bin/busybox
mv "$work/bin/busybox" "$root/bin/busybox"
cp "$host_program" "$gadget_program" "$root/bin/"
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"

# Vendor-defined reports of 64 bytes each way, without report IDs.
printf '\x06\x00\xff\x09\x01\xa1\x01\x19\x01\x29\x40\x15\x00\x26\xff\x00\x75\x08\x95\x40\x81\x02\x19\x01\x29\x40\x91\x02\xc0' \
    > "$root/etc/td/report_descriptor"

# The modules and what they depend on (from their modinfo), in load order.
declare -A module_file=()
declare -A module_done=()
while IFS= read -r -d '' file; do
    name=${file##*/}
    name=${name%%.ko*}
    module_file[${name//-/_}]=$file
done < <(find "$module_dir" -name '*.ko*' -print0)

add_module() {
    local name=${1//-/_} file dependencies dependency
    [ -z "${module_done[$name]:-}" ] || return 0
    module_done[$name]=1
    file=${module_file[$name]:-}
    if [ -z "$file" ]; then
        sed 's/-/_/g' "$module_dir/modules.builtin" | grep -q "/$name.ko$" && return 0
        fail "module $1 is neither in the package nor built in"
    fi
    if [[ $file == *.xz ]]; then
        dependencies=$(xz -dc "$file" | tr '\0' '\n' | sed -n 's/^depends=//p')
    else
        dependencies=$(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p')
    fi
    for dependency in ${dependencies//,/ }; do
        add_module "$dependency"
    done
    if [[ $file == *.xz ]]; then
        xz -dc "$file" > "$root/lib/td-modules/$name.ko"
    else
        cp "$file" "$root/lib/td-modules/$name.ko"
    fi
    local arguments=
    [ "$name" = dummy_hcd ] && arguments="num=2"
    echo "$name.ko $arguments" >> "$root/etc/td/modules"
}
for module in dummy_hcd libcomposite usb_f_hid usbhid hid_generic; do
    add_module "$module"
done

[ -z "$guest_root" ] || cp -a "$guest_root/." "$root/"

initrd=$work/initramfs.cpio
(cd "$root" && find . | cpio -o -H newc --quiet > "$initrd")

# ---- The guest --------------------------------------------------------------

console=$work/console.log
log "booting the guest (limit ${time_limit} s)"
timeout -k 5 "$time_limit" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 512 \
    -display none -monitor none -serial "file:$console" -no-reboot \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" </dev/null || true

if grep -aq 'TD-REALKERNEL-RESULT: PASS' "$console"; then
    grep -a -E '^\[ *(PASSED|FAILED|OK|RUN) *\]|tests? from .* ran' "$console" | tr -d '\r' || true
    log "passed"
    exit 0
fi
tr -d '\r' < "$console" | tail -n 200 >&2 || true
grep -aq 'TD-REALKERNEL-RESULT:' "$console" || log "the guest gave no result within ${time_limit} s"
fail "failed"
