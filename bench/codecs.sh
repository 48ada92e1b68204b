#!/usr/bin/env bash
# Times Kestrune-pack and Kestrune-unpack on a 256 MiB movie against zlib alone doing the same
# work and writing the result once, durably (bench/zlib_reference.py), and reports the peak
# memory of each. Needs hyperfine, GNU time (/usr/bin/time) and python3. Not part of the tests.
#
#   bash bench/codecs.sh [build folder]
#
# The movie is made on the fly in a temporary folder (BENCH_DIR, by default under /tmp): a body
# of text-like bytes that zlib shrinks to about a third, as it does the tags of real movies.
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
for need in hyperfine /usr/bin/time python3; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-codec-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${BENCH_RUNS:-3}

python3 - "$work/movie.swf" <<'PY'
import random, sys
size = 256 << 20
head = bytes.fromhex("46575310") + size.to_bytes(4, "little") + bytes.fromhex(
    "7800055f00000fa00000180100")
rng = random.Random(1)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4096)]
block = bytearray()
while len(block) < 1 << 20:
    block += rng.choice(words) + bytes([rng.randrange(256)])
block = bytes(block[:1 << 20])
with open(sys.argv[1], "wb") as out:
    out.write(head)
    left = size - len(head)
    while left > 0:
        out.write(block[:min(left, len(block))])
        left -= len(block)
PY
cp "$work/movie.swf" "$work/packed.swf"
"$build/Kestrune-pack" "$work/packed.swf" >/dev/null

mean_seconds() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"
}
peak_rss_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
# name, file to start from, command; each run starts from a fresh copy with the disk idle.
measure() {
  local name=$1 from=$2
  shift 2
  hyperfine -N --runs "$runs" --export-json "$work/$name.json" \
    --prepare "sh -c 'cp $from $work/in.swf && rm -f $work/out.swf && sync'" "$*" >/dev/null
  cp "$from" "$work/in.swf"
  printf '%s %s %s\n' "$name" "$(mean_seconds "$work/$name.json")" "$(peak_rss_kib "$@")"
}

{
  measure pack "$work/movie.swf" "$build/Kestrune-pack" "$work/in.swf"
  measure zlib_deflate "$work/movie.swf" python3 "$here/zlib_reference.py" deflate "$work/in.swf" \
    "$work/out.swf"
  measure unpack "$work/packed.swf" "$build/Kestrune-unpack" "$work/in.swf"
  measure zlib_inflate "$work/packed.swf" python3 "$here/zlib_reference.py" inflate \
    "$work/in.swf" "$work/out.swf"
} >"$work/results.txt"

python3 - "$work/results.txt" "$(stat -c %s "$work/packed.swf")" <<'PY'
import sys
rows = {name: (float(s), int(kib)) for name, s, kib in (l.split() for l in open(sys.argv[1]))}
print(f"256 MiB movie, packed to {int(sys.argv[2]) / (1 << 20):.1f} MiB")
print(f"{'':8} {'Kestrune':>10} {'zlib alone':>11} {'ratio':>6} {'RSS (Kestrune, zlib)':>22}")
for ours, theirs in (("pack", "zlib_deflate"), ("unpack", "zlib_inflate")):
    (a, ra), (b, rb) = rows[ours], rows[theirs]
    print(f"{ours:8} {a:9.2f}s {b:10.2f}s {a / b:6.2f} {ra / 1024:9.1f} MiB, {rb / 1024:5.1f} MiB")
PY
