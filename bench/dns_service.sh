#!/usr/bin/env bash
# Load test of the service's own DNS path: the real corvelwgs on the
# simulated PC, a tunnel configured through the signed control API, and
# dnsperf asking its DNS proxy three mixes of distinct names:
#   private  names under the access tier's private domain (the tier's server)
#   excluded names under an excluded public domain (the host's server)
#   other    names no configured domain matches (the host's server)
# Each mix is measured against dnsmasq configured as the same split
# forwarder (no cache) in front of the same servers, in rounds that
# alternate between the two, plus the servers queried directly (the limit).
# The service logs as it does in use (its log and the DNS activity log at
# their levels); the activity log's size per query is reported.
#
#   bash bench/dns_service.sh <bin dir>
#   DNS_BENCH_SECONDS per round (default 10), DNS_BENCH_ROUNDS (default 3),
#   DNS_BENCH_WARMUP seconds (default 10), DNS_BENCH_MIXES (default
#   "private excluded other"), DNS_BENCH_NAMES (default 20000),
#   DNS_BENCH_CLIENTS (20), DNS_BENCH_OUTSTANDING (200),
#   DNS_BENCH_RSS_SECONDS: one extra run of that length on the first mix
#   sampling the service's memory every 10 s (default 0: none),
#   DNS_BENCH_PERF=<file>: perf record -g of the service during its first
#   round (perf from Debian's linux-perf; DNS_BENCH_PERF_ARGS, default -g), DNS_BENCH_TRACE=<file>: the
#   service's system calls counted (perf trace -s) over that round.
# Needs root: the servers listen on port 53 of loopback addresses, as the
# service asks them there.
set -euo pipefail
bin=${1:?usage: dns_service.sh <bin dir>}
here=$(cd "$(dirname "$0")" && pwd)
seconds=${DNS_BENCH_SECONDS:-10}
warmup=${DNS_BENCH_WARMUP:-10}
rounds=${DNS_BENCH_ROUNDS:-3}
mixes=${DNS_BENCH_MIXES:-private excluded other}
names=${DNS_BENCH_NAMES:-20000}
clients=${DNS_BENCH_CLIENTS:-20}
outstanding=${DNS_BENCH_OUTSTANDING:-200}
rss_seconds=${DNS_BENCH_RSS_SECONDS:-0}
perf_out=${DNS_BENCH_PERF:-}
trace_out=${DNS_BENCH_TRACE:-}

if [ "$(id -u)" != 0 ]; then echo "dns_service.sh: needs root (name servers on port 53); skipped"; exit 0; fi
PATH=$PATH:/usr/sbin:/sbin
for p in dnsperf dnsmasq python3 curl openssl; do
  command -v "$p" >/dev/null || { echo "dns_service.sh: $p is not installed; skipped"; exit 0; }
done
[ -x "$bin/corvelwgs" ] || { echo "dns_service.sh: $bin/corvelwgs missing" >&2; exit 1; }

