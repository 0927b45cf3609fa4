#!/usr/bin/env bash
# Reads 100,000 small files (1 to 8 KiB of random bytes, in 10 x 100
# directories of 100) from an ext4 and an ISO 9660 image made here, all in
# one vesk-shell process (a script of nested for loops running cat), beside
# `7zz x -so IMAGE > /dev/null` extracting the whole image. Target: within
# 2x of 7zz; then SquashFS small files (see squashfs_small_files). Run by
# hand, not in CI:
#   bash bench/small_files.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs e2fsprogs, xorriso, 7zip (7zz), GNU time
# and python3. Use a release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-small.XXXXXX")
trap 'rm -rf "$work"' EXIT

# SquashFS, many small files: 2,000 files of 4 KiB of text in an xz image
# and in a gzip image with 1 MiB blocks (about 250 files share each
# fragment block), each file read by a cat of its own in one vesk-shell
# process; the gzip image is the peer. Every open mounts again, so what a
# mount sets up (the xz decoder, block-sized buffers) and what the file's
# fragment block costs must not be paid per file. ONLY=squashfs runs this
# part alone.
squashfs_small_files() {
  local src=$work/sq-src
  python3 - "$src" <<'EOF2'
import os, random, sys
root = sys.argv[1]
rng = random.Random(46)
words = ["".join(rng.choice("etaoinshrdlucmfw") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
for i in range(2000):
    d = os.path.join(root, "d%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    text = " ".join(rng.choice(words) for _ in range(800))
    with open(os.path.join(d, "f%04d" % i), "w") as out:
        out.write(text[:4096])
EOF2
  local comp
  for comp in gzip xz; do
    mksquashfs "$src" "$work/sq-$comp.img" -comp "$comp" -b 1M -noappend -quiet -no-progress >/dev/null
  done
  (cd "$src" && find . -type f | sort | sed 's|^\./|cat (hd0)/|') >"$work/sq-script"
  (cd "$src" && find . -type f | sort | xargs cat) | sha256sum >"$work/sq-want"
  for comp in gzip xz; do
    "$shell" -d hd0="$work/sq-$comp.img" "$work/sq-script" | sha256sum | cmp -s - "$work/sq-want" \
      || { echo "wrong bytes from the $comp image" >&2; exit 1; }
  done
  compare_header
  compare "2,000 cats squashfs xz vs gzip" "'$shell' -d hd0='$work/sq-xz.img' '$work/sq-script'" \
    "'$shell' -d hd0='$work/sq-gzip.img' '$work/sq-script'"
}
if [ "${ONLY:-}" = squashfs ]; then
  squashfs_small_files
  exit
fi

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
squashfs_small_files
