#!/usr/bin/env python3
# A scripted RD Gateway client over real sockets: speaks the [MS-TSGU]
# packets to corvelproxy's gateway over the WebSocket or the HTTP transport
# and prints what happened as one JSON object. Shares no code with the
# gateway. Used by the end-to-end tests and the benchmark.
#
#   rdg_client.py session  --port P --cafile CA --transport ws|http --server H --server-port N [--bytes N]
#                          [--receive N]   (reads N bytes the server sends instead of the echo)
#   rdg_client.py second-in --port P --cafile CA
#   rdg_client.py hostile   --port P --cafile CA
#   rdg_client.py cert      --port P
#   rdg_client.py request   --port P --cafile CA --method M --path P [--header 'Name: value']...
#   rdg_client.py push      --port P --cafile CA --server H --server-port N --bytes N --sessions S
#   rdg_client.py push-tcp  --port P --bytes N --sessions S     (mode 3, raw bytes)
#
# Clients that do not play by the rules (each prints what the gateway did):
#   rdg_client.py endless-ext | endless-trailer | data-first | unknown --port P --cafile CA [--bytes LIMIT]
#   rdg_client.py no-handshake --port P [--wait S]
#   rdg_client.py parked       --port P --cafile CA [--wait S]
#   rdg_client.py parked-cap   --port P --cafile CA --sessions N
import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import uuid


def pkt(t, body):
    return struct.pack('<HHI', t, 0, len(body) + 8) + body


def u16(s):
    return s.encode('utf-16-le')


def handshake():
    return pkt(1, struct.pack('<BBHH', 1, 0, 0, 0))


def tunnel_create():
    return pkt(4, struct.pack('<IHH', 1, 0, 0))


def tunnel_auth(name='scripted-client'):
    n = u16(name + '\0')
    return pkt(6, struct.pack('<HH', 0, len(n)) + n)


def channel_create(server, port):
    n = u16(server + '\0')
    return pkt(8, struct.pack('<BBHHH', 1, 0, port, 3, len(n)) + n)


def data_packet(b):
    return pkt(10, struct.pack('<H', len(b)) + b)


def close_channel():
    return pkt(16, struct.pack('<I', 0))


def tls_connect(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile) if cafile else ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    if not cafile:
        ctx.verify_mode = ssl.CERT_NONE
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ctx.wrap_socket(s)


def recv_exact(s, n):
    out = b''
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError('closed after %d of %d bytes' % (len(out), n))
        out += b
    return out


def recv_head(s):
    out = b''
    while b'\r\n\r\n' not in out:
        b = s.recv(1)
        if not b:
            raise EOFError('closed in the head')
        out += b
    return out.decode('latin-1')


class Packets:
    """Reads whole packets from a byte source."""

    def __init__(self, read):
        self.read = read
        self.buf = b''

    def next(self):
        while len(self.buf) < 8 or len(self.buf) < struct.unpack('<I', self.buf[4:8])[0]:
            b = self.read()
            if not b:
                raise EOFError('closed between packets')
            self.buf += b
        n = struct.unpack('<I', self.buf[4:8])[0]
        p, self.buf = self.buf[:n], self.buf[n:]
        return struct.unpack('<H', p[:2])[0], p


class WsClient:
    def __init__(self, port, cafile, zero_mask=False):
        self.s = tls_connect(port, cafile)
        self.zero_mask = zero_mask
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(('RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
                        'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n'
                        'Sec-WebSocket-Key: %s\r\nRDG-Connection-Id: {%s}\r\n\r\n' % (port, key, uuid.uuid4())).encode())
        self.head = recv_head(self.s)
        self.status = int(self.head.split(' ')[1])
        self.rest = b''
        self.packets = Packets(self.read_message)

    def send(self, payload):
        n = len(payload)
        h = bytes([0x82])
        if n < 126:
            h += bytes([0x80 | n])
        elif n < 65536:
            h += bytes([0x80 | 126]) + struct.pack('>H', n)
        else:
            h += bytes([0x80 | 127]) + struct.pack('>Q', n)
        if self.zero_mask:
            self.s.sendall(h + b'\0\0\0\0' + payload)
            return
        mask = os.urandom(4)
        m = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, 'big') ^ int.from_bytes(m, 'big')).to_bytes(n, 'big') if n else b''
        self.s.sendall(h + mask + masked)

    def _need(self, n):
        while len(self.rest) < n:
            b = self.s.recv(65536)
            if not b:
                raise EOFError('closed in a frame')
            self.rest += b
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def read_message(self):
        while True:
            b0, b1 = self._need(2)
            n = b1 & 0x7f
            if n == 126:
                n = struct.unpack('>H', self._need(2))[0]
            elif n == 127:
                n = struct.unpack('>Q', self._need(8))[0]
            payload = self._need(n)
            op = b0 & 0x0f
            if op == 8:
                return b''
            if op in (1, 2, 0):
                return payload


