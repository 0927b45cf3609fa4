#!/usr/bin/env bash
# Reads 100,000 small files (1 to 8 KiB of random bytes, in 10 x 100
# directories of 100) from an ext4 and an ISO 9660 image made here, all in
# one vesk-shell process (a script of nested for loops running cat), beside
# `7zz x -so IMAGE > /dev/null` extracting the whole image. Target: within
# 2x of 7zz. Run by hand, not in CI:
#   bash bench/small_files.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs e2fsprogs, xorriso, 7zip (7zz), GNU time
# and python3. Use a release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-small.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the tree and the images..."
python3 - "$work/src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20)
for a in range(10):
    for b in range(100):
        d = os.path.join(root, "a%d" % a, "b%02d" % b)
        os.makedirs(d)
        for f in range(100):
            with open(os.path.join(d, "f%02d" % f), "wb") as out:
                out.write(os.urandom(rng.randint(1024, 8192)))
EOF
size=$(du -sm "$work/src" | cut -f1)
truncate -s $((size * 2 + 64))M "$work/ext4.img"
mke2fs -q -F -t ext4 -N 120000 -d "$work/src" "$work/ext4.img"
xorriso -as mkisofs -quiet -R -o "$work/iso.img" "$work/src" 2>/dev/null

# Every file once, in the order of the tree.
two=$(seq -f '%02g' -s ' ' 0 99)
printf 'for a in %s; do for b in %s; do for f in %s; do cat (hd0)/a$a/b$b/f$f; done; done; done\n' \
  "$(seq -s ' ' 0 9)" "$two" "$two" >"$work/script"
(cd "$work/src" && find . -type f | sort | xargs cat) | sha256sum >"$work/want"
for img in ext4 iso; do
  "$shell" -d hd0="$work/$img.img" "$work/script" | sha256sum | cmp -s - "$work/want" \
    || { echo "wrong bytes from $img" >&2; exit 1; }
done

compare_header
for img in ext4 iso; do
  compare "100,000 files $img vs 7zz x" "'$shell' -d hd0='$work/$img.img' '$work/script'" \
    "7zz x -so '$work/$img.img'"
done