work=$(mktemp -d /tmp/dns-service-bench.XXXXXX)
pids=()
svc_pid=
stop_pid() {  # pid: ends it and waits for it, whatever its exit status
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$svc_pid"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/loopback.sh"

wait_dns() {  # ip port name
  for _ in $(seq 1 150); do
    if python3 - "$1" "$2" "$3" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
q = b'\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00'
for label in sys.argv[3].split('.'):
    q += bytes([len(label)]) + label.encode()
q += b'\x00\x00\x01\x00\x01'
try:
    s.sendto(q, (sys.argv[1], int(sys.argv[2]))); r = s.recv(512); sys.exit(0 if r[3] & 0x0f == 0 else 1)
except Exception:
    sys.exit(1)
PY
    then return 0; fi
    sleep 0.1
  done
  echo "dns_service.sh: no answer for $3 from $1:$2" >&2
  return 1
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Bytes and calls of write(2) and friends (the logs; not the UDP answers).
io_of() { awk '/^wchar|^syscw/ {printf "%s ", $2}' "/proc/$1/io" 2>/dev/null || echo "0 0"; }

# The access tier's name server (the tier's tunnel address in the simulated
# PC is a loopback address) and the host's (the simulated PC's DHCP server).
tier_ip=127.0.0.21
host_ip=127.0.1.53
dnsmasq_conf() {  # file listen-address lines...
  local f=$1; shift
  { printf 'bind-interfaces\nno-resolv\nno-hosts\npid-file=\nuser=%s\n' "$(id -un)"; printf '%s\n' "$@"; } >"$f"
}
dnsmasq_conf "$work/tier.conf" "listen-address=$tier_ip" "port=53" "address=/corp.bench/10.1.2.3"
dnsmasq_conf "$work/host.conf" "listen-address=$host_ip" "port=53" "address=/#/192.0.2.7"
declare -A server_pid
for s in tier host; do
  dnsmasq --keep-in-foreground --conf-file="$work/$s.conf" 2>"$work/$s.log" &
  server_pid[$s]=$!
  pids+=($!)
done
wait_dns "$tier_ip" 53 probe.corp.bench
wait_dns "$host_ip" 53 probe.other.bench

# dnsmasq as the same split forwarder, without a cache.
fw=$(free_port)
dnsmasq_conf "$work/forwarder.conf" "listen-address=127.0.0.1" "port=$fw" "cache-size=0" \
  "server=/corp.bench/$tier_ip" "server=$host_ip"
dnsmasq --keep-in-foreground --conf-file="$work/forwarder.conf" 2>"$work/forwarder.log" &
fw_pid=$!
pids+=($fw_pid)

# The service as the service control manager starts it.
api_port=$(free_port)
px=$(free_port)
root="$work/root"
mkdir -p "$root"
export CORVEL_API_SIGNING_KEY
CORVEL_API_SIGNING_KEY=$(openssl rand -hex 16)
CORVEL_SCM=sim CORVEL_DATA_ROOT="$root" CORVEL_DNS_PROXY_ADDRESS="127.0.0.5:$px" \
  "$bin/corvelwgs" -l "$api_port" wg-bench 2>"$work/scm.txt" &
svc_pid=$!
for _ in $(seq 1 200); do grep -q "status Running" "$work/scm.txt" 2>/dev/null && break; sleep 0.1; done
key() { openssl rand -base64 32; }
config=$(cat <<JSON
{"enduser_config": {"wireguard_private_key": "$(key)", "local_ip_address": "10.200.0.100"},
 "access_tiers": [
  {"id": "1", "org_id": "org", "access_tier_id": "at-bench", "dns_search_domains": "", "udp_port_number": 51820,
   "tunnel_ip_address": "$tier_ip", "cidrs": ["10.10.0.0/16"], "wireguard_public_key": "$(key)",
   "keepalive": 0, "domains": ["corp.bench"], "dns_enabled": true, "cname": "192.0.2.10", "site_name": "bench",
   "public_domains": {"include": [], "exclude": ["exc.bench"]}}],
 "service_tunnel_id": "st-bench", "expires_on": 0}
JSON
)
answer=$("$here/../scripts/signed-request" "$api_port" POST /tun/config "$config")
case "$answer" in *"[HTTP 200]"*) ;; *) echo "dns_service.sh: tunnel set-up failed: $answer" >&2; exit 1 ;; esac
wait_dns 127.0.0.5 "$px" probe.corp.bench
dnslog="$root/ProgramData/Corvel/corvelwgs/dnsactivity.log"

declare -A suffix=([private]=corp.bench [excluded]=exc.bench [other]=other.bench)
for m in $mixes; do
  for i in $(seq 1 "$names"); do echo "h$i.${suffix[$m]} A"; done >"$work/q.$m"
done

# One dnsperf run; prints "qps avg_ms p99_ms lost noerror_share cpu_us_per_query".
measure() {  # ip port pid mix [seconds]
  local t0 t1
  t0=$(cpu_ticks "$3")
  dnsperf -s "$1" -p "$2" -d "$work/q.$4" -l "${5:-$seconds}" -c "$clients" -q "$outstanding" -t 2 -v \
    >"$work/perf.out" 2>&1 || true
  t1=$(cpu_ticks "$3")
  python3 - "$work/perf.out" "$((t1 - t0))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r'Queries per second:\s+([\d.]+)', text)
avg = re.search(r'Average Latency \(s\):\s+([\d.]+)', text)
lost = re.search(r'Queries lost:\s+(\d+)', text)
done = re.search(r'Queries completed:\s+(\d+)', text)
ok = re.search(r'NOERROR (\d+)', text)
lat = sorted(float(m.group(1)) for m in re.finditer(r'^> \S+ .* ([\d.]+)$', text, re.M))
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float('nan')
n = int(done.group(1)) if done else 0
cpu = int(sys.argv[2]) * 1e6 / int(sys.argv[3]) / n if n and int(sys.argv[2]) else float('nan')
print('%s %.3f %.3f %s %.3f %.1f' % (qps.group(1) if qps else 'nan', float(avg.group(1)) * 1000 if avg else float('nan'),
                                     p99, lost.group(1) if lost else 'nan', int(ok.group(1)) / n if ok and n else 0.0,
                                     cpu))
PY
}

