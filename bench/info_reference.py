#!/usr/bin/env python3
"""One Python process as the benchmark's yardstick for Kestrune-info: for each movie named on
standard input (NUL-separated, as `find -print0` writes them), open it, read its head, inflate
the first block of a CWS or ZWS body, and print the header's fields as one JSON line.

With --check, as Kestrune-info --check --json: read the whole movie, decode the whole body and
give the line its "problems" (the FileLength against the size for FWS, and for a compressed body
whether it decodes to FileLength - 8 bytes, is damaged, ends early or is followed by bytes).

    find . -name '*.swf' -print0 | info_reference.py [--check]
"""
import json
import lzma
import struct
import sys
import zlib

HEAD = 4096  # enough compressed bytes for the first block
FIELDS = 21  # the longest RECT, FrameRate and FrameCount


def frame_fields(body):
    nbits = body[0] >> 3
    rect_length = (5 + 4 * nbits + 7) // 8
    bits = int.from_bytes(body[:rect_length], "big")
    total = rect_length * 8

    def field(i):
        if nbits == 0:
            return 0
        value = (bits >> (total - 5 - (i + 1) * nbits)) & ((1 << nbits) - 1)
        return value - (1 << nbits) if value >> (nbits - 1) else value

    rate, count = struct.unpack("<HH", body[rect_length:rect_length + 4])
    return [field(i) for i in range(4)], rate / 256, count


def describe(name):
    with open(name, "rb") as movie:
        head = movie.read(HEAD)
        size = movie.seek(0, 2)
    signature = head[:3]
    if signature == b"FWS":
        body = head[8:8 + FIELDS]
    elif signature == b"CWS":
        body = zlib.decompressobj().decompress(head[8:], FIELDS)
    elif signature == b"ZWS":
        mode, dictionary = head[12], struct.unpack("<I", head[13:17])[0]
        filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": mode % 9,
                    "lp": mode // 9 % 5, "pb": mode // 45}]
        body = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(
            head[17:], FIELDS)
    else:
        return {"file": name, "error": "not an SWF movie"}
    (x_min, x_max, y_min, y_max), rate, count = frame_fields(body)
    return {"file": name, "signature": signature.decode(), "version": head[3],
            "file_length": struct.unpack("<I", head[4:8])[0], "file_size": size,
            "x_min": x_min, "x_max": x_max, "y_min": y_min, "y_max": y_max,
            "width": (x_max - x_min) / 20, "height": (y_max - y_min) / 20,
            "frame_rate": rate, "frame_count": count}


def body_problems(decoder, data, expected):
    """What decoding data gives against the expected body length, in Kestrune-info's words."""
    try:
        body = decoder.decompress(data, expected + 1)
    except (zlib.error, lzma.LZMAError):
        return ["damaged"]
    if len(body) > expected:
        return ["too_long"]
    if len(body) < expected:
        return ["truncated"] if not decoder.eof else ["damaged"]
    if decoder.eof:
        return ["trailing_bytes"] if decoder.unused_data else []
    # The body is whole; what follows must be the stream's own end and nothing more.
    try:
        rest = decoder.decompress(b"", 1)
    except (zlib.error, lzma.LZMAError):
        return ["damaged"]
    if rest:
        return ["too_long"]
    return ["trailing_bytes"] if decoder.unused_data else []


def check(name):
    line = describe(name)
    if "error" in line:
        return line
    with open(name, "rb") as movie:
        data = movie.read()
    expected = line["file_length"] - 8
    if line["signature"] == "FWS":
        problems = []
        if line["file_length"] != line["file_size"]:
            problems = ["file_length_mismatch",
                        "truncated" if line["file_size"] < line["file_length"] else
                        "trailing_bytes"]
    elif line["signature"] == "CWS":
        problems = body_problems(zlib.decompressobj(), data[8:], expected)
    else:
        mode, dictionary = data[12], struct.unpack("<I", data[13:17])[0]
        filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": mode % 9,
                    "lp": mode // 9 % 5, "pb": mode // 45}]
        problems = body_problems(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters),
                                 data[17:], expected)
    line["problems"] = problems
    return line


def main():
    read = check if sys.argv[1:] == ["--check"] else describe
    out = sys.stdout
    for name in sys.stdin.buffer.read().split(b"\0"):
        if name:
            out.write(json.dumps(read(name.decode(errors="surrogateescape"))) + "\n")


if __name__ == "__main__":
    main()
