#!/usr/bin/env python3
"""Runs Kestrune-set on real movies in each of their three forms and checks every change against
an independent reading: Python's zlib and lzma decode the result, which must keep its form and
equal the original uncompressed movie with only the asked fields changed, and Kestrune-info must
read back exactly the asked fields. Not part of the tests: the movies come from npm packages
(bench/real_movies.sh fetches them), and are never kept in the repository.

    python3 bench/set_real_movies.py BUILD_FOLDER MOVIES_FOLDER
"""
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def unpacked(data):
    """The uncompressed movie a movie holds, whatever its form."""
    signature = data[:3]
    if signature == b"FWS":
        return data
    if signature == b"CWS":
        return b"FWS" + data[3:8] + zlib.decompress(data[8:])
    if signature == b"ZWS":
        length = struct.unpack("<I", data[4:8])[0]
        # The .lzma form: the five property bytes, the uncompressed size, then the stream.
        alone = data[12:17] + struct.pack("<Q", length - 8) + data[17:]
        return b"FWS" + data[3:8] + lzma.decompress(alone, format=lzma.FORMAT_ALONE)
    raise ValueError("not an SWF movie")


def rect_length(movie):
    nbits = movie[8] >> 3
    return (5 + 4 * nbits + 7) // 8


def tags_of(movie):
    """Everything after the header: the tag stream, byte for byte."""
    return movie[8 + rect_length(movie) + 4:]


def main():
    build, movies = sys.argv[1], sys.argv[2]
    setter = os.path.join(build, "Kestrune-set")
    packer = os.path.join(build, "Kestrune-pack")
    info = os.path.join(build, "Kestrune-info")
    changes = [
        (["--size", "640x480"], {"width": 640, "height": 480}),
        (["--rate", "29.97"], {"frame_rate": 29.96875}),
        (["--swf-version", "20"], {"version": 20}),
        (["--background", "123456"], {"background": "#123456"}),
        (["--fix-length"], {}),
    ]
    work = tempfile.mkdtemp()
    checked = failed = 0
    try:
        for name in sorted(os.listdir(movies)):
            original = open(os.path.join(movies, name), "rb").read()
            try:
                plain = unpacked(original)
            except (ValueError, zlib.error, lzma.LZMAError):
                continue
            forms = {"FWS": plain}
            forms["CWS"] = b"CWS" + plain[3:8] + zlib.compress(plain[8:], 9)
            if plain[3] >= 13:
                path = os.path.join(work, "z.swf")
                open(path, "wb").write(plain)
                subprocess.run([packer, "--lzma", path], check=True, capture_output=True)
                forms["ZWS"] = open(path, "rb").read()
            for form, movie in forms.items():
                for arguments, fields in changes:
                    path = os.path.join(work, "m.swf")
                    open(path, "wb").write(movie)
                    run = subprocess.run([setter, *arguments, path], capture_output=True,
                                         text=True)
                    what = "%s %s %s" % (name, form, " ".join(arguments))
                    result = open(path, "rb").read()
                    problems = []
                    if run.returncode != 0:
                        problems.append("status %d: %s" % (run.returncode, run.stdout.strip()))
                    elif result[:3] != movie[:3]:
                        problems.append("form %s" % result[:3])
                    else:
                        before, after = unpacked(movie), unpacked(result)
                        read = json.loads(subprocess.run([info, "--json", path], check=True,
                                                         capture_output=True,
                                                         text=True).stdout)
                        for key, value in fields.items():
                            if read.get(key) != value:
                                problems.append("%s is %r" % (key, read.get(key)))
                        if "background" not in fields and tags_of(after) != tags_of(before):
                            problems.append("the tags changed")
                        if "background" in fields:
                            old_tags, new_tags = tags_of(before), tags_of(after)
                            differ = sum(a != b for a, b in zip(old_tags, new_tags))
                            if len(new_tags) == len(old_tags) and differ > 3:
                                problems.append("%d tag bytes changed" % differ)
                            if len(new_tags) not in (len(old_tags), len(old_tags) + 5):
                                problems.append("the tags grew by %d"
                                                % (len(new_tags) - len(old_tags)))
                        if struct.unpack("<I", after[4:8])[0] != len(after) and (
                                "--fix-length" in arguments
                                or struct.unpack("<I", before[4:8])[0] == len(before)):
                            problems.append("FileLength %d for %d bytes"
                                            % (struct.unpack("<I", after[4:8])[0], len(after)))
                        if form == "ZWS" and result[12:17] != movie[12:17]:
                            problems.append("LZMA properties changed")
                    checked += 1
                    if problems:
                        failed += 1
                        print("%s: %s" % (what, "; ".join(problems)))
    finally:
        shutil.rmtree(work)
    print("%d changes on real movies checked, %d wrong" % (checked, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
