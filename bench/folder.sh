#!/usr/bin/env bash
# Times Kestrune run as scripts run it over a folder of movies, one process per movie, in a
# folder of 10 and one of 10,000 uncompressed movies of 20 KiB: a shell loop, and xargs with one
# job per processor; next to the same durable steps with nothing else, as a small C program run
# once per movie (bench/durable_steps.c, the floor for one process per movie) and as one Python
# process over all of them (bench/durable_steps.py), and, for the same-length change, dd writing
# the 11 bytes in a shell loop. Then a resize of one 1 MiB movie against dd copying it with an
# fsync, and what starting one process costs. Needs cc, python3 and GNU dd. Not part of the
# tests.
#
#   bash bench/folder.sh [build folder]
#
# Two changes: same length (800:600:30 and 550:400:24 in turn, 11 bytes of fields either way)
# and resize (2000:1500:25 and 550:400:24 in turn, the fields one byte longer, then shorter).
# Every pass gives each movie the header it does not have, so every run writes, and every movie's
# header is checked after every pass. In each round every method makes one pass over the same
# movies, in an order that turns from round to round, each pass after a sync; a method's time is
# the median over the rounds of its microseconds per movie (with the middle half of the rounds),
# and its ratio the median of its ratios to the C program's pass (and dd's) in the same round.
# The rounds of the two folders take turns. The movies are in the page cache.
#
# In the large folder each round works on a slice of BENCH_LARGE_PASS of its movies (the next
# slice each round), so that the whole folder is not rewritten nine times a round; the folder
# holds all of them throughout. Each pass gets its names from one glob of the folder, made
# before the timing.
#
# Settings (environment): BENCH_SMALL (movies in the small folder, 10), BENCH_SMALL_ROUNDS (21),
# BENCH_LARGE (10000), BENCH_LARGE_PASS (1000), BENCH_LARGE_ROUNDS (5), BENCH_MOVIE_KIB (20),
# BENCH_JOBS (xargs -P, by default nproc), BENCH_BIG_RUNS (runs of the 1 MiB resize, 15),
# BENCH_START_RUNS (runs of each process start, 200), BENCH_PYTHON (the Python that is timed
# and does the checks, python3), BENCH_DIR (where the temporary folder goes, by default /tmp).
# With the defaults a run takes about three minutes.
set -euo pipefail
export LC_ALL=C

build=$(realpath "${1:-build}")
python=${BENCH_PYTHON:-python3}
here=$(dirname "$(realpath "$0")")
tool=$build/Kestrune
for need in cc "$python" dd xargs nproc; do
  command -v "$need" >/dev/null || { echo "bench: $need is not installed" >&2; exit 1; }
