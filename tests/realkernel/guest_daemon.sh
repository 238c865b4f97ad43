# shellcheck shell=sh disable=SC2016,SC2154 # su and settle expand the commands given in single quotes; plugdev and the model variables are guest_init.sh's
# The daemon's round in the real-kernel guest, after the host test (busybox
# sh; sourced by guest_init.sh, whose settle, reader_nodes and model
# variables it uses; run.sh puts tallidord, tdusb and the library in
# /opt/td). tallidord runs as its service runs it (the user tallidord, the
# group plugdev, /run/tallidor made for it) and owns the reader; two
# programs of a user in plugdev use it at once through the default socket:
# tdusb watch, and tdusb's one-shot commands while it watches. The model
# places a key and takes it off, which the watcher must see. SIGTERM then
# ends the daemon with status 0. Prints what failed and returns 1.

# Generous bounds on the programs, below the guest's time limit, so that a
# program that hangs fails the round instead of the whole boot.
daemon_bound=90
client_bound=60
daemon_log=/run/tallidord.log
# The default socket, on which the library checks who serves it.
daemon_socket=/run/tallidor/tallidord.sock

# The service's user, a user who is not root in plugdev, and name lookups
# in these files only.
add_daemon_users() {
    printf '%s\n' 'root:x:0:0::/:/bin/sh' 'tallidord:x:999:46::/nonexistent:/bin/false' \
        'td:x:1000:1000::/tmp:/bin/sh' > /etc/passwd
    printf '%s\n' 'root:x:0:' 'plugdev:x:46:tallidord,td' 'td:x:1000:' > /etc/group
    printf '%s\n' 'passwd: files' 'group: files' > /etc/nsswitch.conf
}

# tdusb ARGUMENT... as td, in daemon mode on the default socket.
tdusb_as_td() {
    su -s /bin/sh -c 'exec env TALLIDOR_USB_MODE=daemon timeout "$0" /opt/td/tdusb "$@"' -- td "$client_bound" "$@"
}

# One command to the reader model; its answer must be "ok".
tell_model() {
    echo "$1" > "$TD_MODEL_COMMANDS"
    read -r answer < "$TD_MODEL_ANSWERS"
    [ "$answer" = ok ] || { echo "daemon round: the model answered '$answer' to '$1'"; return 1; }
}

# Runs tdusb ARGUMENT... as td; its output must match the extended regular
# expression PATTERN.
expect_tdusb() {
    pattern=$1
    shift
    if ! output=$(tdusb_as_td "$@" 2>&1) || ! printf '%s\n' "$output" | grep -Eq "$pattern"; then
        echo "daemon round: 'tdusb $*' through the daemon gave:"
        printf '%s\n' "$output"
        return 1
    fi
}

# The process PID has not ended (a child that ended stays in /proc until
# it is waited for).
running() {
    state=
    read -r _ _ state _ 2>/dev/null < "/proc/$1/stat"
    [ -n "$state" ] && [ "$state" != Z ]
}

# The reader is plugged in and its node is the group's, as the host test
# found it at its start.
reader_node_granted() {
    node=$(reader_nodes)
    [ -n "$node" ] && [ -e /dev/hidg0 ] && [ "$(stat -c %g "$node")" = "$plugdev" ]
}

daemon_round() {
    add_daemon_users
    # The host test leaves the reader unplugged; the round starts with no key.
    [ -n "$(cat "$TD_GADGET_UDC_FILE")" ] || echo "$TD_GADGET_UDC" > "$TD_GADGET_UDC_FILE"
    settle reader_node_granted || { echo "daemon round: the reader did not come back"; return 1; }
    tell_model remove || return 1
    mkdir -p /run/tallidor && chown tallidord:plugdev /run/tallidor && chmod 0755 /run/tallidor

    # su, env and timeout each exec the next: $! is the daemon's pid.
    su -s /bin/sh -c 'exec env TALLIDOR_USB_DEBUG=3 timeout "$0" /opt/td/tallidord --socket "$1"' -- tallidord \
        "$daemon_bound" "$daemon_socket" 2> "$daemon_log" &
    daemon=$!
    if ! settle 'grep -qs "serving on" "$daemon_log" || ! running $daemon' 30 ||
        ! grep -q "serving on" "$daemon_log"; then
        echo "daemon round: tallidord did not start:"
        cat "$daemon_log"
        return 1
    fi

    placed_line="KEY_PRESENT +family 23 +ID 0000012345AB +CRC 7E"
    tdusb_as_td watch --count 2 > /run/watch.out 2> /run/watch.err &
    watcher=$!
    settle 'grep -qs "^watching reader" /run/watch.err || ! running $watcher' 30
    grep -qs "^watching reader" /run/watch.err || { echo "daemon round: tdusb watch did not start"; cat /run/watch.err; return 1; }

    # Another process's commands while the watcher holds the reader in event mode.
    expect_tdusb "^[0-9]+ +$TD_READER_SERIAL +closed +firmware +04D8:FE2B" list || return 1
    expect_tdusb "firmware TD-FW" version || return 1
    tell_model "place 23 0000012345AB 7E" || return 1
    settle 'grep -Eqs "$placed_line" /run/watch.out || ! running $watcher' 30
    expect_tdusb "^ +ID +0000012345AB$" key || return 1
    # Byte i of the model's key is 7 i + 1: page 1 begins with E1 E8 EF F6.
    expect_tdusb "^00000020:  E1 E8 EF F6" read --page 1 || return 1
    tell_model remove || return 1
    if ! wait "$watcher" || ! grep -Eq "$placed_line" /run/watch.out ||
        ! grep -Eq "KEY_REMOVED +family 23 +ID 0000012345AB +CRC 7E" /run/watch.out; then
        echo "daemon round: tdusb watch through the daemon gave:"
        cat /run/watch.out /run/watch.err
        return 1
    fi

    kill -TERM "$daemon"
    wait "$daemon"
    status=$?
    if [ "$status" -ne 0 ] || [ -e "$daemon_socket" ]; then
        echo "daemon round: tallidord ended with status $status after SIGTERM (its socket file: $(ls /run/tallidor)):"
        cat "$daemon_log"
        return 1
    fi
}
