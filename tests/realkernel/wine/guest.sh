#!/bin/bash
# The guest's part of the wine real-kernel run, on the host's own programs
# (guest_init.sh has laid the host's root under an overlay): starts udev with
# the package's rule, makes the reader gadget and a gadget with another
# product ID, serves the reader model on the reader's, and runs TallidorUSB.dll
# through tdusb.exe, the example host and the test program under wine, first
# as root and then as a user who is not root; the user runs the 32-bit
# programs and then the 64-bit ones, in the same wine session, and between
# them tallidord.exe on the reader with two tdusb.exe clients. Every check prints "ok NAME" or
# "FAILED NAME"; the last line tells the result to run.sh.
set -u

finish() {
    echo "TD-WINE-REALKERNEL-RESULT: $*"
    echo 1 > /proc/sys/kernel/sysrq
    echo o > /proc/sysrq-trigger
    sleep 30
}

uptime() { cut -d' ' -f1 /proc/uptime; }

failures=0
check() {  # name, then the command that must succeed
    local name=$1 start
    start=$(uptime)
    shift
    if "$@"; then
        echo "ok $name (from $start s to $(uptime) s)"
    else
        echo "FAILED $name (from $start s to $(uptime) s)"
        failures=$((failures + 1))
    fi
}

# Waits up to SECONDS for a command to succeed (a guard against a hung
# guest, not a measure); settle gives it thirty.
settle_within() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}
settle() { settle_within 30 "$@"; }

# A source tree checked out under the host's /tmp (where the builds, the
# work folder and these scripts then lie) would be hidden by the guest's own
# /tmp: it is put back at its place on top of it.
kept_source=
case "$source_dir" in
    /tmp/*) kept_source=/mnt/td-source && mkdir -p "$kept_source" && mount --bind "$source_dir" "$kept_source" ;;
esac
mount -t tmpfs tmp /tmp
chmod 1777 /tmp
if [ -n "$kept_source" ]; then
    mkdir -p "$source_dir" && mount --bind "$kept_source" "$source_dir"
fi
mount -t tmpfs run /run
mkdir -p /dev/shm /dev/pts
mount -t tmpfs shm /dev/shm
mount -t devpts devpts /dev/pts
mount -t configfs configfs /sys/kernel/config
cd /tmp

# ---- udev, the gadgets and the model -------------------------------------

# udev tells wine's bus driver of hidraw nodes coming and going, and gives
# the reader's node to the group plugdev as the package's rule says.
mkdir -p /run/udev/rules.d
cp "$source_dir/packaging/70-tallidor-usb.rules" /run/udev/rules.d/
ln -s "$work/udev/bin/udevadm" /run/systemd-udevd
/run/systemd-udevd --daemon || finish "FAIL udevd did not start"

. "$source_dir/tests/realkernel/gadget.sh"
make_gadget reader 0xfe2b "Tallidor" TD000123 dummy_udc.0 || finish "FAIL cannot make the reader gadget"
make_gadget other 0xfe2c "Tallidor Other" TD000999 dummy_udc.1 || finish "FAIL cannot make the other gadget"
"$work/udev/bin/udevadm" settle -t 30

reader_udc=/sys/kernel/config/usb_gadget/reader/UDC
serial=4711
mkfifo -m 0600 /run/model.in /run/model.out
"$gadget_program" /dev/hidg0 /run/model.in /run/model.out "$serial" &
exec 7>/run/model.in 8</run/model.out

tell_model() {
    local answer
    echo "$1" >&7
    read -r -t 10 answer <&8 && [ "$answer" = ok ]
}

# The reader's hidraw node, once udev has given it to plugdev.
reader_node_ready() {
    local node usb
    for node in /sys/class/hidraw/hidraw*; do
        usb=$node/device/../..
        [ "$(cat "$usb/idProduct" 2>/dev/null)" = fe2b ] || continue
        [ "$(stat -c %G:%a "/dev/${node##*/}" 2>/dev/null)" = plugdev:660 ] && return 0
    done
    return 1
}

settle reader_node_ready || finish "FAIL the reader's node did not appear for plugdev"
settle eval '[ "$(hidraw_count)" -eq 2 ]' || finish "FAIL the other gadget's node did not appear"

# The test program plugs and unplugs the reader itself.
chmod 0666 "$reader_udc"
export TD_GADGET_UDC_FILE=$reader_udc TD_GADGET_UDC=dummy_udc.0 TD_OTHER_GADGET

# ---- The checks, as one user ----------------------------------------------

