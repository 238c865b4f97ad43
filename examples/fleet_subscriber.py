#!/usr/bin/env python3
"""A central subscriber for what tallidord publishes to MQTT (docs/fleet.md).

Prints every site's daemons coming and going, each key event and each
reader's state as it changes, and at its end the current state of every
reader it heard of. Each reader's events are tracked by (boot, seq): a copy of
an event already seen (QoS 1 is at least once) is dropped and said so, a gap
in seq is said so.

    fleet_subscriber.py mqtts://central.example:8883 --cafile ca.pem \\
        --password-file reader.password [--json]

Everything from the broker is untrusted: topics and payloads are bounded,
checked, and escaped before they reach the terminal. With --json each line is
one JSON object (ASCII only), for a program to read.
Needs paho-mqtt 1.6 (Debian: python3-paho-mqtt).
"""
import argparse
import json
import os
import re
import signal
import ssl
import stat
import urllib.parse

import paho.mqtt.client as mqtt

NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")
BOOT = re.compile(r"[0-9a-f]{32}")
MAX_PAYLOAD = 16384
MAX_SHOWN = 200  # characters of an unknown topic or payload shown
BOOTS_KEPT = 16  # per reader


def escaped(text, limit=MAX_SHOWN):
    """The text with every character a terminal could act on written as an escape."""
    shown = []
    for char in text[:limit]:
        if char == "\\":
            shown.append("\\\\")
        elif char.isprintable():
            shown.append(char)
        elif ord(char) < 0x100:
            shown.append("\\x%02x" % ord(char))
        else:
            shown.append("\\u%04x" % ord(char) if ord(char) < 0x10000 else "\\U%08x" % ord(char))
    return "".join(shown) + ("..." if len(text) > limit else "")


def read_login(path):
    """user and password from the file's first line, user:password (as tallidord reads it)."""
    if os.stat(path).st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise SystemExit(f"{escaped(path)}: its group or others may read it; chmod 600 it")
    with open(path, encoding="utf-8") as file:
        line = file.readline().rstrip("\r\n")
    user, colon, password = line.partition(":")
    if not colon or not user:
        raise SystemExit(f"{escaped(path)}: the first line is not user:password")
    return user, password


