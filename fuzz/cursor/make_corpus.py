#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_cursor: one complete shape of every type,
plus a short one and an odd-width one."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")


def shape(kind, w, h, hx, hy, data):
    return struct.pack("<BHHHH", kind, w, h, hx, hy) + data


def mask(w, h): return bytes([0xA5]) * ((w * h + 7) // 8)


seeds = {
    "alpha_4x4": shape(0, 4, 4, 1, 1, bytes(range(64))),
    "mono_8x8": shape(1, 8, 8, 3, 3, bytes([0xF0]) * 8 + bytes([0x0F]) * 8),
    "mono_9x3": shape(1, 9, 3, 0, 0, bytes(range(12))),
    "color4_3x3": shape(2, 3, 3, 2, 2, bytes([0x12, 0x34]) * 3 + b"\xff\xff\xff\x00" * 16 + mask(3, 3)),
    "color16_4x2": shape(4, 4, 2, 9, 9, b"\xff\x7f\x00\x10" * 4 + mask(4, 2)),
    "color32_2x2": shape(6, 2, 2, 1, 1, b"\xff\xff\xff\x00\x01\x02\x03\x04" * 2 + mask(2, 2)),
    "short_alpha": shape(0, 16, 16, 0, 0, bytes(10)),
    "unknown_type": shape(3, 2, 2, 0, 0, bytes(16)),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