def http_out(port, cafile, cid):
    s = tls_connect(port, cafile)
    s.sendall(('RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
               'RDG-Connection-Id: %s\r\n\r\n' % (port, cid)).encode())
    head = recv_head(s)
    seed = recv_exact(s, 10) if head.startswith('HTTP/1.1 200') else b''
    return s, head, seed


def http_in(port, cafile, cid):
    s = tls_connect(port, cafile)
    req = ('RDG_IN_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
           'RDG-Connection-Id: %s\r\n' % (port, cid))
    s.sendall((req + 'Content-Length: 0\r\n\r\n').encode())
    head = recv_head(s)
    # The head again, now with a chunked body (as FreeRDP does).
    s.sendall((req + 'Transfer-Encoding: chunked\r\n\r\n').encode())
    return s, head


def chunk(b):
    return b'%X\r\n' % len(b) + b + b'\r\n'


def pattern(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))


def run_session(a):
    res = {}
    cid = '{%s}' % uuid.uuid4()
    if a.transport == 'ws':
        c = WsClient(a.port, a.cafile)
        res['upgrade_status'] = c.status
        if c.status != 101:
            return res
        send = c.send
        nxt = c.packets.next
    else:
        out, head, seed = http_out(a.port, a.cafile, cid)
        res['out_head'] = head
        res['seed_len'] = len(seed)
        inn, ihead = http_in(a.port, a.cafile, cid)
        res['in_head'] = ihead
        send = lambda b: inn.sendall(chunk(b))
        nxt = Packets(lambda: out.recv(65536)).next
    send(handshake())
    res['handshake'] = nxt()[1].hex()
    # Two packets in one message/chunk, and one split over two.
    both = tunnel_create() + tunnel_auth()
    send(both[:5])
    send(both[5:])
    res['tunnel'] = nxt()[1].hex()
    res['tunnel_auth'] = nxt()[1].hex()
    send(channel_create(a.server, a.server_port))
    try:
        t, p = nxt()
    except EOFError as e:
        res['channel_error'] = str(e)
        return res
    res['channel'] = p.hex()
    res['channel_code'] = struct.unpack('<I', p[8:12])[0]
    if res['channel_code'] != 0:
        try:
            nxt()
        except EOFError:
            res['closed_after_channel'] = True
        return res
    data = pattern(a.bytes)
    want = a.receive if a.receive else len(data)
    back = b''
    max_data = 0

    def reader():
        nonlocal back, max_data
        while len(back) < want:
            t, p = nxt()
            if t == 10:
                n = struct.unpack('<H', p[8:10])[0]
                max_data = max(max_data, n)
                back += p[10:10 + n]

    th = threading.Thread(target=reader)
    th.start()
    for i in range(0, len(data), 4000):
        send(pkt(13, b'') + data_packet(data[i:i + 4000]))
    th.join(60)
    res['echoed'] = back == data
    res['echoed_bytes'] = len(back)
    res['received_bytes'] = len(back)
    res['max_data_per_packet'] = max_data
    send(close_channel())
    return res


def run_second_in(a):
    cid = '{%s}' % uuid.uuid4()
    out, head, seed = http_out(a.port, a.cafile, cid)
    first, h1 = http_in(a.port, a.cafile, cid)
    first.sendall(chunk(handshake()))
    got = Packets(lambda: out.recv(65536)).next()[0]
    second = tls_connect(a.port, a.cafile)
    second.sendall(('RDG_IN_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: x\r\nRDG-Connection-Id: %s\r\n'
                    'Content-Length: 0\r\n\r\n' % cid).encode())
    try:
        closed = second.recv(100) == b''
    except (ConnectionError, ssl.SSLError):
        closed = True
    # The first IN still works.
    first.sendall(chunk(pkt(13, b'')) + chunk(tunnel_create()))
    t = Packets(lambda: out.recv(65536)).next()[0]
    return {'first_handshake_type': got, 'second_closed': closed, 'first_still_answers': t}


def http_in_chunked(port, cafile, cid):
    """An IN request whose own head announces the chunked body."""
    s = tls_connect(port, cafile)
    s.sendall(('RDG_IN_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
               'RDG-Connection-Id: %s\r\nTransfer-Encoding: chunked\r\n\r\n' % (port, cid)).encode())
    return s, recv_head(s)


