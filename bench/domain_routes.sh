#!/usr/bin/env bash
# Cost of learning domain routes: a real corvelwgs on the simulated PC,
# configured through its signed control API with a tunnel whose access tier
# answers names at its tunnel address (a dnsmasq on 127.0.0.31:53 giving each
# of 10,000 names its own address), and dnsperf asking the service's DNS
# proxy for every name once (learning) and then again for a while (known).
# Three servers in front of the same tier:
#   learn   - the tunnel includes the queried domain: every new address
#             becomes an allowed IP and a route;
#   plain   - the same tunnel resolves the names as its own DNS server, no
#             include domain: nothing is learnt;
#   dnsmasq - a plain forwarder (no cache).
# Prints queries per second, p99 latency and the service's resident memory
# (at start, peak, and 2 s after DELETE /tun/delete, which empties a cache
# that large), and the ratios against "plain".
#
#   bash bench/domain_routes.sh <bin dir>
#   DOMAIN_BENCH_NAMES (default 10000), DOMAIN_BENCH_SECONDS (default 5),
#   DOMAIN_BENCH_ROUNDS (default 3: the two services alternate, each figure
#   is the median of its rounds; a learning pass lasts well under a second)
# Needs root (a name server on port 53 of a loopback address).
set -euo pipefail
bin=${1:?usage: domain_routes.sh <bin dir>}
names=${DOMAIN_BENCH_NAMES:-10000}
seconds=${DOMAIN_BENCH_SECONDS:-5}
rounds=${DOMAIN_BENCH_ROUNDS:-3}
here=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "domain_routes.sh: needs root (port 53 on a loopback address); skipped"; exit 0; }
for p in dnsperf dnsmasq python3 curl openssl; do
  command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin:/sbin
  command -v "$p" >/dev/null || { echo "domain_routes.sh: $p is not installed; skipped"; exit 0; }
done
[ -x "$bin/corvelwgs" ] || { echo "domain_routes.sh: $bin/corvelwgs missing" >&2; exit 1; }

