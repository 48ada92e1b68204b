#!/usr/bin/env python3
"""A second reading of a movie's tags, apart from Kestrune-info's own, with Python's zlib and
lzma for the bodies: for each movie named, one JSON line with the keys Kestrune-info --json gives
from the tags (background, file_attributes, metadata, script_limits, protected), and with --check
also actionscript, abc_tags, action_tags and "tag_problems", the problems its tags show.

    tag_reference.py [--check] movie.swf...
    tag_reference.py --compare info.jsonl
    tag_reference.py --exiftool info.jsonl

With --exiftool, it runs exiftool on the CWS and FWS movies of Kestrune-info's lines (exiftool
opens no ZWS movie) and checks its FlashAttributes and the Dublin Core fields it reads from the
Metadata tag against the lines' file_attributes and metadata.

With --compare, it reads Kestrune-info's JSON lines (with --check or not), reads each movie named
in them itself, prints a line for each key on which the two differ and then "agree N" for the N
movies read.

The first frame is every tag before the first ShowFrame, looked for in the first MiB of the body
(the bytes after the 8 header bytes) and no further; each field comes from the first tag of its
kind whose body is long enough and ends within that MiB.
"""
import json
import lzma
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zlib

BOUND = 1 << 20
FLAGS = [("actionscript3", 0x08), ("use_network", 0x01), ("has_metadata", 0x10),
         ("use_gpu", 0x20), ("use_direct_blit", 0x40)]


def lzma_decoder(data):
    mode, dictionary = data[12], struct.unpack("<I", data[13:17])[0]
    return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
        "id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": mode % 9,
        "lp": mode // 9 % 5, "pb": mode // 45}])


def body_of(data, limit):
    """Up to limit bytes of the body, as far as they decode; and whether all of FileLength - 8
    bytes came out of data whole (a compressed stream that ends where it should, or an FWS file
    as long as its FileLength)."""
    expected = max(struct.unpack("<I", data[4:8])[0] - 8, 0)
    signature = data[:3]
    if signature == b"FWS":
        body = data[8:8 + expected]
        return body[:limit], len(body) == expected
    decoder = zlib.decompressobj() if signature == b"CWS" else lzma_decoder(data)
    stream = data[8:] if signature == b"CWS" else data[17:]
    out = b""
    try:
        # In pieces, so that a stream that is not whole still gives what comes before its fault.
        for at in range(0, len(stream), 4096):
            out += decoder.decompress(stream[at:at + 4096])
            if decoder.eof:
                break
    except (zlib.error, lzma.LZMAError):
        return out[:min(limit, expected)], False
    # A zlib stream must end; an LZMA stream may end without its marker where its input does.
    whole = len(out) == expected and (decoder.eof or signature == b"ZWS")
    return out[:min(limit, expected)], whole


def tags(body, start, end, inside_sprites):
    """(code, body start, body end) of each tag from start on; then how the stream ended:
    "end", "cut" (a tag runs past end) or "none" (no End tag)."""
    at = start
    while True:
        if at == end:
            yield ("none", at, at)
            return
        if at + 2 > end:
            yield ("cut", at, at)
            return
        field = body[at] | body[at + 1] << 8
        code, length, header = field >> 6, field & 0x3F, 2
        if length == 0x3F:
            if at + 6 > end:
                yield ("cut", at, at)
                return
            length, header = struct.unpack("<I", body[at + 2:at + 6])[0], 6
        if at + header + length > end:
            yield ("cut", at, at)
            return
        if code == 0:
            yield ("end", at, at)
            return
        yield (code, at + header, at + header + length)
        if code == 39 and inside_sprites and length >= 4:
            for inner in tags(body, at + header + 4, at + header + length, False):
                if isinstance(inner[0], int):
                    yield inner
                if inner[0] in ("end", "cut", "none"):
                    break
        at += header + length


def first_tag(body):
    nbits = body[0] >> 3
    return (5 + 4 * nbits + 7) // 8 + 4


def first_frame(body):
    found = {"background": None, "file_attributes": None, "metadata": None,
             "script_limits": None, "protected": False}
    if not body:
        return found
    for code, start, end in tags(body, first_tag(body), len(body), False):
        if code == 1 or not isinstance(code, int):
            break
        field = body[start:end]
        if code == 9 and found["background"] is None and len(field) >= 3:
            found["background"] = "#" + field[:3].hex()
        elif code == 69 and found["file_attributes"] is None and len(field) >= 4:
            flags = struct.unpack("<I", field[:4])[0]
            found["file_attributes"] = {name: bool(flags & bit) for name, bit in FLAGS}
        elif code == 77 and found["metadata"] is None:
            found["metadata"] = field.split(b"\0")[0].decode("utf-8", "surrogateescape")
        elif code == 65 and found["script_limits"] is None and len(field) >= 4:
            depth, timeout = struct.unpack("<HH", field[:4])
            found["script_limits"] = {"max_recursion_depth": depth,
                                      "script_timeout_seconds": timeout}
        elif code == 24:
            found["protected"] = True
    return found


