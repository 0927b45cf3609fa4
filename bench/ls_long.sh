#!/usr/bin/env bash
# `ls -l` of one directory of 50,000 files (and of 5,000, to show the cost
# per entry) through vesk-shell, against the short `ls` of the same
# directory, which reads it once without opening any entry, and against
# the format's own lister where Debian has one. The long listing opens
# every entry by its full path, so each name lookup must stay cheap: ext4
# and XFS go through the directory's hash index; ext4 directories without
# one (mke2fs -d writes them so) and ext4 with a damaged index (e2fsck -fD,
# then every hash of the index overwritten) read the directory from where
# the previous lookup found its name, and so does FAT. The script checks
# that the long listing names every file once with its size, that a
# damaged index lists exactly what the intact one lists, and prints how
# the cost per file at the largest count compares with the smallest.
#
# Formats are a table: each name in `formats` has
#   make_NAME DIR N   making DIR/NAME.img, whose /big holds the N files of
#                     DIR/src/big (DIR/proto describes them for mkfs.xfs)
#   list_NAME IMAGE   (where the format has one) its own long listing of /big
# and `same_listing[NAME]` may name a format whose long listing must be the
# same.
#
# The images are made by the real tools: mke2fs -d (e2fsprogs; e2fsck -fD
# builds the hash index), mkfs.xfs -p with a prototype file (xfsprogs),
# mkfs.fat and mcopy (dosfstools, mtools; 8.3 names, as a FAT directory
# holds at most 65,536 slots). Making them takes several minutes (mke2fs -d
# and mcopy add names one by one); they are kept in
# ${VESK_BENCH_DIR:-/tmp/vesk-bench-ls} for the next run. Run by hand, not
# in CI:
#   bash bench/ls_long.sh [BUILD_DIR] [RUNS] [FORMAT...]
# Use an optimised build (no sanitizers) for meaningful numbers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-ls}
mkdir -p "$store"
export MTOOLS_SKIP_CHECK=1
counts=(5000 50000)
formats=(ext4_hashed ext4_linear ext4_damaged xfs fat32)
formats+=(affs sfs bfs afs cpio_newc cbfs)
[ $# -gt 0 ] && formats=("$@")
declare -A same_listing=([ext4_damaged]=ext4_hashed)

make_source() {  # DIR N: DIR/src/big with N files, and DIR/proto
  local dir=$1 n=$2
  [ -f "$dir/src.done" ] && return
  rm -rf "$dir/src"
  mkdir -p "$dir/src/big"
  /usr/bin/python3 - "$dir" "$n" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
proto = ["/dummy", "0 0", "d--755 0 0", "big d--755 0 0"]
for i in range(n):
    name = "F%07d.TXT" % i
    path = os.path.join(d, "src", "big", name)
    with open(path, "w") as f:
        f.write("%d\n" % i)
    proto.append("%s ---644 0 0 %s" % (name, path))
proto += ["$", "$", ""]
with open(os.path.join(d, "proto"), "w") as f:
    f.write("\n".join(proto))
EOF
  touch "$dir/src.done"
}

# ext4 with 1 KiB blocks, as mke2fs -d writes it: /big has no hash index.
make_ext4_linear() {
  local dir=$1 n=$2
  truncate -s 400M "$dir/ext4_linear.tmp"
  mke2fs -q -F -t ext4 -b 1024 -N $((n + 10000)) -d "$dir/src" "$dir/ext4_linear.tmp"
  local flags
  flags=$(debugfs -R "stat /big" "$dir/ext4_linear.tmp" 2>/dev/null |
            sed -n 's/.*Flags: \(0x[0-9a-f]*\).*/\1/p')
  if [ -z "$flags" ] || (( flags & 0x1000 )); then
    echo "mke2fs -d gave /big a hash index (flags ${flags:-unknown})" >&2
    return 1
  fi
  mv "$dir/ext4_linear.tmp" "$dir/ext4_linear.img"
}

# The same volume after e2fsck -fD: /big is indexed by name hash.
make_ext4_hashed() {
  local dir=$1 n=$2
  [ -f "$dir/ext4_linear.img" ] || make_ext4_linear "$dir" "$n"
  cp --sparse=always "$dir/ext4_linear.img" "$dir/ext4_hashed.tmp"
  e2fsck -fyD "$dir/ext4_hashed.tmp" >/dev/null 2>&1 || [ $? -le 1 ]
  mv "$dir/ext4_hashed.tmp" "$dir/ext4_hashed.img"
}

# The hashed volume with every hash value of /big's index (the root's and
# the index blocks' below it) overwritten by fixed pseudo-random numbers:
# almost every lookup through the index reaches the wrong leaf. e2fsck -fn
# must see the damage.
make_ext4_damaged() {
  local dir=$1 n=$2
  [ -f "$dir/ext4_hashed.img" ] || make_ext4_hashed "$dir" "$n"
  cp --sparse=always "$dir/ext4_hashed.img" "$dir/ext4_damaged.tmp"
  debugfs -R "stat /big" "$dir/ext4_damaged.tmp" 2>/dev/null > "$dir/big.stat"
  /usr/bin/python3 - "$dir/ext4_damaged.tmp" "$dir/big.stat" <<'EOF'
import random, re, struct, sys
image, stat = sys.argv[1], open(sys.argv[2]).read()
# The directory's blocks in order, from its extents: "(N):B" and
# "(N-M):B-C" (the extent tree's own blocks are "(ETBn):B").
blocks = {}
for m in re.finditer(r"\((\d+)(?:-(\d+))?\):(\d+)", stat.split("EXTENTS:")[1]):
    first, last, at = int(m[1]), int(m[2] or m[1]), int(m[3])
    for i in range(first, last + 1):
        blocks[i] = at + i - first
bs = 1024
rng = random.Random(1)
with open(image, "r+b") as f:
    def block(i):
        f.seek(blocks[i] * bs)
        return bytearray(f.read(bs))
    def put(i, b):
        f.seek(blocks[i] * bs)
        f.write(b)
    root = block(0)
    zero, version, length, levels = struct.unpack_from("<IBBB", root, 24)
    if zero != 0 or length != 8:
        raise SystemExit("/big has no hash index")
    todo = [(0, 32, levels)]
    while todo:
        i, at, level = todo.pop()
        b = block(i)
        count = struct.unpack_from("<H", b, at + 2)[0]
        for k in range(count):
            if k:
                struct.pack_into("<I", b, at + 8 * k, rng.getrandbits(32) & ~1)
            if level:
                todo.append((struct.unpack_from("<I", b, at + 8 * k + 4)[0], 8, level - 1))
        put(i, b)
EOF
  if e2fsck -fn "$dir/ext4_damaged.tmp" >/dev/null 2>&1; then
    echo "e2fsck finds /big's index intact" >&2
    return 1
  fi
  mv "$dir/ext4_damaged.tmp" "$dir/ext4_damaged.img"
}

make_xfs() {
  local dir=$1
  truncate -s 1G "$dir/xfs.tmp"
  mkfs.xfs -q -f -p "$dir/proto" "$dir/xfs.tmp"
  mv "$dir/xfs.tmp" "$dir/xfs.img"
}

make_fat32() {
  local dir=$1
  rm -f "$dir/fat32.tmp"
  mkfs.fat -C -F 32 "$dir/fat32.tmp" $((256 * 1024)) >/dev/null
  # The directory whole (-s): 50,000 names are too many for one command line.
  mcopy -s -i "$dir/fat32.tmp" "$dir/src/big" ::/
  mv "$dir/fat32.tmp" "$dir/fat32.img"
}

# AFFS, SFS, BFS and AFS: no Debian tool writes them, so the image writers
# of the test fixtures make them (tests/fixtures/amiga and beos; Linux's
# affs and befs read what they write). /big holds the same names.
make_by_fixture_writer() {  # DIR N FAMILY FS
  local dir=$1 n=$2 family=$3 fs=$4
  /usr/bin/python3 "tests/fixtures/$family/make_images.py" bench "$fs" "$n" "$dir/$fs.tmp"
  mv "$dir/$fs.tmp" "$dir/$fs.img"
}
make_affs() { make_by_fixture_writer "$1" "$2" amiga affs; }
make_sfs() { make_by_fixture_writer "$1" "$2" amiga sfs; }
make_bfs() { make_by_fixture_writer "$1" "$2" beos bfs; }
make_afs() { make_by_fixture_writer "$1" "$2" beos afs; }

# A newc archive of the tree by GNU cpio, as an initramfs is made.
make_cpio_newc() {
  local dir=$1
  (cd "$dir/src" && find . | cpio -o --quiet -H newc) > "$dir/cpio_newc.tmp"
  mv "$dir/cpio_newc.tmp" "$dir/cpio_newc.img"
}
list_cpio_newc() { cpio -itv --quiet < "$1"; }

# A CBFS image by cbfstool (coreboot-utils), each file an entry named
# big/NAME; cbfstool adds one entry a run, so 50,000 take a long while.
make_cbfs() {
  local dir=$1 n=$2 f
  rm -f "$dir/cbfs.tmp"
  cbfstool "$dir/cbfs.tmp" create -m x86 -s $(((n * 160 / 65536 + 2) * 65536)) >/dev/null
  for f in "$dir"/src/big/*; do
    cbfstool "$dir/cbfs.tmp" add -f "$f" -n "big/${f##*/}" -t raw >/dev/null
  done
  mv "$dir/cbfs.tmp" "$dir/cbfs.img"
}
list_cbfs() { cbfstool "$1" print; }

