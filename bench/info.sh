#!/usr/bin/env bash
# Times Kestrune-info --json over 100,000 small movies (FWS, CWS and ZWS, a third each) against
# ffprobe run once per file and one Python process that reads each head and inflates the first
# block (bench/info_reference.py), and reports the peak memory of each. Needs hyperfine, GNU time
# (/usr/bin/time) and python3; ffprobe's part is left out where it is not installed. Not part of
# the tests.
#
#   bash bench/info.sh [build folder] [other build folder]
#
# Given another build (of an earlier commit, say), it first times the two builds' Kestrune-info
# against each other, paired: round after round, each runs --json and then --check --json on all
# the movies, in turns (the order switched every round), so that both meet the same load; the
# medians and the median of each round's ratio are reported. BENCH_PAIRED_ONLY=1 stops there.
#
# The movies are made on the fly in a temporary folder (BENCH_DIR, by default under /tmp) and
# removed at the end. The times are with the movies in the page cache (hyperfine warms up first).
# ffprobe is timed on the first FFPROBE_SAMPLE movies (2,000 by default) and the time scaled to
# all of them: a run on 100,000 takes about ten minutes. --check --json is timed on all the movies,
# on one thread and on the default of one per processor, against info_reference.py --check, and
# the three outputs compared.
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
other=${2:+$(realpath "$2")}
for need in hyperfine /usr/bin/time python3; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-info-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
count=${BENCH_MOVIES:-100000}
sample=${FFPROBE_SAMPLE:-2000}
runs=${BENCH_RUNS:-3}

# 1,000 movies to a folder; sizes from about 100 bytes to 8 KiB; frame sizes, rates and Nbits
# vary. Each holds the tags of a real movie: FileAttributes (from version 8 on), Metadata where
# its flag says so, SetBackgroundColor, at times ScriptLimits and Protect, shapes, DoABC or
# DoAction, then ShowFrame, a few more frames and End: the first frame is most of it. The bodies
# of the shapes and the code are made of 64 short random words, so that they compress about as
# well as real ones do.
python3 - "$work/movies" "$count" <<'PY'
import lzma, os, random, struct, sys, zlib
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}]
def rect(width, height):
    x, y = width * 20, height * 20
    nbits = max(x, y).bit_length() + 1
    bits = (nbits << (4 * nbits)) | (x << (2 * nbits)) | y
    length = (5 + 4 * nbits + 7) // 8
    return (bits << (length * 8 - 5 - 4 * nbits)).to_bytes(length, "big")
def tag(code, body):
    if len(body) < 0x3f and rng.random() < 0.9:
        return struct.pack("<H", code << 6 | len(body)) + body
    return struct.pack("<HI", code << 6 | 0x3f, len(body)) + body
def noise(low, high):
    return bytes(rng.randrange(256) for _ in range(rng.randint(low, high)))
words = [bytes(rng.randrange(256) for _ in range(rng.randint(2, 9))) for _ in range(64)]
def phrase(low, high):
    return b"".join(rng.choice(words) for _ in range(rng.randint(low, high)))
METADATA = ("<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
            "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1'><dc:title>Movie %d</dc:title>"
            "<dc:date>2009</dc:date></rdf:Description></rdf:RDF>\0")
