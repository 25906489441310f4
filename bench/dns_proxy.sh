#!/usr/bin/env bash
# Load test of the DNS proxy: dnsperf against the proxy, and in the same run
# against dnsmasq configured as a plain forwarder (no cache), both in front
# of the same local upstream (a dnsmasq answering from its configuration).
# Each server is warmed up first; then prints queries per second, average
# and 99th-percentile latency (medians over rounds that alternate between
# the two), resident memory after the warm-up and at the end (their
# difference is the growth), peak resident memory, and the ratios.
#
#   bash bench/dns_proxy.sh <bin dir>
#   DNS_BENCH_SECONDS per round (default 10), DNS_BENCH_ROUNDS (default 3;
#   ROUNDS=1 SECONDS=60 for the memory check), DNS_BENCH_WARMUP (default 15;
#   the proxy's socket pool and heap settle within about 30 s of load),
#   DNS_BENCH_CLIENTS, DNS_BENCH_OUTSTANDING,
#   DNS_BENCH_PROXY_ARGS (extra dnsproxy_bench options, e.g. "--io-threads 1")
set -euo pipefail
bin=${1:?usage: dns_proxy.sh <bin dir>}
seconds=${DNS_BENCH_SECONDS:-10}
warmup=${DNS_BENCH_WARMUP:-15}
rounds=${DNS_BENCH_ROUNDS:-3}
clients=${DNS_BENCH_CLIENTS:-20}
outstanding=${DNS_BENCH_OUTSTANDING:-200}
read -r -a proxy_args <<<"${DNS_BENCH_PROXY_ARGS:-}"

for p in dnsperf dnsmasq python3; do
  command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin:/sbin
  command -v "$p" >/dev/null || { echo "dns_proxy.sh: $p is not installed; skipped"; exit 0; }
done
[ -x "$bin/dnsproxy_bench" ] || { echo "dns_proxy.sh: $bin/dnsproxy_bench missing" >&2; exit 1; }

