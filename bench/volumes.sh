#!/usr/bin/env bash
# The cost of the volume layers on a large read: one 512 MiB file read
# through `vesk-shell cat` from an ext4 file system inside an LVM volume
# linear on one physical volume and one striped over three (64 KiB
# stripes), inside md RAID0 over three members, RAID5 over three and RAID6
# over four (64 KiB chunks, RAID5/6 left-symmetric, superblock 1.2), and
# inside a LUKS2 volume (aes-xts-plain64, 4096-byte sectors), each beside
# the same file read from the same file system as a plain image, in the
# same run. Targets: the linear, striped and RAID volumes within 1.1x of
# the plain read's CPU and 3x its instructions (the members' chunks land
# straight in the caller's buffer: no second copy), the encrypted one
# within 2x. Run by hand, as root (pvcreate works on loop devices; nothing
# is activated, so no device-mapper is needed), not in CI:
#   bash bench/volumes.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Where perf (linux-perf) runs, each command's CPU
# time is also taken as the kernel counts it (perf stat's task-clock, the
# bash around the command included on both sides), which has no clock
# steps, in RUNS pairs of runs (the median ratio), with two rows of the
# host's own price of smaller reads (dd of the plain image in 128 KiB and
# 64 KiB reads against 1 MiB ones: a RAID5/6 member's runs of data are
# that short); TASK_CLOCK=0 leaves that out. Each read is also counted in instructions
# (callgrind, from valgrind: a figure the machine's load does not move),
# against the plain read's; INSTRUCTIONS=0 leaves that out. Needs
# e2fsprogs, lvm2, cryptsetup (cryptsetup-bin), Debian's python3 with
# python3-cryptography, GNU time and valgrind; mdadm, when installed,
# checks the md superblocks (the md members are written by the test-image
# generator, so no md driver is needed). Use a release build (made when
# missing). BASE=DIR adds a row per volume read by this build against the
# vesk-shell already built in DIR (another commit's), in the same run, in
# time and in instructions: what a change to the volume layers costs. (A
# read of a volume whose disks did not change pays one comparison for each
# disk the volume holds, kern/held_source.h; measured so, the rows stay
# within the noise.)
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-volumes.XXXXXX")
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# No activation, no udev, only loop devices: only the metadata on the PVs.
lvm_config='global{activation=0} devices{use_devicesfile=0 obtain_device_list_from_udev=0 filter=["a|^/dev/loop|","r|.*|"]} activation{udev_sync=0 udev_rules=0} backup{backup=0 archive=0}'
lvm() { LVM_SUPPRESS_FD_WARNINGS=1 command lvm "$1" --config "$lvm_config" "${@:2}"; }

echo "making the images..."
mkdir "$work/src"
head -c 512M /dev/urandom >"$work/src/big"
fs=$work/plain.img
# A size that the stripes, the RAID rows (three and two data chunks of
# 64 KiB) and the encryption sectors divide.
truncate -s 648M "$fs"
mke2fs -q -F -t ext4 -d "$work/src" "$fs"

# LVM: three PVs, one volume striped over all of them from their first
# extents; the file system's bytes are laid out over the PV images where the
# stripes put them. A fourth PV, in a group of its own, holds a linear
# volume from its first extent.
pvs=()
for i in 0 1 2; do
  pvs+=("$work/pv$i.img")
  truncate -s 300M "$work/pv$i.img"
  loops+=("$(losetup -f --show "$work/pv$i.img")")
done
lvm pvcreate -q "${loops[@]}" >/dev/null 2>&1
lvm vgcreate -q -s 4m vgbench "${loops[@]}" >/dev/null 2>&1
lvm lvcreate -q -an -Zn -i 3 -I 64k -L 648m -n data vgbench >/dev/null 2>&1
pe_start=$(lvm pvs --noheadings --units b --nosuffix -o pe_start "${loops[0]}" 2>/dev/null | tr -d ' ')
ranges=$(lvm lvs --noheadings -o seg_pe_ranges vgbench/data 2>/dev/null)
case "$ranges" in
  *"${loops[0]}:0-"*"${loops[1]}:0-"*"${loops[2]}:0-"*) ;;
  *) echo "unexpected stripe layout: $ranges" >&2; exit 1 ;;
