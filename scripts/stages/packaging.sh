#!/usr/bin/env bash
# What users download, tried as users get it:
#  - the Debian packages, built twice (in two folders) and compared byte for
#    byte, checked with lintian, installed in a fresh Debian 12 root and used
#    there by a user: tdusb --sim, tdusb daemon status and daemon sim against
#    tallidord --sim started by hand (a user outside plugdev refused), C
#    programs built with pkg-config and with
#    find_package against the library and the simulator, a C++17 program with
#    the C++ wrapper, and the guide's examples built and run from their
#    installed copy by the recipe of their README; then removed, and nothing
#    of theirs may remain;
#  - the Windows SDK zip with the 32-bit and the 64-bit files, built twice
#    and compared, unpacked into an empty folder and used, for each
#    architecture, by a mingw client and by an MSVC-style client (clang +
#    lld-link) under wine, and the guide's examples built from it with
#    mingw-w64 and run under wine; README-Windows.md's table of folders must
#    match the zip;
#  - both hold the reference manual, the guide and the guide's examples;
#  - the libraries' binary interface against the last release's
#    (scripts/abi-check.sh, packaging/abi/).
# The base of the fresh root (debootstrap minbase with C and C++ compilers,
# CMake and pkg-config) is cached in TD_ROOT_CACHE (default
# /var/cache/tallidorusb-ci); remove that folder to start from nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)
work=$source_dir/build-packaging
cache=${TD_ROOT_CACHE:-/var/cache/tallidorusb-ci}
jobs=${TD_JOBS:-$(nproc)}  # builds at once; the machine may be shared
mirror=http://deb.debian.org/debian
# Archive members carry the time of the last commit; zip's DOS times are local.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
TZ=UTC
export SOURCE_DATE_EPOCH TZ

step() { echo "---- [${SECONDS}s] $*"; }
fail() { echo "packaging: $*" >&2; exit 1; }
quiet() {  # a command whose output is shown only when it fails
    local log
    log=$(mktemp)
    "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; rm -f "$log"; fail "failed: $*"; }
    rm -f "$log"
}

dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
scripts/setup.sh debootstrap lintian mingw-w64 wine wine32:i386 wine64 clang lld llvm zip unzip doxygen abigail-tools

# A run that was stopped may have left the fresh root's mounts of /proc and
# /dev behind: they go first, and rm never crosses into another file system.
{ findmnt -rn -o TARGET | grep "^$work/" || true; } | sort -r | xargs -r -n1 umount -l
rm -rf --one-file-system "$work"
mkdir -p "$work"

# ---- The release artefacts, twice --------------------------------------------
build() {  # build directory, then CMake arguments; with the reference manual
    local dir=$1
    shift
    quiet cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTD_BUILD_TESTS=OFF "$@"
    quiet cmake --build "$dir" -j"$jobs"
    quiet cmake --build "$dir" --target docs
}
release_builds() {  # first or second: the Debian packages and the SDK zip, in folders of their own
    local run=$1
    step "Linux release build and Debian packages ($run)"
    build "$work/linux-$run"
    (cd "$work/linux-$run" && quiet cpack -G DEB -B "$work/debs-$run")
    step "Windows release builds, 64-bit and 32-bit, and the SDK zip of both ($run)"
    build "$work/windows64-$run" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake"
    build "$work/windows-$run" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw32.cmake" \
        -DTD_SDK_X64_BUILD_DIR="$work/windows64-$run"
    (cd "$work/windows-$run" && quiet cpack -G ZIP -B "$work/zip-$run")
}
release_builds first
zip=$(cd "$work/zip-first" && ls TallidorUSB-*-win32.zip)
# The second builds, which only the comparison at the end needs, run beside
# the checks of the first ones' files, which wait much on apt and wine; when
# the stage ends early, they are stopped with all they started.
second_log=$work/second-builds.log
release_builds second </dev/null >"$second_log" 2>&1 &
second_pid=$!
stop_tree() {  # process id: the process and its descendants
    local children child
    children=$(pgrep -P "$1" || true)
    kill "$1" 2>/dev/null || true
    for child in $children; do stop_tree "$child"; done
}
stop_second_builds() {
    if [ -n "$second_pid" ]; then stop_tree "$second_pid"; fi
}
trap stop_second_builds EXIT

