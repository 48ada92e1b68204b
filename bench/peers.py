#!/usr/bin/env python3
"""Kestrune-pack against its peers in paired rounds: in each round the two commands run one
after the other (in turn first), each on a fresh copy of the movie with the disk idle (sync), and
the figures are the medians of the rounds, with the machine's load average beside each. Not part
of the tests.

    peers.py BUILD pigz MOVIE THREADS...   # Kestrune-pack --threads N against pigz -9 -z -p N,
                                           # and pigz followed by a sync of its output
    peers.py BUILD xz MOVIE                # Kestrune-pack --lzma against xz --format=lzma -6,
                                           # followed by a sync of its output

Kestrune-pack replaces the movie durably; pigz and xz leave their output in the page cache, so
each is timed a second time with a sync of its output (`sync FILE`, an fsync). Sizes: the
packed body (after the movie's 8 or 17 header bytes) against the peer's stream (less the 2 + 4
bytes of zlib's header and checksum that pigz's stream holds too, or the 13 of the .lzma header).
BENCH_ROUNDS rounds (5 by default), in a folder beside the movie. Needs GNU time (/usr/bin/time).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import zlib


def run(command, movie, work):
    """Copies the movie to work/in.swf, syncs, runs command; wall seconds and peak RSS (KiB)."""
    target = os.path.join(work, "in.swf")
    shutil.copyfile(movie, target)
    for stale in (target + ".zz", os.path.join(work, "body"), os.path.join(work, "body.lzma")):
        if os.path.exists(stale):
            os.remove(stale)
    if "xz" in " ".join(command):
        with open(movie, "rb") as source, open(os.path.join(work, "body"), "wb") as body:
            source.seek(8)
            shutil.copyfileobj(source, body)
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    timed = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=work, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    return seconds, int(timed.stderr.strip().splitlines()[-1])


def single_stream_length(movie):
    """The length of zlib's one stream at level 9 of the movie's body."""
    codec, length = zlib.compressobj(9), 0
    with open(movie, "rb") as source:
        source.seek(8)
        while piece := source.read(1 << 20):
            length += len(codec.compress(piece))
    return length + len(codec.flush())


def load():
    return float(open("/proc/loadavg").read().split()[0])


def paired(commands, movie, work, rounds):
    """The median seconds and RSS of each command over paired rounds, and the loads seen."""
    figures = {name: ([], []) for name in commands}
    loads = []
    names = list(commands)
    for round_number in range(rounds):
        order = names if round_number % 2 == 0 else names[::-1]
        for name in order:
            loads.append(load())
            seconds, rss = run(commands[name], movie, work)
            figures[name][0].append(seconds)
            figures[name][1].append(rss)
    medians = {name: (statistics.median(s), statistics.median(r))
               for name, (s, r) in figures.items()}
    return medians, (min(loads), max(loads))


def main():
    build, peer, movie = os.path.realpath(sys.argv[1]), sys.argv[2], os.path.realpath(sys.argv[3])
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    work = os.path.join(os.path.dirname(movie), "peers")
    os.makedirs(work, exist_ok=True)
    pack = os.path.join(build, "Kestrune-pack")
    mib = os.path.getsize(movie) / (1 << 20)
    if peer == "pigz":
        print(f"{os.path.basename(movie)}, {mib:.0f} MiB; {rounds} paired rounds, medians")
        print(f"{'threads':>7} {'Kestrune':>9} {'pigz':>8} {'ratio':>6} {'pigz+sync':>10} "
              f"{'ratio':>6} {'RSS Kestrune':>13} {'RSS pigz':>9} {'load':>10}")
        for threads in sys.argv[4:]:
            commands = {
                "ours": [pack, "--threads", threads, "in.swf"],
                "pigz": ["pigz", "-9", "-z", "-k", "-f", "-p", threads, "in.swf"],
                "sync": ["sh", "-c", f"pigz -9 -z -k -f -p {threads} in.swf && sync in.swf.zz"],
            }
            m, (low, high) = paired(commands, movie, work, rounds)
            (a, ra), (b, rb), (c, _) = m["ours"], m["pigz"], m["sync"]
            print(f"{threads:>7} {a:8.3f}s {b:7.3f}s {a / b:6.2f} {c:9.3f}s {a / c:6.2f} "
                  f"{ra / 1024:9.1f} MiB {rb / 1024:5.1f} MiB {low:4.1f}-{high:4.1f}")
        run([pack, "in.swf"], movie, work)
        ours = os.path.getsize(os.path.join(work, "in.swf"))
        run(["pigz", "-9", "-z", "-k", "-f", "-p", "1", "in.swf"], movie, work)
        theirs = os.path.getsize(os.path.join(work, "in.swf.zz"))
        single = single_stream_length(movie)
        print(f"sizes: Kestrune-pack's body {ours - 8} bytes, pigz's stream {theirs}, one zlib "
              f"stream at level 9 {single} (Kestrune-pack {100 * ((ours - 8) / single - 1):+.3f}%,"
              f" pigz {100 * (theirs / single - 1):+.3f}%)")
    else:
        commands = {
            "ours": [pack, "--lzma", "in.swf"],
            "xz": ["xz", "--format=lzma", "-6", "-k", "-f", "body"],
            "sync": ["sh", "-c", "xz --format=lzma -6 -k -f body && sync body.lzma"],
        }
        m, (low, high) = paired(commands, movie, work, rounds)
        (a, ra), (b, rb), (c, _) = m["ours"], m["xz"], m["sync"]
        run(commands["ours"], movie, work)
        ours = os.path.getsize(os.path.join(work, "in.swf")) - 17
        run(commands["xz"], movie, work)
        theirs = os.path.getsize(os.path.join(work, "body.lzma")) - 13
        print(f"{os.path.basename(movie)}, {mib:.0f} MiB, {rounds} paired rounds, medians: "
              f"Kestrune-pack --lzma {a:.2f}s, xz -6 {b:.2f}s ({a / b:.2f}), with sync "
              f"{c:.2f}s ({a / c:.2f}); sizes {ours} against {theirs} "
              f"({100 * (ours / theirs - 1):+.3f}%); RSS {ra / 1024:.1f} MiB, {rb / 1024:.1f} MiB; "
              f"load {low:.1f}-{high:.1f}")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
