#!/usr/bin/python3
"""An access tier's WebSocket end that misbehaves, for the hostile-peer
tests: WebSocket over TLS (Debian's python3-websockets) demanding a client
certificate from the test CA.

Usage: hostile_tier.py MODE LISTEN_IP PORT CERT KEY CLIENT_CA READY_FILE [BIG]

MODE oversize: on the first connection send a message of 65535 bytes (too
long for a UDP datagram), then one of BIG bytes (default 32 MiB); on later
connections send one 92-byte message and report every message received.
MODE close: accept each connection and close it at once.

Prints one line per event, flushed: "open N T" (connection N at monotonic
time T), "message N LEN HEAD" (a message received, its first bytes as hex),
"closed N CODE".
"""
import asyncio
import ssl
import sys
import time

import websockets


def main():
    mode, host, port, cert, key, client_ca, ready = sys.argv[1:8]
    big = int(sys.argv[8]) if len(sys.argv) > 8 else 32 << 20

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(client_ca)
    ctx.verify_mode = ssl.CERT_REQUIRED

    count = 0

    async def handler(ws, path=None):
        nonlocal count
        count += 1
        n = count
        print(f"open {n} {time.monotonic():.3f}", flush=True)
        try:
            if mode == "close":
                await ws.close()
            elif n == 1:
                await ws.send(bytes(i % 251 for i in range(65535)))
                await ws.send(b"\xab" * big)
                await ws.wait_closed()
            else:
                await ws.send(b"\x5a" * 92)
                async for msg in ws:
                    data = msg if isinstance(msg, bytes) else msg.encode()
                    print(f"message {n} {len(data)} {data[:16].hex()}", flush=True)
        except websockets.ConnectionClosed:
            pass
        print(f"closed {n} {ws.close_code}", flush=True)

    async def serve():
        async with websockets.serve(handler, host, int(port), ssl=ctx, compression=None, max_size=None,
                                    ping_interval=None):
            with open(ready, "w") as f:
                f.write("ready\n")
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
