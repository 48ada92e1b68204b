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

# The rewrite's inputs: a byte that picks the command line (0: the size argument and the movie,
# 1: the size argument alone, 3: the movie named twice), a byte for the argument's length, the
# argument, then the movie.
for i, (form, argument, movie) in enumerate([(0, "800:600:30", SAMPLE),
                                             (0, "2000:1500:25", SAMPLE),
                                             (0, "550:400:24", LARGE + b"\0" * 20),
                                             (0, "1:1:1", b"FWS\x01\0\0\0\0\x00\x00\x0c"),
                                             (0, "800:600:30", b"CWS" + SAMPLE[3:]),
                                             (0, "800:600:30", b"FWS\x0a\0\0\0\0\xf8"),
                                             (1, "800:600:30", SAMPLE),
                                             (3, "640:480:12", SAMPLE)]):
    write("rewrite", "seed%d" % i, bytes([form, len(argument)]) + argument.encode() + movie)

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

# Kestrune-info's inputs: a byte that picks the command line (bit 0 --json, bit 1 --check, bit 2
# the movie twice, bits 3-4 --threads, bits 5-6 where the options go, --help or --version, bit 7
# an unknown option), then the three forms of the sample, the larger RECT, a ZWS movie of
# FileLength 8 with no LZMA data, the same with the range coder's 5 bytes, and a CWS movie of
# FileLength 8 with the zlib stream of no bytes.
EMPTY_BODIES = [bytes.fromhex("5a57530d08000000000000000000000000"),
                bytes.fromhex("5a57530d080000000500000000000000000000000000"),
                bytes.fromhex("4357530a0800000078da030000000001")]
for i, (line, movie) in enumerate([(0, SAMPLE), (3, CWS_SAMPLE), (6 | 1 << 3, ZWS_SAMPLE),
                                   (1 | 2 << 3 | 1 << 5, LARGE), (3, EMPTY_BODIES[0]),
                                   (3, EMPTY_BODIES[1]), (3, EMPTY_BODIES[2]), (2 << 5, SAMPLE)]):
    write("info", "seed%d" % i, bytes([line]) + movie)


# Movies with the tags Kestrune-info reads, for its tag reader: every first-frame tag, a sprite
# with DoAction, DoABC, more frames and End, in the three forms; a FileAttributes whose flag
# disagrees with the code; a Metadata tag whose length runs far past the end; and no End tag.
def tag(code, body, long_form=False):
    if long_form or len(body) >= 0x3F:
        return struct.pack("<HI", code << 6 | 0x3F, len(body)) + body
    return struct.pack("<H", code << 6 | len(body)) + body


def movie_of(version, tags):
    # A RECT of Nbits 12 for 1 x 50 pixels (Xmax 20, Ymax 1000 twips), 24 fps, 1 frame.
    bits = (12 << 48 | 20 << 24 | 1000) << 3
    body = bits.to_bytes(7, "big") + b"\x00\x18\x01\x00" + tags
    return b"FWS" + bytes([version]) + struct.pack("<I", 8 + len(body)) + body


METADATA = (b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
            b"xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>Seed</dc:title>"
            b"</rdf:Description></rdf:RDF>\0")
SPRITE = struct.pack("<HH", 1, 1) + tag(12, b"\x00") + tag(1, b"") + tag(0, b"")
TAGGED = movie_of(13, tag(69, struct.pack("<I", 0x19)) + tag(77, METADATA, True) +
                  tag(9, b"\x33\x66\x99") + tag(65, struct.pack("<HH", 1000, 60)) +
                  tag(24, b"") + tag(39, SPRITE) + tag(82, b"\x01\0\0\0\0\x10\x00") +
                  tag(1, b"") + tag(59, b"\x01\x00\x00") + tag(1, b"") + tag(0, b""))
FLAG_WITHOUT_ABC = movie_of(10, tag(69, struct.pack("<I", 0x08)) + tag(12, b"\0") +
                            tag(1, b"") + tag(0, b""))
RUNS_PAST = movie_of(10, tag(9, b"\0\0\0") + struct.pack("<HI", 77 << 6 | 0x3F, 100 << 20) +
                     b"<rdf")
