# shellcheck shell=sh
# A USB HID gadget as the reader's: vendor-defined reports of 64 bytes each
# way without report IDs, on a dummy controller. Sourced by a guest's script
# (sh; run.sh puts this file in its initramfs's /etc/td, the wine guest reads
# it from the source tree); configfs is mounted at /sys/kernel/config.
#   make_gadget NAME PRODUCT-ID PRODUCT SERIAL CONTROLLER
make_gadget() {
    g=/sys/kernel/config/usb_gadget/$1
    mkdir -p "$g" && cd "$g" || return 1
    echo 0x04d8 > idVendor
    echo "$2" > idProduct
    echo 0x0210 > bcdDevice
    echo 0x0200 > bcdUSB
    mkdir -p strings/0x409 configs/c.1/strings/0x409 functions/hid.usb0
    echo "Tallidor GmbH" > strings/0x409/manufacturer
    echo "$3" > strings/0x409/product
    echo "$4" > strings/0x409/serialnumber
    echo "reader" > configs/c.1/strings/0x409/configuration
    echo 0 > functions/hid.usb0/protocol
    echo 0 > functions/hid.usb0/subclass
    echo 64 > functions/hid.usb0/report_length
    printf '\006\000\377\011\001\241\001\031\001\051\100\025\000\046\377\000\165\010\225\100\201\002\031\001\051\100\221\002\300' \
        > functions/hid.usb0/report_desc
    ln -s "$g/functions/hid.usb0" configs/c.1/
    echo "$5" > UDC
    cd /
}

# The hidraw nodes there are: the host side's, one for each gadget it sees.
hidraw_count() {
    ls /sys/class/hidraw 2>/dev/null | wc -l
}
