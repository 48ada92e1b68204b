#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora under fuzz/corpus/."""
import lzma
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).parent
SAMPLE = bytes.fromhex("4657530a240000007800055f00000fa0000018010044110000000043"
                       "02ffffff40000000")
LARGE = bytes.fromhex("4657530a6400000088000138800000" "3a9800001901 00".replace(" ", ""))


def write(kind, name, data):
    folder = HERE / "corpus" / kind
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


for i, text in enumerate(["800:600:30", "+800: 600 :30fps:5", "99999999999:-0:030", ":",
                          "a:b:c", "\t1e3:0600:2147483648"]):
    write("header_argument", "seed%d" % i, text.encode())

for i, values in enumerate([(550, 400, 24), (0, 0, 0), (0xFFFFFFFF, 7, 300),
                            (53687091 + 107374182, 53687091 + 107374182, 25)]):
    write("frame_header", "seed%d" % i, struct.pack("<III", *values))

for i, (argument, movie) in enumerate([("800:600:30", SAMPLE), ("2000:1500:25", SAMPLE),
                                       ("550:400:24", LARGE + b"\0" * 20),
                                       ("1:1:1", b"FWS\x01\0\0\0\0\x00\x00\x0c"),
                                       ("800:600:30", b"CWS" + SAMPLE[3:]),
                                       ("800:600:30", b"FWS\x0a\0\0\0\0\xf8")]):
    write("rewrite", "seed%d" % i, bytes([len(argument)]) + argument.encode() + movie)

# The decoders' inputs: a byte for the size of the pieces, then a small CWS or ZWS movie whose
# body is the sample's.
BODY = SAMPLE[8:]
ZLIB_BODY = zlib.compress(BODY, 9)
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 16}]
LZMA_BODY = lzma.compress(BODY, lzma.FORMAT_RAW, filters=LZMA_FILTERS)
LZMA_PROPERTIES = bytes([(2 * 5 + 0) * 9 + 3]) + struct.pack("<I", 1 << 16)
CWS_SAMPLE = b"CWS" + SAMPLE[3:8] + ZLIB_BODY
ZWS_SAMPLE = (b"ZWS\x0d" + SAMPLE[4:8] + struct.pack("<I", len(LZMA_BODY)) + LZMA_PROPERTIES +
              LZMA_BODY)
for i, movie in enumerate([CWS_SAMPLE, ZWS_SAMPLE]):
    write("decoders", "seed%d" % i, bytes([i * 3]) + movie)

# Kestrune-unpack's inputs: a byte that picks the command line (0: the movie alone, 1: --recover
# and the movie, 2: --help), then the same small CWS and ZWS movies, as files.
for i, (form, movie) in enumerate([(0, CWS_SAMPLE), (0, ZWS_SAMPLE), (1, CWS_SAMPLE),
                                   (2, ZWS_SAMPLE)]):
    write("unpack", "seed%d" % i, bytes([form]) + movie)

# Kestrune-info's inputs: the three forms of the sample, and the larger RECT.
for i, movie in enumerate([SAMPLE, CWS_SAMPLE, ZWS_SAMPLE, LARGE]):
    write("info", "seed%d" % i, movie)

# Kestrune-pack's inputs: an options byte (bit 0 LZMA, bit 1 the repeats mixed with
# pseudo-random bytes, bits 2 to 7 where --threads goes with LZMA and its number), three bytes
# of body length, then the body to repeat: the sample's, long enough for eight threads, mixed,
# shorter than the pieces of four threads, with LZMA, and too short for the frame fields.
for i, (options, length) in enumerate([(0, 2 * 2**20 + 777), (2, 1 * 2**20 + 3), (0, 300000),
                                       (1, 200000), (1 | 1 << 2 | 3 << 4, 70000), (0, 3)]):
    write("pack", "seed%d" % i, bytes([options]) + struct.pack("<I", length)[:3] + BODY)
