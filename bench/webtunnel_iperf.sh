#!/usr/bin/env bash
# iperf3 through a WireGuard tunnel between two network namespaces (two
# wireguard-go devices), over plain UDP and over the web tunnel (the bridge
# in the device's namespace, a WebSocket-over-TLS relay demanding the client
# certificate on the access tier's port 443), in the same run. Prints
# throughput of each, the bridge's CPU seconds per GB moved, and the
# bridge's resident memory across one long run.
#   bash bench/webtunnel_iperf.sh <bin dir>
#   BENCH_SECONDS (per round, 10), BENCH_ROUNDS (3), BENCH_RSS_SECONDS (60)
#   WEBTUNNEL_TIER: corvel (the C++ relay of tools/, the default: the Python
#   relay is slower than the bridge) or python (Debian's websockets)
set -euo pipefail
bin=$(cd "${1:-build-bench/bin}" && pwd)
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
rss_secs=${BENCH_RSS_SECONDS:-60}
tier=${WEBTUNNEL_TIER:-corvel}
src=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespaces)"; exit 0; }
for p in ip wg wireguard-go iperf3 openssl; do
  command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 0; }
done
[ -e /dev/net/tun ] || { echo "skipped: /dev/net/tun is unavailable"; exit 0; }
[ -x "$bin/webtunnel_bridge" ] || { echo "skipped: $bin/webtunnel_bridge not built"; exit 0; }
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "skipped: python3-websockets is not installed"; exit 0; }

umask 077
work=$(mktemp -d)
nsa=cvbwa$$ nsb=cvbwb$$ wga=cvbga$$ wgb=cvbgb$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -f "/var/run/wireguard/$wga.sock" "/var/run/wireguard/$wgb.sock"
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

ip netns add "$nsa"; ip netns add "$nsb"
ip -n "$nsa" link set lo up; ip -n "$nsb" link set lo up
ip -n "$nsa" link add va type veth peer name vb netns "$nsb"
ip -n "$nsa" addr add 10.77.0.1/24 dev va; ip -n "$nsa" link set va up
ip -n "$nsb" addr add 10.77.0.2/24 dev vb; ip -n "$nsb" link set vb up

waitsock() { for _ in $(seq 200); do [ -S "/var/run/wireguard/$1.sock" ] && return 0; sleep 0.05; done; return 1; }
ip netns exec "$nsa" env WG_PROCESS_FOREGROUND=1 wireguard-go "$wga" >wga.log 2>&1 & pids+=($!)
ip netns exec "$nsb" env WG_PROCESS_FOREGROUND=1 wireguard-go "$wgb" >wgb.log 2>&1 & pids+=($!)
waitsock "$wga"; waitsock "$wgb"
wg genkey > a.key; wg genkey > b.key
pa=$(wg pubkey < a.key); pb=$(wg pubkey < b.key)
ip netns exec "$nsb" wg set "$wgb" listen-port 51821 private-key b.key peer "$pa" allowed-ips 10.100.0.1/32
ip -n "$nsb" addr add 10.100.0.2/24 dev "$wgb"; ip -n "$nsb" link set "$wgb" up
ip -n "$nsa" addr add 10.100.0.1/24 dev "$wga"; ip -n "$nsa" link set "$wga" up
ip netns exec "$nsb" iperf3 -s -B 10.100.0.2 >/dev/null 2>&1 & pids+=($!)

ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=tier
printf 'subjectAltName=DNS:webtunnel.bench.vxe-internal\n' > san.ext
ossl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cli.key -out cli.csr -subj /CN=device
ossl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2

# The access tier's WebSocket end, relaying to its wireguard-go.
if [ "$tier" = corvel ] && [ -x "$bin/webtunnel_tier" ]; then
  ip netns exec "$nsb" "$bin/webtunnel_tier" 10.77.0.2 443 srv.pem srv.key ca.pem 127.0.0.1:51821 ready >tier.log 2>&1 & pids+=($!)
else
  tier=python
  ip netns exec "$nsb" /usr/bin/python3 "$src/tests/e2e/webtunnel/ws_relay.py" 10.77.0.2 443 srv.pem srv.key ca.pem \
    127.0.0.1:51821 ready >tier.log 2>&1 & pids+=($!)
fi
for _ in $(seq 200); do [ -e ready ] && break; sleep 0.05; done
[ -e ready ] || { echo "the access tier relay did not start: $(cat tier.log)" >&2; exit 1; }

