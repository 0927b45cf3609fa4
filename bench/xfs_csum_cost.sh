#!/usr/bin/env bash
# What comparing XFS's version 5 metadata checksums costs a long listing:
# one `ls -l` of a directory of 50,000 entries (files of a few sizes,
# subdirectories and symbolic links) on a volume made by mkfs.xfs -p
# (version 5, its defaults), through the vesk-shell of an earlier commit
# that does not compare them and through that of the working tree, each
# counted in instructions by callgrind (valgrind). The long listing opens
# every entry by its full path, and each open mounts the volume again and
# reads the superblock, the inodes on the path, the directory's leaf or
# node blocks and the data block that holds the name anew; each is summed
# once, and is not summed again when read again from the same fill of the
# sector cache (the read's stamp), nor, for reads around the cache, when
# its bytes are those that matched. Prints both totals and their ratio;
# the listings must be the same (the tree, the count and the report:
# bench/csum_cost.sh).
# Run by hand, not in CI:
#   bash bench/xfs_csum_cost.sh [BASE] [ENTRIES] [BUILD_DIR]
# BASE (default: where the branch left main, git merge-base HEAD main) is
# built from `git archive` in ${VESK_BENCH_DIR:-/tmp/vesk-bench-xfs}, and
# kept there for the next run; BUILD_DIR (default build-bench) is made as
# a Release build of the working tree's vesk-shell when it has none.
# VESK_BENCH_ANNOTATE=1 and VESK_BENCH_KEEP=DIR as bench/csum_cost.sh says
# (the runs are base and head).
# Tools: git, xfsprogs, valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/csum_cost.sh
base=$(git rev-parse --short "${1:-$(git merge-base HEAD main)}")
entries=${2:-50000}
build=${3:-build-bench}
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-xfs}
csum_cost_setup mkfs.xfs git

release() {  # SOURCE BUILD_DIR: its output in BUILD_DIR.log
  mkdir -p "$2"
  { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF &&
    cmake --build "$2" -j3 --target vesk-shell; } >"$2.log" 2>&1 ||
    { echo "$0: building $1 failed, see $2.log" >&2; exit 1; }
}
[ -x "$build/vesk-shell" ] || release . "$build"
if [ ! -x "$store/build-$base/vesk-shell" ]; then
  rm -rf "$store/src-$base"
  mkdir -p "$store/src-$base"
  git archive "$base" | tar -x -C "$store/src-$base"
  release "$store/src-$base" "$store/build-$base"
fi

csum_cost_tree "$entries"
truncate -s 2G "$work/xfs.img"
# mkfs.xfs refuses small data devices outside its own test setup; these
# variables lift that limit.
TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -p "$work/proto" "$work/xfs.img"

before=$(csum_cost_count base "$store/build-$base/vesk-shell" "$work/xfs.img")
after=$(csum_cost_count head "$build/vesk-shell" "$work/xfs.img")
csum_cost_report "XFS ls -l" "$entries" "$base (no checks)" base "$before" \
  "working tree (checks)" head "$after"
