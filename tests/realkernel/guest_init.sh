#!/bin/busybox sh
# The guest's init for the real-kernel run: loads the USB gadget and HID
# modules, makes two HID gadgets on the dummy controller (the reader and a
# device with another product ID), starts the reader model on the reader's
# gadget node and runs the host-side test, as a user who is not root,
# against its hidraw node; then the daemon's round (guest_daemon.sh). The
# last line it prints tells the result to run.sh, which reads the console.
# shellcheck source-path=SCRIPTDIR source=guest_start.sh
. /etc/td/guest_start.sh
mkdir -p /dev/shm /run /tmp
chmod 1777 /tmp
mount -t tmpfs shm /dev/shm
mount -t tmpfs run /run

finish() {
    echo "TD-REALKERNEL-RESULT: $*"
    poweroff -f
}

# Waits up to SECONDS (default ten) for a shell condition.
#   settle CONDITION [SECONDS]
settle() {
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ "$tries" -gt $((${2:-10} * 20)) ] && return 1
        sleep 0.05
    done
}

load_modules || finish "FAIL cannot load $module"
mount -t configfs configfs /sys/kernel/config
# shellcheck source-path=SCRIPTDIR source=gadget.sh
. /etc/td/gadget.sh

make_gadget reader 0xfe2b "Tallidor" TD000123 dummy_udc.0 || finish "FAIL cannot make the reader gadget"
settle '[ -e /dev/hidg0 ] && [ "$(hidraw_count)" -eq 1 ]' || finish "FAIL the reader gadget did not appear"
make_gadget other 0xfe2c "Tallidor Other" TD000999 dummy_udc.1 || finish "FAIL cannot make the other gadget"
settle '[ "$(hidraw_count)" -eq 2 ]' || finish "FAIL the other gadget did not appear"

# Stands in for udev with the package's rule: the reader's hidraw nodes go
# to the group plugdev (46) with mode 0660 whenever they appear; the other
# device's stay root's.
plugdev=46
# The reader's hidraw nodes in /dev.
reader_nodes() {
    for node in /sys/class/hidraw/hidraw*; do
        usb=$node/device/../..
        if [ "$(cat "$usb/idVendor" 2>/dev/null)" = 04d8 ] && [ "$(cat "$usb/idProduct" 2>/dev/null)" = fe2b ]; then
            echo "/dev/${node##*/}"
        fi
    done
}
grant_readers() {
    while :; do
        for node in $(reader_nodes); do
            chgrp "$plugdev" "$node" 2>/dev/null && chmod 0660 "$node" 2>/dev/null
        done
        sleep 0.05
    done
}
grant_readers &

serial=4711
mkfifo -m 0666 /run/model.in /run/model.out
/bin/td_realkernel_gadget /dev/hidg0 /run/model.in /run/model.out "$serial" &

export TD_GADGET_UDC_FILE=/sys/kernel/config/usb_gadget/reader/UDC
export TD_GADGET_UDC=dummy_udc.0
export TD_MODEL_COMMANDS=/run/model.in
export TD_MODEL_ANSWERS=/run/model.out
export TD_READER_SERIAL=$serial
# The test plugs and unplugs the reader itself.
chmod 0666 "$TD_GADGET_UDC_FILE"
cd /tmp
# A guest program laid over the initramfs (run.sh --guest-root) runs instead.
if [ -x /etc/td/guest-program ]; then
    if /etc/td/guest-program; then finish PASS; else finish "FAIL the guest program failed"; fi
fi
/bin/td_realkernel_host --gtest_color=no --user "1000:$plugdev" || finish "FAIL the host test failed"
# shellcheck source-path=SCRIPTDIR source=guest_daemon.sh
. /etc/td/guest_daemon.sh
read -r round_start _ < /proc/uptime
daemon_round || finish "FAIL the daemon round failed"
read -r round_end _ < /proc/uptime
echo "daemon round: passed in $(awk "BEGIN { print $round_end - $round_start }") s"
finish PASS
