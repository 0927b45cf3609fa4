#!/usr/bin/env bash
# The gzip filter against `gzip -dc` on files that end in three ways, read
# through `vesk-shell cat` from an ext4 image that holds them: a 200 MiB
# tar of /usr (made here on first use and kept outside the tree) whose
# trailer's last byte is not zero (read lazily, as before), the same file
# zero-padded to a 10 KiB block (decoded once at open to find the end of
# its member, then again as it is read), and its first 10 MiB (less than
# 16 MiB: its last byte is zero, and it takes the same pass). Run by hand,
# not in CI:
#   bash bench/gzip_ends.sh [BUILD_DIR]
# PIN=CPU runs both sides on that one processor.
# Needs gzip, e2fsprogs and farm-bench; use a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target vesk-shell >/dev/null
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
shell="$PWD/$build/vesk-shell"
for f in data padded small; do
  echo "== $f.gz: vesk-shell cat against gzip -dc"
  farm-bench -n 5 --timeout 600 ${PIN:+--pin "$PIN"} --vs "gzip -dc $work/src/$f.gz" -- "$shell" -d hd0="$work/img" -c "cat (hd0)/$f.gz"
done