def closed_by_peer(s, wait):
    """True when the peer ends the connection within `wait` seconds (what
    it sends before is read and dropped)."""
    s.settimeout(wait)
    try:
        while True:
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except (ConnectionError, ssl.SSLError, OSError):
        return True


def flood(s, prefix, filler, limit):
    """Sends `prefix`, then `filler` until `limit` bytes or the peer ends
    the connection; (bytes sent, ended by the peer)."""
    sent = 0
    s.settimeout(30)
    try:
        s.sendall(prefix)
        sent += len(prefix)
        block = filler * (65536 // len(filler))
        while sent < limit:
            s.sendall(block)
            sent += len(block)
    except socket.timeout:
        return sent, False
    except (ConnectionError, ssl.SSLError, OSError):
        return sent, True
    return sent, False


def run_endless_ext(a):
    cid = '{%s}' % uuid.uuid4()
    out, head, seed = http_out(a.port, a.cafile, cid)
    inn, ihead = http_in_chunked(a.port, a.cafile, cid)
    sent, closed = flood(inn, b'1;', b'a', a.bytes)
    return {'in_status': int(ihead.split(' ')[1]), 'sent': sent, 'in_closed': closed,
            'out_closed': closed_by_peer(out, 20)}


def run_endless_trailer(a):
    cid = '{%s}' % uuid.uuid4()
    out, head, seed = http_out(a.port, a.cafile, cid)
    inn, ihead = http_in(a.port, a.cafile, cid)
    inn.sendall(chunk(handshake()))
    t = Packets(lambda: out.recv(65536)).next()[0]
    sent, closed = flood(inn, b'0\r\nX-Pad: ', b'a', a.bytes)
    return {'handshake_type': t, 'sent': sent, 'in_closed': closed, 'out_closed': closed_by_peer(out, 20)}


def run_data_first(a):
    cid = '{%s}' % uuid.uuid4()
    out, head, seed = http_out(a.port, a.cafile, cid)
    inn, ihead = http_in(a.port, a.cafile, cid)
    inn.sendall(chunk(handshake()))
    t = Packets(lambda: out.recv(65536)).next()[0]
    inn.sendall(chunk(data_packet(b'no channel yet')))
    return {'handshake_type': t, 'in_closed': closed_by_peer(inn, 20), 'out_closed': closed_by_peer(out, 20)}


def run_unknown(a):
    cid = '{%s}' % uuid.uuid4()
    out, head, seed = http_out(a.port, a.cafile, cid)
    inn, ihead = http_in(a.port, a.cafile, cid)
    packets = Packets(lambda: out.recv(65536))
    unknown = pkt(99, bytes(range(100)))
    inn.sendall(chunk(unknown) + chunk(unknown))
    # Still served after two.
    inn.sendall(chunk(handshake()))
    t = packets.next()[0]
    inn.sendall(chunk(unknown))
    return {'after_two': t, 'in_closed': closed_by_peer(inn, 20), 'out_closed': closed_by_peer(out, 20)}


def run_no_handshake(a):
    s = socket.create_connection(('127.0.0.1', a.port), timeout=20)
    # A TLS record header announcing a ClientHello that never comes whole.
    s.sendall(b'\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03')
    start = time.monotonic()
    closed = closed_by_peer(s, a.wait)
    return {'closed': closed, 'seconds': time.monotonic() - start}


def run_parked(a):
    out, head, seed = http_out(a.port, a.cafile, '{%s}' % uuid.uuid4())
    start = time.monotonic()
    closed = closed_by_peer(out, a.wait)
    return {'status': int(head.split(' ')[1]), 'closed': closed, 'seconds': time.monotonic() - start}


def run_parked_cap(a):
    conns = []
    statuses = []
    for i in range(a.sessions):
        s, head, seed = http_out(a.port, a.cafile, '{%s}' % uuid.uuid4())
        conns.append(s)
        statuses.append(int(head.split(' ')[1]))
    for s in conns:
        s.close()
    # The places are free again once the gateway has seen the ends.
    again = 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        s, head, seed = http_out(a.port, a.cafile, '{%s}' % uuid.uuid4())
        again = int(head.split(' ')[1])
        s.close()
        if again == 200:
            break
        time.sleep(0.1)
    return {'ok': statuses.count(200), 'refused': statuses.count(503), 'last': statuses[-1], 'again': again}


def run_hostile(a):
    c = WsClient(a.port, a.cafile)
    c.send(handshake())
    t = c.packets.next()[0]
    c.send(struct.pack('<HHI', 10, 0, 0xFFFFFFFF) + b'x' * 16)
    try:
        closed = c.read_message() == b''
    except (EOFError, ConnectionError, ssl.SSLError):
        closed = True
    return {'handshake_type': t, 'closed': closed}


def run_cert(a):
    s = tls_connect(a.port, None)
    der = s.getpeercert(binary_form=True)
    return {'sha256': hashlib.sha256(der).hexdigest()}


def run_request(a):
    s = tls_connect(a.port, a.cafile)
    head = '%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n' % (a.method, a.path, a.port)
    for h in a.header or []:
        head += h + '\r\n'
    s.sendall((head + '\r\n').encode())
    try:
        resp = recv_head(s)
    except (EOFError, ConnectionError, ssl.SSLError):
        return {'status': 0}
    length = 0
    for line in resp.split('\r\n')[1:]:
        if line.lower().startswith('content-length:'):
            length = int(line.split(':', 1)[1])
    body = recv_exact(s, length).decode('latin-1') if length else ''
    return {'status': int(resp.split(' ')[1]), 'head': resp, 'body': body}


def push_one(a, data, results, i):
    try:
        if a.cmd == 'push-tcp':
            s = socket.create_connection(('127.0.0.1', a.port), timeout=60)
            # Mode 3 carries the stream to the access tier; the CONNECT to
            # the sink is the client's own, inside it.
            s.sendall(b'CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % (a.server_port, a.server_port))
            head = recv_head(s)
            if ' 200 ' not in head.split('\r\n')[0] + ' ':
                raise RuntimeError('CONNECT refused: ' + head)
            s.sendall(data)
            reply = b''
            while True:
                b = s.recv(65536)
                if not b:
                    break
                reply += b
            results[i] = int(reply.decode() or 0)
            return
        c = WsClient(a.port, a.cafile, zero_mask=True)
        for p in (handshake(), tunnel_create(), tunnel_auth()):
            c.send(p)
            c.packets.next()
        c.send(channel_create(a.server, a.server_port))
        c.packets.next()
        # Data packets of 4086 bytes, 16 to a message.
        step = 4086
        view = memoryview(data)
        head = struct.pack('<HHIH', 10, 0, step + 10, step)
        batch = []
        for off in range(0, len(data), step):
            piece = view[off:off + step]
            batch.append(head if len(piece) == step else struct.pack('<HHIH', 10, 0, len(piece) + 10, len(piece)))
            batch.append(piece)
            if len(batch) == 32:
                c.send(b''.join(batch))
                batch = []
        if batch:
            c.send(b''.join(batch))
        # The sink answers with the count it received once it has it all.
        t, p = c.packets.next()
        results[i] = int(p[10:].decode() or 0)
        c.send(close_channel())
    except Exception as e:  # reported, not raised: the run goes on
        results[i] = 'error: %s' % e


def run_push(a):
    data = os.urandom(1 << 20) * (a.bytes >> 20) if a.bytes >= (1 << 20) else os.urandom(a.bytes)
    results = [None] * a.sessions
    threads = [threading.Thread(target=push_one, args=(a, data, results, i)) for i in range(a.sessions)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    secs = time.monotonic() - start
    ok = all(r == len(data) for r in results)
    return {'seconds': secs, 'bytes': len(data) * a.sessions, 'ok': ok,
            'mb_per_s': len(data) * a.sessions / secs / 1e6, 'results': [r for r in results if r != len(data)][:3]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument('cmd')
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--cafile')
    p.add_argument('--transport', default='ws')
    p.add_argument('--server', default='127.0.0.1')
    p.add_argument('--server-port', type=int, default=3389)
    p.add_argument('--bytes', type=int, default=100000)
    p.add_argument('--receive', type=int, default=0)
    p.add_argument('--sessions', type=int, default=1)
    p.add_argument('--method', default='GET')
    p.add_argument('--path', default='/remoteDesktopGateway/')
    p.add_argument('--header', action='append')
    p.add_argument('--wait', type=float, default=30)
    a = p.parse_args()
    fn = {'session': run_session, 'second-in': run_second_in, 'hostile': run_hostile, 'cert': run_cert,
          'push': run_push, 'push-tcp': run_push, 'request': run_request, 'endless-ext': run_endless_ext,
          'endless-trailer': run_endless_trailer, 'data-first': run_data_first, 'unknown': run_unknown,
          'no-handshake': run_no_handshake, 'parked': run_parked, 'parked-cap': run_parked_cap}[a.cmd]
    print(json.dumps(fn(a)))


if __name__ == '__main__':
    main()
