#!/usr/bin/env bash
# Times Kestrune against writing the same movie once, durably, with dd, and reports the peak
# memory of each. Needs hyperfine and GNU time (/usr/bin/time). Not part of the tests.
#
#   bash bench/run.sh [path/to/Kestrune]
#
# Every timed run starts with the disk idle (sync). Kestrune's replace frees the old movie, so dd
# overwrites the output of its previous run and frees it too.
#
# Movies of 1 MiB, 64 MiB and 512 MiB are made on the fly in a temporary folder (BENCH_DIR, by
# default under /tmp) and removed at the end; then a hard-linked 1 GiB movie, rewritten over
# itself, for its time and peak memory.
set -euo pipefail

tool=${1:-build/Kestrune}
tool=$(realpath "$tool")
for need in hyperfine /usr/bin/time python3; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${BENCH_RUNS:-5}

# An uncompressed movie of the given size: a 550 x 400, 24 fps header and a body of filler.
make_movie() {
  python3 - "$1" "$2" <<'PY'
import os, sys
size = int(sys.argv[2]) * 1024 * 1024
head = bytes.fromhex("46575306") + size.to_bytes(4, "little") + bytes.fromhex(
    "7800055f00000fa00000180100")
with open(sys.argv[1], "wb") as out:
    out.write(head)
    block = os.urandom(1 << 20)
    left = size - len(head)
    while left > 0:
        out.write(block[:min(left, len(block))])
        left -= len(block)
PY
}

peak_rss_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

mean_seconds() {  # the mean of a hyperfine JSON export
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"
}

printf '%-8s %12s %12s %12s %8s %10s %10s %10s\n' size resize_s same_len_s dd_s \
  resize/dd rss_resize rss_same rss_dd
declare -A same_seconds
for mib in 1 64 512; do
  make_movie "$work/orig.swf" "$mib"
  cp "$work/orig.swf" "$work/movie.swf"
  hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/resize.json" \
    --prepare "sh -c 'cp $work/orig.swf $work/movie.swf && sync'" \
    "$tool 2000:1500:25 $work/movie.swf" >/dev/null
  hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/same.json" --prepare sync \
    "$tool 800:600:30 $work/movie.swf" >/dev/null
  hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/dd.json" \
    --prepare sync \
    "dd if=$work/orig.swf of=$work/dd.out bs=1M conv=fsync status=none" >/dev/null

  resize=$(mean_seconds "$work/resize.json")
  same=$(mean_seconds "$work/same.json")
  dd=$(mean_seconds "$work/dd.json")
  same_seconds[$mib]=$same
  cp "$work/orig.swf" "$work/movie.swf"
  rss_resize=$(peak_rss_kib "$tool" 2000:1500:25 "$work/movie.swf")
  rss_same=$(peak_rss_kib "$tool" 800:600:30 "$work/movie.swf")
  rss_dd=$(peak_rss_kib dd if="$work/orig.swf" of="$work/dd.out" bs=1M conv=fsync status=none)
  printf '%-8s %12.4f %12.4f %12.4f %8.2f %8sKiB %8sKiB %8sKiB\n' "${mib}MiB" "$resize" "$same" \
    "$dd" "$(python3 -c "print($resize / $dd)")" "$rss_resize" "$rss_same" "$rss_dd"
  rm -f "$work/orig.swf" "$work/movie.swf" "$work/dd.out"
done
printf 'same-length change, 512 MiB / 1 MiB: %.2f\n' \
  "$(python3 -c "print(${same_seconds[512]} / ${same_seconds[1]})")"

# A hard-linked movie is rewritten over itself from a synced copy of the old one.
make_movie "$work/linked.swf" 1024
ln "$work/linked.swf" "$work/other-name.swf"
sync
start=$(date +%s.%N)
rss_linked=$(peak_rss_kib "$tool" 2000:1500:25 "$work/linked.swf")
end=$(date +%s.%N)
printf 'hard-linked 1 GiB movie, resize in place: %.2f s, peak RSS %s KiB\n' \
  "$(python3 -c "print($end - $start)")" "$rss_linked"
