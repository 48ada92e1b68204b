#!/usr/bin/env python3
"""zlib alone, as the benchmark's yardstick for Kestrune-pack and Kestrune-unpack: deflate or
inflate the body of a movie (everything after its first 8 bytes) in 1 MiB pieces, write the
result once and make it durable (fsync), as the programs do.

    zlib_reference.py deflate IN OUT    # level 9, as Kestrune-pack
    zlib_reference.py inflate IN OUT
"""
import os
import sys
import zlib

PIECE = 1 << 20


def main():
    mode, source, target = sys.argv[1:4]
    codec = zlib.compressobj(9) if mode == "deflate" else zlib.decompressobj()
    step = codec.compress if mode == "deflate" else codec.decompress
    with open(source, "rb") as data, open(target, "wb") as out:
        out.write(data.read(8))
        while True:
            piece = data.read(PIECE)
            if not piece:
                break
            out.write(step(piece))
        out.write(codec.flush())
        out.flush()
        os.fsync(out.fileno())


if __name__ == "__main__":
    main()
