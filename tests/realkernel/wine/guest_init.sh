#!/bin/busybox sh
# The guest's first init for the wine real-kernel run: loads the modules,
# mounts the host's root file system (shared read-only over 9p) under an
# overlay whose writable layer is in memory, and hands over to guest.sh from
# the host's source tree, which runs on the host's own programs. A failure
# here is told to run.sh, which reads the console, as the last line.
# shellcheck source-path=SCRIPTDIR source=../guest_start.sh
. /etc/td/guest_start.sh

finish() {
    echo "TD-WINE-REALKERNEL-RESULT: $*"
    poweroff -f
}

set -a
. /etc/td/paths
set +a
load_modules || finish "FAIL cannot load $module"

mkdir -p /host /rw /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /host ||
    finish "FAIL cannot mount the host's root"
mount -t tmpfs -o size=1g rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work root /newroot ||
    finish "FAIL cannot lay the overlay over the host's root"
for place in proc sys dev; do
    mount --move "/$place" "/newroot/$place"
done
exec switch_root /newroot /bin/bash "$source_dir/tests/realkernel/wine/guest.sh"
