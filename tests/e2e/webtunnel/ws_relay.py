#!/usr/bin/python3
"""The access tier's WebSocket end for the web tunnel's end-to-end tests:
a WebSocket-over-TLS server (Debian's python3-websockets) that demands a
client certificate from the test CA and relays each binary message as one
UDP datagram to WireGuard, and each datagram back as one binary message.

Usage: ws_relay.py LISTEN_IP PORT CERT KEY CLIENT_CA WG_IP:WG_PORT READY_FILE
"""
import asyncio
import socket
import ssl
import sys

import websockets


def main():
    host, port, cert, key, client_ca, wg, ready = sys.argv[1:8]
    wg_host, wg_port = wg.rsplit(":", 1)
    wg_addr = (wg_host, int(wg_port))

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(client_ca)
    ctx.verify_mode = ssl.CERT_REQUIRED

    async def relay(ws, path=None):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setblocking(False)
        sock.connect(wg_addr)
        ua = ws.request_headers.get("User-Agent", "")
        print(f"connection path={path or ws.path} user-agent={ua}", flush=True)

        async def udp_to_ws():
            while True:
                data = await loop.sock_recv(sock, 65535)
                await ws.send(data)

        pump = asyncio.ensure_future(udp_to_ws())
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    sock.send(msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            pump.cancel()
            sock.close()
            print(f"closed code={ws.close_code}", flush=True)

    async def serve():
        async with websockets.serve(relay, host, int(port), ssl=ctx, compression=None, max_size=None,
                                    ping_interval=None):
            with open(ready, "w") as f:
                f.write("ready\n")
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
