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
# Prints both totals and their ratio; the listings must be the same.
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
build=${1:-build-bench}
entries=${2:-3000}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
for tool in mke2fs valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "ext4_csum_cost: $tool is missing" >&2; exit 1; }
done
if [ -n "${VESK_BENCH_KEEP:-}" ]; then
  work=$VESK_BENCH_KEEP
  rm -rf "$work/src"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# The tree: mostly small files (0 bytes to a few blocks, so that inline
# sizes, one extent and several blocks all occur), every 50th entry a
# directory, every 50th (offset by 25) a symbolic link; all times fixed.
mkdir -p "$work/src/big"
/usr/bin/python3 - "$work/src/big" "$entries" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    path = os.path.join(d, "entry%05d" % i)
    if i % 50 == 0:
        os.mkdir(path)
    elif i % 50 == 25:
        os.symlink("entry%05d" % (i - 1), path)
    else:
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + k) & 0xFF for k in range((i * 37) % 9000)))
    os.utime(path, (1700000000 + i, 1700000000 + i), follow_symlinks=False)
os.utime(d, (1700000000, 1700000000))
EOF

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

count() {  # NAME: instructions of one `ls -l (hd0)/big/` on NAME.img
  valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" --log-file="$work/$1.valgrind" \
    "$build/vesk-shell" -d hd0="$work/$1.img" -c 'ls -l (hd0)/big/' >"$work/$1.ls" 2>"$work/$1.err"
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$work/$1.out"
}
csum=$(count csum)
plain=$(count plain)
status=0
for run in csum plain; do
  if [ -s "$work/$run.err" ]; then
    echo "ext4_csum_cost: the listing of the $run volume printed errors:" >&2
    head -5 "$work/$run.err" >&2
    status=1
  fi
done
if [ "$(grep -c . "$work/csum.ls")" -lt "$entries" ]; then
  echo "ext4_csum_cost: the listing has $(grep -c . "$work/csum.ls") lines, not $entries" >&2
  status=1
fi
if ! cmp -s "$work/csum.ls" "$work/plain.ls"; then
  echo "ext4_csum_cost: the two listings differ" >&2
  status=1
fi
printf 'ls -l of %d entries, instructions (callgrind):\n' "$entries"
printf '  without metadata_csum: %12d\n' "$plain"
printf '  with metadata_csum:    %12d\n' "$csum"
awk -v c="$csum" -v p="$plain" 'BEGIN { printf "  ratio: %.3fx\n", c / p }'
if [ "${VESK_BENCH_ANNOTATE:-0}" != 0 ]; then
  callgrind_annotate "$work/csum.out" 2>/dev/null | head -40
  callgrind_annotate "$work/plain.out" 2>/dev/null | head -40
fi
exit $status
