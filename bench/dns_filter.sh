#!/usr/bin/env bash
# Load test of DNS filtering as the service runs it: the real corvelwgs on
# the simulated PC, DNS filtering switched on through the signed control
# API, the filtering service played by unbound (local data only), and
# dnsperf asking the service's DNS proxy. Two transports to the filtering
# service: UDP (unbound without its TLS listener, so the filter settles on
# UDP) and DNS over TLS. Each is measured against the same queries sent to
# unbound directly over the same transport. The proxy keeps no cache. Over
# UDP, dnsmasq as a plain forwarder to the same unbound (no cache) shows
# what a lean forwarder achieves on the same machine.
#
#   bash bench/dns_filter.sh <bin dir>
#   DNS_BENCH_SECONDS per round (default 10), DNS_BENCH_ROUNDS (default 3),
#   DNS_BENCH_NAMES (default 20000), DNS_BENCH_CLIENTS (20),
#   DNS_BENCH_OUTSTANDING (200)
# Needs root: the filtering servers listen on ports 53 and 853 of a loopback
# address, where the service asks them.
set -euo pipefail
bin=${1:?usage: dns_filter.sh <bin dir>}
here=$(cd "$(dirname "$0")" && pwd)
seconds=${DNS_BENCH_SECONDS:-10}
rounds=${DNS_BENCH_ROUNDS:-3}
names=${DNS_BENCH_NAMES:-20000}
clients=${DNS_BENCH_CLIENTS:-20}
outstanding=${DNS_BENCH_OUTSTANDING:-200}

if [ "$(id -u)" != 0 ]; then echo "dns_filter.sh: needs root (filtering servers on ports 53 and 853); skipped"; exit 0; fi
PATH=$PATH:/usr/sbin:/sbin
for p in dnsperf unbound dnsmasq python3 curl openssl; do
  command -v "$p" >/dev/null || { echo "dns_filter.sh: $p is not installed; skipped"; exit 0; }
done
[ -x "$bin/corvelwgs" ] || { echo "dns_filter.sh: $bin/corvelwgs missing" >&2; exit 1; }

