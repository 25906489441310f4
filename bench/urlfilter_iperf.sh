#!/usr/bin/env bash
# corvelwgs's URL-filter proxy chaining CONNECTs to the web-filtering agent:
# iperf3 through a CONNECT tunnel (socat on the client side) across the real
# service (simulated host, URL filtering switched on through the signed
# control API), the agent being stunnel (TLS) in front of tinyproxy. Beside
# it, the same CONNECT relayed by tinyproxy alone (no TLS hop), and the same
# chain with a plain stunnel client in place of the service. Prints
# throughput (medians of alternating rounds), the service's CPU seconds per
# GB moved, and the service's memory with idle tunnels open through it.
#   bash bench/urlfilter_iperf.sh <bin dir>
#   BENCH_SECONDS (per round, 10), BENCH_ROUNDS (3), BENCH_TUNNELS (500)
# It runs in network, mount and PID namespaces of its own (root): the
# service asks the agent for its connectivity-check host every few seconds,
# and the namespace's hosts file puts that host on loopback.
set -euo pipefail
bin=$(cd "${1:-build-bench/bin}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
tunnels=${BENCH_TUNNELS:-500}

if [ -z "${URLBENCH_WORK:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespace)"; exit 0; }
  for p in iperf3 stunnel tinyproxy socat openssl python3 curl unshare ip mount timeout; do
    command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 0; }
  done
  [ -x "$bin/corvelwgs" ] || { echo "skipped: $bin/corvelwgs not built"; exit 0; }
  python3 -c 'import cryptography' 2>/dev/null || { echo "skipped: python3-cryptography is not installed"; exit 0; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Whatever is left when the inner run ends goes with its PID namespace.
  rc=0
  URLBENCH_WORK=$work timeout --kill-after=10 $((rounds * secs * 3 + 300)) \
    unshare --net --pid --fork --kill-child --mount-proc -- bash "$0" "$bin" || rc=$?
  exit "$rc"
fi

work=$URLBENCH_WORK
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
cd "$work"
# shellcheck source=bench/lib/loopback.sh
source "$src/bench/lib/loopback.sh"

ip link set lo up
check_host=$(sed -n 's|.*kDefaultConnectivityCheckURL\[\] = "http://\([^/:"]*\).*|\1|p' "$src/src/reachability/cportal.h")
[ -n "$check_host" ] || { echo "the connectivity-check host is not in src/reachability/cportal.h" >&2; exit 1; }
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$check_host" > hosts
mount --bind hosts /etc/hosts

# Waits until something listens on the port, without connecting to it (a
# stray connection would reach the iperf3 server as a bogus test).
waitport() {
  local hex
  hex=$(printf ':%04X [0-9A-F]+:0000 0A' "$1")
  for _ in $(seq 200); do
    grep -Eqs "$hex" /proc/net/tcp /proc/net/tcp6 && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2; return 1
}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
ossl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext

iperf_port=$(free_port); hold_port=$(free_port); tiny_port=$(free_port); agent_port=$(free_port)
api_port=$(free_port); proxy_port=$(free_port); sc_port=$(free_port)
iperf3 -s -p "$iperf_port" >/dev/null 2>&1 & pids+=($!)
# The tunnels' far end, and what the agent reaches for the service's check.
python3 "$src/bench/lib/tunnels.py" serve "$hold_port" 443 >hold.log 2>&1 & pids+=($!)

# The agent: tinyproxy reaching only loopback, behind stunnel's TLS.
printf '^127\\.0\\.0\\.1$\n^%s$\n' "${check_host//./\\.}" > allowed
cat > tinyproxy.conf <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 600
Allow 127.0.0.1
ConnectPort $iperf_port
ConnectPort $hold_port
ConnectPort 443
Filter "$work/allowed"
FilterDefaultDeny Yes
MaxClients 2000
LogLevel Warning
LogFile "$work/tinyproxy.log"
CONF
tinyproxy -d -c tinyproxy.conf >tinyproxy.out 2>&1 & tiny=$!; pids+=($tiny)
cat > agent.conf <<CONF
foreground = yes
pid =
debug = 4
[agent]
accept = 127.0.0.1:$agent_port
connect = 127.0.0.1:$tiny_port
cert = $work/srv.pem
key = $work/srv.key
CONF
stunnel agent.conf >agent.log 2>&1 & pids+=($!)
waitport "$iperf_port"; waitport "$hold_port"; waitport "$tiny_port"; waitport "$agent_port"

# The service, with the device's reporting token where the desktop
# application leaves it, trusting the agent's CA as a system root, and the
# descriptor limit its systemd unit gives it (as far as the hard limit here
# allows).
nofile=$(sed -n 's/^LimitNOFILE=//p' "$src/packaging/corvelwgs.service")
root=$work/root
mkdir -p "$root/ProgramData/Corvel/corvelwgs"
python3 - "$root/ProgramData/Corvel" <<'PY'
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, nonce = os.urandom(32), os.urandom(12)
sealed = AESGCM(key).encrypt(nonce, json.dumps({"reporting": "bench-token"}).encode(), None)
with open(os.path.join(sys.argv[1], "hardware-id"), "w") as f:
    json.dump({"key": base64.b64encode(key).decode()}, f)
with open(os.path.join(sys.argv[1], "tokens.json"), "w") as f:
    f.write(base64.b64encode(nonce + sealed[-16:] + sealed[:-16]).decode())
PY
export CORVEL_API_SIGNING_KEY
CORVEL_API_SIGNING_KEY=$(openssl rand -hex 16)
(
  if [ -n "$nofile" ]; then
    hard=$(ulimit -Hn)
    [ "$hard" = unlimited ] || [ "$nofile" -le "$hard" ] || nofile=$hard
    ulimit -Sn "$nofile"
  fi
  CORVEL_SCM=sim CORVEL_DATA_ROOT=$root SSL_CERT_FILE=$work/ca.pem \
    exec "$bin/corvelwgs" --listenport "$api_port" wg0
) >svc.out 2>&1 & svc=$!; pids+=($svc)
waitport "$api_port"
body=$(printf '{"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null,"url_filter_cfg":{"is_url_filter_enabled":true,"url_for_pac":"http://127.0.0.1:%s/proxy.pac","local_listen_address":"127.0.0.1:%s","fwd_agent_address":"localhost:%s"}}' \
  "$(free_port)" "$proxy_port" "$agent_port")
answer=$(bash "$src/scripts/signed-request" "$api_port" POST /tun/baseconfig "$body" 2>&1 || true)
if ! grep -q '^\[HTTP 200\]' <<<"$answer"; then
  svc_ok=
  echo "corvelwgs did not switch URL filtering on (POST /tun/baseconfig: $(tr '\n' ' ' <<<"$answer")): its figures are left out"
else
  svc_ok=1
  waitport "$proxy_port"
fi
plog=$root/ProgramData/Corvel/corvelwgs/localproxy.log

# The stunnel client in the service's place: plain TCP in, TLS to the agent.
cat > client.conf <<CONF
foreground = yes
pid =
debug = 4
[client]
client = yes
accept = 127.0.0.1:$sc_port
connect = 127.0.0.1:$agent_port
CAfile = $work/ca.pem
verifyChain = yes
checkHost = localhost
CONF
stunnel client.conf >client.log 2>&1 & sclient=$!; pids+=($sclient)
waitport "$sc_port"

# measure <proxy port> <pid whose CPU counts>: sets bps, bytes, cpu_s
measure() {
  local pp=$1 pid=$2 lp socat c0 c1 json
  lp=$(free_port)
  socat -b 131072 "TCP-LISTEN:$lp,bind=127.0.0.1,reuseaddr,fork" "PROXY:127.0.0.1:127.0.0.1:$iperf_port,proxyport=$pp" \
    2>socat.log & socat=$!; pids+=($socat)
  waitport "$lp"
  c0=$(cpu_ticks "$pid")
  json=$(iperf3 -c 127.0.0.1 -p "$lp" -t "$secs" -J) || { echo "iperf3 through port $pp failed: $json" >&2; return 1; }
  c1=$(cpu_ticks "$pid")
  kill "$socat"; wait "$socat" 2>/dev/null || true
  read -r bps bytes < <(python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bits_per_second"], e["bytes"])' <<<"$json")
  cpu_s=$(python3 -c "print(($c1-$c0)/$(getconf CLK_TCK))")
}
per_gb() { python3 -c "print($cpu_s/($bytes/1e9))"; }

# Idle tunnels first, on the fresh service: its memory before, with them
# open (sampled for a few seconds), and its peak.
rss0= rss1= hwm=
if [ -n "$svc_ok" ]; then
  rss0=$(kib "$svc" VmRSS)
  mkfifo hold.in
  python3 "$src/bench/lib/tunnels.py" open "$proxy_port" "127.0.0.1:$hold_port" "$tunnels" <hold.in >open.out 2>&1 &
  opener=$!; pids+=($opener)
  exec 3>hold.in
  for _ in $(seq 1200); do
    grep -q '^open ' open.out && break
    kill -0 "$opener" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^open ' open.out || { echo "the tunnels did not open: $(cat open.out)" >&2; exit 1; }
  rss1=0
  for _ in $(seq 5); do
    r=$(kib "$svc" VmRSS); [ "$r" -gt "$rss1" ] && rss1=$r
    sleep 1
  done
  hwm=$(kib "$svc" VmHWM)
  exec 3>&-
  wait "$opener" 2>/dev/null || true
fi

c_rounds=() s_rounds=() t_rounds=()
for _ in $(seq "$rounds"); do
  if [ -n "$svc_ok" ]; then measure "$proxy_port" "$svc"; c_rounds+=("$bps:$(per_gb)"); fi
  measure "$sc_port" "$sclient"; s_rounds+=("$bps:$(per_gb)")
  measure "$tiny_port" "$tiny"; t_rounds+=("$bps:$(per_gb)")
done
chained=0 direct=0
if [ -n "$svc_ok" ]; then
  chained=$(grep -c 'through swg-agent' "$plog" || true)
  direct=$(grep -c 'proxying directly' "$plog" || true)
fi

python3 - "${c_rounds[*]:-}" "${s_rounds[*]}" "${t_rounds[*]}" "${rss0:-0}" "${rss1:-0}" "${hwm:-0}" "$tunnels" \
  "$chained" "$direct" "$(uptime | sed 's/.*load average/load average/')" <<'PY'
import statistics, sys
c_r, s_r, t_r, rss0, rss1, hwm, n, chained, direct, load = sys.argv[1:]
parse = lambda t: [tuple(map(float, r.split(":"))) for r in t.split()]
c_r, s_r, t_r = parse(c_r), parse(s_r), parse(t_r)
med = lambda rs, i: statistics.median(r[i] for r in rs)
fmt = lambda rs: " ".join(f"{r[0]/1e9:.2f}" for r in rs)
sb, tb = med(s_r, 0), med(t_r, 0)
print(f"iperf3 single stream through a CONNECT tunnel (socat), median of {len(s_r)} alternating rounds")
print(f"  rounds (Gbit/s)  corvelwgs chain {fmt(c_r) or '-'}   stunnel-client chain {fmt(s_r)}   tinyproxy alone {fmt(t_r)}")
if c_r:
    cb, cc = med(c_r, 0), med(c_r, 1)
    print(f"  throughput     corvelwgs chain {cb/1e9:.2f} Gbit/s   stunnel-client chain {sb/1e9:.2f} Gbit/s"
          f"   ratio {cb/sb:.2f}x (target >= 1.0x)   tinyproxy alone {tb/1e9:.2f} Gbit/s")
    print(f"  CPU per GB     corvelwgs {cc:.2f} s/GB   stunnel client {med(s_r, 1):.2f} s/GB")
    print(f"  CONNECTs in the service's proxy log: {chained} through the agent, {direct} direct")
    rss0, rss1, hwm, n = int(rss0), int(rss1), int(hwm), int(n)
    print(f"{n} idle tunnels through corvelwgs")
    print(f"  memory         before {rss0/1024:.1f} MiB   with them open {rss1/1024:.1f} MiB"
          f" ({(rss1-rss0)/n:.1f} KiB each)   peak {hwm/1024:.1f} MiB (target < 30 MB: {'yes' if hwm*1024 < 30e6 else 'NO'})")
else:
    print(f"  throughput     stunnel-client chain {sb/1e9:.2f} Gbit/s   tinyproxy alone {tb/1e9:.2f} Gbit/s")
    print(f"  CPU per GB     stunnel client {med(s_r, 1):.2f} s/GB")
print(f"  {load}")
PY
