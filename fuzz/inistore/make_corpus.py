#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_inistore: file texts, each followed by an
entry (section, key, value) to store."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

seeds = {
    "plain": b"[10.0.0.1:443]\nconntype = 2\nmss = 1400\n",
    "bom_crlf_comments": b"\xef\xbb\xbf; state\r\n[Host] ; note\r\nKey\\=A = 1\r\n\r\n[host]\r\nkey\\=a = 2\r\n",
    "no_section": b"key = value\n[]\n=\n[unclosed\nx=y",
    "entry": b"[a]\nb = c\xff10.1.2.3:8443\xfeConnType\xfe 3 ",
    "entry_escaped_key": b"\xffhost\xfea=b\\=c\xfevalue",
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
