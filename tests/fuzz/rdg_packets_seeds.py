#!/usr/bin/env python3
# Writes the rdg_packets seed corpus (tests/fuzz/corpus/rdg_packets). The
# files are committed; run this again only to change the seeds. The first
# byte of each file chooses the read size of the target (1 + byte % 97).
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'rdg_packets')


def pkt(t, body, length=None):
    return struct.pack('<HHI', t, 0, len(body) + 8 if length is None else length) + body


def u16s(s):
    return s.encode('utf-16-le')


handshake = pkt(1, struct.pack('<BBHH', 1, 0, 0, 0))
tunnel = pkt(4, struct.pack('<IHH', 1, 0, 0))
tunnel_paa = pkt(4, struct.pack('<IHHH', 1, 1, 0, len(u16s('cookie\0'))) + u16s('cookie\0'))
auth = pkt(6, struct.pack('<HH', 0, len(u16s('client\0'))) + u16s('client\0'))
channel = pkt(8, struct.pack('<BBHHH', 1, 0, 3389, 3, 10) + u16s('rdp1\0'))
data = pkt(10, struct.pack('<H', 5) + b'hello')
keepalive = pkt(13, b'')
close = pkt(16, struct.pack('<I', 0))

seeds = {
    'session_whole': b'\xff' + handshake + tunnel + auth + channel + data + keepalive + close,
    'session_bytewise': b'\x00' + handshake + tunnel + auth + channel + data + keepalive + close,
    'session_cut_7': b'\x06' + handshake + tunnel_paa + auth + channel + data * 3 + close,
    'length_ffffffff': b'\xff' + struct.pack('<HHI', 10, 0, 0xFFFFFFFF) + b'x' * 32,
    'length_ffffffff_after_packet': b'\x02' + handshake + struct.pack('<HHI', 10, 0, 0xFFFFFFFF),
    'length_below_header': b'\xff' + struct.pack('<HHI', 1, 0, 4) + b'abcd',
    'length_zero': b'\x03' + struct.pack('<HHI', 1, 0, 0),
    'length_just_over_limit': b'\xff' + struct.pack('<HHI', 10, 0, 64 * 1024 + 1025),
    'data_short_of_cbdatalen': b'\xff' + pkt(10, struct.pack('<H', 100) + b'x' * 60),
    'data_one_byte_body': b'\xff' + pkt(10, b'\x01'),
    'data_largest': b'\x60' + pkt(10, struct.pack('<H', 4086) + bytes(range(256)) * 15 + b'z' * 246),
    'channel_name_cut': b'\xff' + pkt(8, struct.pack('<BBHHH', 1, 0, 3389, 3, 40) + u16s('rd')),
    'channel_name_odd': b'\xff' + pkt(8, struct.pack('<BBHHH', 1, 0, 3389, 3, 3) + b'abc'),
    'channel_surrogates': b'\xff' + pkt(8, struct.pack('<BBHHH', 1, 0, 443, 3, 8) + b'\x3d\xd8\x00\xde\x00\xd8\x41\x00'),
    'handshake_cut_fields': b'\xff' + pkt(1, b'\x01'),
    'tunnel_auth_cut': b'\xff' + pkt(6, struct.pack('<HH', 0, 200) + u16s('c')),
    'unknown_type': b'\xff' + pkt(99, b'\x00' * 12) + keepalive,
    'header_only_fragment': b'\x01' + handshake[:5],
}

os.makedirs(out, exist_ok=True)
for n, b in seeds.items():
    with open(os.path.join(out, n), 'wb') as f:
        f.write(b)