NO_END = movie_of(9, tag(69, struct.pack("<I", 0)) + tag(1, b""))


def packed(movie, compression):
    body = movie[8:]
    if compression == "zlib":
        return b"CWS" + movie[3:8] + zlib.compress(body, 9)
    stream = lzma.compress(body, lzma.FORMAT_RAW, filters=LZMA_FILTERS)
    return (b"ZWS" + movie[3:8] + struct.pack("<I", len(stream)) + LZMA_PROPERTIES + stream)


for i, (line, movie) in enumerate([(3, TAGGED), (2, packed(TAGGED, "zlib")),
                                   (3, packed(TAGGED, "lzma")), (1, FLAG_WITHOUT_ABC),
                                   (3, packed(RUNS_PAST, "zlib")), (2, NO_END)]):
    write("info", "seed%d" % (8 + i), bytes([line]) + movie)

# Kestrune-pack's inputs: an options byte (bit 0 LZMA, bit 1 the repeats mixed with
# pseudo-random bytes, bits 2 to 7 where --threads goes with LZMA and its number), three bytes
# of body length, then the body to repeat: the sample's, long enough for eight threads, mixed,
# shorter than the pieces of four threads, with LZMA, too short for the frame fields, and ending
# inside the FrameCount (a RECT of Nbits 0 and the FrameRate).
for i, (options, length, body) in enumerate([(0, 2 * 2**20 + 777, BODY), (2, 1 * 2**20 + 3, BODY),
                                             (0, 300000, BODY), (1, 200000, BODY),
                                             (1 | 1 << 2 | 3 << 4, 70000, BODY), (0, 3, BODY),
                                             (0, 4, b"\0\x0f\xa0\x00\xff")]):
    write("pack", "seed%d" % i, bytes([options]) + struct.pack("<I", length)[:3] + body)

# The in-process file layer's inputs: a byte for the command line (0 to 2 Kestrune with a longer,
# shorter and same-length header, 3 to 5 Kestrune-pack, 6 Kestrune-unpack, 7 Kestrune-info), a
# byte for the movie's form (modulo 3: FWS, CWS, ZWS) and its folder (divided by 3: plain, hard-
# linked, twice hard-linked, a name that cannot be replaced, ...), then three mishaps of three
# bytes (a kind, then the index of its call among a clean run's, high byte first): a failing call
# (odd kinds), another program's change (1 the movie's bytes, 2 a file put at its name, modulo
# 4), and the run's end (1 a signal, 2 an abort, 3 a kill, 4 a power cut, modulo 5; then, divided
# by 5 and modulo
# 3, 1 the disk comes back as another device, 2 the folder is renamed); then the movie's body.
BODY_OF_300 = bytes((i * 7) % 256 for i in range(279))
NO_MISHAP = bytes(3)
for i, (line, setting, failure, change, ending) in enumerate([
        (0, 0, NO_MISHAP, NO_MISHAP, NO_MISHAP),
        (0, 1 * 3, bytes([1, 0, 30]), NO_MISHAP, NO_MISHAP),
        (1, 4 * 3, NO_MISHAP, NO_MISHAP, bytes([3, 0, 20])),
        (2, 0, NO_MISHAP, NO_MISHAP, bytes([1, 0, 12])),
        (0, 1 * 3, NO_MISHAP, NO_MISHAP, bytes([3, 0, 40])),
        (3, 1 * 3, bytes([1, 0, 25]), NO_MISHAP, NO_MISHAP),
        (4, 2 * 3, NO_MISHAP, NO_MISHAP, bytes([2, 0, 30])),
        (6, 1 + 1 * 3, NO_MISHAP, bytes([1, 0, 15]), NO_MISHAP),
        (6, 2, bytes([3, 0, 10]), NO_MISHAP, NO_MISHAP),
        (7, 1, NO_MISHAP, bytes([2, 0, 5]), NO_MISHAP),
        (0, 3 * 3, NO_MISHAP, bytes([2, 0, 25]), NO_MISHAP),
        (0, 8 * 3, NO_MISHAP, NO_MISHAP, bytes([3, 0, 35])),
        (0, 10 * 3, NO_MISHAP, NO_MISHAP, bytes([3, 0, 45])),
        (2, 1 * 3, NO_MISHAP, bytes([1, 0, 15]), NO_MISHAP)]):
    write("file_layer", "seed%d" % i,
          bytes([line, setting]) + failure + change + ending + BODY_OF_300)