work=$(mktemp -d /tmp/domain-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_dns() {  # ip port
  for _ in $(seq 1 300); do
    dig +short +tries=1 +time=1 @"$1" -p "$2" probe.inc.bench A >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "domain_routes.sh: nothing answers on $1:$2" >&2
  return 1
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# The heap and stacks alone: file-backed pages (the program's code) grow as
# code runs for the first time and never shrink.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
anon_kb() { awk '/RssAnon/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# The tier's name server: every name its own address, from a hosts file.
tier=127.0.0.31
python3 - "$names" >"$work/hosts" <<'PY'
import sys
n = int(sys.argv[1])
print('100.64.0.1 probe.inc.bench')
for i in range(n):
    print('100.%d.%d.%d n%d.inc.bench' % (64 + i // 65536, (i // 256) % 256, i % 256, i))
PY
awk '{print $2 " A"}' "$work/hosts" | tail -n +2 >"$work/queries"
cat >"$work/tier.conf" <<CONF
port=53
listen-address=$tier
bind-interfaces
no-resolv
no-hosts
addn-hosts=$work/hosts
pid-file=
user=root
CONF
dnsmasq --keep-in-foreground --conf-file="$work/tier.conf" 2>"$work/tier.log" &
pids+=($!)
wait_dns "$tier" 53

key=$(head -c 24 /dev/urandom | base64)
wgkey() { head -c 32 /dev/urandom | base64; }
tunnel() {  # include domains json, name servers json
  cat <<JSON
{"enduser_config": {"wireguard_private_key": "$(wgkey)", "local_ip_address": "10.200.0.100", "name_resolution": {"name_servers": $2}},
 "access_tiers": [{"access_tier_id": "at-1", "udp_port_number": 51820, "tunnel_ip_address": "$tier",
   "cidrs": ["10.10.0.0/16"], "public_domains": {"include": $1}, "wireguard_public_key": "$(wgkey)",
   "cname": "192.0.2.10", "site_name": "bench"}], "service_tunnel_id": "st-bench"}
JSON
}

# One service run: "qps_learn p99_learn qps_known p99_known rss_start rss_peak rss_after_delete"
service_run() {  # name includes nameservers
  local root="$work/$1" api dns pid
  mkdir -p "$root"
  api=$(free_port)
  dns=$(free_port)
  CORVEL_DATA_ROOT=$root CORVEL_SCM=sim CORVEL_API_SIGNING_KEY=$key CORVEL_DNS_PROXY_ADDRESS=127.0.0.1:$dns \
    "$bin/corvelwgs" -l "$api" wgb >"$root/out" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 1 600); do grep -q "status Running" "$root/out" && break; sleep 0.2; done
  local start anon_start
  start=$(rss_kb "$pid")
  anon_start=$(anon_kb "$pid")
  CORVEL_API_SIGNING_KEY=$key bash "$here/scripts/signed-request" "$api" POST /tun/config "$(tunnel "$2" "$3")" \
    >"$root/setup" 2>&1
  grep -q '"error_code":0' "$root/setup" || {
    echo "domain_routes.sh: set-up failed: $(cat "$root/setup")" >&2
    kill -9 "$pid"
    return 1
  }
  wait_dns 127.0.0.1 "$dns"
  local t0 t1
  t0=$(cpu_ticks "$pid")
  dnsperf -s 127.0.0.1 -p "$dns" -d "$work/queries" -n 1 -c 20 -q 200 -t 5 -v >"$root/learn" 2>&1 || true
  t1=$(cpu_ticks "$pid")
  dnsperf -s 127.0.0.1 -p "$dns" -d "$work/queries" -l "$seconds" -c 20 -q 200 -t 5 -v >"$root/known" 2>&1 || true
  local peak
  peak=$(peak_kb "$pid")
  # A delete that never returns is a finding, not a hung benchmark.
  if ! CORVEL_API_SIGNING_KEY=$key timeout 60 bash "$here/scripts/signed-request" "$api" DELETE /tun/delete \
    >"$root/delete" 2>&1; then
    echo "domain_routes.sh: DELETE /tun/delete did not answer within 60 s" >&2
    kill -9 "$pid"
    return 1
  fi
  # The deleted tunnel's DNS proxy ends once its last queries let go of it
  # on the I/O threads, just after DELETE answered.
  sleep 2
  echo "$(figures "$root/learn") $(figures "$root/known") $start $peak $(rss_kb "$pid") $anon_start $(anon_kb "$pid") \
    $(( (t1 - t0) * 1000000 / $(getconf CLK_TCK) / names ))"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

figures() {  # dnsperf -v output -> "qps p99_ms"
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r'Queries per second:\s+([\d.]+)', text)
lat = sorted(float(m.group(1)) for m in re.finditer(r'^> \S+ .* ([\d.]+)$', text, re.M))
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float('nan')
print('%s %.3f' % (qps.group(1) if qps else 'nan', p99))
PY
}

: >"$work/learn.rows"
: >"$work/plain.rows"
for r in $(seq 1 "$rounds"); do
  service_run "learn$r" '["inc.bench"]' '[]' >>"$work/learn.rows"
  service_run "plain$r" '[]' "[\"$tier\"]" >>"$work/plain.rows"
done

fw=$(free_port)
cat >"$work/forwarder.conf" <<CONF
port=$fw
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
pid-file=
user=root
cache-size=0
server=$tier#53
CONF
dnsmasq --keep-in-foreground --conf-file="$work/forwarder.conf" 2>"$work/forwarder.log" &
pids+=($!)
wait_dns 127.0.0.1 "$fw"
dnsperf -s 127.0.0.1 -p "$fw" -d "$work/queries" -n 1 -c 20 -q 200 -t 5 -v >"$work/fw.learn" 2>&1 || true
dnsperf -s 127.0.0.1 -p "$fw" -d "$work/queries" -l "$seconds" -c 20 -q 200 -t 5 -v >"$work/fw.known" 2>&1 || true
forwarder="$(figures "$work/fw.learn") $(figures "$work/fw.known")"

printf '%s names, %s round(s); load average %s\n' "$names" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/learn.rows" "$work/plain.rows" "$forwarder" <<'PY'
import statistics, sys
runs = [[[float(x) for x in line.split()] for line in open(f)] for f in sys.argv[1:3]]
for name, rs in zip(('learn', 'plain'), runs):
    print('  %s rounds, learn q/s: %s' % (name, ' '.join('%.0f' % r[0] for r in rs)))
rows = [[statistics.median(col) for col in zip(*rs)] for rs in runs] + [[float(x) for x in sys.argv[3].split()]]
fmt = '%-34s %12s %10s %12s %10s %10s %10s %12s'
print(fmt % ('server', 'learn q/s', 'p99 ms', 'known q/s', 'p99 ms', 'RSS start', 'RSS peak', 'RSS deleted'))
for name, r in zip(('corvelwgs, include domain (learns)', 'corvelwgs, tunnel DNS (no learning)',
                    'dnsmasq forwarder (no cache)'), rows):
    mem = ['%d KiB' % x for x in r[4:7]] if len(r) > 4 else ['', '', '']
    print(fmt % (name, '%.0f' % r[0], '%.3f' % r[1], '%.0f' % r[2], '%.3f' % r[3], *mem))
learn, plain = rows[0], rows[1]
print('learning costs %.0f%% of throughput on first sight (%.0f%% once known); '
      'RSS 2 s after delete is %.0f%% of the start' % (100 * (1 - learn[0] / plain[0]), 100 * (1 - learn[2] / plain[2]),
                                                      100 * learn[6] / learn[4]))
print('service CPU per query of the learning pass: %.0f us with the include domain, %.0f us without'
      % (learn[9], plain[9]))
for name, r in (('include domain', learn), ('tunnel DNS', plain)):
    print('  %s: anonymous RSS (heap, stacks) %d KiB at start, %d KiB after delete (%.0f%%)' %
          (name, r[7], r[8], 100 * r[8] / r[7]))
PY
