#!/usr/bin/env python3
"""Writes an uncompressed movie for the benchmarks: version 16, 550 x 400 pixels, 24 fps, and a
body of MIB MiB less its header, the same bytes on every run.

    make_movie.py FILE MIB [text|zipf|random]

text: words of random letters, each followed by a random byte, in a block of 1 MiB repeated;
zlib shrinks it to about 60%. zipf: words drawn by Zipf's law (the word of rank r with weight
r^-1.6, of 20000) and spaces, that zlib shrinks to 13%; deflate's blocks span over 400 KiB of it,
so that it is the text on which Kestrune-pack's pieces cost the most. random: bytes that no
codec shrinks.
"""
import random
import sys


def zipf_text(out, left):
    rng = random.Random(7)
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
    lengths = [1, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12]
    seen, words = set(), []
    while len(words) < 20000:
        word = "".join(rng.choices(letters, weights, k=rng.choice(lengths)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    cumulative, total = [], 0.0
    for rank in range(1, len(words) + 1):
        total += rank ** -1.6
        cumulative.append(total)
    while left > 0:
        text = (" ".join(rng.choices(words, cum_weights=cumulative, k=100000)) + " ").encode()
        out.write(text[:left])
        left -= min(left, len(text))


def text_like(out, left):
    rng = random.Random(1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4096)]
    block = bytearray()
    while len(block) < 1 << 20:
        block += rng.choice(words) + bytes([rng.randrange(256)])
    block = bytes(block[:1 << 20])
    while left > 0:
        out.write(block[:min(left, len(block))])
        left -= len(block)


def random_bytes(out, left):
    rng = random.Random(3)
    while left > 0:
        piece = min(left, 1 << 20)
        out.write(rng.randbytes(piece))
        left -= piece


def main():
    path, mib = sys.argv[1], int(sys.argv[2])
    kind = sys.argv[3] if len(sys.argv) > 3 else "text"
    size = mib << 20
    head = bytes.fromhex("46575310") + size.to_bytes(4, "little") + bytes.fromhex(
        "7800055f00000fa00000180100")
    with open(path, "wb") as out:
        out.write(head)
        {"text": text_like, "zipf": zipf_text, "random": random_bytes}[kind](out, size - len(head))


if __name__ == "__main__":
    main()
