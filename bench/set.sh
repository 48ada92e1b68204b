#!/usr/bin/env bash
# Times Kestrune-set against what a user of the other programs does for the same change, in
# paired rounds. Needs python3 and pigz. Not part of the tests.
#
#   bash bench/set.sh [build folder]
#
# 1. A folder of BENCH_MOVIES (1,000) CWS movies of about BENCH_MOVIE_KIB (100) KiB
#    uncompressed, made of varied bodies (text-like tags, repeated shapes, incompressible
#    pieces), packed by Kestrune-pack: `Kestrune-set --rate 30` over the whole folder in one
#    process, against the three-program pipeline on each movie (Kestrune-unpack, Kestrune
#    550:400:30, Kestrune-pack, as a shell loop runs it), against itself on one thread (-T 1:
#    one movie after another), and against `pigz -9 -z` recompressing the same bodies (one
#    process over all of them, as a black box), with and without a sync of each of pigz's
#    outputs (coreutils sync on the files) after it. Each movie's new rate is checked after.
# 2. One CWS movie of BENCH_BIG_MIB (256) MiB: `Kestrune-set --rate 30` against Kestrune-unpack
#    then Kestrune-pack, each on every core.
# 3. An in-place change of an FWS movie: `Kestrune-set --rate`, against Kestrune's same-length
#    change, BENCH_SMALL_RUNS (200) runs of each, alternating.
#
# Each round runs every method once on fresh copies of the same movies (the copy is not timed,
# and is followed by a sync), in an order that turns from round to round. A method's time is the
# median over BENCH_ROUNDS (5) rounds; a ratio is the median of the rounds' ratios. The load
# average is printed before and after. BENCH_DIR: where the temporary folder goes (/tmp).
set -euo pipefail
export LC_ALL=C

