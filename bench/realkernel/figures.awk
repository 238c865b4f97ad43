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

FNR == 1 { boot++ }
$1 != "TD-BENCH" { next }
$2 == "machine" && boot == 1 { sub(/^TD-BENCH machine /, ""); machine = $0 }
$2 == "time" {
    key = $3 SUBSEP $4
    calls[key] = $5
    wall[key, boot] = $6; cpu[key, boot] = $9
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
    split("library hidapi-drained hidapi-bare raw", methods, " ")
    printf "Guest: %s. Figures from %d boot%s; each is the median over the boots, the range over the boots in brackets.\n\n", machine, boot, boot == 1 ? "" : "s"

    print "### Time per call (us; median of the calls in a boot, and the spread from the 25th to the 75th percentile)\n"
    print "| operation | method | calls per boot | wall | wall spread | CPU | CPU spread |"
    print "| --- | --- | --- | --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++) for (m = 1; m <= 4; m++) {
        key = operations[o] SUBSEP methods[m]
        printf "| %s | %s | %s | %s | %s | %s | %s |\n", operations[o], methods[m], calls[key], over_boots(wall_median[key], 1),
            over_boots(wall_spread[key], 1), over_boots(cpu_median[key], 1), over_boots(cpu_spread[key], 1)
    }

    print "\n### Ratios of the medians (per boot, then the median over boots)\n"
    print "| operation | library / hidapi-drained, wall | library / hidapi-drained, CPU | hidapi-drained / raw, wall | hidapi-drained / raw, CPU | library / hidapi-bare, wall | library / hidapi-bare, CPU |"
    print "| --- | --- | --- | --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++) {
        line = "| " operations[o]
        split("library hidapi-drained library", numerators, " ")
        split("hidapi-drained raw hidapi-bare", denominators, " ")
        for (r = 1; r <= 3; r++) {
            top = operations[o] SUBSEP numerators[r]; bottom = operations[o] SUBSEP denominators[r]
            wall_ratios = ""; cpu_ratios = ""
            for (b = 1; b <= boot; b++) {
                if (wall[bottom, b] > 0) wall_ratios = wall_ratios " " wall[top, b] / wall[bottom, b]
                if (cpu[bottom, b] > 0) cpu_ratios = cpu_ratios " " cpu[top, b] / cpu[bottom, b]
            }
            line = line " | " over_boots(wall_ratios, 3) " | " over_boots(cpu_ratios, 3)
        }
        print line " |"
    }

    print "\n### System calls per operation (strace, every thread)\n"
    print "| operation | library | hidapi-drained | hidapi-bare | raw | library's calls | hidapi-drained's calls |"
    print "| --- | --- | --- | --- | --- | --- | --- |"
    for (o = 1; o <= operation_count; o++) {
        line = "| " operations[o]
        for (m = 1; m <= 4; m++) line = line " | " syscalls[operations[o], methods[m]]
        print line " | " syscall_detail[operations[o], "library"] " | " syscall_detail[operations[o], "hidapi-drained"] " |"
    }

    print "\n### Key event: the gadget's write of the report to the key callback, and to hidapi's read (us)\n"
    print "| receiver | events per boot | median | spread (25th to 75th percentile) |"
    print "| --- | --- | --- | --- |"
    printf "| library, key callback | %s | %s | %s |\n", events["library"], over_boots(latency_median["library"], 0), over_boots(latency_spread["library"], 0)
    printf "| hidapi, `hid_read` | %s | %s | %s |\n", events["hidapi"], over_boots(latency_median["hidapi"], 0), over_boots(latency_spread["hidapi"], 0)
    differences = ""
    for (b = 1; b <= boot; b++) differences = differences " " latency["library", b] - latency["hidapi", b]
    printf "| library - hidapi | | %s | |\n", over_boots(differences, 0)
}
