# shellcheck shell=bash
# The pieces of a fleet in network namespaces, shared by the fleet test
# (tests/fleet/run.sh) and the fleet benchmark (bench/fleet/run.sh): the
# namespaces and their links, the CA and the central broker's certificate,
# the passwords and the ACL, the brokers' configurations, the link cut, and
# the processes started in the namespaces. Sourced, not run. The caller sets
# `work` (a folder of its own) and defines `fail MESSAGE` (which exits).
# Needs root.

declare -A pid_of=()  # NAME -> pid of what start started
declare -A password=()  # user -> password, made by fleet_passwords

# Starts NAME in NAMESPACE in the background, its output in $work/NAME.log.
# (ip netns exec runs the command in its own process, so $! is its pid.)
start() {
  local name=$1 namespace=$2; shift 2
  ip netns exec "$namespace" "$@" >"$work/$name.log" 2>&1 &
  pid_of[$name]=$!
}

# Ends NAME with SIGNAL and waits for it.
stop() {
  local name=$1 signal=$2
  kill "-$signal" "${pid_of[$name]}"
  wait "${pid_of[$name]}" 2>/dev/null || true
  unset "pid_of[$name]"
}

# Kills (SIGKILL) and waits for everything start started and stop did not end.
stop_all() {
  local name
  for name in "${!pid_of[@]}"; do kill -KILL "${pid_of[$name]}" 2>/dev/null; done
  for name in "${!pid_of[@]}"; do wait "${pid_of[$name]}" 2>/dev/null; done
  pid_of=()
}

# Polls COMMAND until it succeeds, for at most SECONDS.
await() {
  local what=$1 bound=$2; shift 2
  local deadline=$((SECONDS + bound))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "$what within $bound s"
    sleep 0.1
  done
}

broker_runs() { grep -q "running" "$work/$1.log"; }

# Starts mosquitto as NAME in NAMESPACE with $work/NAME.conf.
start_broker() {  # name namespace
  start "$1" "$2" mosquitto -c "$work/$1.conf"
  await "$1 running" 20 broker_runs "$1"
}

# The central namespace with CENTRAL_IP on its loopback, and each site's
# namespace (the Nth from 1) linked to it by a veth pair, tdf-sN in the site
# (10.77.N.2) and tdf-cN in the centre (10.77.N.1), at most 254 sites.
# Namespaces left by an earlier run killed outright are made anew.
fleet_network() {  # central-namespace central-ip site-namespace...
  local central=$1 central_ip=$2; shift 2
  local namespace number=0
  for namespace in "$central" "$@"; do
    ip netns del "$namespace" 2>/dev/null || true
    ip netns add "$namespace"
    ip -n "$namespace" link set lo up
  done
  ip -n "$central" addr add "$central_ip/32" dev lo
  for namespace in "$@"; do
    number=$((number + 1))
    ip link add "tdf-s$number" netns "$namespace" type veth peer name "tdf-c$number" netns "$central"
    ip -n "$central" addr add "10.77.$number.1/24" dev "tdf-c$number"
    ip -n "$namespace" addr add "10.77.$number.2/24" dev "tdf-s$number"
    ip -n "$central" link set "tdf-c$number" up
    ip -n "$namespace" link set "tdf-s$number" up
    ip -n "$namespace" route add "$central_ip/32" via "10.77.$number.1"
  done
}

fleet_delete_namespaces() {  # namespace...
  local namespace
  for namespace in "$@"; do ip netns del "$namespace" 2>/dev/null; done
  return 0
}

# In $work: a CA (ca.pem, ca.key) and the central broker's certificate for
# CENTRAL_IP (central.pem, central.key).
fleet_certificates() {  # central-ip
  (
    cd "$work" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=td-fleet-ca \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
      -keyout central.key -out central.csr 2>/dev/null
    echo "subjectAltName=IP:$1" >central.cnf
    openssl x509 -req -in central.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out central.pem \
      -extfile central.cnf 2>/dev/null
  )
}

# A random password for each user, in password[] and in the central broker's
# $work/passwords; $work/reader.login for the subscribers (user reader); and
# $work/acl: reader reads tallidor/#, each site's user writes tallidor/SITE/#.
fleet_passwords() {  # site...
  local user
  for user in reader "$@"; do
    password[$user]=$(openssl rand -hex 16)
    printf '%s:%s\n' "$user" "${password[$user]}"
  done >"$work/passwords"
  mosquitto_passwd -U "$work/passwords"
  printf 'reader:%s\n' "${password[reader]}" >"$work/reader.login"
  chmod 600 "$work/reader.login"
  {
    printf 'user reader\ntopic read tallidor/#\n'
    for user in "$@"; do printf '\nuser %s\ntopic write tallidor/%s/#\n' "$user" "$user"; done
  } >"$work/acl"
}

fleet_common_conf="user root
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information"

# $work/NAME.conf of the central broker: TLS on CENTRAL_IP:8883, the
# passwords and the ACL of fleet_passwords.
fleet_central_conf() {  # name central-ip
  cat >"$work/$1.conf" <<EOF
$fleet_common_conf
listener 8883 $2
certfile $work/central.pem
keyfile $work/central.key
allow_anonymous false
password_file $work/passwords
acl_file $work/acl
EOF
}

# $work/NAME.conf of SITE's broker: 127.0.0.1:1883, bridged over TLS (the CA
# checked) as the site's user to CENTRAL_IP:8883, tallidor/SITE/# out at
# QoS 1, the bridge's state on tallidor/SITE/bridge.
fleet_site_conf() {  # name site central-ip
  cat >"$work/$1.conf" <<EOF
$fleet_common_conf
listener 1883 127.0.0.1
allow_anonymous true
connection central-$2
address $3:8883
bridge_cafile $work/ca.pem
remote_username $2
remote_password ${password[$2]}
remote_clientid bridge-$2
cleansession false
keepalive_interval 30
restart_timeout 1 2
notifications true
notification_topic tallidor/$2/bridge
topic tallidor/$2/# out 1
EOF
}

# Drops everything in and out of INTERFACE in NAMESPACE (nft), and takes it
# back; the site's processes do not notice but for their connections.
fleet_cut_link() {  # namespace interface
  ip netns exec "$1" nft -f - <<EOF
table inet td_fleet_cut {
  chain input { type filter hook input priority 0; iifname "$2" drop; }
  chain output { type filter hook output priority 0; oifname "$2" drop; }
}
EOF
}

fleet_restore_link() {  # namespace
  ip netns exec "$1" nft delete table inet td_fleet_cut
}