for i in range(count):
    folder = os.path.join(root, "%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder)
    kind = i % 3
    version = rng.randint(13, 17) if kind == 2 else rng.randint(6, 11)
    fields = rect(rng.randint(1, 4000), rng.randint(1, 4000)) + struct.pack(
        "<HH", rng.randint(1, 120) << 8 | rng.choice([0, 128]), rng.randint(1, 5000))
    tags = b""
    flags = rng.choice([0x19, 0x09, 0x01, 0x00]) if version >= 8 else None
    if flags is not None:
        tags += tag(69, struct.pack("<I", flags))
    if flags is not None and flags & 0x10:
        tags += tag(77, (METADATA % i).encode())
    tags += tag(9, noise(3, 3))
    if rng.random() < 0.1:
        tags += tag(65, struct.pack("<HH", 1000, 60))
    if rng.random() < 0.05:
        tags += tag(24, b"")
    tags += b"".join(tag(2, phrase(2, 60)) for _ in range(rng.randint(0, 30)))
    tags += tag(82 if flags and flags & 0x08 else 12, phrase(4, 80))
    tags += tag(1, b"")
    for _ in range(rng.randint(0, 3)):
        tags += tag(26, phrase(1, 4)) + tag(1, b"")
    body = fields + tags + tag(0, b"")
    length = 8 + len(body)
    if kind == 0:
        data = b"FWS" + bytes([version]) + struct.pack("<I", length) + body
    elif kind == 1:
        data = b"CWS" + bytes([version]) + struct.pack("<I", length) + zlib.compress(body, 6)
    else:
        stream = lzma.compress(body, format=lzma.FORMAT_RAW, filters=filters)
        data = (b"ZWS" + bytes([version]) + struct.pack("<II", length, len(stream)) +
                bytes([93]) + struct.pack("<I", 1 << 16) + stream)
    with open(os.path.join(folder, "%06d.swf" % i), "wb") as out:
        out.write(data)
PY
cd "$work"
find movies -name '*.swf' -print0 | sort -z >all.list
head -z -n "$sample" all.list >sample.list
echo "movies: $count ($(du -sh movies | cut -f1)); ffprobe sample: $sample"

# Paired: this build against the other, round after round.
if [ -n "$other" ]; then
  echo "load average before the paired runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$other/Kestrune-info" "$build/Kestrune-info" "${PAIRED_ROUNDS:-7}" <<'PY'
import resource, statistics, subprocess, sys, time
before, after, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
modes = {"--json": "--json", "--check --json": "--check --json"}
def cpu_seconds():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime
# The wall-clock time of a run, and the processor time of all its processes (user and system),
# which other work on the machine changes much less.
def run(program, options, out):
    start, cpu = time.perf_counter(), cpu_seconds()
    subprocess.run("xargs -0 %s %s <all.list >%s" % (program, options, out), shell=True,
                   check=False)
    return time.perf_counter() - start, cpu_seconds() - cpu
times = {(mode, who): [] for mode in modes for who in ("before", "after")}
for r in range(rounds):
    for mode, options in modes.items():
        order = [("before", before), ("after", after)]
        for who, program in order if r % 2 == 0 else reversed(order):
            times[(mode, who)].append(run(program, options, "paired-%s-%s.jsonl" % (
                who, mode.replace(" ", ""))))
for mode in modes:
    for kind, index in (("wall-clock", 0), ("processor", 1)):
        b = [t[index] for t in times[(mode, "before")]]
        a = [t[index] for t in times[(mode, "after")]]
        ratios = [y / x for x, y in zip(b, a)]
        print("%-16s %-10s other build %.3f s, this build %.3f s (medians of %d); ratio %.2f "
              "(median of the rounds' ratios, %.2f to %.2f)" % (
                  mode, kind, statistics.median(b), statistics.median(a), rounds,
                  statistics.median(ratios), min(ratios), max(ratios)))
PY
  echo "load average after the paired runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  # Both builds read the same headers; this one adds the keys of the tags.
  python3 - <<'PY'
import json
for mode in ("--json", "--check--json"):
    old = [json.loads(line) for line in open("paired-before-%s.jsonl" % mode)]
    new = [json.loads(line) for line in open("paired-after-%s.jsonl" % mode)]
    assert len(old) == len(new)
    for a, b in zip(old, new):
        assert {k: v for k, v in b.items() if k in a} == a, (a, b)
    print("%s: the header fields agree on all %d movies" % (mode, len(old)))
PY
  [ -z "${BENCH_PAIRED_ONLY:-}" ] || exit 0
fi

mean_seconds() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"
}
peak_rss_kib() {
  { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null || true; } | awk -F': ' '/Maximum resident set size/ {print $2}'
}
# name, shell command, hyperfine's options; the mean of the runs, and the peak RSS of one more
# run.
measure() {
  hyperfine "${@:3}" --export-json "$work/$1.json" "$2" >/dev/null
  printf '%-28s %10.3f s  peak RSS %s KiB\n' "$1" "$(mean_seconds "$work/$1.json")" \
    "$(peak_rss_kib "$2")"
}