step "the development package holds the manual, the guide and the guide's examples"
dev_deb=$(ls "$work"/debs-first/libtallidorusb-dev_*.deb)
dev_files=$(dpkg-deb -c "$dev_deb" | awk '{print $6}')
doc=./usr/share/doc/libtallidorusb-dev
for file in "$doc/html/index.html" "$doc/guide.md" "$doc/examples/README.md" "$doc/examples/CMakeLists.txt" \
    "$doc/examples/sim_fixture.cpp" "$doc/examples/quickstart.c" "$doc/examples/fleet_subscriber.py" \
    ./usr/include/tallidor_usb.hpp; do
    grep -qx "$file" <<<"$dev_files" || fail "not in $(basename "$dev_deb"): $file"
done

# ---- The binary interface ------------------------------------------------------
# The release build's libraries again, with the debug information that abidw
# reads the types from.
step "the libraries' binary interface against the last release's"
quiet cmake -S . -B "$work/abi" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
    -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF
quiet cmake --build "$work/abi" -j"$jobs" --target TallidorUSB TallidorUSBSim
scripts/abi-check.sh "$work/abi" || fail "the libraries break the binary interface of the last release"

# ---- lintian -------------------------------------------------------------------
step "lintian"
debs=("$work"/debs-first/*.deb)
[ ${#debs[@]} -eq 5 ] || fail "expected five packages, found ${debs[*]}"

status=0
lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ $status -eq 0 ] || fail "lintian reports errors"

# ---- A fresh Debian 12 root ------------------------------------------------------
# The base's folder is named by what it holds, so a changed list makes a new one.
base_packages=gcc,g++,libc6-dev,make,cmake,pkg-config
base=$cache/bookworm-minbase-$(md5sum <<<"$base_packages" | cut -c1-8)
if [ ! -f "$base/.complete" ]; then
    step "debootstrap of the fresh root's base into $base (once per machine)"
    rm -rf "$base.tmp"
    mkdir -p "$cache"
    debootstrap --variant=minbase --include="$base_packages" bookworm "$base.tmp" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || fail "debootstrap failed; see $cache/debootstrap.log"
    rm -rf "$base.tmp/var/cache/apt/archives"/*.deb
    touch "$base.tmp/.complete"
    mv "$base.tmp" "$base"
fi

root=$work/root
step "fresh root in $root"
cp -a "$base" "$root"
mounted=()
daemon_pid=
cleanup() {
    if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" || true; done
}
trap 'cleanup; stop_second_builds' EXIT
mount_in_root() {  # mount's arguments before the mount point, then the point inside the root
    local point=$root/${*: -1}
    mount "${@:1:$#-1}" "$point"
    mounted+=("$point")
}
# The root's /dev is a tmpfs of its own holding the machine's few nodes it
# needs, each bound alone: a directory bound from the machine's /dev would
# let a removal of a root left mounted reach into the machine's.
mount_in_root --bind /proc proc
mount_in_root -t tmpfs -o mode=755,size=1m td-root-dev dev
for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount_in_root --bind "/dev/$node" "dev/$node"
done
mkdir "$root/dev/shm" "$root/dev/pts"
mount_in_root -t tmpfs -o mode=1777 td-root-shm dev/shm
mount_in_root -t devpts -o newinstance,ptmxmode=0666 td-root-pts dev/pts
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
as_user() { chroot --userspec="$user_ids" "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/tduser \
    LC_ALL=C.UTF-8 sh -ec "cd /home/tduser; $1"; }

packages=()
mkdir -p "$root/tmp/debs"
for deb in "${debs[@]}"; do
    cp "$deb" "$root/tmp/debs/"
    packages+=("$(dpkg-deb -f "$deb" Package)")
done
step "installing ${packages[*]} with apt (which brings their dependencies)"
in_root apt-get update -qq
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/debs/*.deb' >/dev/null
in_root sh -c "dpkg -L ${packages[*]}" | sort -u >"$work/installed-files"
in_root useradd --create-home tduser
user_ids=$(in_root id -u tduser):$(in_root id -g tduser)
cp -r tests/packaging/consumer "$root/home/tduser/consumer"
in_root chown -R tduser:tduser /home/tduser/consumer

step "as a user: tdusb --sim list"
listing=$(as_user 'tdusb --sim list')
echo "$listing"
grep -q "Tallidor Reader" <<<"$listing" || fail "tdusb --sim list shows no virtual reader"

# The daemon, started by hand (the fresh root runs no systemd), serves one
# virtual reader on the default socket; the package made its system user.
step "the daemon: tallidord --sim by hand, tdusb daemon status and daemon sim as a user in plugdev"
in_root getent passwd tallidord >/dev/null || fail "the package did not make the system user tallidord"
in_root id -nG tallidord | grep -qw plugdev || fail "the system user tallidord is not in plugdev"
in_root usermod -a -G plugdev tduser
in_root useradd --create-home tdstranger
stranger_ids=$(in_root id -u tdstranger):$(in_root id -g tdstranger)
daemon_log=$work/tallidord.log
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TALLIDOR_USB_DEBUG=3 \
    tallidord --sim --socket /run/tallidor/tallidord.sock 2>"$daemon_log" &
daemon_pid=$!
for ((tries = 0; tries < 300; tries++)); do  # up to 30 s for the line it writes once it listens
    grep -q "serving on /run/tallidor/tallidord.sock" "$daemon_log" && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$daemon_log" >&2; fail "tallidord --sim ended at its start"; }
    sleep 0.1
done
grep -q "serving on" "$daemon_log" || { cat "$daemon_log" >&2; fail "tallidord --sim does not serve"; }
shown=$(as_user 'tdusb daemon status')
echo "$shown"
grep -q "virtual readers" <<<"$shown" || fail "tdusb daemon status does not show a daemon with virtual readers"
grep -Eq "^1 +sim:hid#1 +1001 " <<<"$shown" || fail "tdusb daemon status does not show the virtual reader"
as_user 'tdusb daemon sim remove && tdusb daemon sim place --family 37' || fail "the daemon did not take remove and place"
as_user 'tdusb daemon sim unplug && tdusb daemon status' | grep -q "^no readers" ||
    fail "tdusb daemon status still shows the reader unplugged"
as_user 'tdusb daemon sim plug && tdusb daemon status' | grep -Eq "^2 +sim:hid#" ||
    fail "tdusb daemon status does not show the reader plugged in"
as_user 'tdusb --version' | grep -qx "mode: daemon (socket /run/tallidor/tallidord.sock)" ||
    fail "tdusb --version does not tell that the library would go through the daemon"
refused=$(chroot --userspec="$stranger_ids" "$root" /usr/bin/env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
    tdusb daemon status 2>&1) && fail "a user outside plugdev got the daemon's status: $refused"
echo "$refused"
grep -q "this user may not use the daemon's socket" <<<"$refused" ||
    fail "a user outside plugdev is not told why the daemon refuses them"

# Two programs on the daemon's reader at once, through the library's daemon
# mode: a watcher, and a list and a key query beside it while a key is taken off.
step "the daemon: two tdusb clients at once through the library's daemon mode"
as_user '
    TALLIDOR_USB_MODE=daemon tdusb watch -n 1 >watch.out 2>&1 &
    watcher=$!
    tries=0
    until grep -q "^watching" watch.out; do
        tries=$((tries + 1)); [ $tries -lt 300 ] || { cat watch.out; exit 1; }; sleep 0.1
    done
    TALLIDOR_USB_MODE=daemon tdusb list | grep -q "Tallidor Reader"
    TALLIDOR_USB_MODE=daemon tdusb key | grep -q KEY_PRESENT
    tdusb daemon sim remove
    wait $watcher
    grep -q KEY_REMOVED watch.out
' || fail "two tdusb clients through the daemon did not both see its reader"
kill -TERM "$daemon_pid"
daemon_status=0
wait "$daemon_pid" || daemon_status=$?
daemon_pid=
[ $daemon_status -eq 0 ] || { cat "$daemon_log" >&2; fail "tallidord ended with status $daemon_status on SIGTERM"; }

step "as a user: C programs against the installed packages"
as_user '
    cc -o real-pkgconfig consumer/main.c $(pkg-config --cflags --libs tallidorusb)
    ./real-pkgconfig | grep -q "^library: /usr/lib/"
    cc -DCONSUMER_SIMULATOR -o sim-pkgconfig consumer/main.c $(pkg-config --cflags --libs tallidorusb-sim)
    ./sim-pkgconfig | grep -q "^virtual readers: 1"
    for library in real sim; do
        cmake -S consumer -B build-$library -DCONSUMER_LIBRARY=$library -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build-$library >/dev/null
        ./build-$library/consumer
    done
    ./build-sim/consumer | grep -q "^virtual readers: 1"
'

step "as a user: a C++17 program with the C++ wrapper (TallidorUSB::Cxx asks for C++20)"
as_user '
    cmake -S consumer/cxx -B build-cxx -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-cxx >/dev/null
    ./build-cxx/cxx_consumer | grep -q "^departed: 4711"
'

# The first sh block of the installed README, as a user would copy it.
step "as a user: the guide's examples, by the recipe of their installed README"
recipe=$(sed -n '/^```sh$/,/^```$/{/^```/d;p}' "$root/usr/share/doc/libtallidorusb-dev/examples/README.md")
[ -n "$recipe" ] || fail "the installed examples' README has no recipe"
echo "$recipe"
as_user "$recipe" | tail -n 3

step "removing the packages leaves nothing of theirs"
in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ${packages[*]}" >/dev/null
# Every file and link of theirs is gone, and so are their own folders.
left=()
while read -r path; do
    if [ -L "$root$path" ] || [ -f "$root$path" ]; then left+=("$path"); fi
    case "$path" in /usr/share/doc/?* | */cmake/TallidorUSB) [ -d "$root$path" ] && left+=("$path/") ;; esac
