#!/usr/bin/env bash
# Times Kestrune-pack and Kestrune-unpack on a 256 MiB movie against zlib alone doing the same
# work on one thread and writing the result once, durably (bench/zlib_reference.py); then
# Kestrune-pack on 1, 2, 4, 8 and all threads against pigz -9 -z on 1, 4 and all threads, on 16
# and 256 MiB movies of text-like bytes and a 64 MiB movie of Zipf text, with the size of each
# result and of a single zlib stream at level 9. Reports the peak memory of each. Needs
# hyperfine, GNU time (/usr/bin/time), python3 and pigz. Not part of the tests.
#
#   bash bench/codecs.sh [build folder]
#
# The movies are made on the fly, the same bytes on every run, in a temporary folder (BENCH_DIR,
# by default under /tmp). Text-like: words of random letters, each followed by a random byte,
# that zlib shrinks to about 60%. Zipf text: words drawn by Zipf's law (the word of rank r with
# weight r^-1.6, of 20000) and spaces, that zlib shrinks to 13%; deflate's blocks span over
# 400 KiB of it, so that it is the text on which Kestrune-pack's pieces cost the most.
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
for need in hyperfine /usr/bin/time python3 pigz nproc; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-codec-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${BENCH_RUNS:-3}

# make_movie FILE MIB [text|zipf|random]
make_movie() { python3 "$here/make_movie.py" "$@"; }
make_movie "$work/movie.swf" 256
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
    --prepare "sh -c 'cp $from $work/in.swf && rm -f $work/out.swf && sync'" "$*" \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
  cp "$from" "$work/in.swf"
  printf '%s %s %s\n' "$name" "$(mean_seconds "$work/$name.json")" "$(peak_rss_kib "$@")"
}

{
  measure pack "$work/movie.swf" "$build/Kestrune-pack" --threads 1 "$work/in.swf"
  measure zlib_deflate "$work/movie.swf" python3 "$here/zlib_reference.py" deflate "$work/in.swf" \
    "$work/out.swf"
  measure unpack "$work/packed.swf" "$build/Kestrune-unpack" "$work/in.swf"
  measure zlib_inflate "$work/packed.swf" python3 "$here/zlib_reference.py" inflate \
    "$work/in.swf" "$work/out.swf"
} >"$work/results.txt"

python3 - "$work/results.txt" "$(stat -c %s "$work/packed.swf")" <<'PY'
import sys
rows = {name: (float(s), int(kib)) for name, s, kib in (l.split() for l in open(sys.argv[1]))}
print(f"256 MiB movie, packed to {int(sys.argv[2]) / (1 << 20):.1f} MiB; one thread")
print(f"{'':8} {'Kestrune':>10} {'zlib alone':>11} {'ratio':>6} {'RSS (Kestrune, zlib)':>22}")
for ours, theirs in (("pack", "zlib_deflate"), ("unpack", "zlib_inflate")):
    (a, ra), (b, rb) = rows[ours], rows[theirs]
    print(f"{ours:8} {a:9.2f}s {b:10.2f}s {a / b:6.2f} {ra / 1024:9.1f} MiB, {rb / 1024:5.1f} MiB")
PY

# ---- Kestrune-pack on several threads against pigz -9 -z (one zlib stream, the same method).
# pigz writes IN.zz beside its input and does not sync it; Kestrune-pack replaces the movie
# durably, so pigz is timed a second time followed by `sync IN.zz` (an fsync of its output).
all=$(nproc)
threads_kestrune=$(printf '%s\n' 1 2 4 8 "$all" | sort -nu)
threads_pigz=$(printf '%s\n' 1 4 "$all" | sort -nu)
printf '%s\n' 'pigz -9 -z -k -f -p "$1" "$2" && sync "$2.zz"' >"$work/pigz_sync.sh"
size_of() { stat -c %s "$1"; }
single_stream_size() {
  python3 -c '
import sys, zlib
c, n = zlib.compressobj(9), 0
with open(sys.argv[1], "rb") as f:
    f.read(8)
    while piece := f.read(1 << 20):
        n += len(c.compress(piece))
print(8 + n + len(c.flush()))' "$1"
}
for movie in "16 text" "64 zipf" "256 text"; do
  read -r mib kind <<<"$movie"
  make_movie "$work/movie.swf" "$mib" "$kind"
  : >"$work/parallel.txt"
  for threads in $threads_kestrune; do
    measure "kestrune-$threads" "$work/movie.swf" \
      "$build/Kestrune-pack" --threads "$threads" "$work/in.swf" >>"$work/parallel.txt"
  done
  size_kestrune=$(size_of "$work/in.swf")
  for threads in $threads_pigz; do
    measure "pigz-$threads" "$work/movie.swf" pigz -9 -z -k -f -p "$threads" "$work/in.swf" \
      >>"$work/parallel.txt"
    measure "pigzsync-$threads" "$work/movie.swf" sh "$work/pigz_sync.sh" "$threads" \
      "$work/in.swf" >>"$work/parallel.txt"
  done
  python3 - "$work/parallel.txt" "$mib $kind" "$size_kestrune" "$(size_of "$work/in.swf.zz")" \
    "$(single_stream_size "$work/movie.swf")" $threads_kestrune <<'PY'
import sys
rows = {name: (float(s), int(kib)) for name, s, kib in (l.split() for l in open(sys.argv[1]))}
movie, (ours, pigz, single), thread_counts = sys.argv[2], map(int, sys.argv[3:6]), sys.argv[6:]
mib, kind = movie.split()
print(f"\n{mib} MiB movie of {kind}; sizes: Kestrune-pack {ours}, pigz {pigz}, one stream at "
      f"level 9 {single} bytes (Kestrune-pack {100 * (ours / single - 1):+.3f}%, pigz "
      f"{100 * (pigz / single - 1):+.3f}%)")
print(f"{'threads':>7} {'Kestrune':>10} {'speed-up':>8} {'pigz':>9} {'ratio':>6} "
      f"{'pigz+sync':>10} {'ratio':>6} {'RSS (Kestrune, pigz)':>22}")
one = rows["kestrune-1"][0]
for threads in thread_counts:
    a, ra = rows[f"kestrune-{threads}"]
    line = f"{threads:>7} {a:9.2f}s {one / a:7.2f}x"
    if f"pigz-{threads}" in rows:
        b, rb = rows[f"pigz-{threads}"]
        c = rows[f"pigzsync-{threads}"][0]
        line += (f" {b:8.2f}s {a / b:6.2f} {c:9.2f}s {a / c:6.2f} "
                 f"{ra / 1024:9.1f} MiB, {rb / 1024:5.1f} MiB")
    else:
        line += f" {'':>9} {'':>6} {'':>10} {'':>6} {ra / 1024:9.1f} MiB"
    print(line)
PY
done
