#!/bin/sh
# The daemon's units as systemd reads them: systemd-analyze verify (no
# running systemd needed) and the service's exposure by
# systemd-analyze security --offline=true, whose figure is printed.
set -eu
units=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (package systemd)"
  exit 77
fi
cd "$units"
# verify reads the units' programs and the names they refer to; a warning is
# a failure here.
out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no ./tallidord.socket ./tallidord.service 2>&1) || {
  echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "systemd-analyze verify: the units are sound"
# The MQTT drop-in beside the service is read with it: the service then
# allows IP (the base unit keeps to AF_UNIX AF_NETLINK).
[ -f tallidord.service.d/mqtt.conf ] || { echo "the MQTT drop-in is missing"; exit 1; }
dropin=$(systemd-analyze security --offline=true --no-pager ./tallidord.service 2>&1 | grep "RestrictAddressFamilies=~AF_(INET|INET6)") || true
echo "$dropin" | grep -q "✗" || { echo "the MQTT drop-in did not open AF_INET: $dropin"; exit 1; }
report=$(systemd-analyze security --offline=true --no-pager ./tallidord.service 2>&1) || { echo "$report"; exit 1; }
echo "$report" | tail -n 3
echo "$report" | grep -q "Overall exposure level for tallidord.service" || { echo "no exposure figure"; exit 1; }