# as_owner: runs a command as the user whose checks these are.
win() { as_owner env WINEPREFIX="$prefix" WINEDEBUG=-all HOME="$home" wine "$@"; }
# What a program printed, without the carriage returns of its line ends.
text_of() { tr -d '\r' < "$1"; }
# Shows what a program printed when a check about it fails.
show() {
    echo "  $1:"
    text_of "$1" | head -n 40 | sed 's/^/    /'
    return 1
}
json_has() { text_of "$1" | grep -Eq "^ *\"$2\": $3,?\$"; }
expected_bytes() {  # first, count: the model's key memory, byte i is (7 i + 1) mod 256
    local i
    for ((i = $1; i < $1 + $2; ++i)); do printf '%02x' $(((7 * i + 1) % 256)); done
}
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

lists_the_reader() {
    win "$windows_bin/list_readers.exe" > "$out/list_readers.txt" 2>/dev/null &&
        text_of "$out/list_readers.txt" | grep -q '^1 reader(s)' &&
        text_of "$out/list_readers.txt" | grep -q "serial number \"$serial\", not connected"
}

check_listing() {
    local list=$out/list.json
    win "$windows_bin/tdusb.exe" --json list > "$list" 2>"$out/list.err" || return 1
    echo "  the DLL reports: $(text_of "$list" | grep -E '"(productString|friendlyName|deviceDescription)"' | tr -s ' \n' ' ')"
    [ "$(grep -c '"deviceId"' "$list")" -eq 1 ] && json_has "$list" vendorId 1240 && json_has "$list" productId 65067 &&
        json_has "$list" release '"2.10"' && json_has "$list" serialNumber "\"$serial\"" &&
        json_has "$list" state '"closed"' && json_has "$list" productString '"Tallidor GmbH Tallidor"' || show "$list"
}

check_key() {
    local key=$out/key.json
    win "$windows_bin/tdusb.exe" --json key > "$key" 2>"$out/key.err" &&
        json_has "$key" keyPresent true && json_has "$key" familyCode '"23"' &&
        json_has "$key" id '"0000012345AB"' && json_has "$key" crc '"7E"' || show "$key"
}

read_page() {  # page, file (a Unix path in /tmp)
    win "$windows_bin/tdusb.exe" read -p "$1" --format bin -o "Z:${2//\//\\}" >/dev/null 2>"$out/read.err"
}

check_page_read() {
    read_page 1 "$out/page1.bin" && [ "$(hex_of "$out/page1.bin")" = "$(expected_bytes 32 32)" ]
}

check_page_write() {
    local i
    for ((i = 0; i < 32; ++i)); do printf "\\x$(printf %02x $((0xA0 + i)))"; done > "$out/page0.bin"
    win "$windows_bin/tdusb.exe" write --format bin "Z:${out//\//\\}\\page0.bin" > "$out/write.txt" 2>&1 &&
        text_of "$out/write.txt" | grep -q 'verified' && read_page 0 "$out/back.bin" &&
        cmp -s "$out/page0.bin" "$out/back.bin"
}

# watch: a key taken off and put on, then the reader unplugged under it.
check_watch() {
    local watch=$out/watch.txt pid status
    win "$windows_bin/tdusb.exe" watch > "$watch" 2>"$out/watch.err" &
    pid=$!
    stop_watch() { as_owner env WINEPREFIX="$prefix" wineserver -k; wait "$pid"; show "$1"; }
    settle grep -q '^watching reader' "$out/watch.err" || { stop_watch "$out/watch.err"; return 1; }
    tell_model remove && settle grep -q 'KEY_REMOVED' "$watch" || { stop_watch "$watch"; return 1; }
    tell_model "place 14 00000000BEEF 3C" && settle grep -q 'KEY_PRESENT.*family 14  ID 00000000BEEF' "$watch" ||
        { stop_watch "$watch"; return 1; }
    echo > "$reader_udc"
    settle eval '! kill -0 '"$pid"' 2>/dev/null' || as_owner env WINEPREFIX="$prefix" wineserver -k
    wait "$pid"
    status=$?
    echo dummy_udc.0 > "$reader_udc"
    settle reader_node_ready || return 1
    [ "$status" -eq 0 ] && [ "$(text_of "$watch" | grep -c ' gone$')" -eq 1 ] || show "$watch"
}

