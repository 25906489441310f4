#!/usr/bin/env python3
"""Writes the seed inputs of the bloom_filter fuzz target into
corpus/bloom_filter: serialised filters (m, k and the bit-set length as
big-endian 64-bit numbers, then the 64-bit words), well-formed and not."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "bloom_filter")


def bf(m, k, length, words=None):
    if words is None:
        words = [0] * ((length + 63) // 64)
    return struct.pack(">QQQ", m, k, length) + b"".join(struct.pack(">Q", w) for w in words)


seeds = {
    "small_empty": bf(64, 3, 64),
    "small_full": bf(64, 3, 64, [0xFFFFFFFFFFFFFFFF]),
    "two_words_mixed": bf(128, 4, 128, [0x0123456789ABCDEF, 0xFEDCBA9876543210]),
    "length_shorter_than_m": bf(1000, 5, 70, [0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF]),
    "length_not_multiple": bf(100, 2, 65, [0, 1]),
    "k_max": bf(64, 256, 64, [0xAAAAAAAAAAAAAAAA]),
    "k_over_max": bf(64, 257, 64, [0]),
    "k_zero": bf(64, 0, 64, [0]),
    "m_zero": bf(0, 3, 64, [0]),
    "length_zero": bf(64, 3, 0, []),
    "length_huge_wraps": bf(64, 3, 0xFFFFFFFFFFFFFFFF, [0]),
    "words_missing": bf(64, 3, 256, [0]),
    "words_extra": bf(64, 3, 64, [0, 0]),
    "odd_tail": bf(64, 3, 64, [0]) + b"\x01",
    "header_cut": bf(64, 3, 64)[:20],
    "empty": b"",
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
