#!/usr/bin/env bash
# Relay throughput of corvelproxy's RD gateway (mode 6, WebSocket transport)
# against its TCP listener (mode 3) in the same run, both through the same
# access tier (stunnel demanding the client certificate, in front of
# tinyproxy as the CONNECT endpoint) to the same sink. A scripted client
# (tests/e2e/proxytool/rdg_client.py) pushes data packets through the
# gateway, and raw bytes through mode 3; the sink answers each session with
# the count it received. Mode 3 carries the same CONNECT request to tinyproxy
# inside its stream (the client sends it), so both cross the same tier.
# Prints MB/s of both (medians of alternating rounds)
# and the ratio (target >= 0.8x), then the peak memory of each with 50
# concurrent sessions (target: gateway <= mode 3 x 1.5).
#   bash bench/rdg_gateway.sh <bin dir>
#   RDG_BENCH_MB per session (default 200), RDG_BENCH_ROUNDS (3),
#   RDG_BENCH_SESSIONS (50), RDG_BENCH_SESSION_MB (4, per concurrent session)
set -euo pipefail
bin=$(cd "${1:-build-bench/bin}" && pwd)
mb=${RDG_BENCH_MB:-200}
rounds=${RDG_BENCH_ROUNDS:-3}
par=${RDG_BENCH_SESSIONS:-50}
par_mb=${RDG_BENCH_SESSION_MB:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
client=$root/tests/e2e/proxytool/rdg_client.py
py=/usr/bin/python3
for p in stunnel tinyproxy openssl; do
  command -v "$p" >/dev/null || { echo "skipped: $p is not installed"; exit 0; }
done
[ -x "$py" ] || { echo "skipped: /usr/bin/python3 missing"; exit 0; }
[ -x "$bin/corvelproxy" ] || { echo "skipped: $bin/corvelproxy not built"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do
    $py -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),timeout=0.2)" 2>/dev/null && return 0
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

# The sink: reads a session's bytes, answers with their count, closes.
sink_port=$(port)
cat > sink.py <<'PY'
import socket, sys, threading
want = int(sys.argv[2])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(256)
def serve(c):
    n = 0
    try:
        while n < want:
            b = c.recv(262144)
            if not b:
                break
            n += len(b)
        c.sendall(str(n).encode())
    finally:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
tp_port=$(port); tier_port=$(port)
cat > tinyproxy.conf <<CONF
Port $tp_port
Listen 127.0.0.1
Timeout 120
Allow 127.0.0.1
LogLevel Warning
MaxClients 400
CONF
tinyproxy -d -c tinyproxy.conf >tinyproxy.log 2>&1 & pids+=($!)
cat > tier.conf <<CONF
foreground = yes
pid =
debug = 3
[tier]
accept = 127.0.0.1:$tier_port
connect = 127.0.0.1:$tp_port
cert = $work/srv.pem
key = $work/srv.key
CAfile = $work/ca.pem
verifyChain = yes
requireCert = yes
CONF
stunnel tier.conf >tier.log 2>&1 & pids+=($!)
waitport "$tp_port"; waitport "$tier_port"

peak_kb() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

# run <mode> <sessions> <bytes per session>: sets mbps, peak
run() {
  local mode=$1 n=$2 bytes=$3 lp pid out sinkpid
  $py sink.py "$sink_port" "$bytes" >/dev/null 2>&1 & sinkpid=$!; pids+=("$sinkpid")
  waitport "$sink_port"
  lp=$(port)
  if [ "$mode" = gateway ]; then
    "$bin/corvelproxy" -n -r -l "$lp" 127.0.0.1 "$tier_port" >gw.out 2>&1 & pid=$!
  else
    "$bin/corvelproxy" -n -l "$lp" 127.0.0.1 "$tier_port" >tcp.out 2>&1 & pid=$!
  fi
  pids+=("$pid")
  waitport "$lp"
  if [ "$mode" = gateway ]; then
    out=$($py "$client" push --port "$lp" --cafile ca.pem --server 127.0.0.1 --server-port "$sink_port" \
      --bytes "$bytes" --sessions "$n")
  else
    out=$($py "$client" push-tcp --port "$lp" --server 127.0.0.1 --server-port "$sink_port" --bytes "$bytes" \
      --sessions "$n")
  fi
  peak=$(peak_kb "$pid")
  kill "$pid" "$sinkpid"; wait "$pid" "$sinkpid" 2>/dev/null || true
  read -r ok mbps < <($py -c 'import json,sys; j=json.loads(sys.stdin.read()); print(j["ok"], j["mb_per_s"])' <<<"$out")
  [ "$ok" = True ] || { echo "$mode run failed: $out" >&2; return 1; }
}

g_rounds=() t_rounds=()
for _ in $(seq "$rounds"); do
  run gateway 1 $((mb << 20)); g_rounds+=("$mbps")
  run tcp 1 $((mb << 20));     t_rounds+=("$mbps")
done
run gateway "$par" $((par_mb << 20)); g_peak=$peak
run tcp "$par" $((par_mb << 20));     t_peak=$peak

$py - "${g_rounds[*]}" "${t_rounds[*]}" "$g_peak" "$t_peak" "$par" "$mb" "$(uptime | sed 's/.*load average/load average/')" <<'PY'
import statistics, sys
g, t, gp, tp, par, mb, load = sys.argv[1:]
g = [float(x) for x in g.split()]; t = [float(x) for x in t.split()]
gm, tm = statistics.median(g), statistics.median(t)
gp, tp = float(gp), float(tp)
print(f"one session of {mb} MiB, median of {len(g)} alternating rounds, through stunnel + tinyproxy")
print("  rounds (MB/s)  gateway " + " ".join(f"{x:.0f}" for x in g) + "   mode 3 " + " ".join(f"{x:.0f}" for x in t))
print(f"  throughput     gateway (WebSocket) {gm:.0f} MB/s   mode 3 {tm:.0f} MB/s   ratio {gm/tm:.2f}x (target >= 0.8x)")
print(f"{par} concurrent sessions")
print(f"  peak memory    gateway {gp/1024:.1f} MiB   mode 3 {tp/1024:.1f} MiB   ratio {gp/tp:.2f}x (target <= 1.5x)")
print(f"  {load}")
PY