# Kestrune-unpack of a ZWS movie in an append-only folder, rewritten over itself through a journal
# in the state folder: another program puts a file of its own at the movie's name while the
# journal is written, and the sync after the movie's mark is removed fails.
write("file_layer", "seed14", bytes.fromhex(
    "767dffff84caff14ffff143b021d0300b7000001000f007fae55897d848b0000000000000000fda86cad005b00"
    "00aa"))
# Kestrune's in-place rewrite of a hard-linked movie: another program changes the movie just
# after it is opened for writing, and the sync after the write fails, so that the old bytes are
# put back over the other program's.
write("file_layer", "seed15", bytes.fromhex("4a0001002501000f00000007"))
# A hard-linked movie killed while it is rewritten over itself, its disk back as another device;
# then its folder renamed instead; then Kestrune-unpack's, in an append-only folder (the journal in
# the state folder), with its disk back as another device.
# Last, a power cut as a hard-linked movie is rewritten over itself.
for i, (line, setting, ending) in enumerate([(0, 1 * 3, bytes([3 + 5, 0, 33])),
                                             (0, 1 * 3, bytes([3 + 10, 0, 33])),
                                             (6, 1 + 8 * 3, bytes([3 + 5, 0, 38])),
                                             (0, 1 * 3, bytes([4, 0, 33]))]):
    write("file_layer", "seed%d" % (16 + i),
          bytes([line, setting]) + NO_MISHAP + NO_MISHAP + ending + BODY_OF_300)
# Kestrune-pack --lzma of a twice hard-linked movie, rewritten over itself: another program writes
# to the movie while the packed movie is written over it, before the ZWS header's lengths are
# written over what was appended; the run must tell it by what it wrote, and keep the journal.
write("file_layer", "seed20", bytes.fromhex(
    "04060000006970777e858c939aa1a8afb6bdc4cbd2d9e0e70b12fcd0d7dee5ecf3fa01080f161d242b323940474e"
    "555c636a71787f868d949ba2a9b0b7bec5ccd3dae1d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2"
    "d2d2d2d2d2e8eff6fd040b121920272e353c43eef5fcd0d7dee5ecf3fa01089ea5acb3bac1c8cfd6dde4ebf2f900"
    "070e151c232a31393f464d545b626970777e858c939a"))

# Kestrune-set's inputs: a byte that picks the command line (0 to 3 --rate, --size, --background
# and --swf-version with the argument, 4 --fix-length, 5 with --background too, 8 --json, 9 the
# movie twice, 13 the argument as an option), a byte for how the movie is stored (0 as it is, 1
# deflated into CWS, 2 encoded into ZWS), a byte for the argument's length, the argument, then
# the movie: the sample, as version 13 where it becomes ZWS, with a wrong FileLength, without its
# SetBackgroundColor, and the larger RECT.
SAMPLE_13 = SAMPLE[:3] + b"\x0d" + SAMPLE[4:]
WRONG_LENGTH = SAMPLE[:4] + struct.pack("<I", 1000) + SAMPLE[8:]
NO_BACKGROUND = SAMPLE[:4] + struct.pack("<I", len(SAMPLE) - 5) + SAMPLE[8:27] + SAMPLE[32:]
for i, (line, stored, argument, movie) in enumerate([
        (0, 0, "30", SAMPLE), (1, 1, "2000x1500", SAMPLE), (2, 2, "#123456", SAMPLE_13),
        (3, 2, "14", SAMPLE_13), (4, 1, "", WRONG_LENGTH), (5, 2, "abcdef", NO_BACKGROUND),
        (2, 0, "0a0b0c", NO_BACKGROUND), (8, 2, "29.97", SAMPLE_13), (9, 1, "", SAMPLE),
        (6, 0, "1x1", LARGE + b"\0" * 20), (13, 0, "--fix-length", WRONG_LENGTH),
        (11, 1, "", NO_BACKGROUND)]):
    write("set", "seed%d" % i, bytes([line, stored, len(argument)]) + argument.encode() + movie)
