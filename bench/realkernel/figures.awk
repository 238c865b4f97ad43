# Turns the TD-BENCH lines of several boots (one file per boot) into the
# markdown tables of bench/RESULTS.md. Each figure is the median over the
# boots, with the range over the boots in brackets.

function sort_numbers(values, n,    i, j, v) {
    for (i = 2; i <= n; i++) {
        v = values[i]
        for (j = i - 1; j >= 1 && values[j] > v; j--) values[j + 1] = values[j]
        values[j + 1] = v
    }
}
# The median over boots of the space-separated list, and its range.
function over_boots(list, decimals,    values, n, median) {
    n = split(list, values, " ")
    if (n == 0) return "-"
    sort_numbers(values, n)
    median = n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    if (n == 1) return sprintf("%." decimals "f", median)
    return sprintf("%." decimals "f (%." decimals "f-%." decimals "f)", median, values[1], values[n])
}
function add(table, key, value) { table[key] = table[key] " " value }
# Table cells: the ratio of two methods' per-boot medians over the boots, of
# the wall time too when asked, then of the CPU time.
function ratio(operation, top, bottom, with_wall,    b, wall_ratios, cpu_ratios, cells) {
    wall_ratios = ""; cpu_ratios = ""
    for (b = 1; b <= boot; b++) {
        if (wall[operation, bottom, b] > 0) wall_ratios = wall_ratios " " wall[operation, top, b] / wall[operation, bottom, b]
        if (cpu[operation, bottom, b] > 0) cpu_ratios = cpu_ratios " " cpu[operation, top, b] / cpu[operation, bottom, b]
    }
    cells = with_wall ? " | " over_boots(wall_ratios, 3) : ""
    return cells " | " over_boots(cpu_ratios, 3)
}

FNR == 1 { boot++ }
$1 != "TD-BENCH" { next }
$2 == "machine" && boot == 1 { sub(/^TD-BENCH machine /, ""); machine = $0 }
$2 == "time" {
    key = $3 SUBSEP $4
    calls[key] = $5
    wall[$3, $4, boot] = $6; cpu[$3, $4, boot] = $9
    add(wall_median, key, $6); add(wall_spread, key, $8 - $7)
    add(cpu_median, key, $9); add(cpu_spread, key, $11 - $10)
    if (!($3 in seen_operation)) { seen_operation[$3] = 1; operations[++operation_count] = $3 }
}
$2 == "latency" { latency[$3, boot] = $5; add(latency_median, $3, $5); add(latency_spread, $3, $7 - $6); events[$3] = $4 }
$2 == "syscalls" {
    key = $3 SUBSEP $4
    if (!(key in syscalls)) {
        syscalls[key] = $5
        detail = ""
        for (i = 6; i <= NF; i++) detail = detail (i > 6 ? ", " : "") $i
        syscall_detail[key] = detail
    }
}

END {
    method_count = split("library hidapi-drained hidapi-bare raw hidraw-layer", methods, " ")
    printf "Guest: %s. Figures from %d boot%s; each is the median over the boots, the range over the boots in brackets.\n\n", machine, boot, boot == 1 ? "" : "s"

    print "### Time per call (us; median of the calls in a boot, and the spread from the 25th to the 75th percentile)\n"
    print "| operation | method | calls per boot | wall | wall spread | CPU | CPU spread |"
    print "| --- | --- | --- | --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++) for (m = 1; m <= method_count; m++) {
        key = operations[o] SUBSEP methods[m]
        printf "| %s | %s | %s | %s | %s | %s | %s |\n", operations[o], methods[m], calls[key], over_boots(wall_median[key], 1),
            over_boots(wall_spread[key], 1), over_boots(cpu_median[key], 1), over_boots(cpu_spread[key], 1)
    }

    print "\n### Against hidapi with the same drains: ratios of the medians (per boot, then the median over boots)\n"
    print "| operation | library / hidapi-drained, wall | library / hidapi-drained, CPU | hidapi-drained / raw, wall | hidapi-drained / raw, CPU |"
    print "| --- | --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++)
        print "| " operations[o] ratio(operations[o], "library", "hidapi-drained", 1) ratio(operations[o], "hidapi-drained", "raw", 1) " |"

    print "\n### Where the CPU goes: ratios of the CPU medians\n"
    print "| operation | hidraw-layer / raw | library / hidraw-layer | library / hidapi-bare |"
    print "| --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++)
        print "| " operations[o] ratio(operations[o], "hidraw-layer", "raw", 0) ratio(operations[o], "library", "hidraw-layer", 0) ratio(operations[o], "library", "hidapi-bare", 0) " |"

    print "\n### System calls per operation (strace, every thread)\n"
    print "| operation | library | hidapi-drained | hidapi-bare | raw | hidraw-layer | library's calls | hidapi-drained's calls |"
    print "| --- | --- | --- | --- | --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++) {
        line = "| " operations[o]
        for (m = 1; m <= method_count; m++) line = line " | " syscalls[operations[o], methods[m]]
        print line " | " syscall_detail[operations[o], "library"] " | " syscall_detail[operations[o], "hidapi-drained"] " |"
    }

    print "\n### Key event: from the gadget's write of the report to its receiver (us)\n"
    print "| receiver | events per boot | median | spread (25th to 75th percentile) | median - hidapi's | receiving thread's system calls per event |"
    print "| --- | --- | --- | --- | --- | --- |"
    receiver_count = split("library library-monitor hidapi hidraw-layer", receivers, " ")
    split("library, key callback|library, monitor callback (the report in the core's hands, before its parser)|hidapi, blocking `hid_read`|hidraw layer, wakeable read without limit", receiver_names, "|")
    for (r = 1; r <= receiver_count; r++) {
        differences = ""
        for (b = 1; b <= boot; b++) differences = differences " " latency[receivers[r], b] - latency["hidapi", b]
        key = "event" SUBSEP receivers[r]
        printf "| %s | %s | %s | %s | %s | %s |\n", receiver_names[r], events[receivers[r]], over_boots(latency_median[receivers[r]], 0),
            over_boots(latency_spread[receivers[r]], 0), receivers[r] == "hidapi" ? "" : over_boots(differences, 0),
            key in syscalls ? syscalls[key] " (" syscall_detail[key] ")" : "-"
    }
}
