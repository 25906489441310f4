#!/usr/bin/env bash
# Load test of the DNS proxy: dnsperf against the proxy, and in the same run
# against dnsmasq configured as a plain forwarder (no cache), both in front
# of the same local upstream (a dnsmasq answering from its configuration).
# Each server is warmed up first; then prints queries per second, average
# and 99th-percentile latency, resident memory after the warm-up and at the
# end of the run (their difference is the growth), peak resident memory,
# and the ratios.
#
#   bash bench/dns_proxy.sh <bin dir>
#   DNS_BENCH_SECONDS (default 10; 60 for the memory check), DNS_BENCH_WARMUP
#   (default 5), DNS_BENCH_CLIENTS, DNS_BENCH_OUTSTANDING,
#   DNS_BENCH_PROXY_ARGS (extra dnsproxy_bench options, e.g. "--io-threads 1")
set -euo pipefail
bin=${1:?usage: dns_proxy.sh <bin dir>}
seconds=${DNS_BENCH_SECONDS:-10}
warmup=${DNS_BENCH_WARMUP:-5}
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

free_port() {
  python3 - <<'PY'
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0)); port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(('127.0.0.1', port)); print(port); break
    except OSError:
        pass
    finally:
        t.close(); u.close()
PY
}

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

# One dnsperf run; prints "qps avg_ms p99_ms lost".
measure() {  # port [seconds]
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "${2:-$seconds}" -c "$clients" -q "$outstanding" -t 2 -v \
    >"$work/perf.$1" 2>&1 || true
  python3 - "$work/perf.$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r'Queries per second:\s+([\d.]+)', text)
avg = re.search(r'Average Latency \(s\):\s+([\d.]+)', text)
lost = re.search(r'Queries lost:\s+(\d+)', text)
lat = sorted(float(m.group(1)) for m in re.finditer(r'^> \S+ .* ([\d.]+)$', text, re.M))
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float('nan')
print('%s %.3f %.3f %s' % (qps.group(1) if qps else 'nan', float(avg.group(1)) * 1000 if avg else float('nan'), p99,
                           lost.group(1) if lost else '?'))
PY
}

# Warm-up, memory after it, the measured run, memory at its end.
run() {  # port pid -> "qps avg p99 lost rss_after_warmup rss_end peak"
  [ "$warmup" -gt 0 ] && measure "$1" "$warmup" >/dev/null
  local before
  before=$(rss_kb "$2")
  read -r qps avg p99 lost < <(measure "$1")
  echo "$qps $avg $p99 $lost $before $(rss_kb "$2") $(peak_kb "$2")"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
read -r px_qps px_avg px_p99 px_lost px_rss0 px_rss1 px_mem < <(run "$px" "$px_pid")
read -r fw_qps fw_avg fw_p99 fw_lost fw_rss0 fw_rss1 fw_mem < <(run "$fw" "$fw_pid")

printf 'load average before: %s, after: %s; warm-up %ss each\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" "$warmup"
printf '%-28s %11s %8s %8s %6s %12s %12s %10s %10s\n' "server (${seconds}s, ${clients} clients)" "queries/s" "avg ms" \
  "p99 ms" "lost" "RSS warm KiB" "RSS end KiB" "growth" "peak KiB"
printf '%-28s %11.0f %8s %8s %6s %12s %12s %10s %10s\n' "dns proxy" "$px_qps" "$px_avg" "$px_p99" "$px_lost" "$px_rss0" \
  "$px_rss1" "$((px_rss1 - px_rss0))" "$px_mem"
printf '%-28s %11.0f %8s %8s %6s %12s %12s %10s %10s\n' "dnsmasq forwarder (no cache)" "$fw_qps" "$fw_avg" "$fw_p99" \
  "$fw_lost" "$fw_rss0" "$fw_rss1" "$((fw_rss1 - fw_rss0))" "$fw_mem"
python3 - "$px_qps" "$fw_qps" "$px_avg" "$fw_avg" "$px_p99" "$fw_p99" "$px_mem" "$fw_mem" <<'PY'
import sys
a = [float(x) if x not in ('nan', '') else float('nan') for x in sys.argv[1:]]
r = lambda x, y: x / y if y else float('nan')
print('ratio proxy/dnsmasq: qps %.2f, avg latency %.2f, p99 latency %.2f, peak memory %.2f'
      % (r(a[0], a[1]), r(a[2], a[3]), r(a[4], a[5]), r(a[6], a[7])))
PY