# The daemon owns the reader: tallidord.exe as a console program on a pipe of
# its own, with tdusb.exe watching and tdusb.exe's one-shot key query through
# it at the same time; the daemon ends before the next checks open the reader.
check_daemon() {
    local pipe='\\.\pipe\tallidord-realkernel' daemon_pid watch_pid result=0
    TALLIDOR_USB_DEBUG=3 win "$windows_bin/tallidord.exe" --foreground --pipe "$pipe" 2> "$out/daemon.err" &
    daemon_pid=$!
    through_daemon() { TALLIDOR_USB_MODE=daemon TALLIDOR_USB_PIPE=$pipe win "$windows_bin/tdusb.exe" "$@"; }
    if settle grep -q 'reader 1 attached' "$out/daemon.err" && tell_model "place 23 0000012345AB 7E"; then
        through_daemon watch > "$out/daemon-watch.txt" 2> "$out/daemon-watch.err" &
        watch_pid=$!
        settle grep -q '^watching reader' "$out/daemon-watch.err" || result=$(show "$out/daemon-watch.err"; echo 1)
        through_daemon --json key > "$out/daemon-key.json" 2> "$out/daemon-key.err" &&
            json_has "$out/daemon-key.json" keyPresent true && json_has "$out/daemon-key.json" id '"0000012345AB"' ||
            result=$(show "$out/daemon-key.json"; echo 1)
        tell_model remove && settle grep -q 'KEY_REMOVED' "$out/daemon-watch.txt" &&
            tell_model "place 23 0000012345AB 7E" && settle grep -q 'KEY_PRESENT' "$out/daemon-watch.txt" ||
            result=$(show "$out/daemon-watch.txt"; echo 1)
        kill "$watch_pid"
        wait "$watch_pid"
    else
        result=$(show "$out/daemon.err"; echo 1)
    fi
    kill "$daemon_pid"
    wait "$daemon_pid"
    [ "$result" = 0 ] || { echo "$result" | sed '$d'; return 1; }
}

# The test program: unplug and replug within one process.
check_program() {
    win "$windows_bin/td_wine_host.exe" --gtest_color=no > "$out/wine_host.txt" 2>&1 || show "$out/wine_host.txt"
}

run_checks() {  # who, then the folders of the programs to check, each ARCH:FOLDER
    local who=$1 programs name
    shift
    # Wine's server, its services and its bus driver start with the first
    # program (which may find no reader yet, and takes long in a cold guest)
    # and end with the last: a command prompt waiting on a FIFO keeps them
    # running between the checks, so each later program starts in seconds.
    mkdir -p "/tmp/$who"
    chown "$(as_owner id -u):$(as_owner id -g)" "/tmp/$who"
    mkfifo "/tmp/$who/hold"
    win cmd.exe < "/tmp/$who/hold" > /dev/null 2>&1 &
    exec 9> "/tmp/$who/hold"
    for programs in "$@"; do
        windows_bin=${programs#*:}
        name="$who, ${programs%%:*}"
        out=/tmp/$who/${programs%%:*}
        mkdir -p "$out"
        chown "$(as_owner id -u):$(as_owner id -g)" "$out"
        tell_model "place 23 0000012345AB 7E" || finish "FAIL the reader model does not answer"
        check "$name: the example host lists the reader" settle_within 120 lists_the_reader
        check "$name: the scan enters the reader alone, with its IDs and texts" check_listing
        check "$name: the key's identity" check_key
        check "$name: a page read gives the key's memory" check_page_read
        check "$name: a page written reads back" check_page_write
        check "$name: watch sees a key go and come, and the reader go" check_watch
        check "$name: the other gadget passed over; unplug and replug under a connection and under event mode" \
            check_program
        if [ "$who" = user ] && [ "${programs%%:*}" = x86 ]; then
            check "$name: tallidord.exe owns the reader, tdusb.exe watches and asks through it at once" check_daemon
        fi
    done
    # Wine, the command prompt and any program that a failed check left
    # running end here, before the next user's wine starts.
    exec 9>&-
    as_owner env WINEPREFIX="$prefix" wineserver -k
    as_owner env WINEPREFIX="$prefix" timeout 30 wineserver -w
}

# Root may open the other gadget's node, so wine shows it; the package's
# rule gives only the reader's to plugdev.
as_owner() { "$@"; }
prefix=$work/root/prefix home=$work/root TD_OTHER_GADGET=1
run_checks root "x86:$windows_bin"

as_owner() { setpriv --reuid="$user_id" --regid="$plugdev" --clear-groups "$@"; }
prefix=$work/user/prefix home=$work/user TD_OTHER_GADGET=0
run_checks user "x86:$windows_bin" "x64:$windows64_bin"

if [ "$failures" -eq 0 ]; then
    finish PASS
else
    finish "FAIL $failures check(s) failed"
fi
