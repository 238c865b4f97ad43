#!/usr/bin/env python3
"""The fleet benchmark's figures (bench/fleet/run.sh), from the central
subscriber's lines (fleet_meter.py) and the processes' samples.

  fleet_figures.py sample ROLES OUT      the CPU time and VmRSS of each process
                                         of ROLES ("role pid" a line), as JSON
  fleet_figures.py report --log LOG --plan PLAN --samples BEFORE AFTER
                                         the tables, as markdown

PLAN is JSON: hosts (site -> the host of its storm's daemon), readers (per
site), moves (per reader), every_ms, storm_start, clean (from, to), cut
(site, from, to), all
times in UTC seconds since the epoch. Latency is the receive time at the
central subscriber minus the event's own time field (the daemon's publisher
took the event then; milliseconds, cut down, so each figure is up to 1 ms
over).
"""
import argparse
import calendar
import json
import math
import os
import statistics
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def sample(roles_path, out_path):
    """CPU seconds (utime + stime, every thread, those ended included) and VmRSS of each process."""
    processes = []
    with open(roles_path, encoding="ascii") as roles:
        for line in roles:
            role, pid = line.split()
            try:
                with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/status", encoding="ascii") as status:
                    rss = next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))
            except (OSError, StopIteration):
                sys.exit(f"fleet_figures: process {pid} ({role}) is gone")
            cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime, fields 14 and 15
            processes.append({"role": role, "pid": int(pid), "cpu": cpu, "rssKiB": rss})
    with open(out_path, "w", encoding="ascii") as out:
        json.dump({"time": time.time(), "processes": processes}, out)


_seconds = {}


def event_time(text):
    """UTC seconds of the event's time field, 2026-12-26T05:24:23.123+00:00."""
    whole = text[:19]
    if whole not in _seconds:
        _seconds[whole] = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    if text[19] != "." or text[23:] != "+00:00":
        raise ValueError(text)
    return _seconds[whole] + int(text[20:23]) / 1000


def percentile(values, fraction):
    """The nearest-rank percentile of sorted values."""
    if not values:
        return float("nan")
    return values[max(0, math.ceil(fraction * len(values)) - 1)]


def read_events(log):
    """(received, site, host, reader, boot, seq, made) of every event line; the count of bad lines."""
    events, bad = [], 0
    with open(log, encoding="ascii", errors="replace") as lines:
        for line in lines:
            fields = line.split()
            if len(fields) == 8 and fields[1] == "event":
                try:
                    events.append((float(fields[0]), fields[2], fields[3], fields[4], fields[5], int(fields[6]),
                                   event_time(fields[7])))
                except ValueError:
                    bad += 1
            elif len(fields) < 2 or fields[1] == "bad":
                bad += 1
    return events, bad


def ms(value):
    return f"{value * 1000:.1f}"


def latency_row(label, delays):
    delays = sorted(delays)
    if not delays:
        return f"| {label} | 0 | - | - | - | - |"
    return (f"| {label} | {len(delays)} | {ms(percentile(delays, 0.5))} | {ms(percentile(delays, 0.9))} | "
            f"{ms(percentile(delays, 0.99))} | {ms(delays[-1])} |")


