# Shared by the benchmark scripts (sourced, not run: scripts/bench runs bench/*.sh only).

# A port free on 127.0.0.1 for both UDP and TCP.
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
