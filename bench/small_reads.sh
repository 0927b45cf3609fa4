#!/usr/bin/env bash
# What one small read through the file layer costs: a file of 1 MiB read
# one byte a call through vesk_file_read (bench/small_reads.cc) from a tar
# archive, FAT16, FAT32 and ext4 volumes, and a gzip file of the same bytes
# on ext4 (decoded by its filter), by a build of an earlier commit and by
# the working tree's, in the same run.
#
# First the instructions a call spends inside vesk_file_read, everything
# it calls included (callgrind, valgrind), for both builds and their
# ratio: the measure that does not move with the layout of the code. Then
# the times (bench/compare.sh: the working tree's beside the base's, the
# ratio of their medians; each run reads the file PASSES times, default
# 20), once for each of the two links of the program (bench/small_reads.cmake:
# at this grain where the linker puts the PLT stubs weighs as much as the
# code). BYTES=N reads N bytes a call instead (64 KiB: where the cost of
# a call no longer shows). Both builds must read the same bytes (their
# sums are compared).
# Run by hand, not in CI:
#   bash bench/small_reads.sh [BASE] [BUILD_DIR]
# BASE (default: where the branch left main, git merge-base HEAD main) is
# built from `git archive` in ${VESK_BENCH_DIR:-/tmp/vesk-bench-small}
# with this program added to its build, and kept there for later runs;
# BUILD_DIR (default build-bench) is a Release build of the working tree.
# RUNS and PIN as bench/compare.sh says (PIN=CPU is advised: one pinned
# processor keeps the two sides comparable).
# Tools: git, valgrind, tar, e2fsprogs, dosfstools, mtools, gzip, and a
# linker that knows -z ibtplt (GNU ld).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare.sh
base=$(git rev-parse --short "${1:-$(git merge-base HEAD main)}")
build=${2:-build-bench}
bytes=${BYTES:-1}
passes=${PASSES:-20}
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-small}
for tool in valgrind git tar mke2fs mkfs.fat mcopy gzip; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
programs=(small-reads small-reads-ibtplt)

release() {  # SOURCE BUILD_DIR [CMAKE OPTION...]: its output in BUILD_DIR/small-reads.log
  local src=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  { cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF "$@" &&
    cmake --build "$dir" -j3 --target "${programs[@]}"; } >"$dir/small-reads.log" 2>&1 ||
    { echo "$0: building $src failed, see $dir/small-reads.log" >&2; exit 1; }
}
release . "$build" -DVESK_BENCH=ON
if [ ! -f "$store/src-$base/CMakeLists.txt" ]; then
  rm -rf "$store/src-$base"
  mkdir -p "$store/src-$base"
  git archive "$base" | tar -x -C "$store/src-$base"
  echo 'include(bench/small_reads.cmake)' >>"$store/src-$base/CMakeLists.txt"
fi
# The program as it is here (an unchanged copy leaves the build as it was).
for f in small_reads.cc small_reads.cmake; do
  cmp -s "bench/$f" "$store/src-$base/bench/$f" || cp "bench/$f" "$store/src-$base/bench/"
done
release "$store/src-$base" "$store/build-$base"
head=$(realpath "$build")
old=$(realpath "$store/build-$base")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# Lines of text: the gzip file compresses as text does.
/usr/bin/python3 -c '
import sys
out, n, i = [], 0, 0
while n < 1 << 20:
    line = "line %d of a file read a byte at a time, %x\n" % (i, i * 2654435761 % 4294967296)
    out.append(line); n += len(line); i += 1
open(sys.argv[1], "w").write("".join(out)[: 1 << 20])' "$work/src/f"
gzip -n -6 -c "$work/src/f" >"$work/src/f.gz"
export MTOOLS_SKIP_CHECK=1
tar -cf "$work/tar.img" -C "$work/src" f
mke2fs -q -F -t ext4 -d "$work/src" "$work/ext4.img" 8M >/dev/null
mkfs.fat -F 16 -C "$work/fat16.img" 16384 >/dev/null
mkfs.fat -F 32 -s 1 -C "$work/fat32.img" 40960 >/dev/null
for fat in fat16 fat32; do mcopy -i "$work/$fat.img" "$work/src/f" ::f; done

per_call() {  # PROGRAM IMAGE PATH: instructions a call inside vesk_file_read
  local out=$work/cg.out
  valgrind --tool=callgrind --toggle-collect=vesk_file_read --callgrind-out-file="$out" \
    --log-file="$work/cg.log" "$1" "$2" "$3" "$bytes" >"$work/cg.txt"
  local calls total
  calls=$(sed -n 's/.* in \([0-9]*\) calls.*/\1/p' "$work/cg.txt")
  total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out")
  awk -v t="$total" -v c="$calls" 'BEGIN { printf "%.1f", t / c }'
}

rows=("tar.img /f" "fat16.img /f" "fat32.img /f" "ext4.img /f" "ext4.img /f.gz")
echo "instructions a call inside vesk_file_read, $bytes bytes a call"
printf '%-16s %10s %10s %7s\n' file "$base" "working" "x"
for row in "${rows[@]}"; do
  read -r img path <<<"$row"
  a=$("$old/small-reads" "$work/$img" "$path" "$bytes")
  b=$("$head/small-reads" "$work/$img" "$path" "$bytes")
  if [ "$a" != "$b" ]; then
    echo "$0: $img $path: the builds read different bytes: $a / $b" >&2
    exit 1
  fi
  before=$(per_call "$old/small-reads" "$work/$img" "$path")
  after=$(per_call "$head/small-reads" "$work/$img" "$path")
  printf '%-16s %10s %10s %6.3fx\n' "$img $path" "$before" "$after" \
    "$(awk -v a="$before" -v b="$after" 'BEGIN { print b / a }')"
done
for program in "${programs[@]}"; do
  echo
  echo "time, $program: the working tree's (vesk) against $base's (peer)"
  compare_header
  for row in "${rows[@]}"; do
    read -r img path <<<"$row"
    compare "$img $path" "$head/$program $work/$img $path $bytes $passes" \
      "$old/$program $work/$img $path $bytes $passes"
  done
done
