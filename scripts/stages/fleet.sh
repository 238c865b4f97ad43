#!/usr/bin/env bash
# A fleet of tallidord --sim sites bridged over TLS to a central MQTT broker,
# each in a network namespace of its own, read by examples/fleet_subscriber.py
# (tests/fleet/run.sh, docs/fleet.md). Needs root: it makes network namespaces.
#   scripts/stages/fleet.sh [build directory]
#
# Default build directory: the native suite's build-test when it exists (the
# test command has built it already, so only what is missing is built), else
# build-fleet in Release. JOBS sets the parallelism (default: the number of
# processors).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh python3-paho-mqtt nftables openssl iproute2
jobs=${JOBS:-$(nproc)}

build_dir=${1:-}
if [ -z "$build_dir" ]; then
  build_dir=build-fleet
  [ -f build-test/CMakeCache.txt ] && build_dir=build-test
fi
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$jobs" --target tallidord tallidord-sim tdusb TallidorUSB
exec tests/fleet/run.sh --build-dir "$build_dir"