work=$(mktemp -d /tmp/dns-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/loopback.sh"

wait_dns() {  # port
  for _ in $(seq 1 100); do
    if python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
q = b'\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x05bench\x04test\x00\x00\x01\x00\x01'
try:
    s.sendto(q, ('127.0.0.1', int(sys.argv[1]))); s.recv(512); sys.exit(0)
except Exception:
    sys.exit(1)
PY
    then return 0; fi
    sleep 0.1
  done
  echo "dns_proxy.sh: nothing answers on port $1" >&2
  return 1
}

peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

up=$(free_port)
cat >"$work/upstream.conf" <<CONF
port=$up
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
pid-file=
user=$(id -un)
address=/bench.test/192.0.2.1
CONF
dnsmasq --keep-in-foreground --conf-file="$work/upstream.conf" 2>"$work/upstream.log" &
pids+=($!)
wait_dns "$up"

fw=$(free_port)
cat >"$work/forwarder.conf" <<CONF
port=$fw
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
pid-file=
user=$(id -un)
cache-size=0
server=127.0.0.1#$up
CONF
dnsmasq --keep-in-foreground --conf-file="$work/forwarder.conf" 2>"$work/forwarder.log" &
fw_pid=$!
pids+=($fw_pid)

px=$(free_port)
"$bin/dnsproxy_bench" --listen "127.0.0.1:$px" --upstream "127.0.0.1:$up" "${proxy_args[@]}" >"$work/proxy.log" 2>&1 &
px_pid=$!
pids+=($px_pid)
wait_dns "$fw"
wait_dns "$px"

for i in $(seq 1 5000); do echo "h$i.bench.test A"; done >"$work/queries"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One dnsperf run; prints "qps avg_ms p99_ms lost cpu_us_per_query" (the
# server's own processor time, which machine load does not inflate much).
measure() {  # port pid [seconds]
  local t0 t1
  t0=$(cpu_ticks "$2")
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "${3:-$seconds}" -c "$clients" -q "$outstanding" -t 2 -v \
    >"$work/perf.$1" 2>&1 || true
  t1=$(cpu_ticks "$2")
  python3 - "$work/perf.$1" "$((t1 - t0))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r'Queries per second:\s+([\d.]+)', text)
avg = re.search(r'Average Latency \(s\):\s+([\d.]+)', text)
lost = re.search(r'Queries lost:\s+(\d+)', text)
done = re.search(r'Queries completed:\s+(\d+)', text)
lat = sorted(float(m.group(1)) for m in re.finditer(r'^> \S+ .* ([\d.]+)$', text, re.M))
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float('nan')
cpu = int(sys.argv[2]) * 1e6 / int(sys.argv[3]) / int(done.group(1)) if done and int(done.group(1)) else float('nan')
print('%s %.3f %.3f %s %.1f' % (qps.group(1) if qps else 'nan', float(avg.group(1)) * 1000 if avg else float('nan'), p99,
                                lost.group(1) if lost else '?', cpu))
PY
}

# Warm-up, then rounds that alternate between the two servers so that both
# see the same machine load; resident memory after the warm-up and at the
# end of the last round.
[ "$warmup" -gt 0 ] && measure "$px" "$px_pid" "$warmup" >/dev/null && measure "$fw" "$fw_pid" "$warmup" >/dev/null
px_rss0=$(rss_kb "$px_pid")
fw_rss0=$(rss_kb "$fw_pid")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The proxy's resident memory every 10 seconds, to tell a plateau from growth.
(while sleep 10; do printf '%s ' "$(rss_kb "$px_pid")"; done) >"$work/rss_samples" 2>/dev/null &
sampler=$!
: >"$work/rounds"
for r in $(seq 1 "$rounds"); do
  echo "$r $(measure "$px" "$px_pid") $(measure "$fw" "$fw_pid")" >>"$work/rounds"
done
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
px_rss1=$(rss_kb "$px_pid")
fw_rss1=$(rss_kb "$fw_pid")

printf 'load average before: %s, after: %s; warm-up %ss each, %s round(s) of %ss each\n' "$load_before" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$warmup" "$rounds" "$seconds"
printf 'proxy RSS KiB every 10 s after the warm-up: %s\n' "$(cat "$work/rss_samples")"
python3 - "$work/rounds" "$px_rss0" "$px_rss1" "$(peak_kb "$px_pid")" "$fw_rss0" "$fw_rss1" "$(peak_kb "$fw_pid")" <<'PY'
import statistics, sys
rows = [[float(x) if x not in ('nan', '?') else float('nan') for x in l.split()] for l in open(sys.argv[1])]
px_mem = [int(x) for x in sys.argv[2:5]]
fw_mem = [int(x) for x in sys.argv[5:8]]
med = lambda v: statistics.median(v) if v else float('nan')
r = lambda x, y: x / y if y else float('nan')
PX, FW = 1, 6  # column of each server's first figure: qps avg p99 lost cpu
fmt = '%-30s %10s %8s %8s %6s %8s %11s %11s %8s %9s'
print(fmt % ('server (median of rounds)', 'queries/s', 'avg ms', 'p99 ms', 'lost', 'CPU us/q', 'RSS warm', 'RSS end',
             'growth', 'peak'))
for name, off, mem in (('dns proxy', PX, px_mem), ('dnsmasq forwarder (no cache)', FW, fw_mem)):
    m = [med([row[off + i] for row in rows]) for i in range(5)]
    print(fmt % (name, '%.0f' % m[0], '%.3f' % m[1], '%.3f' % m[2], '%.0f' % m[3], '%.1f' % m[4], '%d KiB' % mem[0],
                 '%d KiB' % mem[1], '%d KiB' % (mem[1] - mem[0]), '%d KiB' % mem[2]))
if len(rows) > 1:
    for row in rows:
        print('  round %d: proxy %.0f q/s p99 %.3f ms, dnsmasq %.0f q/s p99 %.3f ms, qps ratio %.2f'
              % (row[0], row[PX], row[PX + 2], row[FW], row[FW + 2], r(row[PX], row[FW])))
print('ratio proxy/dnsmasq (median of rounds): qps %.2f, avg latency %.2f, p99 latency %.2f, CPU per query %.2f; '
      'peak memory %.2f' % (med([r(x[PX], x[FW]) for x in rows]), med([r(x[PX + 1], x[FW + 1]) for x in rows]),
                            med([r(x[PX + 2], x[FW + 2]) for x in rows]), med([r(x[PX + 4], x[FW + 4]) for x in rows]),
                            r(px_mem[2], fw_mem[2])))
PY
