#!/usr/bin/env bash
# `ls -l` of one directory of 50,000 files (and of 5,000, to show the cost
# per entry) through vesk-shell, against the short `ls` of the same
# directory, which reads it once without opening any entry, and against
# the format's own lister where Debian has one. The long listing opens
# every entry by its full path, so each name lookup must stay cheap: ext4
# and XFS go through the directory's hash index; ext4 directories without
# one (mke2fs -d writes them so) and ext4 with a damaged index (e2fsck -fD,
# then every hash of the index overwritten) read the directory from where
# the previous lookup found its name, and so do FAT, Minix and romfs (whose
# directories are chains of file headers); NTFS goes through
# the directory's B+tree, HFS through the catalog B-tree. The script checks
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
# holds at most 65,536 slots), mkfs.exfat and exfat-fuse (exfatprogs,
# exfat-fuse; as root, on a loop device), xorriso, mkntfs and a copy through
# the ntfs-3g FUSE mount (ntfs-3g; run as root), hformat and hcopy
# (hfsutils), mkfs.btrfs -r (btrfs-progs), mksquashfs (squashfs-tools),
# makefs (NetBSD's, for UFS1 and UFS2), zfs-fuse (root and /dev/fuse; the
# directory is a fat ZAP, /big lies in the root dataset as /@/big), and for
# JFS, ReiserFS and NILFS2 mkfs.jfs, mkreiserfs and mkfs.nilfs2, the files
# unpacked by tar in a Linux guest (tests/fixtures/guest: qemu without KVM,
# one to four minutes each at 50,000 files), mkfs.f2fs and sload.f2fs
# (f2fs-tools), genisoimage -udf, GNU tar, genromfs, mkfs.minix (util-linux;
# the guest fills the volume), and for HFS+ the Linux kernel in the guest
# (see make_hfsplus). The formats' own listers, where
# they have one: debugfs, mdir, xfs_db, btrfs restore's dry run, exfat-fuse, 7zz (7zip), ntfsls, hls,
# unsquashfs, tar, cpio, cbfstool (AFFS, SFS, BFS and AFS come from the
# fixtures' own writers). Where there is a lister, the last column is the
# time of the long listing over the lister's, in the same run. Making the
# images takes several minutes (mke2fs -d and mcopy
# add names one by one); they are kept in
# ${VESK_BENCH_DIR:-/tmp/vesk-bench-ls} for the next run. Run by hand, not
# in CI:
#   bash bench/ls_long.sh [BUILD_DIR] [RUNS] [FORMAT...]
# VESK_BENCH_COUNTS="5000 50000 150000" sets the directory sizes (smallest
# first; default 5000 and 50000).
# VESK_BENCH_BASE=BUILD_DIR, a build of an earlier commit (its vesk-shell),
# adds the time of that build's long listing of the same directory, taken
# in the same run, and this build's over it (the two listings must be the
# same): what a change cost or saved. With VESK_BENCH_INSTRUCTIONS=1 both
# long listings of the largest directory are counted in instructions as
# well (callgrind, from valgrind: a figure the machine's load does not
# move, a minute or two a listing).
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
base=${VESK_BENCH_BASE:-}
if [ -n "$base" ] && [ ! -x "$base/vesk-shell" ]; then
  echo "$0: $base/vesk-shell is missing" >&2
  exit 1
fi
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-ls}
mkdir -p "$store"
export MTOOLS_SKIP_CHECK=1
read -r -a counts <<<"${VESK_BENCH_COUNTS:-5000 50000}"
formats=(ext4_hashed ext4_linear ext4_damaged xfs fat32 exfat iso9660 iso9660_joliet btrfs squashfs
         squashfs_damaged jfs ntfs hfs ufs1 ufs2 reiserfs nilfs2 zfs f2fs udf hfsplus tar)
