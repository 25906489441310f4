#!/usr/bin/env python3
"""Writes the seed inputs of the http_head fuzz target into corpus/http_head.

An input's first byte: bit 0 set for a response (else a request), the rest
picks the piece size the stream is cut into; then the stream's bytes.
"""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "http_head")


def req(piece):
    return bytes([(piece % 17) << 1])


def resp(piece):
    return bytes([((piece % 17) << 1) | 1])


seeds = {
    "get_whole": req(0) + b"GET /tun/testme HTTP/1.1\r\nHost: 127.0.0.1\r\nSignature: keyId=\"k\"\r\n\r\n",
    "post_body_behind": req(3) + b"POST /tun/config HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "connect_tunnel_bytes": req(7) + b"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n\x16\x03\x01\x00\x05",
    "http10_close": req(1) + b"GET / HTTP/1.0\r\n\r\n",
    "chunked": req(5) + b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "bare_lf": req(2) + b"GET / HTTP/1.1\nHost: a\n\n",
    "bare_cr": req(2) + b"GET / HTTP/1.1\rHost: a\r\n\r\n",
    "control_byte": req(4) + b"GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
    "tls_hello_as_request": req(0) + b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
    "space_first": req(0) + b" / HTTP/1.1\r\n\r\n",
    "bad_version": req(6) + b"GET / HTTP/2.0\r\n\r\n",
    "obs_fold": req(8) + b"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
    "duplicate_length": req(0) + b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    "too_large": req(16) + b"GET / HTTP/1.1\r\nX: " + b"a" * 2100 + b"\r\n\r\n",
    "just_under_limit": req(0) + b"GET / HTTP/1.1\r\nX: " + b"a" * (2048 - 26) + b"\r\n\r\n",
    "unfinished": req(9) + b"GET / HTTP/1.1\r\nHost: a\r\n",
    "response_200": resp(0) + b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "response_204": resp(3) + b"HTTP/1.1 204 No Content\r\n\r\n",
    "response_connect_ok": resp(1) + b"HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x03",
    "response_no_reason": resp(2) + b"HTTP/1.0 407\r\nProxy-Authenticate: Basic\r\n\r\n",
    "response_bad_status": resp(0) + b"HTTP/1.1 2000 OK\r\n\r\n",
    "response_lf_only": resp(5) + b"HTTP/1.1 200 OK\nContent-Length: 0\n\n",
    "empty_stream": req(0),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
