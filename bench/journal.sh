#!/usr/bin/env bash
# The rewrite of a hard-linked movie over itself, paired with a small C program that keeps a
# rollback journal the plainest way (bench/durable_steps.c rollback: the old movie to a journal,
# synced; the new movie over the movie, synced; the journal removed), at 16 MiB and 256 MiB. Not
# part of the tests.
#
#   bash bench/journal.sh [path/to/Kestrune]
#
# Each round runs both on fresh copies of the same movie, in an order that alternates, after a
# sync, and the median of the rounds' times and of their ratios is printed, with the bytes each
# wrote (from strace, one extra round) and the machine's load.
set -euo pipefail

tool=$(realpath "${1:-build/Kestrune}")
here=$(cd "$(dirname "$0")" && pwd)
for need in cc python3 strace; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-journal-XXXXXX")
trap 'rm -rf "$work"' EXIT
rounds=${BENCH_ROUNDS:-7}
cc -O2 -o "$work/durable_steps" "$here/durable_steps.c"
fields=880001388000003A98000019  # 2000 x 1500 pixels at 25 fps, one byte longer

make_movie() {  # path, MiB: a 550 x 400, 24 fps header and a body of random bytes
  python3 "$here/make_movie.py" "$1" "$2" random
}

fresh() {  # a hard-linked copy of the movie, synced
  rm -f "$work/m.swf" "$work/l.swf" "$work/m.swf.journal"
  cp "$work/orig.swf" "$work/m.swf"
  ln "$work/m.swf" "$work/l.swf"
  sync
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

written() {  # the bytes a command writes, by its write calls
  strace -f -qq -e trace=write,pwrite64,copy_file_range -o "$work/trace" "$@" >/dev/null
  awk '/= [0-9]+$/ {sum += $NF} END {print sum + 0}' "$work/trace"
}

median() {
  python3 -c 'import statistics, sys; print("%.3f" % statistics.median(map(float, sys.argv[1:])))' "$@"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
printf '%-8s %12s %12s %8s %14s %14s\n' size kestrune_s c_rollback_s ratio kestrune_bytes c_bytes
for mib in 16 256; do
  make_movie "$work/orig.swf" "$mib"
  ours=()
  theirs=()
  ratios=()
  for round in $(seq "$rounds"); do
    if ((round % 2)); then
      fresh; a=$(seconds "$tool" 2000:1500:25 "$work/m.swf")
      fresh; b=$(seconds "$work/durable_steps" rollback "$fields" "$work/m.swf")
    else
      fresh; b=$(seconds "$work/durable_steps" rollback "$fields" "$work/m.swf")
      fresh; a=$(seconds "$tool" 2000:1500:25 "$work/m.swf")
    fi
    ours+=("$a")
    theirs+=("$b")
    ratios+=("$(echo "$a / $b" | bc -l)")
  done
  fresh; our_bytes=$(written "$tool" 2000:1500:25 "$work/m.swf")
  fresh; their_bytes=$(written "$work/durable_steps" rollback "$fields" "$work/m.swf")
  printf '%-8s %12s %12s %8s %14s %14s\n' "${mib}MiB" "$(median "${ours[@]}")" \
    "$(median "${theirs[@]}")" "$(median "${ratios[@]}")" "$our_bytes" "$their_bytes"
done
