#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_proto: one valid body of the most involved
message layouts, each prefixed with its channel type and message type."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def rect(t, l, b, r): return u32(t) + u32(l) + u32(b) + u32(r)


def base(clips=0):
    b = u32(0) + rect(0, 0, 480, 640)
    if clips == 0:
        return b + u8(0)
    b += u8(1) + u32(clips)
    for i in range(clips):
        b += rect(i, i, i + 10, i + 10)
    return b


def mask(ptr=0): return u8(0) + u32(0) + u32(0) + u32(ptr)
def image(kind, w=64, h=48): return u64(1) + u8(kind) + u8(0) + u32(w) + u32(h)


def copy(src, clips=0):
    return base(clips) + u32(src) + rect(0, 0, 48, 64) + u16(8) + u8(0) + mask()


seeds = {}
c = copy(57)
seeds["draw_copy_bbenc"] = (2, 304, c + image(112) + u32(16) + bytes(range(16)))
c2 = copy(93, 2)
seeds["draw_copy_clip_bitmap"] = (2, 304, c2 + image(0) + u8(8) + u8(0) + u32(4) + u32(2) + u32(4)
                                  + u32(0) + bytes(8))
lz = copy(57) + image(100) + u8(0) + u32(2) + u32(57 + 29) + u16(0) + u64(5) + u16(2) + u32(1) + u32(2)
seeds["draw_copy_lz_plt"] = (2, 305, lz)
seeds["draw_copy_glz"] = (2, 322, copy(57) + image(107) + u32(1) + u32(3) + b"abc")
seeds["draw_copy_jpeg_alpha"] = (2, 304, copy(57) + image(108) + u8(1) + u32(2) + u32(4) + b"jpeg")
fill = base() + u8(2) + u32(49) + u32(1) + u32(2) + u16(3) + mask(67) + image(103) + image(104) + u32(1)
seeds["draw_fill_pattern_mask"] = (2, 302, fill)
glyph = u32(1) + u32(2) + u32(3) + u32(4) + u16(3) + u16(2) + bytes(4)
text = base() + u32(51) + rect(0, 0, 1, 1) + u8(1) + u32(0xFFFFFF) + u8(0) + u16(1) + u16(2)
seeds["draw_text"] = (2, 311, text + u16(2) + u8(2) + glyph + glyph)
stroke = base() + u32(44) + u8(8) + u8(2) + u32(36) + u8(0) + u16(1) + u16(2) + u32(16) + u32(32)
stroke += u32(2) + u8(1) + u32(2) + u32(1) + u32(2) + u32(3) + u32(4) + u8(0) + u32(1) + u32(5) + u32(6)
seeds["draw_stroke"] = (2, 310, stroke)
comp = base() + u32(0x380000) + u32(89) + u32(0) + bytes(48) + u16(1) + u16(2) + u16(3) + u16(4)
seeds["draw_composite"] = (2, 318, comp + image(1) + u32(2) + b"qq")
seeds["stream_create"] = (2, 122, u32(0) + u32(1) + u8(1) + u8(5) + u64(2) + u32(640) + u32(480)
                          + u32(640) + u32(480) + rect(0, 0, 480, 640) + u8(1) + u32(1) + rect(0, 0, 4, 4))
seeds["stream_data"] = (2, 123, u32(1) + u32(1000) + u32(4) + b"h264")
seeds["stream_data_sized"] = (2, 316, u32(1) + u32(1000) + u32(2) + u32(2) + rect(0, 0, 2, 2) + u32(2) + b"ok")
seeds["monitors_config"] = (2, 317, u16(2) + u16(4) + bytes(56))
seeds["inval_list"] = (2, 105, u16(2) + u8(1) + u64(5) + u8(2) + u64(6))
seeds["surface_create"] = (2, 314, u32(0) + u32(1920) + u32(1080) + u32(32) + u32(1))
seeds["main_init"] = (1, 103, bytes(range(32)))
seeds["channels_list"] = (1, 104, u32(3) + u8(2) + u8(0) + u8(3) + u8(0) + u8(4) + u8(0))
seeds["migrate_begin"] = (1, 101, u16(1) + u16(2) + u32(5) + u32(20) + u32(3) + u32(25) + b"host\0cn\0")
seeds["debug_opts"] = (1, 137, u32(1) + u32(2) + u32(3) + u32(4) + u32(4) + u32(24) + b"abc\0")
seeds["server_version"] = (1, 122, b"5.4.0".ljust(32, b"\0"))
seeds["cursor_init"] = (4, 101, u16(1) + u16(2) + u16(3) + u16(4) + u8(1) + u16(0) + u64(1) + u8(1)
                        + u16(2) + u16(2) + u16(0) + u16(0) + bytes(4))
seeds["playback_volume"] = (5, 105, u8(2) + u16(100) + u16(200))
seeds["ping"] = (3, 4, u32(1) + u64(2) + b"pingdata")
seeds["notify"] = (6, 7, u64(1) + u32(1) + u32(1) + u32(1) + u32(5) + b"hello")
seeds["port_init"] = (10, 201, u32(4) + u32(9) + u8(1) + b"com\0")
seeds["compressed"] = (12, 102, u8(1) + u32(64) + bytes(16))
seeds["tunnel_ip_map"] = (7, 102, u32(1) + u16(1) + b"\x7f\0\0\1")
seeds["channel14"] = (14, 1, u16(2) + u32(0x0100007F) + b"more")

os.makedirs(out, exist_ok=True)
for name, (channel, kind, body) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(u8(channel) + u16(kind) + body)
