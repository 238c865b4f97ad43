# shellcheck shell=bash
# The parts of a real-kernel run that every guest needs, sourced by the
# stages' scripts (bash): Debian's current kernel, downloaded and unpacked
# once; an initramfs with busybox, the guest's init and its modules with what
# they depend on; the guest booted on it under qemu.
#
# The sourcing script defines log (prints its message) and fail (prints it
# and exits) and sets kernel_work (where the unpacked kernel stays) and
# kernel_cache (downloads, reused).

kernel_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

apt_updated=
apt_update() {
    if [ -z "$apt_updated" ]; then
        apt-get update -qq
        apt_updated=1
    fi
}

# Installs the packages that are missing (each named by the command it
# brings, as COMMAND:PACKAGE).
install_commands() {
    local pair missing=()
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing ${missing[*]}"
        apt_update
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

# Downloads a package into the cache (once) and prints the file's path.
download() {
    local name=$1 file
    file=$(ls "$kernel_cache/${name}_"*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$file" ]; then
        (cd "$kernel_cache" && apt-get download -qq "$name" 2>/dev/null) ||
            { apt_update; (cd "$kernel_cache" && apt-get download -qq "$name" 2>/dev/null); } ||
            fail "cannot download $name"
        file=$(ls "$kernel_cache/${name}_"*.deb | head -n 1)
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

# Sets kernel (the file qemu boots), kernel_version and module_dir.
prepare_kernel() {
    local kernel_deb kernel_root vmlinuz vmlinux offset
    mkdir -p "$kernel_cache" "$kernel_work"
    kernel_deb=$(download "$(kernel_package)")
    kernel_root=$kernel_work/kernel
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

    # qemu boots the uncompressed kernel (the xz stream inside vmlinuz)
    # through its PVH entry much faster than it decompresses it under TCG.
    kernel=$vmlinuz
    vmlinux=$kernel_root/vmlinux
    if [ ! -s "$vmlinux" ]; then
        offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
        if [ -n "$offset" ]; then
            # xz stops after the stream, so tail may end by SIGPIPE.
            (tail -c +$((offset + 1)) "$vmlinuz" || true) | xz -dc --single-stream > "$vmlinux" 2>/dev/null ||
                rm -f "$vmlinux"
        fi
    fi
    if [ -s "$vmlinux" ] && readelf -n "$vmlinux" 2>/dev/null | grep -q Xen; then
        kernel=$vmlinux
    fi
}

# Makes ROOT afresh: busybox, INIT as its /init, and in /etc/td the start
# that every guest's init shares (guest_start.sh).
#   start_initramfs ROOT INIT
start_initramfs() {
    local root=$1 init=$2 busybox_deb
    busybox_deb=$(download busybox-static)
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,etc/td}
    dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -O ./bin/busybox > "$root/bin/busybox"
    chmod +x "$root/bin/busybox"
    cp "$init" "$root/init"
    chmod +x "$root/init"
    cp "$kernel_scripts/guest_start.sh" "$root/etc/td/"
}

# Copies modules and what they depend on (from their modinfo) into ROOT's
# /lib/td-modules and lists them, in load order and with their arguments,
# in ROOT's /etc/td/modules. Modules built into the kernel are passed over.
#   add_modules ROOT MODULE...
add_modules() {
    local root=$1 file name
    shift
    mkdir -p "$root/lib/td-modules" "$root/etc/td"
    declare -gA module_file=()
    declare -gA module_done=()
    while IFS= read -r -d '' file; do
        name=${file##*/}
        name=${name%%.ko*}
        module_file[${name//-/_}]=$file
    done < <(find "$module_dir" -name '*.ko*' -print0)
    for name in "$@"; do
        add_module "$root" "$name"
    done
}

add_module() {
    local root=$1 name=${2//-/_} file dependencies dependency arguments=
    [ -z "${module_done[$name]:-}" ] || return 0
    module_done[$name]=1
    file=${module_file[$name]:-}
    if [ -z "$file" ]; then
        sed 's/-/_/g' "$module_dir/modules.builtin" | grep -q "/$name.ko$" && return 0
        fail "module $2 is neither in the package nor built in"
    fi
    if [[ $file == *.xz ]]; then
        dependencies=$(xz -dc "$file" | tr '\0' '\n' | sed -n 's/^depends=//p')
    else
        dependencies=$(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p')
    fi
    for dependency in ${dependencies//,/ }; do
        add_module "$root" "$dependency"
    done
    if [[ $file == *.xz ]]; then
        xz -dc "$file" > "$root/lib/td-modules/$name.ko"
    else
        cp "$file" "$root/lib/td-modules/$name.ko"
    fi
    # Two controllers: the reader's gadget and another device's.
    [ "$name" = dummy_hcd ] && arguments="num=2"
    echo "$name.ko $arguments" >> "$root/etc/td/modules"
}

# Copies dynamically linked programs and libraries into ROOT's FOLDER, and
# the shared libraries they need (their loader among them) to the paths at
# which the dynamic linker looks for them.
#   add_programs ROOT FOLDER FILE...
add_programs() {
    local root=$1 folder=$2 library
    shift 2
    mkdir -p "$root$folder"
    cp -L "$@" "$root$folder/"
    for library in $(ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && NF > 1 { print $1 }' | sort -u); do
        mkdir -p "$root${library%/*}"
        cp -L "$library" "$root$library"
    done
}

# Packs ROOT into ROOT.cpio and boots the kernel on it under qemu (TCG) for
# at most LIMIT seconds, the guest's console written to CONSOLE. The guest
# tells its result on the console: the caller reads it from there.
#   boot_guest ROOT CONSOLE LIMIT QEMU-ARGUMENT...
boot_guest() {
    local root=$1 console=$2 limit=$3
    shift 3
    (cd "$root" && find . | cpio -o -H newc --quiet > "$root.cpio")
    log "booting the guest (limit ${limit} s)"
    timeout -k 5 "$limit" qemu-system-x86_64 -accel tcg -smp 2 "$@" \
        -display none -monitor none -serial "file:$console" -no-reboot \
        -kernel "$kernel" -initrd "$root.cpio" \
        -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" </dev/null || true
}
