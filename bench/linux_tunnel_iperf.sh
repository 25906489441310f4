#!/usr/bin/env bash
# iperf3 between two network namespaces, in one run: over the bare veth (the
# limit), over two wireguard-go devices configured by hand with `wg` (the
# anchor), and over the tunnel corvelwgs sets up on the Linux backend
# through its signed control API. Also corvelwgs's set-up time from POST to
# Healthy (the reply; median of 5) and its resident memory, idle with the
# tunnel up. Needs root.
# Usage: bench/linux_tunnel_iperf.sh [bin-dir]
#   LINUX_BENCH_SECONDS per iperf3 run (10), LINUX_BENCH_ROUNDS (3)
set -euo pipefail
bin=$(cd "${1:-build-bench/bin}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${LINUX_BENCH_SECONDS:-10}
rounds=${LINUX_BENCH_ROUNDS:-3}
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root (network namespaces)"; exit 0; fi
for p in iperf3 wireguard-go wg ip; do
  command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 0; }
done

dev=cvb-dev-$$ at=cvb-at-$$ work=$(mktemp -d /tmp/corvel-bench.XXXXXX)
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$dev" 2>/dev/null
  ip netns del "$at" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "linux_tunnel_iperf.sh: $*" >&2
  [ -f "$work/service.out" ] && tail -n 20 "$work/service.out" >&2
  exit 1
}
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# wireguard-go for interface $2 in namespace $1, keyed with $3, listening on $4.
wggo() {
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go "$2" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 100 test -S "/var/run/wireguard/$2.sock" || return 1
  printf '%s\n' "$3" >"$work/$2.key"
  ip netns exec "$1" wg set "$2" private-key "$work/$2.key" listen-port "$4"
}
# Gbit/s of one iperf3 run from the device to $1, port $2.
gbits() {
  ip netns exec "$dev" iperf3 -c "$1" -p "$2" -t "$secs" -J >"$work/iperf.json" ||
    fail "iperf3 to $1:$2 failed: $(head -c 300 "$work/iperf.json")"
  /usr/bin/python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e9))' \
    "$work/iperf.json"
}

ip netns add "$dev"
ip netns add "$at"
ip -n "$dev" link set lo up
ip -n "$at" link set lo up
ip -n "$dev" link add vdev type veth peer name vat netns "$at"
ip -n "$dev" addr add 10.241.0.1/24 dev vdev
ip -n "$at" addr add 10.241.0.2/24 dev vat
ip -n "$dev" link set vdev up
ip -n "$at" link set vat up
ip -n "$dev" route add default via 10.241.0.2

tier_key=$(wg genkey) dev_key=$(wg genkey)
tier_pub=$(printf '%s' "$tier_key" | wg pubkey) dev_pub=$(printf '%s' "$dev_key" | wg pubkey)
# The access tier: one device for both tunnels (one peer at a time).
wggo "$at" cvbat$$ "$tier_key" 51820 || fail "the access tier's wireguard-go did not start"
ip netns exec "$at" wg set cvbat$$ peer "$dev_pub" allowed-ips 10.242.0.100/32
ip -n "$at" addr add 10.242.0.1/24 dev cvbat$$
ip -n "$at" link set cvbat$$ up
ip netns exec "$at" iperf3 -s -B 10.241.0.2 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$at" iperf3 -s -B 10.242.0.1 -p 5202 >/dev/null 2>&1 &
pids+=($!)
wait_for 50 ip netns exec "$dev" bash -c 'exec 3<>/dev/tcp/10.241.0.2/5201' || fail "iperf3 on the veth did not start"

# The anchor: the device's side by hand, made for a round and removed
# after it (wireguard-go ends with its interface).
hand_up() {
  wggo "$dev" cvbhand$$ "$dev_key" 51821 || fail "the hand-configured wireguard-go did not start"
  ip netns exec "$dev" wg set cvbhand$$ peer "$tier_pub" endpoint 10.241.0.2:51820 allowed-ips 10.242.0.1/32 \
    persistent-keepalive 5
  ip -n "$dev" addr add 10.242.0.100/32 dev cvbhand$$
  ip -n "$dev" link set cvbhand$$ mtu 1380 up
  ip -n "$dev" route add 10.242.0.1/32 dev cvbhand$$
  wait_for 100 ip netns exec "$dev" ping -c1 -W1 10.242.0.1 || fail "no ping over the hand-configured tunnel"
}
hand_down() { ip -n "$dev" link del cvbhand$$; }

