#!/usr/bin/env bash
# A fleet of tallidord --sim sites bridged over TLS to a central MQTT broker,
# each in a network namespace of its own, read by examples/fleet_subscriber.py
# (tests/fleet/run.sh, docs/fleet.md). Needs root: it makes network namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh python3-paho-mqtt nftables openssl iproute2
build=${TD_FLEET_BUILD_DIR:-build-fleet}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target tallidord tallidord-sim tdusb TallidorUSB
exec tests/fleet/run.sh --build-dir "$build"