target_of() {  # mix -> "ip port pid" of the server asked directly
  if [ "$1" = private ]; then echo "$tier_ip 53 ${server_pid[tier]}"; else echo "$host_ip 53 ${server_pid[host]}"; fi
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
svc_rss0=$(rss_kb "$svc_pid")
: >"$work/rows"
for m in $mixes; do
  read -r dip dport dpid <<<"$(target_of "$m")"
  if [ "$warmup" -gt 0 ]; then
    measure 127.0.0.5 "$px" "$svc_pid" "$m" "$warmup" >/dev/null
    measure 127.0.0.1 "$fw" "$fw_pid" "$m" "$warmup" >/dev/null
  fi
  for r in $(seq 1 "$rounds"); do
    read -r b0 c0 <<<"$(io_of "$svc_pid")"
    perf_pid=
    if [ -n "$perf_out" ] && [ ! -e "$perf_out" ]; then
      perf record ${DNS_BENCH_PERF_ARGS:--g} -o "$perf_out" -p "$svc_pid" -- sleep "$seconds" >/dev/null 2>&1 &
      perf_pid=$!
    elif [ -n "$trace_out" ] && [ ! -e "$trace_out" ]; then
      perf trace -s -o "$trace_out" -p "$svc_pid" -- sleep "$seconds" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    s=$(measure 127.0.0.5 "$px" "$svc_pid" "$m")
    [ -z "$perf_pid" ] || wait "$perf_pid" 2>/dev/null || true
    read -r b1 c1 <<<"$(io_of "$svc_pid")"
    echo "$m $r service $s $((b1 - b0)) $((c1 - c0))" >>"$work/rows"
    echo "$m $r dnsmasq $(measure 127.0.0.1 "$fw" "$fw_pid" "$m") 0 0" >>"$work/rows"
  done
  echo "$m 1 direct $(measure "$dip" "$dport" "$dpid" "$m") 0 0" >>"$work/rows"
done
svc_rss1=$(rss_kb "$svc_pid")

rss_line=
if [ "$rss_seconds" -gt 0 ]; then
  first=${mixes%% *}
  (while sleep 10; do printf '%s ' "$(rss_kb "$svc_pid")"; done) >"$work/rss_samples" 2>/dev/null &
  sampler=$!
  measure 127.0.0.5 "$px" "$svc_pid" "$first" "$rss_seconds" >/dev/null
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  rss_line="service RSS KiB every 10 s over one ${rss_seconds}-s run of the $first mix: $(cat "$work/rss_samples")"
fi

printf 'load average before: %s, after: %s; %s names per mix, warm-up %ss, %s round(s) of %ss\n' "$load_before" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$names" "$warmup" "$rounds" "$seconds"
printf 'service RSS after start-up and tunnel: %s KiB, after the rounds: %s KiB, peak %s KiB\n' "$svc_rss0" \
  "$svc_rss1" "$(peak_kb "$svc_pid")"
[ -n "$rss_line" ] && echo "$rss_line"
python3 - "$work/rows" "$seconds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    mix, rnd, who, qps, avg, p99, lost, ok, cpu, wbytes, wcalls = line.split()
    rows.setdefault(mix, {}).setdefault(who, []).append(
        dict(qps=float(qps), avg=float(avg), p99=float(p99), lost=float(lost), ok=float(ok), cpu=float(cpu),
             wbytes=int(wbytes), wcalls=int(wcalls)))
med = lambda v: statistics.median(v) if v else float('nan')
fmt = '%-9s %-22s %10s %8s %8s %7s %8s %9s %12s %13s'
print(fmt % ('mix', 'server (median)', 'queries/s', 'avg ms', 'p99 ms', 'lost', 'NOERROR', 'CPU us/q', 'written B/q',
             'write calls/q'))
for mix, by in rows.items():
    for who, name in (('service', 'corvelwgs'), ('dnsmasq', 'dnsmasq forwarder'), ('direct', 'server directly')):
        if who not in by: continue
        v = by[who]
        qs = med([x['qps'] for x in v])
        per = lambda k: med([x[k] / (x['qps'] * float(sys.argv[2])) for x in v if x['qps']])
        svc = who == 'service'
        print(fmt % (mix, name, '%.0f' % qs, '%.3f' % med([x['avg'] for x in v]), '%.3f' % med([x['p99'] for x in v]),
                     '%.0f' % med([x['lost'] for x in v]), '%.0f%%' % (100 * med([x['ok'] for x in v])),
                     '%.1f' % med([x['cpu'] for x in v]), '%.0f' % per('wbytes') if svc else '-',
                     '%.2f' % per('wcalls') if svc else '-'))
    s, d = by.get('service', []), by.get('dnsmasq', [])
    ratios = [a['qps'] / b['qps'] for a, b in zip(s, d) if b['qps']]
    p99r = [a['p99'] / b['p99'] for a, b in zip(s, d) if b['p99']]
    direct = med([x['qps'] for x in by.get('direct', [])])
    print('%-9s ratio corvelwgs/dnsmasq: qps %.2f (rounds: %s), p99 %.2f; corvelwgs/direct: qps %.2f'
          % (mix, med(ratios), ' '.join('%.2f' % r for r in ratios), med(p99r),
             med([x['qps'] for x in s]) / direct if direct == direct and direct else float('nan')))
PY
