#!/usr/bin/env bash
# The real-kernel section of the benchmarks: boots the real-kernel test's
# guest (tests/realkernel/run.sh: Debian's kernel under qemu, the reader model
# behind a USB HID gadget) with the benchmark in place of the test, once per
# boot, and prints the figures of all boots as markdown.
#
#   bench/realkernel/run.sh [--boots N] [--smoke] [--build-dir DIR] [--work-dir DIR]
#
# --boots:     guest boots (default 3); times under emulation vary from boot
#              to boot, so every figure is a median over the boots.
# --smoke:     a few rounds in one boot, to see that the section works.
# --build-dir: the build (default build-bench-realkernel); configured here
#              when missing, with the benchmarks switched on.
# --work-dir:  as tests/realkernel/run.sh's (default /tmp/td-realkernel-bench).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
boots=3
smoke=
build=$source_dir/build-bench-realkernel
work=/tmp/td-realkernel-bench

while [ $# -gt 0 ]; do
    case "$1" in
        --boots) boots=$2; shift 2 ;;
        --smoke) smoke=1; boots=1; shift ;;
        --build-dir) build=$2; shift 2 ;;
        --work-dir) work=$2; shift 2 ;;
        *) echo "usage: $0 [--boots N] [--smoke] [--build-dir DIR] [--work-dir DIR]" >&2; exit 2 ;;
    esac
done
[[ $boots =~ ^[1-9][0-9]*$ ]] || { echo "--boots takes a number of boots" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

log() { echo "bench-realkernel: $*" >&2; }
fail() { log "$*"; exit 1; }

"$source_dir/scripts/setup.sh" libhidapi-dev strace >/dev/null

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTD_BUILD_TOOL=OFF -DTD_BUILD_BENCH=ON >/dev/null
else
    cmake -S "$source_dir" -B "$build" -DTD_BUILD_BENCH=ON >/dev/null
fi
if ! cmake --build "$build" --target td_bench_realkernel -j "$(nproc)" > "$work/bench-build.log" 2>&1; then
    tail -n 50 "$work/bench-build.log" >&2
    fail "the benchmark program did not build"
fi
program=$(find "$build" -name td_bench_realkernel -type f -perm -u+x | head -n 1)
strace_program=$(command -v strace)

# The guest's additions: the program, strace, the shared libraries both
# need (at the paths the dynamic linker looks for them), the guest's script.
root=$work/bench-root
rm -rf "$root"
mkdir -p "$root/bin" "$root/usr/bin" "$root/etc/td"
cp "$program" "$root/bin/td_bench_realkernel"
cp "$strace_program" "$root/usr/bin/strace"
cp "$here/guest_bench.sh" "$root/etc/td/guest-program"
for library in $(ldd "$program" "$strace_program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && NF > 1 { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
done
if [ -n "$smoke" ]; then
    timing_args="--rounds 2 --key 5 --serial 5 --page 1 --program 5 --events 5"
    count_calls=2
    time_limit=240
else
    timing_args="--rounds 30 --key 100 --serial 100 --page 7 --program 100 --events 100"
    count_calls=10
    time_limit=1200
fi
printf 'timing_args="%s"\ncount_calls=%s\n' "$timing_args" "$count_calls" > "$root/etc/td/bench-args"

figures=()
for boot in $(seq "$boots"); do
    log "boot $boot of $boots"
    if ! TD_REALKERNEL_TIME_LIMIT=$time_limit "$source_dir/tests/realkernel/run.sh" --build-dir "$build" \
        --work-dir "$work" --guest-root "$root" > "$work/boot-$boot.log" 2>&1; then
        tail -n 60 "$work/boot-$boot.log" >&2
        fail "boot $boot failed"
    fi
    tr -d '\r' < "$work/console.log" | grep -a '^TD-BENCH' > "$work/figures-$boot.txt"
    figures+=("$work/figures-$boot.txt")
done

echo "## Real kernel against hidapi"
echo
echo "Produced by \`bench/run.sh realkernel\` (\`bench/realkernel/run.sh${smoke:+ --smoke} --boots $boots\`), guest arguments \`$timing_args\`, \`--count $count_calls\` under strace."
echo "Host: $(uname -sr), $(nproc) hardware threads ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), $(qemu-system-x86_64 --version | head -n 1), TCG, 2 vCPUs; load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end."
echo
awk -f "$here/figures.awk" "${figures[@]}"