done
[[ -x $tool ]] || { echo "bench: $tool is not built" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/kestrune-folder-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
small=${BENCH_SMALL:-10}
small_rounds=${BENCH_SMALL_ROUNDS:-21}
large=${BENCH_LARGE:-10000}
large_pass=${BENCH_LARGE_PASS:-1000}
large_rounds=${BENCH_LARGE_ROUNDS:-5}
kib=${BENCH_MOVIE_KIB:-20}
jobs=${BENCH_JOBS:-$(nproc)}
big_runs=${BENCH_BIG_RUNS:-15}
start_runs=${BENCH_START_RUNS:-200}

cc -O2 -o "$work/durable_steps" "$here/durable_steps.c"
steps=$work/durable_steps

# The three headers a movie goes through: A, the movies as made (550 x 400, 24 fps), B after
# 800:600:30 and C after 2000:1500:25, as Kestrune writes them. ref_X.head holds the movie's
# first bytes up to the end of the FrameRate and fields_X.bin the FrameSize and FrameRate alone.
declare -A argument=([A]=550:400:24 [B]=800:600:30 [C]=2000:1500:25)
declare -A fields
make_movies() {  # FOLDER COUNT KIB: movies 000000.swf ... with header A and bodies of noise
  "$python" - "$@" <<'PY'
import os, random, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
os.makedirs(folder)
head = bytes.fromhex("4657530a") + size.to_bytes(4, "little") + bytes.fromhex(
    "7800055f00000fa00000180100")
rng = random.Random(1)
for i in range(count):
    with open(os.path.join(folder, "%06d.swf" % i), "wb") as out:
        out.write(head + rng.randbytes(size - len(head)))
PY
}
make_movies "$work/ref" 1 "$kib"
for state in A B C; do
  [[ $state == A ]] || "$tool" "${argument[$state]}" "$work/ref/000000.swf" >/dev/null
  "$python" - "$work/ref/000000.swf" "$work/ref_$state.head" "$work/fields_$state.bin" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
end = 8 + (5 + 4 * (data[8] >> 3) + 7) // 8 + 2
open(sys.argv[2], "wb").write(data[:end])
open(sys.argv[3], "wb").write(data[8:end])
PY
  fields[$state]=$(od -An -tx1 -v "$work/fields_$state.bin" | tr -d ' \n')
done
[[ ${#fields[A]} -eq 22 && ${#fields[B]} -eq 22 && ${#fields[C]} -eq 24 ]] ||
  { echo "bench: unexpected header lengths: ${fields[*]}" >&2; exit 1; }

# check KIB STATE NAME...: every movie named, made KIB KiB long, holds header STATE and is as
# long as that header makes it and its FileLength says.
check() {
  "$python" - "$(( $1 * 1024 ))" "$work/ref_$2.head" "${@:3}" <<'PY'
import os, sys
size, head, names = int(sys.argv[1]), open(sys.argv[2], "rb").read(), sys.argv[3:]
size += len(head) - 19  # header A ends at 19 bytes
for name in names:
    with open(name, "rb") as f:
        got = f.read(len(head))
    length = int.from_bytes(got[4:8], "little")
    if (got[:4], got[8:]) != (head[:4], head[8:]) or not os.stat(name).st_size == length == size:
        sys.exit("bench: %s holds %s (%d bytes), not %s, after the pass" % (
            name, got.hex(" "), os.stat(name).st_size, head.hex(" ")))
PY
}

# The passes: METHOD STATE_FROM STATE_TO NAME...
pass_kestrune_loop() {
  local arg=${argument[$2]}
  shift 2
  for f in "$@"; do "$tool" "$arg" "$f"; done
}
pass_kestrune_xargs() {
  local arg=${argument[$2]}
  shift 2
  printf '%s\0' "$@" | xargs -0 -n1 -P "$jobs" "$tool" "$arg"
}
pass_c_loop() {
  local step=same fields_to=${fields[$2]}
  [[ ${#fields[$1]} -eq ${#fields_to} ]] || step=resize
  shift 2
  for f in "$@"; do "$steps" "$step" "$fields_to" "$f"; done
}
pass_python() {
  local step=same
  [[ ${#fields[$1]} -eq ${#fields[$2]} ]] || step=resize
  "$python" "$here/durable_steps.py" "$step" "${fields[$2]}" "${@:3}"
}
pass_dd_loop() {
  local from=$work/fields_$2.bin
  shift 2
  for f in "$@"; do dd if="$from" of="$f" conv=notrunc,fsync bs=1 seek=8 count=11 status=none; done
}
same_methods=(kestrune_loop kestrune_xargs c_loop python dd_loop)
resize_methods=(kestrune_loop kestrune_xargs c_loop python)

declare -A slice_state
# round COUNT PASS ROUND: one round in the folder of COUNT movies, on the slice of PASS movies
# that ROUND falls on; every method makes one pass over it for each change, and its time is
# appended to results.txt as "COUNT CHANGE METHOD ROUND MICROSECONDS_PER_MOVIE".
round() {
  local count=$1 pass=$2 round=$3
  cd "$work/movies-$count"
  local names=(*.swf)
  local slice=$(( round % (count / pass) ))
  local movies=("${names[@]:slice * pass:pass}")
  local change methods from to i n method start end
  for change in same resize; do
    methods=("${same_methods[@]}")
    [[ $change == same ]] || methods=("${resize_methods[@]}")
    from=${slice_state[$count.$slice]:-A}
    if [[ $change == same && $from == C ]]; then  # not timed: back to fields of 11 bytes
      pass_kestrune_loop C A "${movies[@]}" >/dev/null
      from=A
    fi
    n=${#methods[@]}
    for (( i = 0; i < n; ++i )); do
      method=${methods[(i + round) % n]}
      if [[ $change == same ]]; then
        [[ $from == A ]] && to=B || to=A
      else
        [[ $from == C ]] && to=A || to=C
      fi
      sync
      start=$EPOCHREALTIME
      "pass_$method" "$from" "$to" "${movies[@]}" >/dev/null
      end=$EPOCHREALTIME
      check "$kib" "$to" "${movies[@]}"
      printf '%s %s %s %s %s\n' "$count" "$change" "$method" "$round" \
        "$(( (${end/./} - ${start/./}) / ${#movies[@]} ))" >>"$work/results.txt"
      from=$to
    done
    slice_state[$count.$slice]=$from
  done
  cd "$work"
}

small_pass=$small
(( large_pass <= large )) || large_pass=$large
make_movies "$work/movies-$small" "$small" "$kib"
make_movies "$work/movies-$large" "$large" "$kib"
sync
file_system=$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")
echo "folders of $small and $large movies of $kib KiB on $file_system, $(nproc) processors:" \
  "$small_rounds rounds of $small_pass movies and $large_rounds of $large_pass, interleaved"
: >"$work/results.txt"
# The rounds of the two folders take turns, spread evenly, so that both see the same load.
small_done=0
for (( large_done = 0; large_done < large_rounds; ++large_done )); do
  while (( small_done < small_rounds &&
           small_done * large_rounds < (large_done + 1) * small_rounds )); do
    round "$small" "$small_pass" $(( small_done++ ))
  done
  round "$large" "$large_pass" "$large_done"
done
while (( small_done < small_rounds )); do round "$small" "$small_pass" $(( small_done++ )); done
rm -rf "$work/movies-$small" "$work/movies-$large"

# One 1 MiB movie: Kestrune's resize, the C program's, and dd copying it with an fsync as it is
# usually typed (512-byte blocks) and with 1 MiB blocks, in turn.
make_movies "$work/big" 1 1024
cd "$work/big"
: >"$work/big.txt"
state=A
for (( run = 0; run < big_runs; ++run )); do
  [[ $state == C ]] && to=A || to=C
  [[ $to == C ]] && back=A || back=C
  line=
  for method in kestrune steps dd dd_1m; do
    sync
    start=$EPOCHREALTIME
    case $method in
      kestrune) "$tool" "${argument[$to]}" 000000.swf >/dev/null ;;
      steps) "$steps" resize "${fields[$back]}" 000000.swf ;;
      dd) dd if=000000.swf of=copy.swf conv=fsync status=none ;;
      dd_1m) dd if=000000.swf of=copy.swf bs=1M conv=fsync status=none ;;
    esac
    end=$EPOCHREALTIME
    line+=" $(( ${end/./} - ${start/./} ))"
    case $method in
      kestrune) check 1024 "$to" 000000.swf ;;
      steps) check 1024 "$back" 000000.swf ;;
    esac
  done
  echo "$line" >>"$work/big.txt"
  state=$back
done

# What starting one process costs in a shell loop: /bin/true, the C program and Kestrune, each
# stopping at its usage message, in turn.
: >"$work/start.txt"
for (( run = 0; run < start_runs; ++run )); do
  line=
  for command in /bin/true "$steps" "$tool"; do
    start=$EPOCHREALTIME
    "$command" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    line+=" $(( ${end/./} - ${start/./} ))"
  done
  echo "$line" >>"$work/start.txt"
done
cd "$work"

"$python" - "$work/results.txt" "$work/big.txt" "$work/start.txt" "$jobs" "$kib" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(dict)  # (count, change, method) -> {round: us}
for line in open(sys.argv[1]):
    count, change, method, round_, us = line.split()
    rows[int(count), change, method][int(round_)] = int(us)
jobs, kib = sys.argv[4], sys.argv[5]
names = {"kestrune_loop": "Kestrune, shell loop", "kestrune_xargs": f"Kestrune, xargs -P {jobs}",
         "c_loop": "C program, shell loop", "python": "Python, one process",
         "dd_loop": "dd, shell loop"}

def ratio(key, peer):
    if peer not in rows:
        return None
    times, peers = rows[key], rows[peer]
    return statistics.median(times[r] / peers[r] for r in times)

order = {name: i for i, name in enumerate(names)}
def middle_half(values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return f"{q[0]:.0f}-{q[2]:.0f}"

print(f"{'movies':>7} {'change':<7} {'method':<24} {'us/movie':>9} {'middle half':>12} "
      f"{'/ C loop':>8} {'/ dd':>6}")
for key in sorted(rows, key=lambda k: (k[0], k[1] != "same", order[k[2]])):
    count, change, method = key
    c = ratio(key, (count, change, "c_loop"))
    dd = ratio(key, (count, change, "dd_loop"))
    times = list(rows[key].values())
    print(f"{count:>7} {change:<7} {names[method]:<24} {statistics.median(times):>9.0f} "
          f"{middle_half(times):>12} {c:>8.2f} {'' if dd is None else format(dd, '.2f'):>6}")
counts = sorted({k[0] for k in rows})
if len(counts) == 2:
    small, large = (statistics.median(rows[n, "same", "kestrune_loop"].values()) for n in counts)
    print(f"same length, Kestrune shell loop, {counts[1]} / {counts[0]} movies: "
          f"{large / small:.2f}")
big = [tuple(map(int, line.split())) for line in open(sys.argv[2])]
k, c, d, d1 = (statistics.median(column) / 1000 for column in zip(*big))
print(f"1 MiB movie, resize, median of {len(big)}: Kestrune {k:.2f} ms, C program {c:.2f} ms, "
      f"dd conv=fsync {d:.2f} ms, dd bs=1M conv=fsync {d1:.2f} ms")
print(f"  Kestrune / C {statistics.median(r[0] / r[1] for r in big):.2f}, "
      f"/ dd {statistics.median(r[0] / r[2] for r in big):.2f}, "
      f"/ dd bs=1M {statistics.median(r[0] / r[3] for r in big):.2f}")
start = [tuple(map(int, line.split())) for line in open(sys.argv[3])]
t, c, k = (statistics.median(column) for column in zip(*start))
print(f"one process to its usage message, median of {len(start)}: /bin/true {t:.0f} us, "
      f"C program {c:.0f} us, Kestrune {k:.0f} us")
PY
