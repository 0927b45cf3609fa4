#!/usr/bin/env bash
# The gzip filter against `gzip -dc` on files that end in three ways, read
# through `vesk-shell cat` from an ext4 image that holds them: a 200 MiB
# tar of /usr (made here on first use and kept outside the tree) whose
# trailer's last byte is not zero (read lazily, as before), the same file
# zero-padded to a 10 KiB block (decoded once at open to find the end of
# its member, then again as it is read, as it holds more than the 16 MiB
# that pass keeps), and its first 10 MiB (less than 16 MiB: its last byte
# is zero, and the pass at open keeps it whole, so it is decoded once).
# Each row times both sides in turn in the same run (bench/compare.sh:
# medians, and their ratios). Run by hand, not in CI:
#   bash bench/gzip_ends.sh [BUILD_DIR [BASE_BUILD_DIR]]
# BASE_BUILD_DIR, a build of an earlier commit (its vesk-shell), adds a row
# per file timing this build's cat against that one's: what a change cost
# or saved (none for a file the base does not read whole). RUNS=N sets the runs per side (default 5); PIN=CPU runs both
# sides on that one processor.
# Needs gzip, e2fsprogs, GNU time; use a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare.sh
build=${1:-build-bench}
base=${2:-}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target vesk-shell >/dev/null
if [ -n "$base" ] && [ ! -x "$base/vesk-shell" ]; then
  echo "$0: $base/vesk-shell is missing" >&2
  exit 1
fi
work=${TMPDIR:-/tmp}/vesk-bench-gzip-ends
mkdir -p "$work/src"
if [ ! -s "$work/src/data.gz" ]; then
  echo "making the 200 MiB file and its gzip forms..."
  (tar --sort=name -cf - -C / usr 2>/dev/null || true) | head -c 200M >"$work/data"
  gzip -6 -n -c "$work/data" >"$work/src/data.gz"
  cp "$work/src/data.gz" "$work/src/padded.gz"
  size=$(stat -c %s "$work/src/padded.gz")
  truncate -s $(((size + 10239) / 10240 * 10240)) "$work/src/padded.gz"
  head -c 10M "$work/data" | gzip -6 -n -c >"$work/src/small.gz"
  rm -f "$work/img"
fi
if [ ! -s "$work/img" ]; then
  size=$(du -sm "$work/src" | cut -f1)
  truncate -s $((size + 64))M "$work/img"
  mke2fs -q -F -t ext4 -d "$work/src" "$work/img"
fi
# BUILD_DIR as given: relative to the project root, or absolute.
shell=$(realpath "$build/vesk-shell")
if [ ! -x "$shell" ]; then
  echo "$0: $shell is missing" >&2
  exit 1
fi
status=0
compare_header
for f in data padded small; do
  # The small file's cat takes some hundredths of a second: ten to a run.
  repeat=1
  [ "$f" = small ] && repeat=10
  # The contents first: the same bytes as gzip -dc gives.
  if ! cmp -s <("$shell" -d hd0="$work/img" -c "cat (hd0)/$f.gz") <(gzip -dc "$work/src/$f.gz"); then
    echo "$f.gz: vesk-shell cat differs from gzip -dc" >&2
    status=1
  fi
  compare "$f.gz vs gzip -dc" "$shell -d hd0=$work/img -c 'cat (hd0)/$f.gz'" \
    "gzip -dc $work/src/$f.gz" "$repeat"
  if [ -n "$base" ]; then
    # A base that does not read the file (one from before padding was
    # read) has no row.
    base_cat="$(realpath "$base")/vesk-shell -d hd0=$work/img -c 'cat (hd0)/$f.gz'"
    if cmp -s <(bash -c "$base_cat" 2>/dev/null) <(gzip -dc "$work/src/$f.gz"); then
      compare "$f.gz vs base build" "$shell -d hd0=$work/img -c 'cat (hd0)/$f.gz'" "$base_cat" \
        "$repeat"
    else
      printf '%-34s the base build does not read it\n' "$f.gz vs base build"
    fi
  fi
done
exit $status