info="$build/Kestrune-info"
measure "Kestrune-info --json" "xargs -0 $info --json <all.list >info.jsonl" \
  --warmup 1 --runs "$runs"
measure "Python, one process" "python3 $here/info_reference.py <all.list >python.jsonl" \
  --warmup 1 --runs "$runs"
if command -v ffprobe >/dev/null; then
# One run: ffprobe finds no stream in these movies (they hold no video tags) and says so with
# its status, which is ignored; its peak RSS is that of its largest run.
measure "ffprobe, $sample files" \
  "xargs -0 -n 1 ffprobe -v quiet -show_entries stream=r_frame_rate <sample.list >/dev/null" \
  --ignore-failure --runs 1
ffprobe_seconds=$(mean_seconds "$work/ffprobe, $sample files.json")
python3 -c 'import sys; print("ffprobe, scaled to %d files: %.1f s" % (int(sys.argv[1]),
  float(sys.argv[2]) * int(sys.argv[1]) / int(sys.argv[3])))' "$count" "$ffprobe_seconds" "$sample"
else
  echo "ffprobe is not installed: its part is left out"
fi

# --check decodes every body: each movie is worth a thread. Kestrune-info on one thread and on
# the default of one per processor, and Python's --check, which decodes every body too, all give
# the same lines.
for threads in 1 default; do
  option=$([ "$threads" = default ] || echo "--threads $threads")
  measure "--check --json, threads $threads" \
    "xargs -0 $info --check --json $option <all.list >check-$threads.jsonl" \
    --warmup 1 --runs "$runs"
done
measure "Python --check, one process" \
  "python3 $here/info_reference.py --check <all.list >python-check.jsonl" --warmup 1 --runs "$runs"
cmp check-1.jsonl check-default.jsonl
echo "--check: the same output on 1 thread and on the default ($(nproc) processors)"

# Memory against the number of movies, each count in one process (xargs -s lets the whole list
# through; the kernel puts the names themselves in the process's memory, and their size is shown).
for files in 1000 50000; do
  head -z -n "$files" all.list >part.list
  printf 'Kestrune-info on %6d movies, one process: peak RSS %s KiB, names %s KiB\n' "$files" \
    "$(peak_rss_kib "xargs -0 -s 1900000 -n $files $info --json <part.list")" \
    "$(( ($(wc -c <part.list) + 8 * files) / 1024 ))"
done
# Both readings agree on every field of the header (info_reference.py reads no tags).
python3 - <<'PY'
import json
def header(line):
    return {k: v for k, v in json.loads(line).items() if k not in (
        "background", "file_attributes", "metadata", "script_limits", "protected",
        "actionscript", "abc_tags", "action_tags")}
ours = [header(line) for line in open("info.jsonl")]
theirs = [json.loads(line) for line in open("python.jsonl")]
assert len(ours) == len(theirs)
for a, b in zip(ours, theirs):
    del a["problems"]
    assert a == b, (a, b)
print("Kestrune-info and Python agree on all %d movies" % len(ours))
ours = [header(line) for line in open("check-default.jsonl")]
theirs = [json.loads(line) for line in open("python-check.jsonl")]
assert len(ours) == len(theirs) and all(a == b for a, b in zip(ours, theirs))
print("with --check, they agree on all %d movies, problems included (%d with problems)" %
      (len(ours), sum(1 for a in ours if a.get("problems"))))
PY
# The tags of every movie, against the tests' second reading of them.
python3 "$here/../tests/tag_reference.py" --compare check-default.jsonl | tail -n 1 |
  sed 's/^agree /the tags, with --check, agree with tests\/tag_reference.py on /; s/$/ movies/'