def parse_broker(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts") or not parts.hostname or parts.username or parts.path:
        raise SystemExit(f"{escaped(url)}: not mqtt://HOST:PORT or mqtts://HOST:PORT")
    return parts.hostname, parts.port or (8883 if parts.scheme == "mqtts" else 1883), parts.scheme == "mqtts"


def key_text(key):
    if not isinstance(key, dict):
        return "no key"
    return "key %s %s" % (escaped(str(key.get("familyCode")), 2), escaped(str(key.get("id")), 12))


class Fleet:
    """What the subscriber knows: each reader's last state and the (boot, seq) seen."""

    def __init__(self, as_json):
        self.as_json = as_json
        self.states = {}  # (site, host, reader) -> state object
        self.seen = {}  # (site, host, reader) -> {boot: highest seq}, oldest boot first

    def say(self, record, text):
        if self.as_json:
            # ensure_ascii escapes every control and non-ASCII character but DEL.
            print(json.dumps(record, ensure_ascii=True, sort_keys=True).replace("\x7f", "\\u007f"), flush=True)
        else:
            print(text, flush=True)

    def take(self, topic, payload, retained):
        parts = topic.split("/")
        if len(payload) > MAX_PAYLOAD:
            return self.refuse(topic, f"a payload of {len(payload)} bytes, over {MAX_PAYLOAD}")
        if len(parts) < 3 or parts[0] != "tallidor" or not all(NAME.fullmatch(p) for p in parts[1:3]):
            return self.other(topic, payload)
        site, host = parts[1], parts[2]
        text = payload.decode("utf-8", errors="replace")
        if parts[2:] == ["bridge"]:
            if text not in ("0", "1"):
                return self.refuse(topic, "a bridge state that is not 0 or 1")
            up = text == "1"
            return self.say({"kind": "bridge", "site": site, "connected": up},
                            f"{site}: bridge to the central broker {'up' if up else 'down'}")
        if parts[3:] == ["daemon"]:
            if text not in ("online", "offline"):
                return self.refuse(topic, "a presence that is not online or offline")
            return self.say({"kind": "daemon", "site": site, "host": host, "presence": text, "retained": retained},
                            f"{site}/{host}: daemon {text}{' (retained)' if retained else ''}")
        if len(parts) == 6 and parts[3] == "reader" and NAME.fullmatch(parts[4]) and parts[5] in ("state", "event"):
            try:
                body = json.loads(text)
            except ValueError:
                return self.refuse(topic, "a payload that is not JSON")
            if not isinstance(body, dict) or not BOOT.fullmatch(str(body.get("boot"))):
                return self.refuse(topic, "a payload without a boot")
            reader = (site, host, parts[4])
            if parts[5] == "state":
                return self.state(reader, body, retained)
            return self.event(reader, body)
        return self.other(topic, payload)

    def state(self, reader, body, retained):
        self.states[reader] = body
        site, host, name = reader
        attached = body.get("attached") is True
        described = "attached, %s, %s%s" % (escaped(str(body.get("mode")), 16), key_text(body.get("key")),
                                            "" if body.get("watching") is True else ", not watching") \
            if attached else "gone"
        record = {"kind": "state", "site": site, "host": host, "reader": name, "retained": retained,
                  "boot": body["boot"], "attached": attached, "watching": body.get("watching") is True, "key": body.get("key") if attached else None}
        self.say(record, f"{site}/{host} reader {name} now: {described}")

    def event(self, reader, body):
        seq = body.get("seq")
        if not isinstance(seq, int) or isinstance(seq, bool) or seq < 1:
            return self.refuse("/".join(("tallidor",) + reader), "an event without a seq")
        site, host, name = reader
        boot = body["boot"]
        record = {"kind": "event", "site": site, "host": host, "reader": name, "boot": boot, "seq": seq,
                  "keyPresent": body.get("keyPresent") is True}
        boots = self.seen.setdefault(reader, {})
        last = boots.get(boot)
        if last is not None and seq <= last:
            record["kind"] = "duplicate"
            return self.say(record, f"{site}/{host} reader {name}: seq {seq} again, dropped")
        notes = []
        if last is None:
            notes.append("a new boot" if boots else "first heard")
        elif seq > last + 1:
            record["missed"] = seq - last - 1
            notes.append(f"{seq - last - 1} events missed")
        boots.pop(boot, None)
        boots[boot] = seq
        while len(boots) > BOOTS_KEPT:
            boots.pop(next(iter(boots)))
        moved = "put on" if record["keyPresent"] else "taken off"
        note = f"; {', '.join(notes)}" if notes else ""
        self.say(record, f"{site}/{host} reader {name}: {key_text(body)} {moved} "
                         f"(boot {boot[:8]}, seq {seq}{note})")

    def other(self, topic, payload):
        self.say({"kind": "other", "topic": escaped(topic)},
                 f"{escaped(topic)}: {escaped(payload.decode('utf-8', errors='replace'))}")

    def refuse(self, topic, why):
        self.say({"kind": "bad", "topic": escaped(topic), "why": why}, f"{escaped(topic)}: ignored, {why}")

    def summary(self):
        if self.as_json:
            return
        print("readers now:")
        for (site, host, name), body in sorted(self.states.items()):
            where = "attached, " + key_text(body.get("key")) if body.get("attached") is True else "gone"
            print(f"  {site}/{host} reader {name}: {where}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("broker", help="mqtt://HOST:PORT or mqtts://HOST:PORT")
    parser.add_argument("--cafile", help="the CAs the broker's certificate is checked against (mqtts)")
    parser.add_argument("--password-file", help="a file whose first line is user:password")
    parser.add_argument("--topic", default="tallidor/#", help="the topic filter (default tallidor/#)")
    parser.add_argument("--client-id", default="", help="default: one the broker chooses")
    parser.add_argument("--json", action="store_true", help="one JSON object a line")
    options = parser.parse_args()
    host, port, tls = parse_broker(options.broker)
    fleet = Fleet(options.json)

    client = mqtt.Client(client_id=options.client_id, protocol=mqtt.MQTTv5)
    if tls:
        client.tls_set(ca_certs=options.cafile, cert_reqs=ssl.CERT_REQUIRED)
    if options.password_file:
        client.username_pw_set(*read_login(options.password_file))
    client.reconnect_delay_set(1, 30)
    failure = []
    stopping = []

    def connected(client, userdata, flags, reason, properties):
        if reason.value >= 128:
            failure.append(f"the broker refused the connection: {reason}")
            client.disconnect()
            return
        fleet.say({"kind": "connected"}, f"connected to {host}:{port}")
        client.subscribe(options.topic, qos=1)

    def subscribed(client, userdata, mid, reasons, properties):
        if any(reason.value >= 128 for reason in reasons):
            failure.append(f"the broker refused the subscription to {escaped(options.topic)}: {reasons[0]}")
            client.disconnect()
            return
        fleet.say({"kind": "subscribed"}, f"subscribed to {escaped(options.topic)}")

    def disconnected(client, userdata, reason, properties=None):
        if not failure and not stopping:
            fleet.say({"kind": "disconnected"}, "disconnected; reconnecting")

    def received(client, userdata, message):
        try:
            topic = message.topic
        except UnicodeDecodeError:
            return fleet.refuse(repr(message._topic), "a topic that is not UTF-8")
        fleet.take(topic, message.payload, bool(message.retain))

    client.on_connect = connected
    client.on_subscribe = subscribed
    client.on_disconnect = disconnected
    client.on_message = received
    def stop(*_):
        stopping.append(True)
        client.disconnect()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        client.connect(host, port, keepalive=30)
    except (OSError, ssl.SSLError) as error:
        raise SystemExit(f"cannot connect to {host}:{port}: {escaped(str(error))}")
    client.loop_forever()
    if failure:
        raise SystemExit(failure[0])
    fleet.summary()


if __name__ == "__main__":
    main()
