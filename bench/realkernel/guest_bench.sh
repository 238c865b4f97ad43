#!/bin/busybox sh
# The benchmark's side in the real-kernel guest (run.sh lays it over the
# initramfs as etc/td/guest-program; the guest's init runs it with the reader
# model started). Times the methods, then counts their system calls in a
# second run under strace. The arguments for both runs are in etc/td/bench-args.
set -e
. /etc/td/bench-args

echo "TD-BENCH machine guest $(uname -r), $(grep -c ^processor /proc/cpuinfo) vCPUs," \
    "clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
/bin/td_bench_realkernel $timing_args

# Between the marker accesses of "/td-bench-mark/<operation>/<method>/<calls>"
# and ".../end", every system call of the process counts (for the key events,
# operation "event", those of every thread but the marking one, which writes
# the events); a call strace splits into an unfinished and a resumed line
# counts once.
/usr/bin/strace -f -qq -o /tmp/trace /bin/td_bench_realkernel --count "$count_calls"
awk '
    /"\/td-bench-mark\// {
        split($0, parts, "/td-bench-mark/")
        split(parts[2], fields, "[/\"]")
        if (fields[3] != "end") {
            operation = fields[1]; method = fields[2]; calls = fields[3]; total = 0
            delete names; counting = 1; marker_thread = $1
        } else {
            line = ""
            for (name in names) line = line " " name ":" names[name] / calls
            printf "TD-BENCH syscalls %s %s %.1f%s\n", operation, method, total / calls, line
            counting = 0
        }
        next
    }
    counting && !(operation == "event" && $1 == marker_thread) && !/resumed>/ && !/^[0-9]* *(\+\+\+|---)/ {
        name = $0
        sub(/^[0-9]+ +/, "", name)
        sub(/\(.*/, "", name)
        names[name]++
        total++
    }
' /tmp/trace