# The bridge, as the service starts it for one access tier.
ip netns exec "$nsa" "$bin/webtunnel_bridge" 10.77.0.2:443 127.0.0.1:51820 webtunnel.bench.vxe-internal \
  cli.key cli.pem ca.pem >bridge.out 2>bridge.log & bridge=$!; pids+=($bridge)
for _ in $(seq 200); do grep -q '^port ' bridge.out && break; sleep 0.05; done
bport=$(sed -n 's/^port //p' bridge.out)
[ -n "$bport" ] || { echo "the bridge did not start: $(cat bridge.log)" >&2; exit 1; }

via_udp()  { ip netns exec "$nsa" wg set "$wga" listen-port 51820 private-key a.key peer "$pb" endpoint 10.77.0.2:51821 allowed-ips 10.100.0.2/32 persistent-keepalive 1; }
via_web()  { ip netns exec "$nsa" wg set "$wga" listen-port 51820 private-key a.key peer "$pb" endpoint "127.0.0.1:$bport" allowed-ips 10.100.0.2/32 persistent-keepalive 1; }
settle()   { for _ in $(seq 100); do ip netns exec "$nsa" ping -c 1 -W 1 10.100.0.2 >/dev/null 2>&1 && return 0; done; echo "no path across the tunnel" >&2; return 1; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
# iperf3 <seconds>: sets bps, bytes
run_iperf() {
  local json
  json=$(ip netns exec "$nsa" iperf3 -c 10.100.0.2 -t "$1" -J) || { echo "iperf3 failed: $json" >&2; return 1; }
  read -r bps bytes < <(/usr/bin/python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bits_per_second"], e["bytes"])' <<<"$json")
}

u_rounds=() w_rounds=()
for _ in $(seq "$rounds"); do
  via_udp; settle; run_iperf "$secs"; u_rounds+=("$bps")
  via_web; settle
  c0=$(cpu_ticks "$bridge"); run_iperf "$secs"; c1=$(cpu_ticks "$bridge")
  w_rounds+=("$bps:$(/usr/bin/python3 -c "print(($c1-$c0)/$(getconf CLK_TCK)/($bytes/1e9))")")
done

# Memory across one long run over the web tunnel, sampled every second.
via_web; settle
rss=()
ip netns exec "$nsa" iperf3 -c 10.100.0.2 -t "$rss_secs" >/dev/null 2>&1 & iperf=$!
for _ in $(seq "$rss_secs"); do
  rss+=("$(awk '/VmRSS/{print $2}' "/proc/$bridge/status")")
  sleep 1
done
wait "$iperf" || true
peak=$(awk '/VmHWM/{print $2}' "/proc/$bridge/status")
kill "$bridge"; wait "$bridge" 2>/dev/null || true
counters=$(grep '^udp_in' bridge.out || true)

/usr/bin/python3 - "${u_rounds[*]}" "${w_rounds[*]}" "${rss[*]}" "$peak" "$tier" "$counters" "$(uptime | sed 's/.*load average/load average/')" <<'PY'
import statistics, sys
u_r, w_r, rss, peak, tier, counters, load = sys.argv[1:]
u = [float(x) for x in u_r.split()]
w = [tuple(map(float, x.split(":"))) for x in w_r.split()]
ub, wb = statistics.median(u), statistics.median(r[0] for r in w)
wc = statistics.median(r[1] for r in w)
rss = [int(x) for x in rss.split()]
print(f"WireGuard (wireguard-go) between two namespaces, iperf3 single stream, median of {len(u)} alternating rounds")
print("  rounds (Gbit/s)  plain UDP " + " ".join(f"{x/1e9:.2f}" for x in u) + "   web tunnel " + " ".join(f"{r[0]/1e9:.2f}" for r in w))
print(f"  throughput     plain UDP {ub/1e9:.2f} Gbit/s   web tunnel {wb/1e9:.2f} Gbit/s   ratio {wb/ub:.2f}x (target >= 0.5x)")
print(f"  bridge CPU     {wc:.2f} s/GB   (access tier relay: {tier})")
half = len(rss) // 2
first, second = max(rss[:half] or [0]), max(rss[half:] or [0])
print(f"  bridge RSS over {len(rss)} s: first half max {first/1024:.1f} MiB, second half max {second/1024:.1f} MiB, peak {int(peak)/1024:.1f} MiB (flat: second half <= first half + 1 MiB: {'yes' if second <= first + 1024 else 'NO'})")
print(f"  bridge counters: {counters}")
print(f"  {load}")
PY
