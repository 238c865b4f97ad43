#!/usr/bin/env python3
"""Checks on the JSON lines of examples/fleet_subscriber.py --json, for the
fleet stage. Every wait polls the log up to a bound and fails past it.

  fleet_log.py LOG lines
  fleet_log.py LOG wait [--after N] [--timeout S] FIELD=VALUE|FIELD!=VALUE...
  fleet_log.py LOG absent [--after N] FIELD=VALUE|FIELD!=VALUE...
  fleet_log.py LOG events --site S --count N [--after N] [--first-seq F]
                          [--boot B | --new-boot-not B] [--timeout S]
  fleet_log.py LOG history --site S --counts N[,N...]
"""
import argparse
import json
import sys
import time

POLL = 0.1  # seconds between looks at the log


def records(log):
    """The complete lines of the log so far, parsed, with their line numbers from 1."""
    with open(log, encoding="ascii") as file:
        text = file.read()
    complete = text[: text.rfind("\n") + 1]
    return [(number, json.loads(line)) for number, line in enumerate(complete.splitlines(), 1)]


def condition(text):
    """FIELD=VALUE or FIELD!=VALUE, compared as text (true, false and null in lower case)."""
    if "!=" in text:
        field, value = text.split("!=", 1)
        return field, value, False
    field, value = text.split("=", 1)
    return field, value, True


def shown(value):
    return json.dumps(value) if not isinstance(value, str) else value


def matches(record, wanted):
    return all((shown(record.get(field)) == value) == equal for field, value, equal in wanted)


def poll(timeout, found):
    """found() until it gives something, for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = found()
        if result is not None:
            return result
        if time.monotonic() > deadline:
            return None
        time.sleep(POLL)


def fail(message, log):
    tail = [json.dumps(record) for _, record in records(log)[-15:]]
    sys.exit(f"FAILED: {message}\nthe subscriber's last lines:\n  " + "\n  ".join(tail))


def site_events(log, site, after, kind="event"):
    return [record for number, record in records(log)
            if number > after and record.get("kind") == kind and record.get("site") == site]


def wait(options):
    wanted = [condition(text) for text in options.fields]
    line = poll(options.timeout, lambda: next(
        (number for number, record in records(options.log) if number > options.after and matches(record, wanted)),
        None))
    if line is None:
        fail(f"no line with {' '.join(options.fields)} after line {options.after} within {options.timeout} s",
             options.log)
    print(line)


def absent(options):
    wanted = [condition(text) for text in options.fields]
    found = [record for number, record in records(options.log) if number > options.after and matches(record, wanted)]
    if found:
        fail(f"a line with {' '.join(options.fields)} after line {options.after}: {json.dumps(found[0])}",
             options.log)


def events(options):
    def enough():
        seen = site_events(options.log, options.site, options.after)
        return seen if len(seen) >= options.count else None

    got = poll(options.timeout, enough)
    if got is None:
        have = len(site_events(options.log, options.site, options.after))
        fail(f"{options.site}: {have} of {options.count} events after line {options.after} "
             f"within {options.timeout} s", options.log)
    first = got[: options.count]
    boots = {record["boot"] for record in first}
    seqs = [record["seq"] for record in first]
    expected = list(range(options.first_seq, options.first_seq + options.count))
    if len(boots) != 1:
        fail(f"{options.site}: events of {len(boots)} boots where one was expected", options.log)
    boot = boots.pop()
    if seqs != expected:
        fail(f"{options.site}: seq {seqs}, expected {expected}", options.log)
    if options.boot and boot != options.boot:
        fail(f"{options.site}: boot {boot}, expected the earlier {options.boot}", options.log)
    if options.new_boot_not and boot == options.new_boot_not:
        fail(f"{options.site}: the boot stayed {boot} across the daemon's restart", options.log)
    copies = len(site_events(options.log, options.site, options.after, "duplicate"))
    print(boot)
    print(f"{options.site}: seq {expected[0]}..{expected[-1]} in order, boot {boot[:8]}; "
          f"{copies} copies dropped", file=sys.stderr)


def history(options):
    """The whole log: per boot, in the order the boots came, seq 1..N once each."""
    counts = [int(count) for count in options.counts.split(",")]
    by_boot = {}
    for record in site_events(options.log, options.site, 0):
        by_boot.setdefault(record["boot"], []).append(record["seq"])
    got = list(by_boot.values())
    wanted = [list(range(1, count + 1)) for count in counts]
    if got != wanted:
        fail(f"{options.site}: the events per boot were {got}, expected {wanted}", options.log)
    print(f"{options.site}: every event once, in order: {', '.join(f'seq 1..{c}' for c in counts)} "
          f"over {len(counts)} boot(s)", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("lines")
    waiting = commands.add_parser("wait")
    waiting.add_argument("--after", type=int, default=0)
    waiting.add_argument("--timeout", type=float, default=30)
    waiting.add_argument("fields", nargs="+")
    missing = commands.add_parser("absent")
    missing.add_argument("--after", type=int, default=0)
    missing.add_argument("fields", nargs="+")
    counting = commands.add_parser("events")
    counting.add_argument("--site", required=True)
    counting.add_argument("--count", type=int, required=True)
    counting.add_argument("--after", type=int, default=0)
    counting.add_argument("--first-seq", type=int, default=1)
    counting.add_argument("--boot")
    counting.add_argument("--new-boot-not")
    counting.add_argument("--timeout", type=float, default=30)
    whole = commands.add_parser("history")
    whole.add_argument("--site", required=True)
    whole.add_argument("--counts", required=True)
    options = parser.parse_args()
    if options.command == "lines":
        print(len(records(options.log)))
    else:
        {"wait": wait, "absent": absent, "events": events, "history": history}[options.command](options)


if __name__ == "__main__":
    main()
