#!/usr/bin/env bash
# What `ls -l` of a directory of 5,000 and of 50,000 files reads from the
# disk image: the driver's reads (pread calls, counted by strace) and their
# bytes, for each build given, on the images of bench/ls_long.sh (run it
# first with the same formats to make them). With the sector cache keeping
# the busy metadata blocks, the reads grow with the entries: ten times the
# files, about ten times the reads or fewer. The last column says how much
# the reads per file grew from the smallest count to the largest.
#   bash bench/disk_reads.sh "BUILD_DIR [BUILD_DIR...]" [FORMAT...]
# Formats as in bench/ls_long.sh (default: ext4_linear ext4_hashed xfs
# fat32 btrfs f2fs ntfs); VESK_BENCH_COUNTS as there.
#
# Where what a listing keeps using outgrows the cache (1,021 blocks of
# 32 KiB), the reads per file rise towards one per file and stay there:
# F2FS gives every inode a 4 KiB block of its own and the directory names
# them in hash order, so past about 8,000 files the inodes' blocks no longer
# all stay (5,000 files: 0.13 reads a file, 50,000: 0.52, 150,000: 0.78);
# ext4 with 1 KiB blocks passes it near 50,000 (1,495 blocks in use, each
# read at most twice: 0.034 reads a file at 5,000, 0.049 at 50,000).
set -euo pipefail
cd "$(dirname "$0")/.."
read -r -a builds <<<"${1:-build-bench}"
shift $(($# < 1 ? $# : 1))
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-ls}
read -r -a counts <<<"${VESK_BENCH_COUNTS:-5000 50000}"
formats=(ext4_linear ext4_hashed xfs fat32 btrfs f2fs ntfs)
[ $# -gt 0 ] && formats=("$@")
declare -A big_path=([zfs]=/@/big)
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

printf '%-12s %-24s %7s  %9s  %10s  %12s\n' fs build files reads "MiB read" "reads/file x"
for fs in "${formats[@]}"; do
  for build in "${builds[@]}"; do
    first=""
    for n in "${counts[@]}"; do
      img="$store/$n/$fs.img"
      if [ ! -f "$img" ]; then
        echo "$img is missing: make it with bench/ls_long.sh" >&2
        exit 1
      fi
      strace -f -qq -s 0 -e trace=pread64 -e signal=none -o "$trace" \
        "$build/vesk-shell" -d hd0="$img" -c "ls -l (hd0)${big_path[$fs]:-/big}/" >/dev/null
      read -r reads bytes < <(awk '/pread64\(/ { n++; if ($NF + 0 > 0) b += $NF } END { print n + 0, b + 0 }' "$trace")
      per=$(awk -v r="$reads" -v n="$n" 'BEGIN { printf "%.4f", r / n }')
      growth="-"
      if [ -n "$first" ]; then
        growth=$(awk -v a="$first" -v b="$per" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
      else
        first=$per
      fi
      printf '%-12s %-24s %7d  %9d  %10.1f  %12s\n' "$fs" "$(basename "$(dirname "$(realpath "$build")")")/$(basename "$build")" "$n" "$reads" \
        "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$growth"
    done
  done
done
