#!/usr/bin/env python3
"""Writes examples/sample.swf: the smallest useful uncompressed SWF movie.

550 x 400 pixels at 24 frames per second, SWF version 10: a FileAttributes tag, a white
background, one frame, and the End tag.
"""
import struct
import sys
from pathlib import Path

TWIPS_PER_PIXEL = 20


def rect(xmax_twips, ymax_twips):
    """A RECT with Xmin and Ymin 0, in as few bits as its largest value needs."""
    nbits = max(xmax_twips, ymax_twips).bit_length() + 1
    bits = format(nbits, "05b")
    for value in (0, xmax_twips, 0, ymax_twips):
        bits += format(value, "0{}b".format(nbits))
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def tag(code, body=b""):
    """A tag with a short header (bodies under 63 bytes)."""
    return struct.pack("<H", code << 6 | len(body)) + body


def movie(width, height, fps, version=10):
    header_rest = rect(width * TWIPS_PER_PIXEL, height * TWIPS_PER_PIXEL)
    header_rest += struct.pack("<BBH", 0, fps, 1)  # FrameRate 8.8, FrameCount 1
    tags = (tag(69, struct.pack("<I", 0))           # FileAttributes: no flags
            + tag(9, bytes([0xFF, 0xFF, 0xFF]))      # SetBackgroundColor: white
            + tag(1)                                 # ShowFrame
            + tag(0))                                # End
    length = 8 + len(header_rest) + len(tags)
    return b"FWS" + bytes([version]) + struct.pack("<I", length) + header_rest + tags


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("sample.swf")
    out.write_bytes(movie(550, 400, 24))
