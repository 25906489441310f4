#!/usr/bin/python3
"""Idle CONNECT tunnels for the URL-filter benchmark.

  tunnels.py serve PORT...            accepts on each port and holds every
                                      connection until its peer closes it
  tunnels.py open PROXYPORT TARGET N  opens N tunnels through the HTTP proxy
                                      on 127.0.0.1:PROXYPORT to TARGET, prints
                                      "open N" once all are up, then keeps them
                                      until standard input ends
"""
import resource
import selectors
import socket
import sys


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serve(ports):
    sel = selectors.DefaultSelector()
    for p in ports:
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", p))
        ls.listen(1024)
        sel.register(ls, selectors.EVENT_READ, "listen")
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if key.data == "listen":
                c, _ = s.accept()
                sel.register(c, selectors.EVENT_READ, "conn")
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()


def open_tunnels(proxy_port, target, n):
    conns = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", proxy_port), timeout=20)
        s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        if b" 200" not in status:
            sys.exit("tunnel %d refused: %r" % (i + 1, status))
        conns.append(s)
    print("open %d" % len(conns), flush=True)
    sys.stdin.read()


def main():
    raise_fd_limit()
    if sys.argv[1] == "serve":
        serve([int(p) for p in sys.argv[2:]])
    else:
        open_tunnels(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))


if __name__ == "__main__":
    main()