build=$(realpath "${1:-build}")
for need in python3 pigz; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done
for program in Kestrune Kestrune-unpack Kestrune-pack Kestrune-set; do
  [[ -x $build/$program ]] || { echo "bench: $build/$program is not built" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-set-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$build" "$work" <<'PY'
import os, random, shutil, statistics, struct, subprocess, sys, time, zlib

build, work = sys.argv[1], sys.argv[2]
movies = int(os.environ.get("BENCH_MOVIES", 1000))
kib = int(os.environ.get("BENCH_MOVIE_KIB", 100))
big_mib = int(os.environ.get("BENCH_BIG_MIB", 256))
rounds = int(os.environ.get("BENCH_ROUNDS", 5))
small_runs = int(os.environ.get("BENCH_SMALL_RUNS", 200))
tool = lambda name: os.path.join(build, name)

def load():
    return open("/proc/loadavg").read().split()[0]

HEAD = bytes.fromhex("7800055f00000fa000001801 00".replace(" ", ""))  # 550 x 400, 24 fps

def tag(code, body):
    return struct.pack("<HI", code << 6 | 0x3F, len(body)) + body

def body_of(size, rnd):
    """Tags like a real movie's: text, shapes that repeat with small changes, bitmaps that do
    not compress, sounds that compress a little."""
    words = [b"var", b"function", b"_root", b"gotoAndPlay", b"this", b"onEnterFrame", b"score",
             b"level", b"MovieClip", b"stop", b"play", b"x", b"y", b"alpha"]
    out = bytearray(tag(69, b"\x08\0\0\0") + b"\x43\x02\xff\xff\xff")
    while len(out) < size:
        kind = rnd.random()
        n = rnd.randint(500, 6000)
        if kind < 0.35:
            text = b" ".join(rnd.choice(words) for _ in range(n // 6))
            out += tag(12, text[:n])
        elif kind < 0.65:
            shape = bytes(rnd.randrange(256) for _ in range(64))
            out += tag(2, b"".join(shape[:60] + bytes([i & 255]) * 4 for i in range(n // 64)))
        elif kind < 0.85:
            out += tag(20, rnd.randbytes(n))
        else:
            wave = bytes((128 + int(60 * ((i % 50) - 25) / 25) + rnd.randrange(8)) & 255
                         for i in range(n))
            out += tag(14, wave)
    out = bytes(out[:size - 4]) + b"\x40\0\0\0"
    return HEAD + out

def fws(body, version=10):
    return b"FWS" + bytes([version]) + struct.pack("<I", 8 + len(body)) + body

def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)

def fresh(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)
    os.sync()

def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start

print("load before:", load(), " processors:", os.cpu_count())

# 1. The folder.
rnd = random.Random(1)
master = os.path.join(work, "master")
bodies = os.path.join(work, "bodies")
os.makedirs(master)
os.makedirs(bodies)
cws_bytes = 0
for i in range(movies):
    body = body_of(kib * 1024 - 8, rnd)
    name = "m%04d.swf" % i
    open(os.path.join(master, name), "wb").write(fws(body))
    open(os.path.join(bodies, name + ".body"), "wb").write(body)
names = sorted(os.listdir(master))
for name in names:
    run([tool("Kestrune-pack"), name], cwd=master)
cws_bytes = sum(os.path.getsize(os.path.join(master, n)) for n in names)
print("folder: %d CWS movies, %d KiB uncompressed each, %.1f KiB packed on average"
      % (movies, kib, cws_bytes / movies / 1024))

folder = os.path.join(work, "folder")
def set_folder():
    run([tool("Kestrune-set"), "--rate", "30"] + names, cwd=folder)
def set_one_at_a_time():
    run([tool("Kestrune-set"), "-T", "1", "--rate", "30"] + names, cwd=folder)
def pipeline():
    for name in names:
        run([tool("Kestrune-unpack"), name], cwd=folder)
        run([tool("Kestrune"), "550:400:30", name], cwd=folder)
        run([tool("Kestrune-pack"), name], cwd=folder)
body_names = sorted(os.listdir(bodies))
def pigz():
    run(["pigz", "-9", "-z", "-k", "-f"] + body_names, cwd=folder)
def pigz_synced():
    pigz()
    run(["sync"] + [n + ".zz" for n in body_names], cwd=folder)  # each output's own fsync

methods = [("Kestrune-set --rate 30", set_folder, master),
           ("Kestrune-set -T 1", set_one_at_a_time, master), ("three programs", pipeline, master),
           ("pigz -9 on the bodies", pigz, bodies),
           ("pigz -9, then sync of each", pigz_synced, bodies)]
times = {m[0]: [] for m in methods}
for r in range(rounds):
    order = methods[r % len(methods):] + methods[:r % len(methods)]
    for label, f, src in order:
        fresh(src, folder)
        times[label].append(timed(f))
    shutil.rmtree(folder)
# Each movie really changed, in its form.
fresh(master, folder)
set_folder()
for n in names:
    packed = open(os.path.join(folder, n), "rb").read()
    assert packed[:3] == b"CWS" and zlib.decompress(packed[8:])[9:11] == b"\0\x1e", n
shutil.rmtree(folder)

def report(times, base):
    for label, ts in times.items():
        line = "  %-26s median %8.3f s" % (label, statistics.median(ts))
        if label != base:
            ratios = [b / t for b, t in zip(times[base], ts)]
            line += "   set / this: median %.3f (rounds %s)" % (
                statistics.median(ratios), " ".join("%.3f" % x for x in ratios))
        print(line)

print("1. folder, %d rounds:" % rounds)
report(times, "Kestrune-set --rate 30")

# 2. One large movie.
shutil.rmtree(master)
shutil.rmtree(bodies)
big_master = os.path.join(work, "big")
os.makedirs(big_master)
with open(os.path.join(big_master, "big.swf"), "wb") as out:
    size = big_mib << 20
    body = b"".join(body_of(1 << 20, rnd) for _ in range(16))
    out.write(b"FWS\x0a" + struct.pack("<I", size))
    left = size - 8
    while left:
        piece = body[:left]
        out.write(piece)
        left -= len(piece)
run([tool("Kestrune-pack"), "big.swf"], cwd=big_master)
print("2. one movie of %d MiB, packed to %.1f MiB" % (
    big_mib, os.path.getsize(os.path.join(big_master, "big.swf")) / 2**20))
big = os.path.join(work, "bigrun")
def set_big():
    run([tool("Kestrune-set"), "--rate", "30", "big.swf"], cwd=big)
def unpack_pack():
    run([tool("Kestrune-unpack"), "big.swf"], cwd=big)
    run([tool("Kestrune-pack"), "big.swf"], cwd=big)
methods = [("Kestrune-set --rate 30", set_big), ("unpack + pack", unpack_pack)]
times = {m[0]: [] for m in methods}
for r in range(rounds):
    for label, f in (methods if r % 2 == 0 else methods[::-1]):
        fresh(big_master, big)
        times[label].append(timed(f))
report(times, "Kestrune-set --rate 30")
shutil.rmtree(big_master)
shutil.rmtree(big)

# 3. In place: Kestrune-set takes the rate to 30, Kestrune back to 24, so that every run writes.
small = os.path.join(work, "small")
os.makedirs(small)
open(os.path.join(small, "a.swf"), "wb").write(fws(body_of(1 << 20, rnd)))
per = {"Kestrune-set --rate (in place)": [], "Kestrune same length": []}
for r in range(rounds):
    set_t = kes_t = 0.0
    os.sync()
    for i in range(small_runs):
        set_t += timed(lambda: run([tool("Kestrune-set"), "--rate", "30", "a.swf"],
                                   cwd=small))
        kes_t += timed(lambda: run([tool("Kestrune"), "550:400:24", "a.swf"], cwd=small))
    per["Kestrune-set --rate (in place)"].append(set_t / small_runs * 1e3)
    per["Kestrune same length"].append(kes_t / small_runs * 1e3)
print("3. in place, %d runs of each a round, ms per run:" % small_runs)
for label, ts in per.items():
    print("  %-30s median %.3f ms" % (label, statistics.median(ts)))
ratios = [a / b for a, b in zip(per["Kestrune-set --rate (in place)"], per["Kestrune same length"])]
print("  Kestrune-set / Kestrune: median %.3f" % statistics.median(ratios))
print("load after:", load())
PY