work=$(mktemp -d /tmp/dns-filter-bench.XXXXXX)
ub_pid=
fw_pid=
svc_pid=
check_pid=
stop_pid() {  # pid: ends it and waits for it, whatever its exit status
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$svc_pid"
  stop_pid "$fw_pid"
  stop_pid "$ub_pid"
  stop_pid "$check_pid"
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/lib/loopback.sh"

filter_ip=127.0.2.53
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dnsfilter.bench \
  -addext "subjectAltName=DNS:dnsfilter.bench" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

answers() {  # ip port: waits until a.bench. is answered there
  local ok
  for _ in $(seq 1 100); do
    ok=$(python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
q = b'\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01a\x05bench\x00\x00\x01\x00\x01'
try:
    s.sendto(q, (sys.argv[1], int(sys.argv[2]))); s.recv(512); print("ok")
except Exception:
    print("no")
PY
)
    [ "$ok" = ok ] && return 0
    sleep 0.1
  done
  return 1
}

# unbound answering every name under bench. and the health name from its
# own data; with or without its DNS-over-TLS listener.
start_unbound() {  # tls|plain
  stop_pid "$ub_pid"
  {
    printf 'server:\n  interface: %s@53\n' "$filter_ip"
    if [ "$1" = tls ]; then
      printf '  interface: %s@853\n  tls-port: 853\n  tls-service-key: "%s"\n  tls-service-pem: "%s"\n' \
        "$filter_ip" "$work/key.pem" "$work/cert.pem"
    fi
    printf '  do-daemonize: no\n  chroot: ""\n  username: ""\n  directory: "%s"\n  pidfile: ""\n' "$work"
    printf '  use-syslog: no\n  logfile: ""\n  verbosity: 0\n  do-ip6: no\n  num-threads: 1\n'
    printf '  access-control: 127.0.0.0/8 allow\n  module-config: "iterator"\n  incoming-num-tcp: 1000\n'
    printf '  local-zone: "." static\n  local-zone: "bench." redirect\n  local-data: "bench. 5 IN A 192.0.2.7"\n'
    printf '  local-data: "health.dnsfilter.test. 5 IN A 127.0.0.2"\n'
    printf 'remote-control:\n  control-enable: no\n'
  } >"$work/unbound.conf"
  unbound -d -c "$work/unbound.conf" 2>"$work/unbound.log" &
  ub_pid=$!
  answers "$filter_ip" 53 && return 0
  echo "dns_filter.sh: unbound did not come up: $(cat "$work/unbound.log")" >&2
  exit 1
}

# dnsmasq forwarding every query to unbound over UDP, caching nothing and
# answering nothing itself. It may forward as many queries at once as
# dnsperf keeps outstanding, as the proxy does.
start_forwarder() {
  stop_pid "$fw_pid"
  fw_port=$(free_port)
  printf 'bind-interfaces\nno-resolv\nno-hosts\npid-file=\nuser=%s\nlisten-address=127.0.0.1\nport=%s\ncache-size=0\ndns-forward-max=%s\nserver=%s\n' \
    "$(id -un)" "$fw_port" "$((clients * outstanding))" "$filter_ip" >"$work/forwarder.conf"
  dnsmasq --keep-in-foreground --conf-file="$work/forwarder.conf" 2>"$work/forwarder.log" &
  fw_pid=$!
  answers 127.0.0.1 "$fw_port" && return 0
  echo "dns_filter.sh: dnsmasq did not come up: $(cat "$work/forwarder.log")" >&2
  exit 1
}

# The connectivity check the filter makes before probing: open network.
check_port=$(free_port)
python3 - "$check_port" <<'PY' 2>/dev/null &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
check_pid=$!

# The service as the service control manager starts it, with the filtering
# service's names in its settings file.
api_port=$(free_port)
px=$(free_port)
root="$work/root"
mkdir -p "$root/ProgramData/Corvel/corvelwgs"
(umask 077; cat >"$root/ProgramData/Corvel/corvelwgs/settings.json" <<JSON
{"dns_filter_health_name": "health.dnsfilter.test", "dns_filter_probe_answer": "127.0.0.2",
 "dns_filter_tls_server_name": "dnsfilter.bench", "dns_filter_ca_file": "$work/cert.pem",
 "connectivity_check_url": "http://127.0.0.1:$check_port/generate_204"}
JSON
)
export CORVEL_API_SIGNING_KEY
CORVEL_API_SIGNING_KEY=$(openssl rand -hex 16)

start_service() {
  stop_pid "$svc_pid"
  rm -f "$root/ProgramData/Corvel/corvelwgs/cwgsconfig"
  CORVEL_SCM=sim CORVEL_DATA_ROOT="$root" CORVEL_DNS_PROXY_ADDRESS="127.0.0.5:$px" \
    "$bin/corvelwgs" -l "$api_port" wg-bench 2>"$work/scm.txt" &
  svc_pid=$!
  for _ in $(seq 1 200); do grep -q "status Running" "$work/scm.txt" 2>/dev/null && break; sleep 0.1; done
  local answer
  answer=$("$here/../scripts/signed-request" "$api_port" POST /tun/baseconfig \
    "{\"is_dnsfilter_enabled\": true, \"external_device_id\": \"3f2504e0-4f89-11d3-9a0c-0305e82c3301\", \"nameservers\": [\"$filter_ip\"]}")
  case "$answer" in *"[HTTP 200]"*) ;; *) echo "dns_filter.sh: base configuration failed: $answer" >&2; exit 1 ;; esac
  # The filter uses the filtering service once a probe found a transport.
  local log="$root/ProgramData/Corvel/corvelwgs/dnsactivity.log"
  for _ in $(seq 1 300); do
    grep -q "servers are reachable by protocol:$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "dns_filter.sh: the filter did not settle on $1" >&2
  grep -E "Failed to query|error" "$log" | tail -8 >&2 || true
  exit 1
}