# -n: the damaged index no longer matches its checksum; read it anyway.
list_ext4() { debugfs -n -R "ls -l /big" "$1" 2>/dev/null; }
list_ext4_linear() { list_ext4 "$@"; }
list_ext4_hashed() { list_ext4 "$@"; }
list_ext4_damaged() { list_ext4 "$@"; }
list_fat32() { mdir -i "$1" ::/BIG; }

best() {  # best wall time in seconds of "$@" over $runs runs; output in $out
  local b=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > "$out"
    t1=$(date +%s.%N)
    b=$(awk -v a="$t0" -v z="$t1" -v b="$b" 'BEGIN { t = z - a; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$b"
}

for n in "${counts[@]}"; do
  dir="$store/$n"
  mkdir -p "$dir"
  make_source "$dir" "$n"
  for fs in "${formats[@]}"; do
    if [ ! -f "$dir/$fs.img" ]; then
      echo "making $fs with $n files in $dir ..." >&2
      "make_$fs" "$dir" "$n"
    fi
  done
done

out=$(mktemp)
listings=$(mktemp -d)
trap 'rm -rf "$out" "$listings"' EXIT
printf '%-13s %7s  %9s  %9s  %14s  %9s\n' fs files "ls" "ls -l" "ls -l per file" "own lister"
status=0
for fs in "${formats[@]}"; do
  first_per=""
  for n in "${counts[@]}"; do
    img="$store/$n/$fs.img"
    short=$(best "$build/vesk-shell" -d hd0="$img" -c "ls (hd0)/big/")
    long=$(best "$build/vesk-shell" -d hd0="$img" -c "ls -l (hd0)/big/")
    cp "$out" "$listings/$fs.$n"
    # Every file once, with its size ("%d\n" of its number); a format
    # without times shows none.
    if ! awk -v n="$n" '
        NF >= 2 && $1 != "DIR" { name = toupper($NF); i = substr(name, 2, 7) + 0;
                  if (name in seen || $1 != length(i "") + 1) bad++; seen[name] = 1; files++ }
        END { exit !(files == n && !bad) }' "$out"; then
      echo "$fs: the long listing of $n files is wrong" >&2
      status=1
    fi
    other=${same_listing[$fs]:-}
    if [ -n "$other" ] && [ -f "$listings/$other.$n" ] && ! cmp -s "$listings/$other.$n" "$out"; then
      echo "$fs: the long listing of $n files differs from that of $other" >&2
      status=1
    fi
    own="-"
    if declare -F "list_$fs" >/dev/null; then
      own=$(best "list_$fs" "$img")s
    fi
    per=$(awk -v t="$long" -v n="$n" 'BEGIN { printf "%.1f", t / n * 1e6 }')
    printf '%-13s %7d  %8ss  %8ss  %11s us  %9s\n' "$fs" "$n" "$short" "$long" "$per" "$own"
    if [ "$n" = "${counts[-1]}" ] && awk -v t="$long" 'BEGIN { exit !(t > 5) }'; then
      echo "$fs: ls -l of $n files took more than 5 s" >&2
      status=1
    fi
    [ -n "$first_per" ] || first_per=$per
  done
  ratio=$(awk -v a="$first_per" -v b="$per" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
  printf '%-13s %s\n' "$fs" "cost per file at ${counts[-1]} files: ${ratio}x that at ${counts[0]}"
done
exit $status
