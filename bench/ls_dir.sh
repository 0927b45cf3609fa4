#!/usr/bin/env bash
# `ls` of one ext4 directory of 200,000 entries (a hashed directory, its
# entries in hash order and their inodes all over the inode tables) through
# vesk-shell, beside `debugfs -R 'ls DIR'`; and one name looked up in it
# (`ls` of one file) beside `debugfs -R 'stat FILE'`. Targets: within 2x of
# debugfs for both. The directory is filled through a loop mount (mke2fs -d
# adds names one at a time without an index, which takes an hour here). Run
# by hand, as root, not in CI:
#   bash bench/ls_dir.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs e2fsprogs, GNU time and python3. Use a
# release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-ls.XXXXXX")
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT

echo "making the image..."
img=$work/ext4.img
truncate -s 512M "$img"
mkfs.ext4 -q -F -N 220000 "$img"
mkdir "$work/mnt"
mount -o loop "$img" "$work/mnt"
mkdir "$work/mnt/big"
python3 - "$work/mnt/big" <<'EOF'
import os, sys
for i in range(200000):
    open(os.path.join(sys.argv[1], "entry-%06d.txt" % i), "w").close()
EOF
umount "$work/mnt"

listed=$("$shell" -d hd0="$img" -c "ls (hd0)/big/" | tr ' ' '\n' | grep -c '^entry-' || true)
[ "$listed" = 200000 ] || { echo "ls listed $listed entries, not 200000" >&2; exit 1; }

compare_header
compare "ls of 200,000 entries vs debugfs" "'$shell' -d hd0='$img' -c 'ls (hd0)/big/'" \
  "debugfs -R 'ls /big' '$img' 2>/dev/null"
compare "one lookup vs debugfs stat" "'$shell' -d hd0='$img' -c 'ls (hd0)/big/entry-123456.txt'" \
  "debugfs -R 'stat /big/entry-123456.txt' '$img' 2>/dev/null" 50
