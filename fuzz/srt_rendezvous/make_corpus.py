#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_srt_rendezvous. Byte 0 picks the target:
0 a connecting rendezvous socket (then datagrams, each after a 2-byte
length; destination id: the socket's own when its lowest bit is set; a
cookie of 0xC00C1E becomes the socket's own), 1 a connection set up by the
legacy handshake (then one control packet sent as an SRT message)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")


def words(*ws): return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in ws)


def hs(dest, *ws): return words(0x80000000, 0, 1000, dest) + words(*ws)


def record(version, ext, reqtype, cookie=1234, isn=4242, mss=1420, flw=64):
    return (version, ext, isn, mss, flw, reqtype, 0x77, cookie, 0x0100007F, 0, 0, 0)


def block(kind, *ws): return (kind << 16 | len(ws),) + ws


def rdv(*datagrams):
    return b"\0" + b"".join(struct.pack(">H", len(d)) + d for d in datagrams)


def legacy(subtype, *ws): return b"\1" + words(subtype, 0, 1000, 0, *ws)


hsreq = block(1, 0x010404, 0x3F, 120 << 16 | 120)
hsrsp = block(2, 0x010404, 0x3F, 120 << 16 | 120)
seeds = {
    "rdv_wave": rdv(hs(0, *record(5, 0, 0))),
    "rdv_wave_then_conclusion_hsreq": rdv(hs(0, *record(5, 0, 0)), hs(1, *record(5, 1, -1), *hsreq)),
    "rdv_conclusion_hsrsp": rdv(hs(1, *record(5, 1, -1), *hsrsp)),
    "rdv_wave_conclusion_agreement": rdv(hs(0, *record(5, 0, 0)), hs(1, *record(5, 1, -1), *hsrsp),
                                         hs(1, *record(5, 0, -2))),
    "rdv_draw": rdv(hs(0, *record(5, 0, 0, cookie=0xC00C1E))),
    "rdv_induction": rdv(hs(0, *record(5, 0, 1))),
    "rdv_agreement_first": rdv(hs(1, *record(5, 0, -2))),
    "rdv_rejected": rdv(hs(1, *record(5, 0, 1009))),
    "rdv_v4_wave_conclusion": rdv(hs(0, *record(4, 2, 0)), hs(1, *record(4, 2, -1))),
    "rdv_data_pins_in": rdv(hs(0, *record(5, 0, 0)), words(4242, 0xC0000001, 1000, 1) + b"abcd"),
    "rdv_conclusion_blocks": rdv(hs(1, *record(5, 5, -1), *hsreq, *block(7, 0x2C636566, 0x736C6F63, 0x3A30))),
    "rdv_short": rdv(hs(1, 5, 0, 4242)),
    "v4_hsreq": legacy(1, 0x010200, 0x85, 200),
    "v4_hsreq_new_version": legacy(1, 0x010300, 0x1, 200),
    "v4_hsreq_version_only": legacy(1, 0x010200, 0x84),
    "v4_hsreq_short": legacy(1, 0x010200),
    "v4_hsrsp": legacy(2, 0x010200, 0x2, 250),
    "v4_kmreq": legacy(3, 0x12345678, 0x9abcdef0, 0, 0, 1, 2, 3, 4),
    "v4_kmrsp_state": legacy(4, 0x03000000),
    "v4_kmrsp_long": legacy(4, *range(30)),
    "v4_reject": legacy(0, 0x010404, 0x3F, 120),
    "v4_unknown": legacy(9, 1, 2, 3),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