def read(path, check):
    data = open(path, "rb").read()
    head, _ = body_of(data, BOUND)
    line = {"file": path}
    line.update(first_frame(head))
    if not check:
        return line
    body, whole = body_of(data, 1 << 40)
    abc = actions = 0
    ending = None
    for code, _, _ in tags(body, first_tag(body), len(body), True) if body else []:
        if code in (72, 82):
            abc += 1
        elif code in (12, 59):
            actions += 1
        elif not isinstance(code, int):
            ending = code
    problems = []
    if whole and ending == "cut":
        problems.append("tag_past_end")
    elif whole and ending == "none":
        problems.append("no_end_tag")
    attributes = line["file_attributes"]
    as3 = bool(attributes and attributes["actionscript3"])
    if as3 and abc == 0 and whole:
        problems.append("as3_flag_without_abc")
    elif abc > 0 and not as3:
        problems.append("abc_without_as3_flag")
    line.update({"actionscript": "3" if abc else "1/2" if actions else None, "abc_tags": abc,
                 "action_tags": actions, "tag_problems": problems})
    return line


TAG_PROBLEMS = {"tag_past_end", "no_end_tag", "as3_flag_without_abc", "abc_without_as3_flag"}


def compare(lines):
    agreed = 0
    for text in lines:
        theirs = json.loads(text)
        if "error" in theirs:
            continue
        check = "abc_tags" in theirs
        ours = read(theirs["file"], check)
        if check:
            ours["problems"] = ours.pop("tag_problems")
            theirs["problems"] = [p for p in theirs["problems"] if p in TAG_PROBLEMS]
        same = True
        for key, value in ours.items():
            if theirs.get(key) != value or type(theirs.get(key)) is not type(value):
                print(theirs["file"], key, json.dumps(theirs.get(key)), "!=", json.dumps(value))
                same = False
        agreed += same
    print("agree", agreed)


# exiftool's names of the FileAttributes flags: it names the two it does not know by their bit.
EXIFTOOL_FLAGS = {"actionscript3": "ActionScript3", "use_network": "UseNetwork",
                  "has_metadata": "HasMetadata", "use_gpu": "[5]", "use_direct_blit": "[6]"}
DUBLIN_CORE = ["title", "description", "publisher", "creator", "language", "date", "format"]


def dublin_core(xml):
    """Each Dublin Core field of an RDF document, by its name without namespace."""
    fields = {}
    for element in ElementTree.fromstring(xml).iter():
        name = element.tag.rsplit("}", 1)[-1]
        if name in DUBLIN_CORE and name not in fields:
            fields[name] = "".join(element.itertext()).strip()
    return fields


def against_exiftool(lines):
    movies = [json.loads(text) for text in lines]
    movies = [m for m in movies if m.get("signature") in ("CWS", "FWS")]
    if not movies:
        print("agree 0")
        return
    tags = ["-FlashAttributes"] + ["-XMP:" + name for name in DUBLIN_CORE]
    found = json.loads(subprocess.run(["exiftool", "-j", "-q", "-q"] + tags +
                                      [m["file"] for m in movies], capture_output=True,
                                      check=False).stdout or "[]")
    by_file = {entry["SourceFile"]: entry for entry in found}
    agreed = 0
    for movie in movies:
        theirs = by_file.get(movie["file"], {})
        attributes = movie["file_attributes"]
        want = None if attributes is None else ", ".join(
            sorted(EXIFTOOL_FLAGS[key] for key, value in attributes.items() if value)) or "(none)"
        got = theirs.get("FlashAttributes")
        got = None if got is None else ", ".join(sorted(got.split(", "))) if got != "(none)" \
            else "(none)"
        same = want == got
        if not same:
            print(movie["file"], "FlashAttributes", got, "!=", want)
        # exiftool reads the Metadata tag only where FileAttributes's HasMetadata flag is set.
        has_metadata = bool(attributes and attributes["has_metadata"])
        fields = dublin_core(movie["metadata"]) if movie["metadata"] and has_metadata else {}
        for name in DUBLIN_CORE:
            value = theirs.get(name.capitalize())
            if name in fields and str(value) != fields[name]:
                print(movie["file"], name, value, "!=", fields[name])
                same = False
        agreed += same
    print("agree", agreed)


def main():
    if sys.argv[1:2] == ["--exiftool"]:
        against_exiftool(open(sys.argv[2], encoding="utf-8", errors="surrogateescape"))
        return
    if sys.argv[1:2] == ["--compare"]:
        compare(open(sys.argv[2], encoding="utf-8", errors="surrogateescape"))
        return
    check = "--check" in sys.argv[1:]
    for path in sys.argv[1:]:
        if path != "--check":
            sys.stdout.write(json.dumps(read(path, check)) + "\n")


if __name__ == "__main__":
    main()
