#!/usr/bin/env bash
# Real movies against Kestrune-info's reading of their tags: fetches npm packages that ship SWF
# movies (with npm pack, into a cache folder outside the source tree), makes each movie's FWS form
# (Kestrune-unpack) and, from version 13 on, its ZWS form (Kestrune-pack --lzma), and compares
# Kestrune-info's first frame, code and problems on every form with tests/tag_reference.py, and
# file_attributes and metadata on the CWS and FWS forms with exiftool. Needs npm, python3 and,
# for its part, exiftool (Debian's libimage-exiftool-perl). A package that cannot be had (no
# network) is left out; with none at all, it says so and stops with status 0. Not part of the
# tests: the movies are not the project's.
#
#   bash bench/real_movies_tags.sh [build folder] [cache folder]
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
cache=$(realpath -m "${2:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-real-movies}")
packages=(video.js@5 mediaelement@2 socket.io-client@0.9 swfobject soundmanager2 dojox)
command -v npm >/dev/null || { echo "real movies: npm is not installed; nothing is compared"; exit 0; }

mkdir -p "$cache/packages"
for package in "${packages[@]}"; do
  if ! ls "$cache/packages/${package%@*}"-*.tgz >/dev/null 2>&1; then
    (cd "$cache/packages" && npm pack --silent "$package" >/dev/null 2>&1) ||
      echo "real movies: $package could not be had; left out"
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-real-movies-XXXXXX")
trap 'rm -rf "$work"' EXIT
for tarball in "$cache"/packages/*.tgz; do
  [ -e "$tarball" ] || continue
  name=$(basename "$tarball" .tgz)
  mkdir -p "$work/unpacked/$name"
  tar --warning=no-unknown-keyword -xzf "$tarball" -C "$work/unpacked/$name"
done
mkdir -p "$work/movies"
find "$work/unpacked" -iname '*.swf' -type f -print0 | while IFS= read -r -d '' movie; do
  stem=$(printf '%s' "${movie#"$work/unpacked/"}" | tr '/' '_')
  stem=${stem%.*}
  cp "$movie" "$work/movies/$stem.original.swf"
  cp "$movie" "$work/movies/$stem.fws.swf"
  "$build/Kestrune-unpack" "$work/movies/$stem.fws.swf" >/dev/null 2>&1 || true
  cp "$work/movies/$stem.fws.swf" "$work/movies/$stem.zws.swf"
  "$build/Kestrune-pack" --lzma "$work/movies/$stem.zws.swf" >/dev/null 2>&1 ||
    rm -f "$work/movies/$stem.zws.swf"
done
cd "$work/movies"
count=$(find . -name '*.swf' | wc -l)
[ "$count" -gt 0 ] || { echo "real movies: none could be had; nothing is compared"; exit 0; }
echo "real movies: $count, by signature: $(for f in *.swf; do head -c 3 "$f"; echo; done |
  sort | uniq -c | tr -s ' \n' ' ')"
"$build/Kestrune-info" --json -- *.swf >info.jsonl || true
"$build/Kestrune-info" --check --json -- *.swf >check.jsonl || true
echo "against tests/tag_reference.py, first frame: $(python3 "$here/../tests/tag_reference.py" \
  --compare info.jsonl | tail -n 1)"
python3 "$here/../tests/tag_reference.py" --compare check.jsonl | tail -n 5 |
  sed 's/^/against tests\/tag_reference.py, with --check: /'
if command -v exiftool >/dev/null; then
  python3 "$here/../tests/tag_reference.py" --exiftool info.jsonl | tail -n 5 |
    sed 's/^/against exiftool, CWS and FWS: /'
else
  echo "exiftool is not installed: its part is left out"
fi
python3 - <<'PY'
import collections, json
lines = [json.loads(line) for line in open("check.jsonl")]
print("actionscript:", dict(collections.Counter(str(l.get("actionscript")) for l in lines)))
print("problems:", dict(collections.Counter(p for l in lines for p in l.get("problems", []))))
PY