# The service.
export CORVEL_API_SIGNING_KEY=$(openssl rand -hex 16)
ip netns exec "$dev" env CORVEL_PLATFORM=linux CORVEL_DATA_ROOT="$work" CORVEL_SCM=sim \
  "$bin/corvelwgs" -l 8119 cvbsvc$$ >"$work/service.out" 2>&1 &
svc=$!
pids+=($svc)
wait_for 300 grep -q "status Running" "$work/service.out" || fail "corvelwgs did not start"
config="{\"enduser_config\": {\"wireguard_private_key\": \"$dev_key\", \"local_ip_address\": \"10.242.0.100\"},
 \"access_tiers\": [{\"id\": \"1\", \"org_id\": \"o\", \"access_tier_id\": \"at\", \"dns_search_domains\": \"\",
   \"udp_port_number\": 51820, \"tunnel_ip_address\": \"10.242.0.1\", \"cidrs\": [],
   \"wireguard_public_key\": \"$tier_pub\", \"keepalive\": 0, \"domains\": [], \"dns_enabled\": false,
   \"cname\": \"10.241.0.2\", \"site_name\": \"b\"}], \"service_tunnel_id\": \"st\", \"expires_on\": 0}"
api() { ip netns exec "$dev" "$here/scripts/signed-request" 8119 "$@"; }
# The reply comes once the set-up's pings crossed; error code 0 is Healthy.
service_up() {
  local reply
  reply=$(api POST /tun/config "$config")
  case "$reply" in *'"error_code":0'*) ;; *) fail "set-up failed: $reply" ;; esac
}
service_down() { api DELETE /tun/delete >/dev/null; }

setups=()
for i in 1 2 3 4 5; do
  [ "$i" -eq 1 ] || service_down
  t0=$(date +%s%N)
  service_up
  t1=$(date +%s%N)
  setups+=($(( (t1 - t0) / 1000000 )))
done
service_down

load0=$(cut -d' ' -f1-3 /proc/loadavg)
# Rounds alternate, so a load change on the shared machine falls on all three.
veths=() hands=() services=()
for r in $(seq "$rounds"); do
  veths+=($(gbits 10.241.0.2 5201))
  hand_up
  hands+=($(gbits 10.242.0.1 5202))
  hand_down
  service_up
  services+=($(gbits 10.242.0.1 5202))
  [ "$r" -eq "$rounds" ] || service_down
done
load1=$(cut -d' ' -f1-3 /proc/loadavg)
sleep 5  # idle with the tunnel up
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { /usr/bin/python3 -c "print('%.2f' % ($1 / $2))"; }
veth=$(median "${veths[@]}") hand=$(median "${hands[@]}") service=$(median "${services[@]}")
setup_ms=$(median "${setups[@]}")
echo "iperf3 ${secs}s x $rounds alternating rounds, device -> access tier (Gbit/s, median; rounds in brackets):"
echo "  bare veth (the limit):         $veth  [${veths[*]}]"
echo "  wireguard-go by hand (anchor): $hand  [${hands[*]}]  ($(ratio "$hand" "$veth")x veth)"
echo "  corvelwgs tunnel:              $service  [${services[*]}]  ($(ratio "$service" "$hand")x hand-configured, target >= 0.95x)"
echo "corvelwgs set-up, POST to Healthy: median ${setup_ms} ms of 5 (${setups[*]})"
echo "corvelwgs idle RSS with the tunnel up: $((rss_kb / 1024)) MB ($rss_kb kB; target <= 20 MB)"
echo "load average (1, 5, 15 min) before the rounds: $load0; after: $load1; $(nproc) CPUs"