esac
linear_pv=$work/linear-pv.img
truncate -s 700M "$linear_pv"
loops+=("$(losetup -f --show "$linear_pv")")
lvm pvcreate -q "${loops[3]}" >/dev/null 2>&1
lvm vgcreate -q -s 4m vglinear "${loops[3]}" >/dev/null 2>&1
lvm lvcreate -q -an -Zn -L 648m -n data vglinear >/dev/null 2>&1
linear_start=$(lvm pvs --noheadings --units b --nosuffix -o pe_start "${loops[3]}" 2>/dev/null | tr -d ' ')
ranges=$(lvm lvs --noheadings -o seg_pe_ranges vglinear/data 2>/dev/null)
case "$ranges" in
  *"${loops[3]}:0-"*) ;;
  *) echo "unexpected linear layout: $ranges" >&2; exit 1 ;;
esac
for l in "${loops[@]}"; do losetup -d "$l"; done
loops=()
dd if="$fs" of="$linear_pv" bs=1M oflag=seek_bytes seek="$linear_start" conv=notrunc status=none
/usr/bin/python3 - "$fs" "$pe_start" "${pvs[@]}" <<'PY'
import sys
fs, start, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
stripe = 64 * 1024
pvs = [open(p, "r+b") for p in paths]
with open(fs, "rb") as src:
    chunk = 0
    while data := src.read(stripe):
        pv = pvs[chunk % len(pvs)]
        pv.seek(start + (chunk // len(pvs)) * stripe)
        pv.write(data)
        chunk += 1
PY

# md RAID0 (3 members), RAID5 (3 members) and RAID6 (4 members):
# superblocks and parity from the md test-image generator, the file system
# streamed row by row.
/usr/bin/python3 - "$fs" "$work" "$bench_src/tests/fixtures/mdraid" <<'PY'
import os, sys
fs, work, gen = sys.argv[1:4]
sys.path.insert(0, gen)
import make_images as md
import md_layout

chunk = 64 * 1024
data_offset = 2048                     # sectors: where md puts the data by default
volume = os.path.getsize(fs)
for level, n in ((0, 3), (5, 3), (6, 4)):
    per_row = n - max(level - 4, 0)
    rows = volume // (chunk * per_row)
    assert rows * chunk * per_row == volume
    a = {"level": level, "layout": 2 if level else 0, "n": n, "chunk": chunk, "msize": rows * chunk,
         "uuid": bytes(range(level, level + 16)), "name": "bench:r%d" % level,
         "data_offset": {2: data_offset}, "super_offset": {2: 8}, "data_size": rows * chunk // 512}
    sectors = data_offset + rows * chunk // 512
    members = []
    for role in range(n):
        path = os.path.join(work, "r%d-m%d.img" % (level, role))
        f = open(path, "wb")
        f.truncate(sectors * 512)
        f.seek(8 * 512)
        f.write(md.sb1(a, 2, role, list(range(n)), sectors))
        members.append(f)
    with open(fs, "rb") as src:
        for row in range(rows):
            blocks = [src.read(chunk) for _ in range(per_row)]
            placed = (md_layout.parity_row_blocks(level, 2, n, row, blocks) if level
                      else enumerate(blocks))
            for member, block in placed:
                members[member].seek(data_offset * 512 + row * chunk)
                members[member].write(block)
    for f in members:
        f.close()
PY
if command -v mdadm >/dev/null; then
  for img in "$work"/r[056]-m*.img; do
    mdadm --examine "$img" | grep -q 'Checksum : .* - correct' \
      || { echo "mdadm does not accept $img" >&2; exit 1; }
  done
fi

# LUKS2: the header made by cryptsetup on the image file, the file system
# encrypted sector by sector with the volume key (the IV counts 512-byte
# units from the start of the data area).
luks=$work/luks.img
pass="bench passphrase"
printf '%s' "$pass" >"$work/pass"
head -c 64 /dev/urandom >"$work/vk"
truncate -s 660M "$luks"
cryptsetup --batch-mode luksFormat --type luks2 --cipher aes-xts-plain64 --key-size 512 \
  --sector-size 4096 --pbkdf pbkdf2 --hash sha256 --pbkdf-force-iterations 1000 \
  --volume-key-file "$work/vk" --key-file "$work/pass" "$luks"
offset=$(cryptsetup luksDump "$luks" | awk '/^Data segments:/ {d=1} d && /offset:/ {print $2; exit}')
uuid=$(cryptsetup luksUUID "$luks" | tr -d '-')
/usr/bin/python3 - "$fs" "$luks" "$work/vk" "$offset" <<'PY'
import struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
fs, luks, vk, offset = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
key = open(vk, "rb").read()
sector = 4096
with open(fs, "rb") as src, open(luks, "r+b") as out:
    out.seek(offset)
    n = 0
    while True:
        data = src.read(sector)
        if not data:
            break
        iv = struct.pack("<Q", n * sector // 512) + bytes(8)
        enc = Cipher(algorithms.AES(key), modes.XTS(iv)).encryptor()
        out.write(enc.update(data) + enc.finalize())
        n += 1
PY

# Every image copied once in large sequential writes: how an image was
# written (mke2fs -d in small pieces, the members chunk by chunk) decides
# the pages the host's page cache keeps it in, and reading the same bytes
# from small pages costs the host twice the time of large ones. So every
# side is read from the same kind of pages.
for img in "$fs" "$linear_pv" "${pvs[@]}" "$work"/r[056]-m*.img "$luks"; do
  dd if="$img" of="$img.copy" bs=1M status=none
  mv "$img.copy" "$img"
done

disks() {  # IMAGE...: -d hd0=IMAGE -d hd1=...
  local i=0
  for img in "$@"; do printf -- "-d hd%d='%s' " "$i" "$img"; i=$((i + 1)); done
}
plain="'$shell' -d hd0='$fs' -c 'cat (hd0)/big'"
# Rows: label, command (the same file from each volume).
labels=("LVM linear" "LVM striped x3" "md RAID0 x3" "md RAID5 x3" "md RAID6 x4" "LUKS2")
cmds=("'$shell' -d hd0='$linear_pv' -c 'cat (lvm/vglinear-data)/big'"
      "'$shell' $(disks "${pvs[@]}") -c 'cat (lvm/vgbench-data)/big'"
      "'$shell' $(disks "$work"/r0-m*.img) -c 'cat (md/r0)/big'"
      "'$shell' $(disks "$work"/r5-m*.img) -c 'cat (md/r5)/big'"
      "'$shell' $(disks "$work"/r6-m*.img) -c 'cat (md/r6)/big'"
      "printf '%s\\n' '$pass' | '$shell' -d hd0='$luks' -c 'cryptomount -u $uuid' -c 'cat (crypto0)/big' 2>/dev/null")
# (cryptomount's prompt and answer come before the file's bytes; standard
# error, where the prompt goes, is left out of the timed runs' output.)
for cmd in "$plain" "${cmds[@]}"; do
  bash -c "$cmd" 2>/dev/null | tail -c $((512 << 20)) | cmp -s - "$work/src/big" \
    || { echo "wrong bytes from: $cmd" >&2; exit 1; }
done
[ -n "${KEEP:-}" ] && { trap - EXIT; echo "images kept in $work"; }
base=
[ -n "${BASE:-}" ] && base=$(realpath "$BASE/vesk-shell")

# A read takes a few hundredths of a second, near the clock's step: each
# run reads the file REPEAT times (default 10) and the figures are per read.
repeat=${REPEAT:-10}
compare_header
for i in "${!labels[@]}"; do
  compare "512 MiB ${labels[i]} vs plain" "${cmds[i]}" "$plain" "$repeat"
done
if [ -n "$base" ]; then
  for i in "${!labels[@]}"; do
    compare "512 MiB ${labels[i]}: vs BASE" "${cmds[i]}" "${cmds[i]//$shell/$base}" "$repeat"
  done
fi

# CPU time of shell text $1 as perf counts it (task-clock, in
# milliseconds, pinned to PIN): a read takes a few steps of the 10 ms clock
# GNU time reads, which moves a ratio by a tenth; the kernel's count of the
# task's own time does not step. The machine's pace drifts between
# batches, so each row runs the volume and the plain read in turn, RUNS
# pairs, and gives the median of the pairs' ratios.
task_clock() {
  ${PIN:+taskset -c "$PIN"} perf stat -x, -e task-clock bash -c "$1" 2>&1 >/dev/null \
    | awk -F, '$3 == "task-clock" { print $1 }'
}
paired() {  # LABEL CMD PEER: the median of RUNS pairs' ratios
  for _ in $(seq "${RUNS:-5}"); do
    echo "$(task_clock "$2") $(task_clock "$3")"
  done | awk -v l="$1" '
    { a[NR] = $1; b[NR] = $2; r[NR] = $1 / $2 }
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
      }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { printf "%-34s %14.1f %14.1f %6.2fx\n", l, median(a, NR), median(b, NR), median(r, NR) }'
}
if [ "${TASK_CLOCK:-1}" != 0 ] && command -v perf >/dev/null \
   && perf stat -e task-clock true >/dev/null 2>&1; then
  echo
  printf '%-34s %14s %14s %7s\n' "CPU ms (perf task-clock), medians" "vesk" "peer" "x"
  for i in "${!labels[@]}"; do
    paired "512 MiB ${labels[i]} vs plain" "${cmds[i]}" "$plain"
  done
  # The host's own price of smaller reads: a RAID5/6 member holds at most
  # two data chunks (128 KiB) between its parity chunks, so each of its
  # reads is that small whatever the request; the kernel's cost of reading
  # the page cache in such pieces, the plain image read by dd in 128 KiB
  # and 64 KiB reads against 1 MiB ones, is the floor those rows stand on.
  paired "host: dd bs=128k vs bs=1M" "dd if='$fs' of=/dev/null bs=128k status=none" \
    "dd if='$fs' of=/dev/null bs=1M status=none"
  paired "host: dd bs=64k vs bs=1M" "dd if='$fs' of=/dev/null bs=64k status=none" \
    "dd if='$fs' of=/dev/null bs=1M status=none"
fi

# Instructions of one run of shell text $1 under callgrind, the vesk-shell
# it runs being $2 (default this build's): that program's alone, the shell
# around it and printf are not counted.
instructions() {
  local out=$work/callgrind.out prog=${2:-$shell}
  local counted="valgrind --tool=callgrind --callgrind-out-file='$out' '$prog'"
  rm -f "$out"
  bash -c "${1//"'$prog'"/$counted}" >/dev/null 2>&1
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out"
}
if [ "${INSTRUCTIONS:-1}" != 0 ]; then
  command -v valgrind >/dev/null || { echo "volumes: valgrind is missing" >&2; exit 1; }
  echo
  printf '%-34s %14s %14s %7s\n' "instructions (callgrind)" "vesk" "peer" "x"
  row() {  # LABEL MINE PEER
    awk -v l="$1" -v a="$2" -v b="$3" \
      'BEGIN { printf "%-34s %14d %14d %6.2fx\n", l, a, b, (b > 0) ? a / b : 0 }'
  }
  p=$(instructions "$plain")
  for i in "${!labels[@]}"; do
    mine=$(instructions "${cmds[i]}")
    row "512 MiB ${labels[i]} vs plain" "$mine" "$p"
    if [ -n "$base" ]; then
      theirs=$(instructions "${cmds[i]//$shell/$base}" "$base")
      row "512 MiB ${labels[i]}: vs BASE" "$mine" "$theirs"
    fi
  done
fi
