#!/usr/bin/env bash
# A fleet of three sites and a central broker, each in a network namespace of
# its own: every site runs tallidord --sim publishing to its own mosquitto,
# bridged over TLS with a password to the central mosquitto, where
# examples/fleet_subscriber.py reads every site. Checks that every key event
# arrives once and in order, across a cut link, a site broker killed and a
# site daemon killed; that the central broker refuses a wrong password and
# keeps each site to its own topics; and that what the network names reaches
# the terminal escaped. Needs root (ip netns, nft).
#   tests/fleet/run.sh --build-dir DIR   (tallidord, tallidord-sim and tdusb built there)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build-fleet
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "the fleet test needs root: it makes network namespaces" >&2; exit 1; }

python=/usr/bin/python3  # Debian's, with python3-paho-mqtt
subscriber=$root/examples/fleet_subscriber.py
daemon=$build/daemon/tallidord
tdusb=$build/tools/tdusb/tdusb
moves=5  # key moves per site and round
central_ns=td-fleet-central
central_ip=10.77.0.1
sites=(site1 site2 site3)
work=$(mktemp -d /tmp/td-fleet.XXXXXX)
json_log=$work/subscriber.log  # the central subscriber's JSON lines
text_log=$work/subscriber-text.log
source "$here/fleet_net.sh"

say() { printf '%s\n' "fleet: $*"; }
fail() { printf '%s\n' "FAILED: $*" >&2; exit 1; }
site_ns() { echo "td-fleet-$1"; }
check() { "$python" "$here/fleet_log.py" "$json_log" "$@"; }
lines() { check lines; }

