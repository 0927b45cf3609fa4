#!/usr/bin/env bash
# The xz and lzop file filters against `xz -dc` and `lzop -dc` on the same
# 200 MiB file (a tar of /usr, made here on first use and kept outside the
# tree), read through `vesk-shell cat` from an ext4 image that holds the
# compressed files; and the checksum benchmark. Run by hand, not in CI:
#   bash bench/filters.sh [BUILD_DIR]
# PIN=CPU runs both sides on that one processor (a busy machine
# preempts a one-thread reader more than a reader with helper threads).
# Needs xz-utils, lzop, e2fsprogs and farm-bench; use a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target vesk-shell checksum-bench >/dev/null
work=${TMPDIR:-/tmp}/vesk-bench-filters
mkdir -p "$work/src"
if [ ! -s "$work/src/data.xz" ]; then
  echo "making the 200 MiB file and its xz and lzop forms..."
  (tar --sort=name -cf - -C / usr 2>/dev/null || true) | head -c 200M >"$work/data"
  xz -6 -T1 -c "$work/data" >"$work/src/data.xz"
  lzop -c "$work/data" >"$work/src/data.lzo"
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
echo "== xz: vesk-shell cat against xz -dc"
farm-bench -n 5 --timeout 600 ${PIN:+--pin "$PIN"} --vs "xz -dc $work/src/data.xz" -- "$shell" -d hd0="$work/img" -c 'cat (hd0)/data.xz'
echo "== lzop: vesk-shell cat against lzop -dc"
farm-bench -n 5 --timeout 600 ${PIN:+--pin "$PIN"} --vs "lzop -dc $work/src/data.lzo" -- "$shell" -d hd0="$work/img" -c 'cat (hd0)/data.lzo'
echo "== checksums"
"$build/checksum-bench" --benchmark_min_time=1
