#!/usr/bin/env python3
# Writes the rdg_request seed corpus (tests/fuzz/corpus/rdg_request). The
# files are committed; run this again only to change the seeds. Byte 0 of
# each file chooses the read size of the target (1 + byte % 97), byte 1 the
# framing (odd: a declared length in bytes 2-3, little-endian; even: chunked).
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'rdg_request')


def pkt(t, body):
    return struct.pack('<HHI', t, 0, len(body) + 8) + body


def chunk(b, ext=b''):
    return b'%X' % len(b) + ext + b'\r\n' + b + b'\r\n'


handshake = pkt(1, struct.pack('<BBHH', 1, 0, 0, 0))
tunnel = pkt(4, struct.pack('<IHH', 1, 0, 0))
channel = pkt(8, struct.pack('<BBHHH', 1, 0, 3389, 3, 10) + 'rdp1\0'.encode('utf-16-le'))
data = pkt(10, struct.pack('<H', 5) + b'hello')
session = handshake + tunnel + channel + data
last = b'0\r\n\r\n'

seeds = {
    'chunked_session_whole': b'\xff\x00' + b''.join(chunk(p) for p in (handshake, tunnel, channel, data)) + last,
    'chunked_session_bytewise': b'\x00\x00' + chunk(session[:11]) + chunk(session[11:]) + last,
    'chunked_extensions': b'\x05\x00' + chunk(handshake, b';a=b') + chunk(tunnel, b' ; q="x y"') + last,
    'chunked_trailers': b'\x10\x00' + chunk(session) + b'0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n',
    'chunked_upper_hex_zeros': b'\xff\x00' + b'000A\r\n' + data[:10] + b'\r\n' + b'0000\r\n\r\n',
    'chunked_extension_endless': b'\x40\x00' + b'1;' + b'a' * 5000,
    'chunked_trailer_endless': b'\x40\x00' + chunk(handshake) + b'0\r\nX: ' + b'a' * 5000,
    'chunked_size_overflow': b'\xff\x00' + b'1' * 17 + b'\r\n',
    'chunked_size_huge': b'\x20\x00' + b'FFFFFFFFFFFFFFF\r\n' + session,
    'chunked_no_digits': b'\xff\x00' + b';x\r\n',
    'chunked_bare_lf': b'\xff\x00' + b'5\nhello\r\n' + last,
    'chunked_missing_crlf_after_data': b'\xff\x00' + b'5\r\nhelloX' + last,
    'chunked_control_in_extension': b'\xff\x00' + b'5;a\x01\r\nhello\r\n' + last,
    'chunked_data_behind_end': b'\xff\x00' + chunk(handshake) + last + b'RDG_IN_DATA / HTTP/1.1\r\n\r\n',
    'chunked_hostile_length': b'\x07\x00' + chunk(struct.pack('<HHI', 10, 0, 0xFFFFFFFF) + b'x' * 16),
    'length_session': b'\xff\x01' + struct.pack('<H', len(session)) + session,
    'length_short': b'\x03\x01' + struct.pack('<H', 400) + session,
    'length_zero': b'\xff\x01\x00\x00' + session,
    'length_zero_nothing_sent': b'\x3f\x05\x00\x00',
}

os.makedirs(out, exist_ok=True)
for n, b in seeds.items():
    with open(os.path.join(out, n), 'wb') as f:
        f.write(b)
