#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_h264_scan: a key frame with both
parameter sets (3- and 4-byte start codes), one whose sets end the unit,
a P frame and a run of start codes."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

SC4 = bytes([0, 0, 0, 1])
SC3 = bytes([0, 0, 1])
SPS = bytes([0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5])
PPS = bytes([0x68, 0xCE, 0x3C, 0x80])
IDR = bytes([0x65, 0x88, 0x84, 0x00, 0x33, 0xFF]) * 4
SLICE = bytes([0x41, 0x9A, 0x21, 0x6C, 0x41, 0xFF]) * 4

seeds = {
    "key_sc4": SC4 + SPS + SC4 + PPS + SC4 + IDR,
    "key_sc3": SC3 + SPS + SC3 + PPS + SC3 + IDR,
    "sets_last": SC4 + IDR + SC4 + SPS + SC4 + PPS,
    "p_frame": SC4 + SLICE,
    "start_codes": (SC3 + SC4) * 4,
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
