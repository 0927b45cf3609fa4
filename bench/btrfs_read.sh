#!/usr/bin/env bash
# Reads 1 GiB files through `vesk-shell cat` from a Btrfs image and from an
# ext4 image holding the same bytes, several runs each, and prints the best
# wall time and the CPU time (user + system) of that run for each, and the
# ratios Btrfs/ext4:
#   - random bytes, stored plain on both;
#   - text (C headers, Python modules, Vim scripts, locale sources and Perl
#     modules from /usr, repeated to 1 GiB), stored with Zstandard on Btrfs
#     (mount option compress=zstd) and plain on ext4;
#   - with BINARIES=1, a tar of /usr (programs and libraries) instead of
#     the text.
# Run by hand as root (the Btrfs image is written through a loop mount),
# not in CI:
#   bash bench/btrfs_read.sh [BUILD_DIR] [RUNS]
# Needs mkfs.btrfs
# (btrfs-progs), mke2fs (e2fsprogs), losetup and mount, GNU time. Use an
# optimised build (no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target vesk-shell >/dev/null
fi
[ "$(id -u)" = 0 ] || { echo "run as root: the Btrfs image is written through a loop mount" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-btrfs.XXXXXX")
loop=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/src" "$work/mnt"
gib=$((1024 * 1024 * 1024))
head -c $gib /dev/urandom > "$work/src/random"
kind=text
if [ -n "${BINARIES:-}" ]; then
  kind=binaries
  dirs=(usr)
else
  dirs=(usr/include usr/lib/python3 usr/share/vim usr/share/i18n usr/share/perl5)
fi
# Several copies end to end when the trees hold less than 1 GiB; repeats
# lie far beyond the 128 KiB that one compressed extent covers.
tar -cf "$work/one.tar" -C / "${dirs[@]}" 2>/dev/null || true
copies=$((gib / $(stat -c %s "$work/one.tar") + 1))
for _ in $(seq "$copies"); do cat "$work/one.tar"; done | head -c $gib > "$work/src/text" || true
rm "$work/one.tar"

truncate -s 2300M "$work/ext4.img"
mke2fs -q -F -t ext4 -d "$work/src" "$work/ext4.img"
truncate -s 2300M "$work/btrfs.img"
mkfs.btrfs -q -f "$work/btrfs.img" >/dev/null
loop=$(losetup --find --show "$work/btrfs.img")
mount "$loop" "$work/mnt"
cp "$work/src/random" "$work/mnt/random"
sync
umount "$work/mnt"
mount -o compress=zstd "$loop" "$work/mnt"
cp "$work/src/text" "$work/mnt/text"
sync
umount "$work/mnt"
losetup -d "$loop"
loop=""
stored=$(du -k "$work/btrfs.img" | cut -f1)

# Best wall time of $runs runs of vesk-shell cat IMAGE FILE, with the CPU
# seconds of that run: "WALL CPU".
best() {
  local img=$1 file=$2 b="" cpu=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S" -o "$work/time" \
      "$build/vesk-shell" -d hd0="$img" -c "cat (hd0)/$file" > /dev/null
    read -r w u s < "$work/time"
    if [ -z "$b" ] || awk -v a="$w" -v b="$b" 'BEGIN { exit !(a < b) }'; then
      b=$w
      cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
  echo "$b $cpu"
}

check() {
  local img=$1 file=$2
  [ "$("$build/vesk-shell" -d hd0="$img" -c "cat (hd0)/$file" | sha256sum)" = \
    "$(sha256sum < "$work/src/$file")" ] || { echo "wrong bytes: $img $file" >&2; exit 1; }
}

report() {
  local what=$1 file=$2
  check "$work/ext4.img" "$file"
  check "$work/btrfs.img" "$file"
  read -r ew ec <<< "$(best "$work/ext4.img" "$file")"
  read -r bw bc <<< "$(best "$work/btrfs.img" "$file")"
  echo "$what: ext4 ${ew}s wall ${ec}s cpu, btrfs ${bw}s wall ${bc}s cpu"
  awk -v a="$bw" -v b="$ew" -v c="$bc" -v d="$ec" \
    'BEGIN { printf "  ratio btrfs/ext4: wall %.2f, cpu %.2f\n", a / b, c / d }'
}

echo "btrfs image: $((stored / 1024)) MiB stored for 2 GiB of files"
report "1 GiB random, plain" random
report "1 GiB $kind, zstd on btrfs" text