done <"$work/installed-files"
[ ${#left[@]} -eq 0 ] || fail "left behind after removal: ${left[*]}"
known=$(in_root dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
if grep -v ' not-installed$' <<<"$known" | grep -q .; then fail "dpkg still holds: $known"; fi
if in_root ldconfig -p | grep -q TallidorUSB; then fail "the linker's cache still names the libraries"; fi
cleanup
trap stop_second_builds EXIT

# ---- The Windows zip, unpacked and used -------------------------------------------
sdk_dir=$work/sdk
step "the SDK zip in an empty folder, used by a mingw and an MSVC-style client of each architecture under wine"
mkdir -p "$sdk_dir"
(cd "$sdk_dir" && unzip -q "$work/zip-first/$zip")
sdk=$sdk_dir/${zip%.zip}
for file in include/tallidor_usb.h include/tallidor_usb_sim.h include/tallidor_usb.hpp doc/html/index.html \
    doc/guide.md examples/README.md examples/CMakeLists.txt examples/sim_fixture.cpp examples/quickstart.c \
    examples/linked_host.c lib/cmake/TallidorUSB/TallidorUSBConfig.cmake LICENSE CHANGELOG.md README-Windows.md; do
    [ -f "$sdk/$file" ] || fail "not in the zip: $file"
done
for arch in x86 x64; do
    for file in bin/$arch/TallidorUSB.dll bin/$arch/TallidorUSBSim.dll bin/$arch/tdusb.exe lib/$arch/TallidorUSB.lib \
        lib/$arch/libTallidorUSB.dll.a lib/$arch/TallidorUSB.def lib/$arch/TallidorUSBSim.lib \
        lib/$arch/libTallidorUSBSim.dll.a lib/$arch/TallidorUSBSim.def; do
        [ -f "$sdk/$file" ] || fail "not in the zip: $file"
    done
done
# The daemon is one per machine, 32-bit, for the programs of both bitnesses.
for file in bin/x86/tallidord.exe bin/x86/tallidord-sim.exe; do [ -f "$sdk/$file" ] || fail "not in the zip: $file"; done
[ ! -e "$sdk/bin/x64/tallidord.exe" ] || fail "the zip holds a 64-bit tallidord.exe: the daemon is 32-bit"
[ -z "$(find "$sdk/bin" "$sdk/lib" -maxdepth 1 -type f)" ] || fail "files directly in bin/ or lib/: the zip keeps each architecture in its folder"
# Each folder holds its own architecture's files (PE machine type at the offset the DOS header names).
pe_machine() { od -An -tx2 -j $(($(od -An -tu4 -j60 -N4 "$1") + 4)) -N2 "$1" | tr -d ' '; }
for file in "$sdk"/bin/x86/*; do [ "$(pe_machine "$file")" = 014c ] || fail "$file is not a 32-bit x86 file"; done
for file in "$sdk"/bin/x64/*; do [ "$(pe_machine "$file")" = 8664 ] || fail "$file is not an x64 file"; done

step "README-Windows.md's table names the zip's folders and what they hold"
named=()
while IFS= read -r row; do
    folder=$(sed -n 's/^| `\([^`]*\)\/` |.*/\1/p' <<<"$row")
    [ -n "$folder" ] || continue
    named+=("$folder")
    # What the row names in backticks as a file or a folder (a name with a
    # dot, or ending in /) lies in that folder.
    for name in $(grep -o '`[^` ]*`' <<<"${row#*|*|}" | tr -d '`'); do
        case "$name" in *[\(\):=]*) continue ;; */ | *.*) ;; *) continue ;; esac
        [ -e "$sdk/$folder/$name" ] || fail "README-Windows.md names $folder/$name, which the zip does not hold"
    done