for i in $(seq 1 "$names"); do echo "h$i.bench A"; done >"$work/q"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One dnsperf run; prints "qps p99_ms lost cpu_us_per_query".
measure() {  # ip port mode pid
  local t0 t1
  t0=$(cpu_ticks "$4")
  dnsperf -s "$1" -p "$2" -m "$3" -d "$work/q" -l "$seconds" -c "$clients" -q "$outstanding" -t 3 -v \
    >"$work/perf.out" 2>&1 || true
  t1=$(cpu_ticks "$4")
  python3 - "$work/perf.out" "$((t1 - t0))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r'Queries per second:\s+([\d.]+)', text)
lost = re.search(r'Queries lost:\s+(\d+)', text)
done = re.search(r'Queries completed:\s+(\d+)', text)
lat = sorted(float(m.group(1)) for m in re.finditer(r'^> \S+ .* ([\d.]+)$', text, re.M))
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float('nan')
n = int(done.group(1)) if done else 0
cpu = int(sys.argv[2]) * 1e6 / int(sys.argv[3]) / n if n and int(sys.argv[2]) else float('nan')
print('%s %.3f %s %.1f' % (qps.group(1) if qps else 'nan', p99, lost.group(1) if lost else 'nan', cpu))
PY
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/rows"
for transport in udp tcp-tls; do
  if [ "$transport" = udp ]; then start_unbound plain; start_forwarder; else start_unbound tls; stop_pid "$fw_pid"; fw_pid=; fi
  start_service "$transport"
  measure 127.0.0.5 "$px" udp "$svc_pid" >/dev/null  # warm-up
  direct_mode=udp
  direct_port=53
  [ "$transport" = tcp-tls ] && direct_mode=dot && direct_port=853
  for r in $(seq 1 "$rounds"); do
    echo "$transport $r service $(measure 127.0.0.5 "$px" udp "$svc_pid")" >>"$work/rows"
    echo "$transport $r direct $(measure "$filter_ip" "$direct_port" "$direct_mode" "$ub_pid")" >>"$work/rows"
    [ -z "$fw_pid" ] || echo "$transport $r forwarder $(measure 127.0.0.1 "$fw_port" udp "$fw_pid")" >>"$work/rows"
  done
  echo "$transport rss $(awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status") KiB" >>"$work/rss"
done

printf 'load average before: %s, after: %s; %s names, %s round(s) of %ss, %s clients x %s outstanding\n' \
  "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" "$names" "$rounds" "$seconds" "$clients" "$outstanding"
cat "$work/rss"
python3 - "$work/rows" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    t, rnd, who, qps, p99, lost, cpu = line.split()
    rows.setdefault(t, {}).setdefault(who, []).append(dict(qps=float(qps), p99=float(p99), lost=float(lost),
                                                          cpu=float(cpu)))
med = lambda v: statistics.median(v) if v else float('nan')
fmt = '%-8s %-36s %10s %8s %7s %9s'
print(fmt % ('to filter', 'measured (median)', 'queries/s', 'p99 ms', 'lost', 'CPU us/q'))
for t, by in rows.items():
    for who, name in (('service', 'corvelwgs proxy (client over UDP)'), ('direct', 'unbound directly (same transport)'),
                      ('forwarder', 'dnsmasq forwarder (no cache, UDP)')):
        v = by.get(who, [])
        if not v and who == 'forwarder': continue
        print(fmt % (t, name, '%.0f' % med([x['qps'] for x in v]), '%.3f' % med([x['p99'] for x in v]),
                     '%.0f' % med([x['lost'] for x in v]), '%.1f' % med([x['cpu'] for x in v])))
s_udp = med([x['qps'] for x in rows.get('udp', {}).get('service', [])])
d_udp = med([x['qps'] for x in rows.get('udp', {}).get('direct', [])])
s_dot = med([x['qps'] for x in rows.get('tcp-tls', {}).get('service', [])])
print('through the proxy over UDP / unbound directly over UDP: %.2f (target >= 0.8)' % (s_udp / d_udp))
print('through the proxy over DoT / through the proxy over UDP: %.2f (target >= 0.6)' % (s_dot / s_udp))
f_udp = med([x['qps'] for x in rows.get('udp', {}).get('forwarder', [])])
s_cpu = med([x['cpu'] for x in rows.get('udp', {}).get('service', [])])
f_cpu = med([x['cpu'] for x in rows.get('udp', {}).get('forwarder', [])])
ratio = lambda a, b: a / b if b else float('nan')
print('through the proxy over UDP / dnsmasq forwarder over UDP: queries/s %.2f, CPU us/q %.2f'
      % (ratio(s_udp, f_udp), ratio(s_cpu, f_cpu)))
PY
