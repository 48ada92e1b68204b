#!/usr/bin/env bash
# What a movie's recent modification time costs: a same-length change and a resize of one movie
# dated an hour ago, written a moment ago, and stamped with this second and no fraction (as
# touch -d @N, tar and cp -p from a coarse file system leave it), in paired rounds on fresh
# copies, after a sync. Prints the median time of each and its median ratio to the movie dated an
# hour ago, with the machine's load. Not part of the tests.
#
#   bash bench/recent.sh [path/to/Kestrune] [MiB]
set -euo pipefail

tool=$(realpath "${1:-build/Kestrune}")
mib=${2:-256}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-recent-XXXXXX")
trap 'rm -rf "$work"' EXIT
rounds=${BENCH_ROUNDS:-9}

python3 "$(dirname "$0")/make_movie.py" "$work/orig.swf" "$mib" random

fresh() {  # the copy, synced, then dated as asked just before the run
  cp "$work/orig.swf" "$work/m.swf"
  sync
  case $1 in
    hour) touch -d '1 hour ago' "$work/m.swf" ;;
    now) touch "$work/m.swf" ;;
    second) touch -d "@$(date +%s)" "$work/m.swf" ;;
  esac
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() {
  python3 -c 'import statistics, sys; print("%.4f" % statistics.median(map(float, sys.argv[1:])))' "$@"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors; ${mib} MiB, $rounds rounds"
printf '%-12s %-8s %10s %14s\n' change dated median_s ratio_to_hour
for change in 800:600:30 2000:1500:25; do
  declare -A times=() ratios=()
  for round in $(seq "$rounds"); do
    declare -A this=()
    for dated in hour now second; do
      fresh "$dated"
      this[$dated]=$(seconds "$tool" "$change" "$work/m.swf")
      times[$dated]+=" ${this[$dated]}"
    done
    for dated in now second; do
      ratios[$dated]+=" $(echo "${this[$dated]} / ${this[hour]}" | bc -l)"
    done
  done
  name=$([ "$change" = 800:600:30 ] && echo same-length || echo resize)
  printf '%-12s %-8s %10s %14s\n' "$name" hour "$(median ${times[hour]})" 1
  for dated in now second; do
    printf '%-12s %-8s %10s %14s\n' "$name" "$dated" "$(median ${times[$dated]})" \
      "$(median ${ratios[$dated]})"
  done
done