cleanup() {
  local status=$?
  set +e
  stop_all
  fleet_delete_namespaces "$central_ns" "${sites[@]/#/td-fleet-}"
  if [ $status -ne 0 ]; then
    for log in "$work"/*.log; do echo "---- $(basename "$log")"; tail -n 20 "$log"; done
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

start_daemon() {  # site
  rm -f "$work/$1.sock"
  start "daemon-$1" "$(site_ns "$1")" "$daemon" --sim --config /dev/null --socket "$work/$1.sock" \
    --mqtt mqtt://127.0.0.1:1883 --mqtt-site "$1" --mqtt-host "host${1#site}"
  await "the daemon of $1 answering" 20 "$tdusb" daemon --socket "$work/$1.sock" status
}

declare -A moved=()
# Moves the key on the first virtual reader of SITE COUNT times: off, on, off...
move_keys() {
  local site=$1 count=$2 order
  for _ in $(seq "$count"); do
    if [ $((${moved[$site]:-0} % 2)) -eq 0 ]; then order=remove; else order=place; fi
    "$tdusb" daemon --socket "$work/$site.sock" sim "$order" >>"$work/moves.log" 2>&1 || fail "$site: tdusb daemon sim $order"
    moved[$site]=$((${moved[$site]:-0} + 1))
  done
}

say "network: $central_ns at $central_ip, and ${sites[*]} each linked to it by a veth pair"
fleet_network "$central_ns" "$central_ip" "${sites[@]/#/td-fleet-}"

say "certificates: a CA, and the central broker's for $central_ip; a password for each site and the reader"
fleet_certificates "$central_ip"
fleet_passwords "${sites[@]}"
printf 'reader:%s\n' "not-${password[reader]}" >"$work/wrong.login"
chmod 600 "$work/wrong.login"
fleet_central_conf central "$central_ip"
for site in "${sites[@]}"; do fleet_site_conf "broker-$site" "$site" "$central_ip"; done

say "central broker: TLS on $central_ip:8883, passwords, each site's user writing only its own topics"
start_broker central "$central_ns"
central_url=mqtts://$central_ip:8883
start subscriber "$central_ns" "$python" "$subscriber" "$central_url" --cafile "$work/ca.pem" \
  --password-file "$work/reader.login" --json --client-id fleet-json
start subscriber-text "$central_ns" "$python" "$subscriber" "$central_url" --cafile "$work/ca.pem" \
  --password-file "$work/reader.login" --client-id fleet-text
check wait kind=subscribed >/dev/null
await "the text subscriber subscribed" 30 grep -q "^subscribed" "$text_log"

for site in "${sites[@]}"; do
  start_broker "broker-$site" "$(site_ns "$site")"
  check wait kind=bridge site="$site" connected=true >/dev/null
  say "$site: its broker bridged to the central one"
done
declare -A boot=()
for site in "${sites[@]}"; do
  start_daemon "$site"
  check wait kind=state site="$site" attached=true watching=true >/dev/null
  say "$site: tallidord --sim online, its reader's state at the central subscriber"
done

say "every site moves its key $moves times"
mark=$(lines)
for site in "${sites[@]}"; do move_keys "$site" "$moves"; done
for site in "${sites[@]}"; do
  boot[$site]=$(check events --site "$site" --count "$moves" --after "$mark")
done

say "site1: the link to the central broker cut (nft drop on tdf-s1)"
start local-site1 "$(site_ns site1)" "$python" "$subscriber" mqtt://127.0.0.1:1883 --json \
  --topic 'tallidor/site1/+/reader/+/event'
"$python" "$here/fleet_log.py" "$work/local-site1.log" wait kind=subscribed >/dev/null
fleet_cut_link "$(site_ns site1)" tdf-s1
if ip netns exec "$(site_ns site1)" timeout 10 bash -c ": <>/dev/tcp/$central_ip/8883" 2>/dev/null; then
  fail "site1 still reaches $central_ip through the cut"
fi
mark=$(lines)
move_keys site1 "$moves"
"$python" "$here/fleet_log.py" "$work/local-site1.log" events --site site1 --count "$moves" \
  --first-seq $((moves + 1)) --boot "${boot[site1]}" >/dev/null
check absent --after "$mark" kind=event site=site1
say "site1: $moves events at its own broker, none at the central one while the link is cut"
fleet_restore_link "$(site_ns site1)"
say "site1: the link restored"
check events --site site1 --count "$moves" --after "$mark" --first-seq $((moves + 1)) \
  --boot "${boot[site1]}" --timeout 90 >/dev/null
stop local-site1 TERM

say "site2: its broker killed (SIGKILL); the central broker publishes the bridge's will"
mark=$(lines)
stop broker-site2 KILL
down=$(check wait --after "$mark" kind=bridge site=site2 connected=false)
move_keys site2 "$moves"
start_broker broker-site2 "$(site_ns site2)"
check wait --after "$down" kind=bridge site=site2 connected=true >/dev/null
check wait --after "$mark" kind=daemon site=site2 presence=online --timeout 60 >/dev/null
say "site2: its broker back, the daemon online again with its events made meanwhile"
check events --site site2 --count "$moves" --after "$mark" --first-seq $((moves + 1)) \
  --boot "${boot[site2]}" --timeout 60 >/dev/null

say "site3: its daemon killed (SIGKILL); the site broker publishes its will"
mark=$(lines)
stop daemon-site3 KILL
offline=$(check wait --after "$mark" kind=daemon site=site3 presence=offline)
moved[site3]=0  # a new daemon's virtual reader starts with its key on
start_daemon site3
check wait --after "$offline" kind=daemon site=site3 presence=online >/dev/null
check wait --after "$offline" kind=state site=site3 attached=true watching=true "boot!=${boot[site3]}" >/dev/null
say "site3: offline, then online with a new boot"
move_keys site3 "$moves"
check events --site site3 --count "$moves" --after "$offline" --new-boot-not "${boot[site3]}" >/dev/null

say "central broker: a wrong password is refused"
if refused=$(ip netns exec "$central_ns" timeout 30 "$python" "$subscriber" "$central_url" \
  --cafile "$work/ca.pem" --password-file "$work/wrong.login" 2>&1); then
  fail "the subscriber with a wrong password was let in: $refused"
fi
case $refused in
  *"refused the connection"*) say "refused: $refused" ;;
  *) fail "the subscriber with a wrong password did not end as refused: $refused" ;;
esac

say "central broker: site1 may not write site2's topics, the reader may not write at all"
publish() {  # user topic message
  ip netns exec "$(site_ns site1)" timeout 30 mosquitto_pub -h "$central_ip" -p 8883 --cafile "$work/ca.pem" \
    -u "$1" -P "${password[$1]}" -q 1 -t "$2" -m "$3" >>"$work/publish.log" 2>&1 || true
}
mark=$(lines)
publish site1 tallidor/site2/host2/daemon offline
publish reader tallidor/site3/host3/daemon offline
# A topic no daemon publishes, with a right-to-left override in its name and
# an escape sequence in its payload: both must reach the terminal escaped.
marker=$'tallidor/site1/marker\xe2\x80\xae'  # U+202E
publish site1 "$marker" $'\e[2J a payload from the network'
check wait --after "$mark" kind=other 'topic=tallidor/site1/marker\u202e' >/dev/null
check absent --after "$mark" kind=daemon presence=offline
say "the forged presences were not passed on; the marker behind them was"

say "the text subscriber: every site's readers, and nothing raw from the network"
await "the text subscriber's marker line" 30 grep -qF 'tallidor/site1/marker\u202e: \x1b[2J a payload' "$text_log"
stop subscriber-text TERM
if grep -q -e $'\e' -e $'\xe2\x80\xae' "$text_log"; then fail "a raw control character reached the text subscriber"; fi
for site in "${sites[@]}"; do
  grep -q "^  $site/host${site#site} reader .*: attached" "$text_log" ||
    fail "the text subscriber's summary has no attached reader of $site"
done
grep -A4 "^readers now:" "$text_log" | sed 's/^/  /'

say "the whole run at the central subscriber, (boot, seq) tracked"
check history --site site1 --counts $((2 * moves))
check history --site site2 --counts $((2 * moves))
check history --site site3 --counts "$moves,$moves"
say "all checks passed"