formats+=(affs sfs bfs afs cpio_newc cbfs minix romfs)
[ $# -gt 0 ] && formats=("$@")
declare -A same_listing=([ext4_damaged]=ext4_hashed)
same_listing[squashfs_damaged]=squashfs
# Where /big lies, for formats whose paths name more than the directory.
declare -A big_path=([zfs]=/@/big)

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
# must see the damage. Metadata checksums are taken off first (tune2fs):
# with them, the damaged index blocks would be refused outright.
make_ext4_damaged() {
  local dir=$1 n=$2
  [ -f "$dir/ext4_hashed.img" ] || make_ext4_hashed "$dir" "$n"
  cp --sparse=always "$dir/ext4_hashed.img" "$dir/ext4_damaged.tmp"
  tune2fs -O ^metadata_csum "$dir/ext4_damaged.tmp" >/dev/null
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

# Btrfs from the tree by mkfs.btrfs -r (btrfs-progs), with no mount: /big's
# names are found through their hash.
make_btrfs() {
  local dir=$1
  rm -f "$dir/btrfs.tmp"
  truncate -s 1G "$dir/btrfs.tmp"
  mkfs.btrfs -q -f -r "$dir/src" "$dir/btrfs.tmp" >/dev/null  # a notice of changed defaults
  mv "$dir/btrfs.tmp" "$dir/btrfs.img"
}

# Btrfs's own lister: btrfs restore's dry run (btrfs-progs), which reads
# the volume's trees without a mount and, at verbosity 2, names every file
# it would restore (here /big and its files).
list_btrfs() {
  local into
  into=$(mktemp -d)
  btrfs restore -D -vv "$1" "$into"
  rmdir "$into"
}

# SquashFS (squashfs-tools, gzip): /big is an extended directory whose
# index names the first entry of every metadata block of its listing.
make_squashfs() {
  local dir=$1
  mksquashfs "$dir/src" "$dir/squashfs.tmp" -noappend -quiet -no-progress >/dev/null
  mv "$dir/squashfs.tmp" "$dir/squashfs.img"
}
list_squashfs() { unsquashfs -ll "$1" /big; }

# The same with its inodes and directories stored uncompressed (-noI), and
# every name in /big's index overwritten with '~'s: each lookup through
# the index misses, and the listing is read from where the last lookup
# ended.
make_squashfs_damaged() {
  local dir=$1
  mksquashfs "$dir/src" "$dir/squashfs_damaged.tmp" -noI -noappend -quiet -no-progress >/dev/null
  /usr/bin/python3 - "$dir/squashfs_damaged.tmp" <<'EOF'
import struct, sys
f = open(sys.argv[1], "r+b")
data = bytearray(f.read())
root_ref, = struct.unpack_from("<Q", data, 32)
inodes, dirs = struct.unpack_from("<QQ", data, 64)
def at(table, block, offset):  # in a stream of uncompressed 8 KiB blocks
    return table + block + 2 * (offset // 8192 + 1) + offset
def u(fmt, pos):
    return struct.unpack_from(fmt, data, pos)[0]
root = at(inodes, root_ref >> 16, root_ref & 0xFFFF)
kind = u("<H", root)
size, block, offset = ((u("<H", root + 24), u("<I", root + 16), u("<H", root + 26)) if kind == 1
                       else (u("<I", root + 20), u("<I", root + 24), u("<H", root + 34)))
pos, end, big = offset, offset + size - 3, None
while pos < end and big is None:
    count, iblock = u("<I", at(dirs, block, pos)) + 1, u("<I", at(dirs, block, pos + 4))
    pos += 12
    for _ in range(count):
        e = at(dirs, block, pos)
        n = u("<H", e + 6) + 1
        if data[e + 8:e + 8 + n] == b"big":
            big = at(inodes, iblock, u("<H", e))
        pos += 8 + n
if big is None or u("<H", big) != 8 or u("<H", big + 32) == 0:
    raise SystemExit("/big has no directory index")
pos = big + 40
for _ in range(u("<H", big + 32)):
    n = u("<I", pos + 8) + 1
    data[pos + 12:pos + 12 + n] = b"~" * n
    pos += 12 + n
f.seek(0)
f.write(data)
EOF
  mv "$dir/squashfs_damaged.tmp" "$dir/squashfs_damaged.img"
}
list_squashfs_damaged() { list_squashfs "$@"; }

# JFS: only the Linux kernel writes it here, so mkfs.jfs formats and GNU
# tar fills the volume in the fixtures' guest (tests/fixtures/guest: QEMU
# with software emulation, a few minutes for 50,000 files). /big is a
# directory tree (dtree) of several levels. jfsutils has no lister.
make_jfs() {
  local dir=$1 n=$2
  tar --format=posix -C "$dir/src" -cf "$dir/jfs.tar" .
  truncate -s $((n / 100 + 64))M "$dir/jfs.tmp"
  cat >"$dir/jfs.job" <<'EOF'
mkfs.jfs -q /dev/vda </dev/null
mkdir -p /mnt/jfs
mount -t jfs -o iocharset=utf8 /dev/vda /mnt/jfs
tar -xf src.tar -C /mnt/jfs
umount /mnt/jfs
EOF
  /usr/bin/python3 tests/fixtures/guest/guest.py --job "$dir/jfs.job" --disk "$dir/jfs.tmp" \
    --module jfs --module nls_utf8 --tool mkfs.jfs --tool tar --file src.tar="$dir/jfs.tar" \
    --memory 1024 --timeout 1800 >/dev/null
  rm -f "$dir/jfs.tar" "$dir/jfs.job"
  mv "$dir/jfs.tmp" "$dir/jfs.img"
}

# mkntfs, then the files copied in through ntfs-3g (FUSE, as root).
make_ntfs() {
  local dir=$1 n=$2
  rm -rf "$dir/ntfs.tmp" "$dir/ntfs.mnt"
  truncate -s $((n * 4 / 1024 + 64))M "$dir/ntfs.tmp"
  mkntfs -F -q -Q "$dir/ntfs.tmp" >/dev/null 2>&1
  mkdir "$dir/ntfs.mnt"
  ntfs-3g -o no_detach "$dir/ntfs.tmp" "$dir/ntfs.mnt" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do mountpoint -q "$dir/ntfs.mnt" && break; sleep 0.1; done
  cp -r "$dir/src/big" "$dir/ntfs.mnt/"
  umount "$dir/ntfs.mnt"
  wait "$pid"
  rmdir "$dir/ntfs.mnt"
  mv "$dir/ntfs.tmp" "$dir/ntfs.img"
}

# hformat picks allocation blocks of a size that keeps them below 65,536;
# hcopy takes the files a thousand at a time.
make_hfs() {
  local dir=$1 n=$2
  rm -f "$dir/hfs.tmp"
  truncate -s $((n * 8 / 1024 + 32))M "$dir/hfs.tmp"
  hformat -l bench "$dir/hfs.tmp" >/dev/null
  hmount "$dir/hfs.tmp" >/dev/null
  hmkdir :big
  (cd "$dir/src/big" && ls | xargs -n 1000 sh -c 'hcopy -r "$@" :big:' sh)
  humount >/dev/null
  mv "$dir/hfs.tmp" "$dir/hfs.img"
}

# UFS1 and UFS2 as makefs (NetBSD's) writes them: linear directories.
make_ufs() {  # DIR VERSION NAME
  local dir=$1 version=$2 name=$3
  makefs -t ffs -s 512m -o version="$version" "$dir/$name.tmp" "$dir/src" >/dev/null
  mv "$dir/$name.tmp" "$dir/$name.img"
}
make_ufs1() { make_ufs "$1" 1 ufs1; }
make_ufs2() { make_ufs "$1" 2 ufs2; }

# Formats only the Linux kernel writes: formatted here, filled in a Linux
# guest (tests/fixtures/guest: Debian's kernel under qemu, no KVM needed).
fill_in_guest() {  # DIR FS: unpacks DIR/src into DIR/FS.tmp
  local dir=$1 fs=$2
  [ -f "$dir/src.tar" ] || tar -C "$dir/src" -cf "$dir/src.tar" .
  /usr/bin/python3 - "$dir" "$fs" <<'EOF'
import os, sys
sys.path.insert(0, os.path.join("tests", "fixtures", "guest"))
import guest
d, fs = sys.argv[1], sys.argv[2]
job = "mkdir -p /mnt/v\nmount -t %s /dev/vda /mnt/v\ntar -xf src.tar -C /mnt/v\numount /mnt/v\n" % fs
guest.run(job, disks=[os.path.join(d, fs + ".tmp")], modules=[fs], tools=["tar"],
          files={"src.tar": os.path.join(d, "src.tar")}, memory=768, timeout=3600)
EOF
  mv "$dir/$fs.tmp" "$dir/$fs.img"
}

# ReiserFS (format 3.6, r5 hash): /big is keyed by name hash.
make_reiserfs() {
  local dir=$1
  truncate -s 512M "$dir/reiserfs.tmp"
  mkreiserfs -q -ff "$dir/reiserfs.tmp" >/dev/null 2>&1
  fill_in_guest "$dir" reiserfs
}

# NILFS2: linear directories, like ext2's.
make_nilfs2() {
  local dir=$1
  truncate -s 512M "$dir/nilfs2.tmp"
  mkfs.nilfs2 -q -f "$dir/nilfs2.tmp" >/dev/null
  fill_in_guest "$dir" nilfs2
}

# A pool made by zfs-fuse on a file; its daemon is started when none runs,
# and stopped again.
make_zfs() {
  local dir=$1 pool=vlsbench daemon=""
  if ! zpool list >/dev/null 2>&1; then
    zfs-fuse --no-daemon >/dev/null 2>&1 &
    daemon=$!
    for _ in $(seq 50); do zpool list >/dev/null 2>&1 && break; sleep 0.2; done
  fi
  rm -f "$dir/zfs.tmp"
  truncate -s 1G "$dir/zfs.tmp"
  zpool create -f -m "/$pool" "$pool" "$dir/zfs.tmp"
  cp -r "$dir/src/big" "/$pool/"
  sync
  sleep 5  # a transaction group reaches the disk
  zpool export "$pool"
  if [ -n "$daemon" ]; then
    kill "$daemon"
    wait "$daemon" || true
  fi
  mv "$dir/zfs.tmp" "$dir/zfs.img"
}

# exFAT: mkfs.exfat, the files copied in through exfat-fuse on a loop
# device (no Debian tool writes a tree into an image). Its own lister is
# exfat-fuse too (7-Zip does not read exFAT): mounted, `ls -l`, unmounted.
make_exfat() {
  local dir=$1 mnt loop
  truncate -s 256M "$dir/exfat.tmp"
  mkfs.exfat "$dir/exfat.tmp" >/dev/null
  mnt=$(mktemp -d)
  loop=$(losetup -f --show "$dir/exfat.tmp")
  mount.exfat-fuse "$loop" "$mnt" >/dev/null
  cp -r "$dir/src/big" "$mnt/"
  umount "$mnt"
  losetup -d "$loop"
  rmdir "$mnt"
  mv "$dir/exfat.tmp" "$dir/exfat.img"
}
list_exfat() {
  local mnt loop
  mnt=$(mktemp -d)
  loop=$(losetup -r -f --show "$1")
  mount.exfat-fuse -o ro "$loop" "$mnt" >/dev/null
  ls -l "$mnt/big"
  umount "$mnt"
  losetup -d "$loop"
  rmdir "$mnt"
}

# ISO 9660 as xorriso writes it: Rock Ridge names, and Joliet names
# without Rock Ridge. 7-Zip lists either (`xorriso -indev IMG -lsl /big`
# takes 35 s for 50,000 names).
make_iso9660() {
  local dir=$1
  rm -f "$dir/iso9660.tmp"
  xorriso -outdev "$dir/iso9660.tmp" -map "$dir/src" / -commit >/dev/null 2>&1
  mv "$dir/iso9660.tmp" "$dir/iso9660.img"
}
make_iso9660_joliet() {
  local dir=$1
  rm -f "$dir/iso9660_joliet.tmp"
  xorriso -outdev "$dir/iso9660_joliet.tmp" -rockridge off -joliet on -map "$dir/src" / \
    -commit >/dev/null 2>&1
  mv "$dir/iso9660_joliet.tmp" "$dir/iso9660_joliet.img"
}
list_iso9660() { 7zz l "$1" 'big/*'; }
list_iso9660_joliet() { list_iso9660 "$@"; }

# F2FS as sload.f2fs (f2fs-tools) fills a fresh volume: /big's entries lie
# in the buckets of its hash table, as the kernel puts them.
make_f2fs() {
  local dir=$1
  local n=$2 mib=1024
  # An F2FS inode takes a block of its own: 16 KiB a file leaves room.
  if (( n * 16 / 1024 > mib )); then mib=$(( n * 16 / 1024 )); fi
  truncate -s ${mib}M "$dir/f2fs.tmp"
  mkfs.f2fs -q -f "$dir/f2fs.tmp"
  sload.f2fs -f "$dir/src" -t / "$dir/f2fs.tmp" >/dev/null
  mv "$dir/f2fs.tmp" "$dir/f2fs.img"
}

# UDF as genisoimage -udf writes it: a bridge disc, which the probe opens
# as UDF.
make_udf() {
  local dir=$1
  genisoimage -quiet -udf -iso-level 3 -o "$dir/udf.tmp" "$dir/src"
  mv "$dir/udf.tmp" "$dir/udf.img"
}

# A tar archive stored raw on the disk, as GNU tar writes it.
make_tar() {
  local dir=$1
  tar -C "$dir/src" --format=gnu -cf "$dir/tar.tmp" big
  mv "$dir/tar.tmp" "$dir/tar.img"
}

# HFS+: Debian has no mkfs.hfsplus. The empty volume comes from the
# fixtures' formatter (tests/fixtures/hfsplus/hfsplus_format.py, from the
# format's description), and the Linux kernel's hfsplus driver fills it in
# the fixtures' QEMU guest (tests/fixtures/guest/README.md: qemu-system-x86,
# linux-image-amd64, busybox-static): several minutes for 50,000 files.
make_hfsplus() {
  local dir=$1
  tar -C "$dir/src" -cf "$dir/hfsplus.tar" big
  /usr/bin/python3 - "$dir" <<'EOF_PY'
import os, sys
here = os.path.join(os.getcwd(), "tests", "fixtures")
sys.path[:0] = [os.path.join(here, "hfsplus"), os.path.join(here, "guest")]
import guest
import hfsplus_format as fmt
d = sys.argv[1]
with open(os.path.join(d, "hfsplus.tmp"), "wb") as f:
    # The catalog made large enough at once: the kernel hangs growing it
    # past some tens of thousands of files.
    f.write(fmt.format_volume(1024 << 20, label="bench",
                              tree_blocks={"extents": 1 << 20, "catalog": 48 << 20,
                                           "attributes": 128 << 10}))
guest.run("mount -t hfsplus /dev/vda /mnt\ntar -C /mnt -xf hfsplus.tar\numount /mnt\n",
          disks=[os.path.join(d, "hfsplus.tmp")], modules=["hfsplus", "nls_utf8"],
          tools=["tar"], files={"hfsplus.tar": os.path.join(d, "hfsplus.tar")},
          memory=1024, timeout=3600)
EOF_PY
  rm -f "$dir/hfsplus.tar"
  mv "$dir/hfsplus.tmp" "$dir/hfsplus.img"
}

# Minix version 3 (60-byte names): mkfs.minix (util-linux) formats, the
# Linux guest fills it. Versions 1 and 2 count inodes in 16 bits, and
# version 1 zones too (a volume of 64 MiB at most): 50,000 files only
# just fit there.
make_minix() {
  local dir=$1 n=$2
  rm -f "$dir/minix.tmp"
  truncate -s $((n * 2 / 1024 + 16))M "$dir/minix.tmp"
  mkfs.minix -3 -i $((n + 1000)) "$dir/minix.tmp" >/dev/null
  fill_in_guest "$dir" minix
}

# romfs by genromfs: each directory a chain of file headers.
make_romfs() {
  local dir=$1
  genromfs -f "$dir/romfs.tmp" -d "$dir/src" -V bench
  mv "$dir/romfs.tmp" "$dir/romfs.img"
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
list_xfs() { xfs_db -r -c "ls /big" "$1"; }
list_ntfs() { ntfsls -l -p /big "$1"; }
list_hfs() { hmount "$1" >/dev/null && hls -l :big; humount >/dev/null; }
list_tar() { tar -tvf "$1"; }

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

# Instructions of `ls -l` of a directory of IMAGE by the vesk-shell SHELL.
instructions() {  # SHELL IMAGE DIR
  local counted
  counted=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$counted" "$1" -d hd0="$2" -c "ls -l (hd0)$3/" \
    >/dev/null 2>&1
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$counted"
  rm -f "$counted"
}

out=$(mktemp)
listings=$(mktemp -d)
trap 'rm -rf "$out" "$listings"' EXIT
printf '%-13s %7s  %9s  %9s  %14s  %9s  %13s' fs files "ls" "ls -l" "ls -l per file" "own lister" \
  "ls -l vs own"
[ -n "$base" ] && printf '  %9s  %10s' "base ls -l" "vs base"
printf '\n'
status=0
for fs in "${formats[@]}"; do
  first_per=""
  for n in "${counts[@]}"; do
    img="$store/$n/$fs.img"
    big=${big_path[$fs]:-/big}
    short=$(best "$build/vesk-shell" -d hd0="$img" -c "ls (hd0)$big/")
    long=$(best "$build/vesk-shell" -d hd0="$img" -c "ls -l (hd0)$big/")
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
    versus="-"
    if declare -F "list_$fs" >/dev/null; then
      own=$(best "list_$fs" "$img")
      versus=$(awk -v a="$long" -v b="$own" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }')
      own=${own}s
    fi
    per=$(awk -v t="$long" -v n="$n" 'BEGIN { printf "%.1f", t / n * 1e6 }')
    printf '%-13s %7d  %8ss  %8ss  %11s us  %9s  %13s' "$fs" "$n" "$short" "$long" "$per" "$own" \
      "$versus"
    if [ -n "$base" ]; then
      base_long=$(best "$base/vesk-shell" -d hd0="$img" -c "ls -l (hd0)$big/")
      if ! cmp -s "$listings/$fs.$n" "$out"; then
        echo "$fs: the base build's long listing of $n files differs" >&2
        status=1
      fi
      printf '  %8ss  %9sx' "$base_long" \
        "$(awk -v a="$long" -v b="$base_long" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    fi
    printf '\n'
    if [ -n "$base" ] && [ -n "${VESK_BENCH_INSTRUCTIONS:-}" ] && [ "$n" = "${counts[-1]}" ]; then
      mine=$(instructions "$build/vesk-shell" "$img" "$big")
      theirs=$(instructions "$base/vesk-shell" "$img" "$big")
      printf '%-13s ls -l of %d files: %d instructions, the base build %d: %sx\n' "$fs" "$n" \
        "$mine" "$theirs" "$(awk -v a="$mine" -v b="$theirs" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
    fi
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
