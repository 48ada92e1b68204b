#!/usr/bin/env bash
# Follows one run of Kestrune through the code, as a newcomer reading it would, and measures the
# path: Kestrune 2000:1500:25 m.swf on a 550 x 400 movie with two hard links, so that the header
# grows and the movie is rewritten over itself through the journal. Not part of the tests.
#
#   bash bench/call_trace.sh [REVISION]     (default HEAD)
#
# The revision is taken with git archive into a scratch folder (CALL_TRACE_DIR, by default under
# /tmp) and built there, Debug (-O0 -g: every call the sources write is made), with g++'s
# -finstrument-functions on the project's own code only; bench/call_trace_hook.c, linked in,
# writes every function entry and exit. The trace's addresses are resolved with addr2line, and
# bench/call_trace.py prints the calls made, the functions and files entered, the calls and the
# returns that cross from one source file into another, and the deepest stack. Then the longest
# functions of swf/, file/ and tool/, and `duplicates` (when it is on PATH) on those three
# folders alone. The scratch folder is removed at the end.
#
# CALL_TRACE_MOVIE_BYTES: the movie's size (default 1024 bytes); CALL_TRACE_JOBS: the build's
# parallel jobs (default 8).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)
revision=${1:-HEAD}
movie_bytes=${CALL_TRACE_MOVIE_BYTES:-1024}
jobs=${CALL_TRACE_JOBS:-8}
case $movie_bytes in
  '' | *[!0-9]*) echo "call_trace: CALL_TRACE_MOVIE_BYTES takes a number of bytes" >&2; exit 1 ;;
esac
for need in git g++ gcc cmake addr2line python3 tar; do
  command -v "$need" >/dev/null || { echo "call_trace: $need is not installed" >&2; exit 1; }
done
commit=$(git -C "$repo" rev-parse --verify --quiet "$revision^{commit}") ||
  { echo "call_trace: $revision is not a commit of this repository" >&2; exit 1; }

work=$(mktemp -d "${CALL_TRACE_DIR:-/tmp}/kestrune-call-trace-XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src" "$work/hook" "$work/run" "$work/production"
git -C "$repo" archive "$commit" | tar -x -C "$src"

# The hooks are built without instrumentation; the project's code is instrumented except what
# the compiler takes from the system's headers (the standard library, zlib, the JSON headers'
# copy in the build folder).
gcc -O2 -Wall -Wextra -c "$here/call_trace_hook.c" -o "$work/hook/call_trace_hook.o"
build=$src/build
exclude="/usr/,$build/json"
if ! { cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
         -DCMAKE_CXX_COMPILER=g++ \
         "-DCMAKE_CXX_FLAGS=-finstrument-functions -finstrument-functions-exclude-file-list=$exclude" \
         "-DCMAKE_EXE_LINKER_FLAGS=$work/hook/call_trace_hook.o" &&
       cmake --build "$build" -j "$jobs" --target Kestrune; } >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "call_trace: the build of $commit failed" >&2
  exit 1
fi

cd "$work/run"
python3 "$here/call_trace.py" movie m.swf "$movie_bytes"
ln m.swf other-link.swf
status=0
CALL_TRACE_FILE=$work/run/trace.bin "$build/Kestrune" 2000:1500:25 m.swf >"$work/run/out.txt" ||
  status=$?
echo "revision: $(git -C "$repo" log -1 --format='%h %s' "$commit")"
echo "run: Kestrune 2000:1500:25 m.swf (a $(stat -c %s other-link.swf)-byte movie now, two" \
  "links), status $status:"
sed 's/^/  /' "$work/run/out.txt"
if [ "$status" -ne 0 ] || [ "$(stat -c %h m.swf)" -ne 2 ] || ! cmp -s m.swf other-link.swf; then
  echo "call_trace: the run did not rewrite the movie over itself" >&2
  exit 1
fi
python3 "$here/call_trace.py" trace "$build/Kestrune" "$work/run/trace.bin" "$src"
python3 "$here/call_trace.py" longest "$src"

if command -v duplicates >/dev/null; then
  # Outside a git checkout duplicates reads every file below the folder: the production code
  # alone, without tests, fuzzers, benchmarks or the build.
  cp -r "$src/swf" "$src/file" "$src/tool" "$work/production/"
  echo "duplicates in swf/, file/ and tool/:"
  duplicates --repo "$work/production" --most 20 --seconds 120 | sed 's/^/  /'
fi
