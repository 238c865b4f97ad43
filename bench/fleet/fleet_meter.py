#!/usr/bin/env python3
"""The fleet benchmark's central subscriber: writes one line for each key
event, presence and bridge state that reaches it, with the moment it came
(bench/fleet/run.sh; the topics and payloads are docs/fleet.md's).

    fleet_meter.py mqtts://HOST:PORT --cafile ca.pem --password-file reader.login --out meter.log

Lines, fields split by one space, the first the receive time (UTC seconds
since the epoch, time.time() in the message callback):
    RECEIVED event SITE HOST READER BOOT SEQ TIME   (TIME the event's own, as it came)
    RECEIVED daemon SITE HOST online|offline
    RECEIVED bridge SITE 1|0
    RECEIVED bad TOPIC-LENGTH                        (anything that does not read as the above)
It does as little as it can per message (no escaping, no tracking: the
figures are made afterwards by fleet_figures.py), so that its own delay
stays small against the fleet's. Prints "subscribed" once it is. Needs
paho-mqtt 1.6 (Debian: python3-paho-mqtt).
"""
import argparse
import json
import os
import re
import signal
import ssl
import stat
import sys
import time
import urllib.parse

import paho.mqtt.client as mqtt

NAME = re.compile(r"[A-Za-z0-9_-]{1,64}\Z")
BOOT = re.compile(r"[0-9a-f]{32}\Z")
TIME = re.compile(r"[0-9T:.+-]{20,40}\Z")
MAX_PAYLOAD = 16384
FLUSH_EVERY = 0.5  # seconds: run.sh reads the log while the fleet runs
TOPICS = ["tallidor/+/+/reader/+/event", "tallidor/+/+/daemon", "tallidor/+/bridge"]


def read_login(path):
    if os.stat(path).st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise SystemExit(f"{path!r}: its group or others may read it")
    with open(path, encoding="utf-8") as file:
        user, colon, password = file.readline().rstrip("\r\n").partition(":")
    if not colon or not user:
        raise SystemExit(f"{path!r}: the first line is not user:password")
    return user, password


def line_of(received, topic, payload):
    """The log line of one message, or a "bad" line."""
    parts = topic.split("/")
    if len(payload) <= MAX_PAYLOAD and len(parts) >= 3 and all(NAME.match(part) for part in parts[1:]):
        text = payload.decode("utf-8", errors="replace")
        if len(parts) == 6 and parts[3] == "reader" and parts[5] == "event":
            try:
                body = json.loads(text)
                boot, seq, moment = body["boot"], body["seq"], body["time"]
            except (ValueError, TypeError, KeyError):
                body = None
            if body is not None and BOOT.match(str(boot)) and type(seq) is int and seq > 0 and TIME.match(str(moment)):
                return f"{received:.6f} event {parts[1]} {parts[2]} {parts[4]} {boot} {seq} {moment}\n"
        elif len(parts) == 4 and parts[3] == "daemon" and text in ("online", "offline"):
            return f"{received:.6f} daemon {parts[1]} {parts[2]} {text}\n"
        elif len(parts) == 3 and parts[2] == "bridge" and text in ("0", "1"):
            return f"{received:.6f} bridge {parts[1]} {text}\n"
    return f"{received:.6f} bad {len(topic)}\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("broker", help="mqtts://HOST:PORT")
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    parts = urllib.parse.urlsplit(options.broker)
    if parts.scheme != "mqtts" or not parts.hostname:
        raise SystemExit("the broker must be mqtts://HOST:PORT")

    out = open(options.out, "w", encoding="ascii", errors="replace")
    client = mqtt.Client(client_id="fleet-meter", protocol=mqtt.MQTTv5)
    client.tls_set(ca_certs=options.cafile, cert_reqs=ssl.CERT_REQUIRED)
    client.username_pw_set(*read_login(options.password_file))
    client.reconnect_delay_set(1, 5)

    def connected(client, userdata, flags, reason, properties):
        if reason.value >= 128:
            print(f"the broker refused the connection: {reason}", file=sys.stderr, flush=True)
            os._exit(1)
        client.subscribe([(topic, 1) for topic in TOPICS])

    def subscribed(client, userdata, mid, reasons, properties):
        if any(reason.value >= 128 for reason in reasons):
            print("the broker refused a subscription", file=sys.stderr, flush=True)
            os._exit(1)
        print("subscribed", flush=True)

    def received(client, userdata, message):
        moment = time.time()
        try:
            topic = message.topic
        except UnicodeDecodeError:
            topic = "?"
        out.write(line_of(moment, topic, message.payload))

    client.on_connect = connected
    client.on_subscribe = subscribed
    client.on_message = received
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    client.connect(parts.hostname, parts.port or 8883, keepalive=30)
    # The network loop on a thread of its own; this one writes the lines out
    # (the file's buffer has a lock of its own).
    client.loop_start()
    while not stopping:
        time.sleep(FLUSH_EVERY)
        out.flush()
    client.disconnect()
    client.loop_stop()
    out.close()


if __name__ == "__main__":
    main()