done <"$sdk/README-Windows.md"
table=$(printf '%s\n' "${named[@]}" | LC_ALL=C sort)
folders=$(find "$sdk" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | LC_ALL=C sort)
[ "$table" = "$folders" ] ||
    fail "README-Windows.md's table names the folders $(echo $table); the zip holds $(echo $folders)"
members=$(unzip -Z1 "$work/zip-first/$zip")
[ "$members" = "$(LC_ALL=C sort <<<"$members")" ] || fail "the zip's members are not in sorted order"
for arch in x86 x64; do
    if x86_64-w64-mingw32-objdump -h "$sdk/bin/$arch/TallidorUSB.dll" | grep -q '\.debug'; then
        fail "$arch/TallidorUSB.dll carries debug sections"
    fi
done

clients=$work/clients
mkdir -p "$clients"
version=$(sed -n 's/^#define TD_VERSION_STRING "\([^"]*\)".*/\1/p' include/tallidor_usb.h)
for arch in x86 x64; do
    case $arch in
        x86) triple=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc dlltool_machine=i386 bits=32
             kernel32_names='GetStdHandle@4 WriteFile@20 ExitProcess@4' ;;
        x64) triple=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64 bits=64
             kernel32_names='GetStdHandle WriteFile ExitProcess' ;;
    esac
    bin=$sdk/bin/$arch
    "$triple-gcc" -O2 -Wall -o "$bin/linked_host.exe" "$sdk/examples/linked_host.c" \
        -I "$sdk/include" -L "$sdk/lib/$arch" -lTallidorUSB
    # The MSVC-style client brings its own kernel32 import library, as it has no SDK.
    printf 'LIBRARY kernel32.dll\nEXPORTS\n' >"$clients/kernel32-$arch.def"
    printf '    %s\n' $kernel32_names >>"$clients/kernel32-$arch.def"
    llvm-dlltool -m "$dlltool_machine" -k -d "$clients/kernel32-$arch.def" -l "$clients/kernel32-$arch.lib"
    clang --target="$msvc_target" -ffreestanding -O2 -Wall -I "$sdk/include" \
        -c tests/packaging/windows/msvc_client.c -o "$clients/msvc_client-$arch.obj"
    lld-link /nologo /nodefaultlib /entry:ClientStart /subsystem:console /machine:$arch \
        "$clients/msvc_client-$arch.obj" "$sdk/lib/$arch/TallidorUSB.lib" "$clients/kernel32-$arch.lib" \
        /out:"$bin/msvc_client.exe"

    # A wine prefix of each architecture's own.
    WINEPREFIX=$work/wine-prefix-$arch
    TD_WINE_ARCH=win$bits
    export WINEPREFIX TD_WINE_ARCH
    run_in_wine() { (cd "$bin" && "$source_dir/cmake/wine-run.sh" "$@"); }
    for client in linked_host.exe msvc_client.exe; do
        output=$(run_in_wine "$client" | tr -d '\r')
        echo "$arch/$client: $output"
        grep -qx "library version $version" <<<"$output" || fail "$arch/$client does not print the library version"
        grep -q "^library path .*\\\\bin\\\\$arch\\\\TallidorUSB.dll$" <<<"$output" ||
            fail "$arch/$client does not print the path of the DLL of its architecture"
    done
    output=$(run_in_wine tdusb.exe --sim list | tr -d '\r')
    echo "$output"
    grep -q "Tallidor Reader" <<<"$output" || fail "$arch/tdusb.exe --sim list shows no virtual reader"
    if [ "$arch" = x86 ]; then
        output=$(run_in_wine tallidord.exe --version | tr -d '\r')
        grep -qx "tallidord $version" <<<"$output" || fail "x86/tallidord.exe --version says: $output"
    fi

    step "the guide's examples, built from the zip with mingw-w64 for $arch and run under wine"
    # The cross toolchain looks for packages under its own root only: the zip's
    # package is named directly.
    quiet cmake -S "$sdk/examples" -B "$clients/examples-$arch" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw$bits.cmake" -DTallidorUSB_DIR="$sdk/lib/cmake/TallidorUSB"
    quiet cmake --build "$clients/examples-$arch" -j"$jobs"
    ctest --test-dir "$clients/examples-$arch" -j"$jobs" --output-on-failure | tail -n 3
    wineserver -k >/dev/null 2>&1 || true
done

step "the second build gives the same files"
status=0
wait "$second_pid" || status=$?
second_pid=
cat "$second_log"
[ $status -eq 0 ] || fail "the second build failed"
same() {  # path relative to the first and the second folder
    local first=$work/$1 second=${work}/${1/-first/-second}
    [ -f "$first" ] || fail "missing: $first"
    cmp "$first" "$second" || fail "$first and $second differ"
    echo "same: $1"
}
for file in src/libTallidorUSB.so.2.3.7 src/libTallidorUSBSim.so.2.3.7 tools/tdusb/tdusb; do
    same "linux-first/$file"
done
for deb in "$work"/debs-first/*.deb; do same "debs-first/$(basename "$deb")"; done
for windows in windows windows64; do
    for file in bin/TallidorUSB.dll bin/TallidorUSBSim.dll bin/tdusb.exe bin/tallidord.exe bin/tallidord-sim.exe \
        src/TallidorUSB.lib src/libTallidorUSB.dll.a; do
        same "$windows-first/$file"
    done
done
same "zip-first/$zip"

echo "packaging: the packages and the SDK zip hold what users need"
