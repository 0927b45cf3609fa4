#!/usr/bin/env bash
# How the cost of `ls -l` on XFS grows with the directory: one directory of
# 5,000 entries and one of 50,000 (files of 0 to 9,000 bytes, every 50th a
# directory and every 50th offset by 25 a symbolic link, as
# bench/csum_cost.sh makes them), each on a version 5 volume made by
# mkfs.xfs -p, one `ls -l` of each through vesk-shell, counted in
# instructions by callgrind, in one run. The long listing opens every entry
# by its full path; each lookup maps the directory's blocks (its hash leaf
# or nodes, the data block holding the name) through the directory's
# extent records, hundreds of them at 50,000 entries, which are searched by
# halves: ten times the entries should cost about ten times the
# instructions. Prints both totals, the cost per entry, the extents of each
# directory and the ratio; the listings must name every entry and print no
# error. Run by hand, not in CI:
#   bash bench/xfs_ls_growth.sh [BUILD_DIR]
# BUILD_DIR (default build-bench) is made as a Release build of vesk-shell
# when it has none. VESK_BENCH_COUNTS="5000 50000" sets the two sizes;
# VESK_BENCH_KEEP=DIR keeps the images and callgrind's files (N.out) in
# DIR. Tools: xfsprogs, valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/csum_cost.sh
build=${1:-build-bench}
read -r -a counts <<<"${VESK_BENCH_COUNTS:-5000 50000}"
if [ "${#counts[@]}" -ne 2 ]; then
  echo "xfs_ls_growth: VESK_BENCH_COUNTS needs two sizes" >&2
  exit 2
fi
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target vesk-shell >/dev/null
fi
csum_cost_setup mkfs.xfs xfs_db

status=0
declare -A total extents
for n in "${counts[@]}"; do
  rm -rf "$work/src" "$work/$n.img"
  csum_cost_tree "$n"
  truncate -s 2G "$work/$n.img"
  # mkfs.xfs refuses small data devices outside its own test setup; these
  # variables lift that limit.
  TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -p "$work/proto" "$work/$n.img"
  rm -rf "$work/src"
  extents[$n]=$(xfs_db -r -c "path /big" -c "p core.nextents" "$work/$n.img" |
                  sed -n 's/^core.nextents = //p')
  total[$n]=$(csum_cost_count "$n" "$build/vesk-shell" "$work/$n.img")
  if [ -s "$work/$n.err" ]; then
    echo "xfs_ls_growth: the listing of $n entries printed errors:" >&2
    head -5 "$work/$n.err" >&2
    status=1
  fi
  if [ "$(grep -c ' entry[0-9]*/*$' "$work/$n.ls")" -ne "$n" ]; then
    echo "xfs_ls_growth: the listing of $n entries names $(grep -c . "$work/$n.ls")" >&2
    status=1
  fi
done
small=${counts[0]} large=${counts[1]}
printf 'ls -l of one XFS directory, instructions (callgrind):\n'
for n in "$small" "$large"; do
  printf '  %7d entries (%s extents): %13d (%d an entry)\n' "$n" "${extents[$n]}" \
    "${total[$n]}" $((total[$n] / n))
done
awk -v a="${total[$small]}" -v b="${total[$large]}" -v s="$small" -v l="$large" \
  'BEGIN { printf "  %gx the entries: %.2fx the instructions\n", l / s, b / a }'
exit $status
