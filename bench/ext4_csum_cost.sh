#!/usr/bin/env bash
# What ext4's metadata checksums cost a long listing: the same tree of
# 3,000 entries in one directory (files of a few sizes, subdirectories and
# symbolic links), made by mke2fs -d twice with the same block size, inode
# size, UUID and hash seed, once with metadata_csum and once without, and
# one `ls -l` of that directory through vesk-shell on each, counted in
# instructions by callgrind (valgrind). The long listing opens every entry
# by its full path, and each open mounts the volume again and reads the
# superblock, the group descriptors, the inodes on the path and the
# directory blocks anew. On the checksummed volume each of those is summed
# once; what was found sound is not summed again when read again from the
# same fill of the sector cache (the read's stamp), nor, for reads around
# the cache, when its bytes are the same as those that matched. What the
# checksums still cost is mostly the listing's own pass over the inodes
# (one large read, unstamped: each inode summed there, and again at its
# first open).
# Prints both totals and their ratio; the listings must be the same (the
# tree, the count and the report: bench/csum_cost.sh).
# Run by hand, not in CI:
#   bash bench/ext4_csum_cost.sh [BUILD_DIR] [ENTRIES]
# BUILD_DIR (default build-bench) is made as a Release build of vesk-shell
# when it has none. VESK_BENCH_ANNOTATE=1 also prints callgrind_annotate's
# top functions of both runs; VESK_BENCH_KEEP=DIR keeps the images and
# callgrind's files (csum.out, plain.out) in DIR for a closer look
# (callgrind_annotate --inclusive=yes --tree=caller DIR/csum.out).
# Tools: e2fsprogs, valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/csum_cost.sh
build=${1:-build-bench}
entries=${2:-3000}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
csum_cost_setup mke2fs
csum_cost_tree "$entries"

make() {  # NAME FEATURES
  truncate -s 64M "$work/$1.img"
  E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -F -t ext4 -b 4096 -I 256 -O "$2" \
    -U 6b1f0e7c-7b0a-4d37-9a43-3c1d2e5f8a90 -E hash_seed=1f3a5c7e-2b4d-4f60-8e9a-0c1d2e3f4a5b \
    -d "$work/src" "$work/$1.img"
}
make csum metadata_csum
make plain ^metadata_csum
if ! dumpe2fs -h "$work/csum.img" 2>/dev/null | grep -q '^Filesystem features:.*metadata_csum' ||
   dumpe2fs -h "$work/plain.img" 2>/dev/null | grep -q '^Filesystem features:.*metadata_csum'; then
  echo "ext4_csum_cost: metadata_csum is not set as asked" >&2
  exit 1
fi

csum=$(csum_cost_count csum "$build/vesk-shell" "$work/csum.img")
plain=$(csum_cost_count plain "$build/vesk-shell" "$work/plain.img")
csum_cost_report "ls -l" "$entries" "without metadata_csum" plain "$plain" \
  "with metadata_csum" csum "$csum"
