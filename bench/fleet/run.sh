#!/usr/bin/env bash
# The fleet at scale: SITES sites (default 50), each in a network namespace of
# its own with its own mosquitto bridged over TLS to one central mosquitto (in
# a namespace of its own), and a tallidord --sim of READERS virtual readers
# (default 10) whose keys move in a storm (--sim-storm-every); a central
# subscriber (fleet_meter.py) notes each event's receipt. Prints, as markdown:
# events/s delivered and latency at the central subscriber, CPU per event of
# the daemons and the brokers, the daemons' memory per reader, and, with one
# site's link cut for a while (nft) during the same storm and restored, that
# every reader's events arrive once, (boot, seq) tracked (bench/RESULTS.md,
# "The fleet at scale"). Needs root: network namespaces, nftables, and the
# neighbour tables' limits (net.ipv4/ipv6.neigh.default.gc_thresh1/2/3),
# raised for the run where they are lower and put back at its end.
#   bench/fleet/run.sh [--sites N] [--readers N] [--every-ms MS] [--clean-seconds S]
#                      [--cut-seconds S] [--build-dir DIR] [--keep]
# --every-ms: each reader's key moves every MS ms (default 500: 50 x 10 readers
# make 1,000 events/s); --clean-seconds: the window measured with every link
# up (default 30); --cut-seconds: how long site1's link is cut (default 10);
# --build-dir: tallidord, tallidord-sim and tdusb built there (default
# build-bench-fleet, built in Release); --keep: leave the logs in the work folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sites_count=50
readers=10
every_ms=500
clean_seconds=30
cut_seconds=10
build=""
keep=false
while [ $# -gt 0 ]; do
  case $1 in
    --sites) sites_count=$2; shift 2 ;;
    --readers) readers=$2; shift 2 ;;
    --every-ms) every_ms=$2; shift 2 ;;
    --clean-seconds) clean_seconds=$2; shift 2 ;;
    --cut-seconds) cut_seconds=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --keep) keep=true; shift ;;
    *) sed -n '/^#   bench\/fleet\/run.sh/,/^set -euo/{/^set/d;s/^# \{0,1\}//;p}' "$0" >&2; exit 2 ;;
  esac
done
for number in "$sites_count" "$readers" "$every_ms" "$clean_seconds" "$cut_seconds"; do
  [[ $number =~ ^[1-9][0-9]*$ ]] || { echo "not a whole number above 0: $number" >&2; exit 2; }
done
[ "$sites_count" -le 254 ] || { echo "at most 254 sites" >&2; exit 2; }
if [ "$readers" -lt 2 ] || [ "$readers" -gt 16 ]; then echo "2 to 16 readers per site" >&2; exit 2; fi
[ "$(id -u)" -eq 0 ] || { echo "the fleet benchmark needs root: network namespaces, nftables, sysctl" >&2; exit 1; }

"$root/scripts/setup.sh" python3-paho-mqtt nftables openssl iproute2 >/dev/null
if [ -z "$build" ]; then
  build=$root/build-bench-fleet
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j6 --target tallidord tallidord-sim tdusb TallidorUSB >/dev/null
fi
build=$(cd "$build" && pwd)
daemon=$build/daemon/tallidord
tdusb=$build/tools/tdusb/tdusb
python=/usr/bin/python3  # Debian's, with python3-paho-mqtt

central_ns=td-bench-central
central_ip=10.77.0.1
sites=()
for number in $(seq "$sites_count"); do sites+=("site$number"); done
site_ns() { echo "td-bench-$1"; }
cut_site=site1
work=$(mktemp -d /tmp/td-bench-fleet.XXXXXX)
meter_log=$work/meter-lines.log  # the central subscriber's lines (fleet_meter.py)
source "$root/tests/fleet/fleet_net.sh"

say() { printf '%s\n' "fleet bench: $*" >&2; }
fail() { printf '%s\n' "FAILED: $*" >&2; exit 1; }
now() { date +%s.%N; }
# Sleeps until UTC second MOMENT (a fraction allowed); at once if it passed.
sleep_until() { sleep "$(awk -v until="$1" -v now="$(now)" 'BEGIN { d = until - now; print (d > 0 ? d : 0) }')"; }