def report(options):
    with open(options.plan, encoding="ascii") as file:
        plan = json.load(file)
    events, bad = read_events(options.log)
    samples = []
    for path in options.samples:
        with open(path, encoding="ascii") as file:
            samples.append(json.load(file))
    hosts = plan["hosts"]
    readers = plan["readers"]
    moves = plan["moves"]
    clean_from, clean_to = plan["clean"]
    cut_site, cut_from, cut_to = plan["cut"]
    fleet = [e for e in events if hosts.get(e[1]) == e[2]]  # the storm's daemons, not the reference one
    offered = len(hosts) * readers / (plan["every_ms"] / 1000)

    # Every reader's events: one boot, seq 1 to moves, each once.
    seen = {}
    for received, site, host, reader, boot, seq, made in fleet:
        seen.setdefault((site, host, reader), {}).setdefault(boot, []).append(seq)
    lost = copies = beyond = extra_boots = 0
    for key, boots in seen.items():
        extra_boots += len(boots) - 1
        for seqs in boots.values():
            counted = set(seqs)
            copies += len(seqs) - len(counted)
            beyond += sum(1 for s in counted if s > moves)
            lost += sum(1 for s in range(1, moves + 1) if s not in counted)
    silent = len(hosts) * readers - len(seen)
    lost += silent * moves

    print("### The storm, at the central subscriber\n")
    in_window = [e for e in fleet if clean_from <= e[0] < clean_to]
    delivered = len(in_window) / (clean_to - clean_from)
    print(f"{len(hosts)} sites x {readers} virtual readers, each reader's key moved every {plan['every_ms']} ms "
          f"({moves} moves per reader, {len(hosts) * readers * moves} events in all); the clean window is "
          f"{clean_to - clean_from:.0f} s of the storm with every link up.\n")
    print("| window | offered events/s | delivered events/s | ratio |")
    print("| --- | --- | --- | --- |")
    print(f"| clean, by receive time | {offered:.0f} | {delivered:.1f} | {delivered / offered:.3f} |\n")

    print("Latency, from the event's time field (the daemon's publisher) to the central subscriber's receipt (ms):\n")
    print("| events | count | p50 | p90 | p99 | max |")
    print("| --- | --- | --- | --- | --- | --- |")
    print(latency_row("made in the clean window", [e[0] - e[6] for e in fleet if clean_from <= e[6] < clean_to]))
    print(latency_row(f"made while {cut_site}'s link was cut, other sites",
                      [e[0] - e[6] for e in fleet if cut_from <= e[6] < cut_to and e[1] != cut_site]))
    print(latency_row(f"made while {cut_site}'s link was cut, {cut_site}",
                      [e[0] - e[6] for e in fleet if cut_from <= e[6] < cut_to and e[1] == cut_site]))
    print()

    # CPU and memory over the clean window.
    before, after = samples
    seconds = after["time"] - before["time"]
    counted_events = sum(1 for e in fleet if before["time"] <= e[0] < after["time"])
    cpu_before = {p["pid"]: p["cpu"] for p in before["processes"]}
    print(f"### CPU over the clean window ({seconds:.1f} s, {counted_events} events received)\n")
    print("| processes | count | CPU s | share of one core | CPU us per event |")
    print("| --- | --- | --- | --- | --- |")
    roles = {}
    for process in after["processes"]:
        if process["role"] == "reference":
            continue
        entry = roles.setdefault(process["role"], [0, 0.0])
        entry[0] += 1
        entry[1] += process["cpu"] - cpu_before[process["pid"]]
    for role, (count, cpu) in roles.items():
        print(f"| {role} | {count} | {cpu:.2f} | {cpu / seconds:.3f} | {cpu / max(counted_events, 1) * 1e6:.1f} |")
    print()

    print("### Daemon memory (VmRSS, KiB)\n")
    print("| when | daemons | median | max | per reader (median / readers) |")
    print("| --- | --- | --- | --- | --- |")
    for label, taken in (("clean window start", before), ("clean window end", after)):
        rss = sorted(p["rssKiB"] for p in taken["processes"] if p["role"] == "daemons")
        median = statistics.median(rss)
        print(f"| {label} | {len(rss)} | {median:.0f} | {rss[-1]} | {median / readers:.0f} |")
    reference = [p["rssKiB"] for p in after["processes"] if p["role"] == "reference"]
    if reference:
        rss = statistics.median(p["rssKiB"] for p in after["processes"] if p["role"] == "daemons")
        print(f"\nA daemon of 1 virtual reader in the same storm, clean window end: {reference[0]} KiB; "
              f"each further reader: {(rss - reference[0]) / (readers - 1):.0f} KiB "
              f"(({rss:.0f} - {reference[0]}) / {readers - 1}).")
    print()

    print("### Every event, once: (boot, seq) per reader over the whole run\n")
    cut_made = sum(1 for e in fleet if e[1] == cut_site and cut_from <= e[6] < cut_to)
    cut_late = [e[0] - cut_to for e in fleet if e[1] == cut_site and cut_from <= e[6] < cut_to]
    print("| readers heard | events expected | received | lost | copies | seq past the last | further boots | "
          "bad lines |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    print(f"| {len(seen)} of {len(hosts) * readers} | {len(hosts) * readers * moves} | {len(fleet)} | {lost} | "
          f"{copies} | {beyond} | {extra_boots} | {bad} |\n")
    print(f"{cut_site}'s link cut for {cut_to - cut_from:.0f} s: {cut_made} of its events made meanwhile, "
          f"the last of them received {max(cut_late, default=float('nan')):.2f} s after the link came back.")
    return 0 if lost == 0 and copies == 0 and beyond == 0 and extra_boots == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    taking = commands.add_parser("sample")
    taking.add_argument("roles")
    taking.add_argument("out")
    reporting = commands.add_parser("report")
    reporting.add_argument("--log", required=True)
    reporting.add_argument("--plan", required=True)
    reporting.add_argument("--samples", nargs=2, required=True)
    options = parser.parse_args()
    if options.command == "sample":
        return sample(options.roles, options.out)
    return report(options)


if __name__ == "__main__":
    sys.exit(main())
