#!/usr/bin/env bash
# Reads one 256 MiB file from an ext4 image through `vesk-shell cat` and
# through `debugfs -R 'cat FILE'` (e2fsprogs), several runs each, and prints
# the best time of each and their ratio; then the same file from an XFS
# image (mkfs.xfs -p, xfsprogs) through `vesk-shell cat`, against the ext4
# read. Run by hand, not in CI:
#   bash bench/ext4_read.sh [BUILD_DIR] [RUNS]
# Use an optimised build (no sanitizers) for meaningful numbers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# Incompressible, so neither side can take a shortcut.
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/src/big"
truncate -s 400M "$work/fs.img"
mke2fs -q -F -t ext4 -d "$work/src" "$work/fs.img"
# mkfs.xfs -p maps only the part of a file that fits in one allocation
# group: two groups of 400 MiB hold it whole.
truncate -s 800M "$work/xfs.img"
printf '/dummy\n0 0\nd--755 0 0\nbig ---644 0 0 %s\n$\n$\n' "$work/src/big" > "$work/proto"
mkfs.xfs -q -f -d agcount=2 -p "$work/proto" "$work/xfs.img"
want=$(sha256sum < "$work/src/big")

best() {  # best wall time in seconds of running "$@" $runs times
  local b=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > "$work/out"
    t1=$(date +%s.%N)
    b=$(awk -v a="$t0" -v z="$t1" -v b="$b" 'BEGIN { t = z - a; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  [ "$(sha256sum < "$work/out")" = "$want" ] || { echo "wrong bytes from $1" >&2; exit 1; }
  echo "$b"
}

vesk=$(best "$build/vesk-shell" -d hd0="$work/fs.img" -c 'cat (hd0)/big')
e2fs=$(best debugfs -R 'cat /big' "$work/fs.img")
echo "vesk-shell cat: ${vesk}s"
echo "debugfs cat:    ${e2fs}s"
awk -v v="$vesk" -v d="$e2fs" 'BEGIN { printf "ratio vesk/debugfs: %.2f\n", v / d }'
xfs=$(best "$build/vesk-shell" -d hd0="$work/xfs.img" -c 'cat (hd0)/big')
echo "vesk-shell cat from XFS: ${xfs}s"
awk -v x="$xfs" -v v="$vesk" 'BEGIN { printf "ratio XFS/ext4: %.2f\n", x / v }'
