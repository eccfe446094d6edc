#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_store into fuzz/corpus/store/ (the layout is fuzz_store.cpp's)."""
import os
import struct

NULL, OMIT = b"\x00", b"\x0b"


def small(n):  # -128..127
    return b"\x01" + struct.pack("b", n)


def int64(n):
    return b"\x02" + struct.pack("<q", n)


def edge_int(i):  # index into kEdgeInts
    return b"\x03" + bytes([i])


def real(x):
    return b"\x04" + struct.pack("<d", x)


def edge_real(i):  # index into kEdgeReals
    return b"\x05" + bytes([i])


def text(t):
    t = t.encode() if isinstance(t, str) else t
    return b"\x06" + bytes([len(t)]) + t


def blob(b):
    return b"\x07" + bytes([len(b)]) + b


def pooled(i):
    return b"\x08" + bytes([i])


def edge_text(i):  # index into kEdgeTexts
    return b"\x09" + bytes([i])


def fixed_key(i, private=False):  # 0, 1: sound 512/1024; 2, 3: 128/384 bits; 4, 5: even modulus
    return b"\x0a" + bytes([1 if private else 0]) + bytes([4 * i])


TABLES = {"node": 0, "data_owned": 1, "data_shared": 2, "plinket": 3, "address": 4, "folder": 5, "rsa": 6}


def row(table, *values):
    return bytes([TABLES[table]]) + b"".join(values)


def keypair_row(i, upper=False):
    return bytes([TABLES["rsa"], 1]) + OMIT + bytes([1 if upper else 0, 4 * i])


END_ROWS = b"\x07"
CONFIG_DEFAULT = b"\x00"


def ops(name, nodeid, dataid, key, choice=0):
    return name + nodeid + dataid + key + bytes([choice])


HEX_KEY = text("00" * 32)
HEX_IV = text("00" * 16)

SEEDS = {
    "nodes": CONFIG_DEFAULT
    + row("node", small(1), edge_text(18), edge_text(19), fixed_key(0), small(3), small(1), edge_text(17))
    + row("node", small(2), text("10.0.0.2"), int64(17002), fixed_key(1), small(0), small(0), small(0))
    + row("node", OMIT, OMIT, OMIT, OMIT, OMIT, OMIT, OMIT)
    + END_ROWS
    + ops(text("x"), small(2), small(0), pooled(0)),
    "owned": CONFIG_DEFAULT
    + keypair_row(0)
    + row("node", small(1), text("10.0.0.1"), text("17001"), fixed_key(1), small(1), small(0), edge_text(17))
    + row("data_owned", small(1), edge_text(20), text("a.txt"), HEX_KEY, HEX_IV, pooled(0), small(2), small(10),
          text("[]"), small(0))
    + row("plinket", small(1), small(1), small(1), small(1), small(3), small(1), small(0))
    + row("plinket", small(2), small(1), small(1), small(2), small(1), small(0), edge_text(17))
    + END_ROWS
    + ops(edge_text(20), small(1), small(1), pooled(0), 0x00),
    "counters": CONFIG_DEFAULT
    + row("data_owned", small(1), text("r"), text("r.txt"), HEX_KEY, HEX_IV, OMIT, edge_real(4), edge_real(4),
          NULL, edge_real(13))
    + row("plinket", small(1), small(1), small(1), edge_real(6), edge_int(2), edge_int(14), small(0))
    + row("plinket", small(2), small(1), small(1), edge_int(6), edge_int(7), edge_int(6), NULL)
    + END_ROWS
    + ops(text("r"), small(1), small(1), NULL),
    "kept": CONFIG_DEFAULT
    + row("data_shared", small(1), text("s"), blob(b"s\x00t"), pooled(1), edge_int(6))
    + row("data_shared", int64(-5), edge_text(26), NULL, edge_real(11), real(2.5))
    + row("folder", small(5), pooled(1))
    + row("folder", OMIT, blob(b"\x01\x02"))
    + row("address", small(1), pooled(1), text("10.0.0.9"), edge_text(16), small(1), blob(b"0x1f"), text("zz"))
    + END_ROWS
    + ops(text("s"), small(0), small(0), pooled(1)),
    "weak_key": CONFIG_DEFAULT
    + keypair_row(4)
    + row("node", small(1), text("10.0.0.1"), text("17001"), fixed_key(0), small(1), small(0), small(0))
    + row("data_owned", small(1), text("w"), text("w.txt"), HEX_KEY, HEX_IV, OMIT, OMIT, OMIT, OMIT, OMIT)
    + END_ROWS
    + ops(text("w"), small(1), small(1), NULL, 0x11),
    "bad_config": b"\x04"
    + bytes([12])
    + b'{"port": 1, '
    + row("rsa", small(1), text("abc"), blob(b"\x30\x00"))
    + row("rsa", small(2), fixed_key(3, private=True), fixed_key(3))
    + END_ROWS
    + ops(text("\xff"), edge_int(6), edge_int(7), text("")),
}


def write(folder, inputs):
    os.makedirs(folder, exist_ok=True)
    for name, data in inputs.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "store"), SEEDS)
