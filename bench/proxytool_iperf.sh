#!/usr/bin/env bash
# corvelproxy's TCP listener (mode 3) against stunnel in client mode doing
# the same job: iperf3 through each to an stunnel access tier that demands
# the client certificate. Prints throughput and CPU per GB moved (medians of
# alternating rounds), the TLS cipher each got, and the peak memory of each
# with 100 concurrent sessions.
#   bash bench/proxytool_iperf.sh <bin dir>
#   BENCH_SECONDS (per round, 10), BENCH_ROUNDS (3), BENCH_SESSIONS (100)
set -euo pipefail
bin=$(cd "${1:-build-bench/bin}" && pwd)
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
par=${BENCH_SESSIONS:-100}
for p in iperf3 stunnel openssl python3; do
  command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 0; }
done
[ -x "$bin/corvelproxy" ] || { echo "skipped: $bin/corvelproxy not built"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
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

cd "$work"
ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
ossl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cli.key -out cli.csr -subj /CN=bench
ossl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2
export HOME=$work/home XDG_CONFIG_HOME=$work/config CORVEL_APP_LOGIN_PORT=$(port)
mkdir -p "$HOME" "$XDG_CONFIG_HOME/corvelapp"
chmod 700 "$XDG_CONFIG_HOME/corvelapp"
cp cli.key "$XDG_CONFIG_HOME/corvelapp/login-key.pem"
cp cli.pem "$XDG_CONFIG_HOME/corvelapp/login-cert.pem"
cp ca.pem "$XDG_CONFIG_HOME/corvelapp/login-cacert.pem"

iperf_port=$(port); tier_port=$(port)
iperf3 -s -p "$iperf_port" >/dev/null 2>&1 & pids+=($!)
cat > tier.conf <<CONF
foreground = yes
pid =
debug = 6
[tier]
accept = 127.0.0.1:$tier_port
connect = 127.0.0.1:$iperf_port
cert = $work/srv.pem
key = $work/srv.key
CAfile = $work/ca.pem
verifyChain = yes
requireCert = yes
CONF
stunnel tier.conf >tier.log 2>&1 & pids+=($!)
waitport "$iperf_port"; waitport "$tier_port"

# The two clients under test; each started fresh for each measurement.
start_corvel() {
  local lp=$1
  "$bin/corvelproxy" -n -l "$lp" 127.0.0.1 "$tier_port" >corvel.out 2>&1 &
  echo $!
}
start_stunnel() {
  local lp=$1
  cat > client.conf <<CONF
foreground = yes
pid =
debug = 3
[client]
client = yes
accept = 127.0.0.1:$lp
connect = 127.0.0.1:$tier_port
cert = $work/cli.pem
key = $work/cli.key
CAfile = $work/ca.pem
verifyChain = yes
checkHost = localhost
CONF
  stunnel client.conf >client.log 2>&1 &
  echo $!
}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
peak_kb() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

# measure <name> <parallel> <seconds>: sets bps, bytes, cpu_s, peak, cipher
measure() {
  local name=$1 n=$2 t=$3 lp pid c0 c1 json logpos
  logpos=$(wc -l < tier.log)
  lp=$(port)
  pid=$("start_$name" "$lp")
  pids+=("$pid")
  waitport "$lp"
  c0=$(cpu_ticks "$pid")
  json=$(iperf3 -c 127.0.0.1 -p "$lp" -P "$n" -t "$t" -J) || { echo "iperf3 through $name failed: $json" >&2; return 1; }
  c1=$(cpu_ticks "$pid")
  peak=$(peak_kb "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  read -r bps bytes < <(python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bits_per_second"], e["bytes"])' <<<"$json")
  cpu_s=$(python3 -c "print(($c1-$c0)/$(getconf CLK_TCK))")
  # The tier logs the suite of every session: a fair comparison needs the same.
  cipher=$(tail -n +"$((logpos + 1))" tier.log | sed -n 's/.*ciphersuite: \([A-Z0-9_-]*\).*/\1/p' | sort -u | tr '\n' ' ')
}

# Rounds alternate between the two, so that a disturbance of the machine
# hits both alike; each round: throughput, CPU seconds per GB.
c_rounds=() s_rounds=()
for _ in $(seq "$rounds"); do
  measure corvel 1 "$secs";  c_rounds+=("$bps:$(python3 -c "print($cpu_s/($bytes/1e9))")"); c_cipher=$cipher
  measure stunnel 1 "$secs"; s_rounds+=("$bps:$(python3 -c "print($cpu_s/($bytes/1e9))")"); s_cipher=$cipher
done
measure corvel "$par" 5;   c_peak=$peak
measure stunnel "$par" 5;  s_peak=$peak

python3 - "${c_rounds[*]}" "${s_rounds[*]}" "$c_peak" "$s_peak" "$par" "$c_cipher" "$s_cipher" "$(uptime | sed 's/.*load average/load average/')" <<'PY'
import statistics, sys
c_r, s_r, cpeak, speak, par, c_ci, s_ci, load = sys.argv[1:]
parse = lambda t: [tuple(map(float, r.split(":"))) for r in t.split()]
c_r, s_r = parse(c_r), parse(s_r)
cb, sb = statistics.median(r[0] for r in c_r), statistics.median(r[0] for r in s_r)
cc, sc = statistics.median(r[1] for r in c_r), statistics.median(r[1] for r in s_r)
cpeak, speak, par = float(cpeak), float(speak), int(par)
print(f"single session, median of {len(c_r)} alternating rounds; cipher corvelproxy {c_ci.strip()}, stunnel {s_ci.strip()}")
print("  rounds (Gbit/s)  corvelproxy " + " ".join(f"{r[0]/1e9:.2f}" for r in c_r) + "   stunnel " + " ".join(f"{r[0]/1e9:.2f}" for r in s_r))
print(f"  throughput     corvelproxy {cb/1e9:.2f} Gbit/s   stunnel {sb/1e9:.2f} Gbit/s   ratio {cb/sb:.2f}x (target >= 1.0x)")
print(f"  CPU per GB     corvelproxy {cc:.2f} s/GB   stunnel {sc:.2f} s/GB")
print(f"{par} concurrent sessions")
print(f"  peak memory    corvelproxy {cpeak/1024:.1f} MiB   stunnel {speak/1024:.1f} MiB   ratio {cpeak/speak:.2f}x (target <= 1.0x)")
print(f"  {load}")
PY
