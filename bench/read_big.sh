#!/usr/bin/env bash
# Reads one 1 GiB file through `vesk-shell cat` from ext4, XFS, FAT32 and
# ISO 9660 images made here, beside `cat IMAGE > /dev/null` (the copy limit:
# the whole image once through the page cache) and, where 7-Zip reads the
# format, beside `7zz x -so IMAGE FILE > /dev/null`; then the same from a
# 64 MiB file, whose peak RSS must match the 1 GiB one (memory flat in the
# file size). Targets: at most 1.5x cat, no slower than 7zz. Run by hand,
# as root (the XFS image is filled through a loop mount), not in CI:
#   bash bench/read_big.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs e2fsprogs, xfsprogs, dosfstools, mtools,
# xorriso, 7zip (7zz) and GNU time. Use a release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-read.XXXXXX")
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

make_images() {  # NAME SIZE_MIB: NAME.{ext4,xfs,fat32,iso} holding /big
  local n=$1 mib=$2 img=$work/$1 room=$(($2 + $2 / 8 + 64))
  mkdir -p "$work/src-$n"
  # Incompressible, so no side can take a shortcut.
  head -c $((mib << 20)) /dev/urandom >"$work/src-$n/big"
  truncate -s ${room}M "$img.ext4"
  mke2fs -q -F -t ext4 -d "$work/src-$n" "$img.ext4"
  # XFS wants 300 MiB at least.
  truncate -s $((room > 320 ? room : 320))M "$img.xfs"
  mkfs.xfs -q -f "$img.xfs"
  mkdir -p "$work/mnt"
  mount -o loop "$img.xfs" "$work/mnt"
  cp "$work/src-$n/big" "$work/mnt/big"
  umount "$work/mnt"
  mkfs.fat -C -F 32 "$img.fat32" $((room * 1024)) >/dev/null
  mcopy -i "$img.fat32" "$work/src-$n/big" ::/big
  xorriso -as mkisofs -quiet -R -o "$img.iso" "$work/src-$n" 2>/dev/null
}

check() {  # IMAGE NAME: the bytes vesk reads are the file's
  "$shell" -d hd0="$1" -c "cat (hd0)/big" | cmp -s - "$work/src-$2/big" \
    || { echo "wrong bytes from $1" >&2; exit 1; }
}

echo "making the images..."
make_images g1 1024
make_images m64 64
for fs in ext4 xfs fat32 iso; do
  check "$work/g1.$fs" g1
  check "$work/m64.$fs" m64
done

compare_header
for fs in ext4 xfs fat32 iso; do
  img=$work/g1.$fs
  compare "1 GiB $fs vs cat IMAGE" "'$shell' -d hd0='$img' -c 'cat (hd0)/big'" "cat '$img'"
  if [ "$fs" != xfs ]; then  # 7-Zip does not read XFS
    compare "1 GiB $fs vs 7zz x -so" "'$shell' -d hd0='$img' -c 'cat (hd0)/big'" \
      "7zz x -so '$img' big"
  fi
done
for fs in ext4 xfs fat32 iso; do
  img=$work/m64.$fs
  compare "64 MiB $fs vs cat IMAGE" "'$shell' -d hd0='$img' -c 'cat (hd0)/big'" "cat '$img'"
done
