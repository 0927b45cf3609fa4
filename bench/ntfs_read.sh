#!/usr/bin/env bash
# Reads a 1 GiB file from an NTFS image through `vesk-shell cat` and through
# `ntfscat` (ntfs-3g), once stored plain and once stored compressed, and
# prints farm-bench's medians and the ratio vesk/ntfscat of each. The image
# is made here: mkntfs, then the ntfs-3g FUSE mount (compressed files in a
# directory marked for compression). Run by hand, as root (FUSE), not in CI:
#   bash bench/ntfs_read.sh [BUILD_DIR] [RUNS]
# Needs ntfs-3g, attr (setfattr) and farm-bench. Use an optimised build (no
# sanitizers) for meaningful numbers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target vesk-shell >/dev/null
fi
shell=$(realpath "$build/vesk-shell")
work=$(mktemp -d)
mounted=""
cleanup() {
  if [ -n "$mounted" ]; then
    umount "$work/mnt" || true
    wait "$mounted" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
img="$work/ntfs.img"
truncate -s 2600M "$img"
mkntfs -F -q -f -L bench "$img"
mkdir "$work/mnt"
# In the foreground: its exit after the unmount says the image is complete.
ntfs-3g -o compression,big_writes,no_detach "$img" "$work/mnt" >/dev/null 2>&1 &
mounted=$!
for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
mountpoint -q "$work/mnt"
# Incompressible, so neither side can take a shortcut.
head -c 1G /dev/urandom > "$work/mnt/plain"
mkdir "$work/mnt/comp"
setfattr -n system.ntfs_attrib_be -v 0x00000810 "$work/mnt/comp"
# Text that LZNT1 shrinks to about half: C headers, over and over (a
# bounded loop: it must end once head has its share).
cat /usr/include/*.h > "$work/headers"
copies=$(( (1 << 30) / $(stat -c %s "$work/headers") + 1 ))
for _ in $(seq "$copies"); do cat "$work/headers"; done 2>/dev/null | head -c 1G \
  > "$work/mnt/comp/text" || true
umount "$work/mnt"
wait "$mounted" || true
mounted=""

for file in /plain /comp/text; do
  want=$(ntfscat "$img" "$file" | sha256sum)
  got=$("$shell" -d hd0="$img" -c "cat (hd0)$file" | sha256sum)
  [ "$got" = "$want" ] || { echo "wrong bytes from vesk-shell for $file" >&2; exit 1; }
  echo "== $file ($(stat -c %s "$img") byte image)"
  farm-bench -n "$runs" --timeout 1800 --vs "ntfscat $img $file" -- \
    "$shell" -d hd0="$img" -c "cat (hd0)$file"
done
