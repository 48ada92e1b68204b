#!/usr/bin/env python3
"""One Python process as bench/folder.sh's yardstick: the durable steps of a Kestrune run on each
movie named, in the current folder, one movie after another.

    durable_steps.py same FIELDS movie.swf...     FIELDS: the new FrameSize and FrameRate, in hex
    durable_steps.py resize FIELDS movie.swf...

same: opens each movie for writing, writes FIELDS at offset 8 and syncs it.
resize: opens each movie, reads it whole, writes a new file beside it (<name>.new) with FIELDS in
place of the old FrameSize and FrameRate and the FileLength moved by the difference, syncs it,
renames it over the movie and syncs the folder (opened once, synced after every movie).
"""
import os
import sys


def read_all(fd):
    size = os.fstat(fd).st_size
    chunks, got = [], 0
    while got < size:
        chunk = os.read(fd, size - got)
        if not chunk:
            raise OSError("the movie ended early")
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def same_length(fields, names):
    for name in names:
        fd = os.open(name, os.O_WRONLY | os.O_CLOEXEC)
        try:
            if os.pwrite(fd, fields, 8) != len(fields):
                raise OSError("short write to " + name)
            os.fsync(fd)
        finally:
            os.close(fd)


def resize(fields, names):
    folder = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    for name in names:
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC)
        try:
            mode = os.fstat(fd).st_mode & 0o7777
            old = read_all(fd)
        finally:
            os.close(fd)
        nbits = old[8] >> 3
        old_length = (5 + 4 * nbits + 7) // 8 + 2
        file_length = int.from_bytes(old[4:8], "little") + len(fields) - old_length
        fresh = name + ".new"
        out = os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
        try:
            write_all(out, old[:4] + file_length.to_bytes(4, "little") + fields +
                      old[8 + old_length:])
            os.fsync(out)
        finally:
            os.close(out)
        os.replace(fresh, name)
        os.fsync(folder)
    os.close(folder)


def main():
    step, fields, names = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3:]
    {"same": same_length, "resize": resize}[step](fields, names)


if __name__ == "__main__":
    main()