# The neighbour tables' limits hold for the entries of every namespace
# together: each veth pair gives an entry at each end, 2 x SITES (more with
# IPv6's), past gc_thresh1 (128 by default), where the collector starts
# dropping entries, and for many sites near gc_thresh2 and 3 (512, 1024 by
# default), where it drops them at once or refuses new ones.
declare -A sysctl_before=()
raise_neighbour_limits() {
  local family level name wanted
  for family in ipv4 ipv6; do
    for level in 1 2 3; do
      name=net.$family.neigh.default.gc_thresh$level
      wanted=$((1024 << level))  # 2048, 4096, 8192
      sysctl_before[$name]=$(sysctl -n "$name")
      if [ "${sysctl_before[$name]}" -lt "$wanted" ]; then
        sysctl -q -w "$name=$wanted"
        say "$name raised from ${sysctl_before[$name]} to $wanted for the run"
      else
        unset "sysctl_before[$name]"  # high enough: left alone
      fi
    done
  done
}
restore_neighbour_limits() {
  local name
  for name in "${!sysctl_before[@]}"; do sysctl -q -w "$name=${sysctl_before[$name]}"; done
}

cleanup() {
  local status=$?
  set +e
  stop_all
  fleet_delete_namespaces "$central_ns" "${sites[@]/#/td-bench-}"
  restore_neighbour_limits
  if [ $status -ne 0 ]; then
    for log in "$work"/*.log; do
      [ "$log" = "$meter_log" ] || { echo "---- $(basename "$log")"; tail -n 10 "$log"; } >&2
    done
  fi
  if $keep; then say "logs kept in $work"; else rm -rf "$work"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The storm: every reader's key moves every every_ms; the clean window (every
# link up) starts 5 s in, the cut 5 s after it, and the storm goes on 10 s
# after the link came back.
storm_seconds=$((5 + clean_seconds + 5 + cut_seconds + 10))
moves=$(((storm_seconds * 1000 + every_ms - 1) / every_ms))
offered=$(awk -v s="$sites_count" -v r="$readers" -v e="$every_ms" 'BEGIN { printf "%.0f", s * r * 1000 / e }')
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

raise_neighbour_limits
say "network: $central_ns at $central_ip and $sites_count site namespaces, each linked to it by a veth pair"
fleet_network "$central_ns" "$central_ip" "${sites[@]/#/td-bench-}"
fleet_certificates "$central_ip"
fleet_passwords "${sites[@]}"
fleet_central_conf central "$central_ip"
for site in "${sites[@]}"; do fleet_site_conf "broker-$site" "$site" "$central_ip"; done

say "central broker and subscriber"
start_broker central "$central_ns"
start meter "$central_ns" "$python" "$here/fleet_meter.py" "mqtts://$central_ip:8883" --cafile "$work/ca.pem" \
  --password-file "$work/reader.login" --out "$meter_log"
await "the central subscriber subscribed" 30 grep -q '^subscribed' "$work/meter.log"

say "$sites_count site brokers, bridged to the central one"
for site in "${sites[@]}"; do start_broker "broker-$site" "$(site_ns "$site")"; done
bridges_up() {
  [ "$(awk '$2 == "bridge" { up[$3] = $4 } END { n = 0; for (s in up) n += up[s]; print n }' "$meter_log")" \
    -eq "$sites_count" ]
}
await "every bridge up at the central subscriber" 120 bridges_up

# Every daemon's storm starts at the same moment, each site 1/SITES of a
# step later than the one before, so that the fleet's events come evenly.
storm_start=$(awk -v now="$(now)" -v s="$sites_count" 'BEGIN { printf "%.3f", now + 15 + s * 0.3 }')
step_ms=$(awk -v e="$every_ms" -v r="$readers" 'BEGIN { print e / r }')
start_daemon() {  # name namespace site host readers site-offset-ms
  local delay
  rm -f "$work/$1.sock"
  delay=$(awk -v start="$storm_start" -v now="$(now)" -v offset="$6" \
    'BEGIN { printf "%.3fms", (start - now) * 1000 + offset }')
  start "$1" "$2" "$daemon" --sim --config /dev/null --socket "$work/$1.sock" --sim-readers "$5" \
    --sim-storm-every "${every_ms}ms" --sim-storm-after "$delay" --sim-storm-moves "$moves" \
    --mqtt mqtt://127.0.0.1:1883 --mqtt-site "$3" --mqtt-host "$4"
}
say "$sites_count daemons of $readers virtual readers each, and a reference daemon of 1 (site$sites_count/ref);" \
  "the storm at $(date -u -d "@$storm_start" +%T.%N | cut -c1-12) UTC"
number=0
hosts_json=""
for site in "${sites[@]}"; do
  number=$((number + 1))
  start_daemon "daemon-$site" "$(site_ns "$site")" "$site" "host$number" "$readers" \
    "$(awk -v n="$number" -v step="$step_ms" -v s="$sites_count" 'BEGIN { print (n - 1) * step / s }')"
  hosts_json+="${hosts_json:+, }\"$site\": \"host$number\""
done
start_daemon reference "$(site_ns "site$sites_count")" "site$sites_count" ref 1 0

watched() {  # name readers: every reader of the daemon watched (the publisher counts)
  [ "$("$tdusb" --json daemon --socket "$work/$1.sock" status 2>/dev/null | grep -c '"watchers": [1-9]')" -eq "$2" ]
}
online() {
  [ "$(awk '$2 == "daemon" { at[$3 "/" $4] = $5 } END { n = 0; for (d in at) n += (at[d] == "online"); print n }' \
    "$meter_log")" -eq $((sites_count + 1)) ]
}
bound=$(awk -v start="$storm_start" -v now="$(now)" 'BEGIN { printf "%d", start - now - 2 }')
deadline=$((SECONDS + bound))
for site in "${sites[@]}"; do
  await "$site's readers watched before the storm" $((deadline - SECONDS)) watched "daemon-$site" "$readers"
done
await "the reference daemon's reader watched before the storm" $((deadline - SECONDS)) watched reference 1
await "every daemon online at the central subscriber before the storm" $((deadline - SECONDS)) online
say "every reader watched and every daemon online; waiting for the storm"

{
  for site in "${sites[@]}"; do
    echo "daemons ${pid_of[daemon-$site]}"
    echo "site-brokers ${pid_of[broker-$site]}"
  done
  echo "central-broker ${pid_of[central]}"
  echo "central-subscriber ${pid_of[meter]}"
  echo "reference ${pid_of[reference]}"
} >"$work/roles"
sample() { "$python" "$here/fleet_figures.py" sample "$work/roles" "$work/$1.json"; }

clean_from=$(awk -v s="$storm_start" 'BEGIN { printf "%.3f", s + 5 }')
clean_to=$(awk -v s="$clean_from" -v w="$clean_seconds" 'BEGIN { printf "%.3f", s + w }')
sleep_until "$clean_from"
sample before
say "the storm runs: $offered events/s offered; the clean window, $clean_seconds s"
sleep_until "$clean_to"
sample after

sleep_until "$(awk -v s="$clean_to" 'BEGIN { printf "%.3f", s + 5 }')"
say "$cut_site: its link cut (nft drop on tdf-s1) for $cut_seconds s"
cut_from=$(now)
fleet_cut_link "$(site_ns "$cut_site")" tdf-s1
sleep_until "$(awk -v s="$cut_from" -v c="$cut_seconds" 'BEGIN { printf "%.3f", s + c }')"
fleet_restore_link "$(site_ns "$cut_site")"
cut_to=$(now)
say "$cut_site: its link restored"

expected=$(((sites_count * readers + 1) * moves))
arrived() { [ "$(grep -c ' event ' "$meter_log")" -ge "$expected" ]; }
sleep_until "$(awk -v s="$storm_start" -v d="$storm_seconds" 'BEGIN { printf "%.3f", s + d }')"
say "the storm over; waiting (at most 120 s) for its $expected events at the central subscriber"
if ! (await "the events" 120 arrived) 2>/dev/null; then say "not every event came; the report counts them"; fi
sleep 2  # any copies that follow
stop meter TERM

cat >"$work/plan.json" <<EOF
{"hosts": {$hosts_json}, "readers": $readers, "moves": $moves, "every_ms": $every_ms,
 "storm_start": $storm_start, "clean": [$clean_from, $clean_to], "cut": ["$cut_site", $cut_from, $cut_to]}
EOF
echo "## The fleet at scale"
echo
echo "Produced by \`bench/fleet/run.sh --sites $sites_count --readers $readers --every-ms $every_ms" \
  "--clean-seconds $clean_seconds --cut-seconds $cut_seconds\` at $(date -u +'%F %R') UTC on $(nproc) processors," \
  "$(uname -sr), $(mosquitto -h 2>/dev/null | head -n1 | sed 's/ version / /'); load average" \
  "$load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
"$python" "$here/fleet_figures.py" report --log "$meter_log" --plan "$work/plan.json" \
  --samples "$work/before.json" "$work/after.json"
