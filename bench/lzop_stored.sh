#!/usr/bin/env bash
# The lzop filter on a 500 MiB file of stored blocks (random data: lzop
# keeps each 256 KiB block as it is) against `lzop -dc` of the same file,
# read through `vesk-shell cat` from an ext4 image that holds it; then the
# same for a file of compressed blocks (a tar of /usr, up to 500 MiB), which
# the changes for stored blocks must not make slower. Target: stored blocks at most 1.5x
# lzop -dc (wall). Last, what vesk-shell reads from the image for each file
# (its pread calls, counted by strace, when strace is there): the file once,
# and the aligned 32 KiB window around each block header that the walk at
# open reads (before, a sector cache block around each header, once in the
# walk and once more while reading). Run by hand, not in CI:
#   bash bench/lzop_stored.sh [BUILD_DIR]
# RUNS and PIN as in bench/compare.sh; the files and the image stay in
# VESK_BENCH_DIR (default $TMPDIR/vesk-bench-lzop) for the next run.
# Needs lzop, e2fsprogs, GNU time, strace (optional); use a release build
# (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
work=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-lzop}
mkdir -p "$work/src"
if [ ! -s "$work/src/stored.lzo" ] || [ ! -s "$work/src/packed.lzo" ]; then
  echo "making the files and the image..."
  head -c 500M /dev/urandom | lzop -c >"$work/src/stored.lzo"
  (tar --sort=name -cf - -C / usr 2>/dev/null || true) | head -c 500M | lzop -c >"$work/src/packed.lzo"
  rm -f "$work/img"
fi
if [ ! -s "$work/img" ]; then
  size=$(du -sm "$work/src" | cut -f1)
  truncate -s $((size + size / 8 + 64))M "$work/img"
  mke2fs -q -F -t ext4 -d "$work/src" "$work/img"
fi
for f in stored packed; do
  "$shell" -d hd0="$work/img" -c "cat (hd0)/$f.lzo" | cmp -s - <(lzop -dc "$work/src/$f.lzo") \
    || { echo "vesk-shell reads $f.lzo wrong" >&2; exit 1; }
done

compare_header
for f in stored packed; do
  compare "$f blocks vs lzop -dc" "'$shell' -d hd0='$work/img' -c 'cat (hd0)/$f.lzo'" \
    "lzop -dc '$work/src/$f.lzo'"
done

if command -v strace >/dev/null; then
  trace=$(mktemp)
  trap 'rm -f "$trace"' EXIT
  printf '\n%-8s %10s %12s %12s\n' file "file MiB" "MiB read" "pread calls"
  for f in stored packed; do
    strace -f -qq -s 0 -e trace=pread64 -e signal=none -o "$trace" \
      "$shell" -d hd0="$work/img" -c "cat (hd0)/$f.lzo" >/dev/null
    read -r reads bytes < <(awk '/pread64\(/ { n++; if ($NF + 0 > 0) b += $NF } END { print n + 0, b + 0 }' "$trace")
    awk -v f="$f" -v s="$(stat -c %s "$work/src/$f.lzo")" -v b="$bytes" -v n="$reads" \
      'BEGIN { printf "%-8s %10.1f %12.1f %12d\n", f, s / 1048576, b / 1048576, n }'
  done
fi
