#!/usr/bin/env python3
# Writes the dns_codec seed corpus (tests/fuzz/corpus/dns_codec). The files
# are committed; run this again only to change the seeds. Valid messages of
# the modelled types first, then cut-off and malformed ones a server meets.
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'dns_codec')


def name(n):
    b = b''
    for label in n.strip('.').split('.'):
        if label:
            b += bytes([len(label)]) + label.encode()
    return b + b'\0'


def hdr(id, flags, qd, an, ns, ar):
    return struct.pack('>HHHHHH', id, flags, qd, an, ns, ar)


def rr(owner, t, ttl, rdata, cls=1):
    return owner + struct.pack('>HHIH', t, cls, ttl, len(rdata)) + rdata


def opt(options=b'', size=1232, ttl=0):
    return rr(b'\0', 41, ttl, options, cls=size)


def option(code, data):
    return struct.pack('>HH', code, len(data)) + data


def svc(key, value):
    return struct.pack('>HH', key, len(value)) + value


q = name('www.example.com') + struct.pack('>HH', 1, 1)
svcq = name('svc.example') + struct.pack('>HH', 65, 1)
# Offsets in a message with one question for www.example.com: the name at
# 12 (0xc00c), example.com at 16 (0xc010).
seeds = {
    # Valid.
    'query_a': hdr(1, 0x0100, 1, 0, 0, 0) + q,
    'query_edns_cookie_do': hdr(2, 0x0120, 1, 0, 0, 1) + q + opt(option(10, bytes(range(8))), 4096, 0x8000),
    'query_edns_subnet_padding': hdr(3, 0x0100, 1, 0, 0, 1) + q +
    opt(option(8, b'\0\1\x18\0' + bytes([192, 0, 2])) + option(12, bytes(7))),
    'reply_cname_chain_compressed': hdr(4, 0x8180, 1, 3, 0, 0) + q +
    rr(b'\xc0\x0c', 5, 300, b'\3cdn\xc0\x10') + rr(b'\xc0\x2d', 5, 300, b'\4edge\xc0\x2d') +
    rr(b'\xc0\x3f', 1, 60, bytes([192, 0, 2, 1])),
    'reply_nxdomain_soa': hdr(5, 0x8183, 1, 0, 1, 1) + q +
    rr(b'\xc0\x10', 6, 10, name('ns.example.com') + b'\xc0\x10' + struct.pack('>IIIII', 1, 3600, 600, 86400, 3600)) +
    opt(),
    'reply_https_params': hdr(6, 0x8180, 1, 1, 0, 1) + svcq + rr(b'\xc0\x0c', 65, 300, struct.pack('>H', 1) + b'\0' +
    svc(0, b'\0\1') + svc(1, b'\2h2\2h3') + svc(2, b'') + svc(3, b'\1\xbb') + svc(4, bytes([10, 0, 0, 1, 10, 0, 0, 2])) +
    svc(5, b'\0\4ech!') + svc(6, bytes(15) + b'\1')) + opt(),
    'reply_https_alias': hdr(7, 0x8180, 1, 1, 0, 0) + svcq + rr(b'\xc0\x0c', 65, 300, b'\0\0' + name('pool.example')),
    'reply_svcb_unknown_key': hdr(8, 0x8180, 1, 1, 0, 0) + name('_dns.resolver.arpa') + struct.pack('>HH', 64, 1) +
    rr(b'\xc0\x0c', 64, 30, b'\0\1' + name('dot.example') + svc(1, b'\3dot') + svc(3, b'\3\x55') +
       svc(65000, b'opaque')),
    'reply_txt_aaaa': hdr(9, 0x8180, 1, 2, 0, 0) + q + rr(b'\xc0\x0c', 16, 5, b'\5hello\0\x0bwith "quote') +
    rr(b'\xc0\x0c', 28, 5, bytes([0x20, 1, 0xd, 0xb8]) + bytes(11) + b'\1'),
    'reply_mx_srv': hdr(10, 0x8180, 1, 2, 0, 0) + q + rr(b'\xc0\x0c', 15, 5, b'\0\x0a\4mail\xc0\x10') +
    rr(b'\xc0\x0c', 33, 5, b'\0\1\0\2\0\x35' + name('t.example.com')),
    'reply_ptr_ns_dname': hdr(11, 0x8580, 1, 1, 1, 0) + name('1.2.0.192.in-addr.arpa') + struct.pack('>HH', 12, 1) +
    rr(b'\xc0\x0c', 12, 60, name('host.example')) + rr(b'\xc0\x16', 2, 60, b'\2ns\xc0\x16') +
    b'',
    'reply_dname': hdr(12, 0x8180, 1, 1, 0, 0) + q + rr(b'\xc0\x10', 39, 60, name('example.net')),
    'reply_unknown_types': hdr(13, 0x8180, 1, 2, 0, 0) + q + rr(b'\xc0\x0c', 257, 60, b'\0\5issueca.example') +
    rr(b'\xc0\x0c', 99, 60, b'v=spf1', cls=3),
    'reply_tsig_last': hdr(14, 0x8180, 1, 0, 0, 1) + q +
    rr(name('key.example'), 250, 0, name('hmac-sha256') + bytes(10) + b'\0\x20' + bytes(32) + b'\0\x0e\0\0\0\0',
       cls=255),
    'reply_badvers_extended_rcode': hdr(15, 0x8180, 1, 0, 0, 1) + q + opt(b'', 1232, 1 << 24),
    'notify_soa': hdr(16, 0x2400, 1, 1, 0, 0) + name('example.com') + struct.pack('>HH', 6, 1) +
    rr(b'\xc0\x0c', 6, 60, b'\xc0\x0c\xc0\x0c' + struct.pack('>IIIII', 2, 1, 1, 1, 1)),
    'update_opcode': hdr(17, 0x2800, 1, 0, 1, 0) + name('example.com') + struct.pack('>HH', 6, 1) +
    rr(name('h.example.com'), 1, 0, b'', cls=255),
    'name_escapes': hdr(18, 0x0100, 1, 0, 0, 0) + b'\5a.b\\c\3\0\xff ' + name('example') + struct.pack('>HH', 1, 1),
    'name_255_octets': hdr(19, 0x0100, 1, 0, 0, 0) + (b'\x3f' + b'a' * 63) * 3 + b'\x3d' + b'b' * 61 + b'\0' +
    struct.pack('>HH', 1, 1),
    'root_any_query': hdr(20, 0x0000, 1, 0, 0, 0) + b'\0' + struct.pack('>HH', 255, 1),
    'reply_truncated_flag': hdr(21, 0x8380, 1, 0, 0, 0) + q,
    # Cut off.
    'cut_header': hdr(22, 0x0100, 1, 0, 0, 0)[:7],
    'cut_question': (hdr(23, 0x0100, 1, 0, 0, 0) + q)[:20],
    'cut_rdata': (hdr(24, 0x8180, 1, 1, 0, 0) + q + rr(b'\xc0\x0c', 28, 5, bytes(16)))[:-5],
    'fewer_records_than_counted': hdr(25, 0x8180, 1, 5, 0, 0) + q + rr(b'\xc0\x0c', 1, 5, bytes(4)),
    'empty': b'',
    # Malformed.
    'pointer_to_itself': hdr(26, 0x0100, 1, 0, 0, 0) + b'\xc0\x0c' + struct.pack('>HH', 1, 1),
    'pointer_forward': hdr(27, 0x8180, 1, 1, 0, 0) + b'\xc0\x20' + struct.pack('>HH', 1, 1) +
    rr(b'\xc0\x0c', 1, 5, bytes(4)),
    'pointer_loop_pair': hdr(28, 0x8180, 1, 1, 0, 0) + q + rr(b'\3abc\xc0\x21', 1, 5, bytes(4)),
    'label_type_reserved': hdr(29, 0x0100, 1, 0, 0, 0) + b'\x41' + b'x' * 65 + b'\0' + struct.pack('>HH', 1, 1),
    'rdlength_past_end': hdr(30, 0x8180, 1, 1, 0, 0) + q + b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 5, 200) + bytes(4),
    'a_rdata_short': hdr(31, 0x8180, 1, 1, 0, 0) + q + rr(b'\xc0\x0c', 1, 5, bytes(3)),
    'opt_two_records': hdr(32, 0x0100, 1, 0, 0, 2) + q + opt(option(10, bytes(8))) + opt(b'', 512),
    'opt_option_overruns': hdr(33, 0x0100, 1, 0, 0, 1) + q + opt(b'\0\x0a\0\x30' + bytes(8)),
    'svcb_ipv4hint_odd_length': hdr(34, 0x8180, 1, 1, 0, 0) + svcq +
    rr(b'\xc0\x0c', 65, 300, b'\0\1\0' + svc(4, bytes([10, 0, 0]))),
    'svcb_keys_unsorted_duplicate': hdr(35, 0x8180, 1, 1, 0, 0) + svcq +
    rr(b'\xc0\x0c', 65, 300, b'\0\1\0' + svc(3, b'\1\xbb') + svc(1, b'\2h2') + svc(1, b'\2h3')),
    'svcb_value_overruns': hdr(36, 0x8180, 1, 1, 0, 0) + svcq + rr(b'\xc0\x0c', 65, 300, b'\0\1\0\0\1\0\x40\2h2'),
    'soa_pointer_in_rdata_cut': hdr(37, 0x8180, 1, 1, 0, 0) + q + rr(b'\xc0\x0c', 6, 5, b'\xc0\x0c\xc0'),
}

os.makedirs(out, exist_ok=True)
for k, v in seeds.items():
    with open(os.path.join(out, k), 'wb') as f:
        f.write(v)
print(f'{len(seeds)} seeds in {out}')
