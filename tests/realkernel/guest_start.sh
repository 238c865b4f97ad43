# shellcheck shell=sh
# The start that every guest's init shares (busybox sh; kernel.sh's
# start_initramfs puts it in the initramfs's /etc/td): busybox's commands,
# /proc, /sys and /dev, and the modules that add_modules listed.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

# Loads the modules in their order; when one fails, returns 1 with module
# naming it.
load_modules() {
    while read -r module arguments; do
        # shellcheck disable=SC2086 # a module's arguments are separate words
        insmod "/lib/td-modules/$module" $arguments || return 1
    done < /etc/td/modules
}
