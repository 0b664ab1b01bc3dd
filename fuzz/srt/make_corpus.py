#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_srt: byte 0 picks the target (0 the
connection, 1 the listener, 2 a caller), then one datagram in wire byte
order. The
destination socket id and a conclusion's cookie are filled in by the
fuzzer, and it counts the sequence numbers of an ACK, loss report or drop
request to the connection from the initial one of the side that sent those
packets."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")


def words(*ws): return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in ws)


def ctrl(kind, extra=0, payload=b"", subtype=0):
    return words(0x80000000 | kind << 16 | subtype, extra, 1000, 0) + payload


def record(version, ext, reqtype, isn=4242, mss=1420, flw=64):
    return words(version, ext, isn, mss, flw, reqtype, 0x77, 0, 0x0100007F, 0, 0, 0)


def block(kind, *ws): return words(kind << 16 | len(ws), *ws)


def text_block(kind, text):
    raw = text.encode().ljust((len(text) + 3) // 4 * 4, b"\0")
    ws = struct.unpack("<%dI" % (len(raw) // 4), raw)
    return block(kind, *ws)


hsreq = block(1, 0x010404, 0x3F, 120 << 16 | 120)
conn, lis, caller = b"\0", b"\1", b"\2"
hsrsp = block(2, 0x010404, 0x3F, 120 << 16 | 120)
seeds = {
    "keepalive": conn + ctrl(1),
    "ack_full": conn + ctrl(2, 1, words(0, 100000, 50000, 8000, 1000, 10000, 100000)),
    "ack_light": conn + ctrl(2, 0, words(1)),
    "ack_extreme_rates": conn + ctrl(2, 5, words(1, 0x7FFFFFFF, 1, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF)),
    "ack_negative_window": conn + ctrl(2, 4, words(0, 100000, 50000, 0x80000000, 1000, 10000, 100000)),
    "ack_small": conn + ctrl(2, 2, words(0, 20000, 1000, 100)),
    "ack_ahead": conn + ctrl(2, 3, words(5, 20000, 1000, 100)),
    "lossreport": conn + ctrl(3, 0, words(0x80000000, 0, 2)),
    "cgwarning": conn + ctrl(4),
    "shutdown": conn + ctrl(5),
    "ackack": conn + ctrl(6, 1),
    "dropreq": conn + ctrl(7, 3, words(0, 1)),
    "peererror": conn + ctrl(8, 4000),
    "linkprobe": conn + ctrl(14, 0, words(1, 2, 3, 4)),
    "ext": conn + ctrl(0x7FFF, 0, words(1, 2), subtype=3),
    "handshake_v5": conn + ctrl(0, 0, record(5, 1, 1) + hsreq),
    "data": conn + words(4242, 0xE0000001, 1000, 0) + b"payload bytes",
    "udpdata": conn + ctrl(11, 0, b"raw udp"),
    "induction_v4": lis + ctrl(0, 0, record(4, 2, 1)),
    "induction_v5": lis + ctrl(0, 0, record(5, 0x4A17, 1)),
    "conclusion_hsreq": lis + ctrl(0, 0, record(5, 1, -1) + hsreq),
    "conclusion_sid": lis + ctrl(0, 0, record(5, 5, -1) + hsreq + text_block(5, "#!::r=live,m=request")),
    "conclusion_congctl": lis + ctrl(0, 0, record(5, 5, -1) + hsreq + text_block(6, "file")),
    "conclusion_filter": lis + ctrl(0, 0, record(5, 5, -1) + hsreq + text_block(7, "fec,cols:10,rows:5")),
    "conclusion_km": lis + ctrl(0, 0, record(5, 3, -1) + hsreq + block(3, 0x12202900, 0, 0x02000200, 0x0400, 1, 2, 3, 4)),
    "conclusion_v4": lis + ctrl(0, 0, record(4, 2, -1)),
    "conclusion_huge_flw": lis + ctrl(0, 0, record(5, 1, -1, flw=0x7FFFFFF0) + hsreq),
    "caller_induction_v5": caller + ctrl(0, 0, record(5, 0x4A17, 1)),
    "caller_induction_v4": caller + ctrl(0, 0, record(4, 2, 1)),
    "caller_conclusion_hsrsp": caller + ctrl(0, 0, record(5, 1, -1) + hsrsp),
    "caller_conclusion_filter": caller + ctrl(0, 0, record(5, 5, -1) + hsrsp + text_block(7, "fec,cols:4,rows:2")),
    "caller_conclusion_km": caller + ctrl(0, 0, record(5, 3, -1) + hsrsp + block(4, 0x12202900, 0, 0x02000200)),
    "caller_rejected": caller + ctrl(0, 0, record(5, 0, 1003)),
    "caller_conclusion_huge_flw": caller + ctrl(0, 0, record(5, 1, -1, flw=0x7FFFFFF0) + hsrsp),
    "conclusion_small_mss": lis + ctrl(0, 0, record(5, 1, -1, mss=60) + hsreq),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
