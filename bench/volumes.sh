#!/usr/bin/env bash
# The cost of the volume layers on a large read: one 512 MiB file read
# through `vesk-shell cat` from an ext4 file system inside an LVM volume
# striped over two physical volumes (64 KiB stripes) and inside a LUKS2
# volume (aes-xts-plain64, 4096-byte sectors), each beside the same file
# read from the same file system as a plain image. Targets: the striped
# volume within 1.10x of the plain read, the encrypted one within 2x. Run
# by hand, as root (pvcreate works on loop devices; nothing is activated,
# so no device-mapper is needed), not in CI:
#   bash bench/volumes.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs e2fsprogs, lvm2, cryptsetup (cryptsetup-bin),
# Debian's python3 with python3-cryptography, and GNU time. Use a release
# build (made when missing).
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
# A size that the stripes and the encryption sectors divide.
truncate -s 640M "$fs"
mke2fs -q -F -t ext4 -d "$work/src" "$fs"

# LVM: two PVs, one volume striped over both from their first extents; the
# file system's bytes are laid out over the PV images where the stripes put
# them.
for i in 0 1; do
  truncate -s 400M "$work/pv$i.img"
  loops+=("$(losetup -f --show "$work/pv$i.img")")
done
lvm pvcreate -q "${loops[@]}" >/dev/null 2>&1
lvm vgcreate -q -s 4m vgbench "${loops[@]}" >/dev/null 2>&1
lvm lvcreate -q -an -Zn -i 2 -I 64k -L 640m -n data vgbench >/dev/null 2>&1
pe_start=$(lvm pvs --noheadings --units b --nosuffix -o pe_start "${loops[0]}" 2>/dev/null | tr -d ' ')
ranges=$(lvm lvs --noheadings -o seg_pe_ranges vgbench/data 2>/dev/null)
case "$ranges" in
  *"${loops[0]}:0-"*"${loops[1]}:0-"*) ;;
  *) echo "unexpected stripe layout: $ranges" >&2; exit 1 ;;
esac
for l in "${loops[@]}"; do losetup -d "$l"; done
loops=()
/usr/bin/python3 - "$fs" "$work/pv0.img" "$work/pv1.img" "$pe_start" <<'EOF'
import sys
fs, pv0, pv1, start = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
stripe = 64 * 1024
with open(fs, "rb") as src, open(pv0, "r+b") as a, open(pv1, "r+b") as b:
    pvs = (a, b)
    chunk = 0
    while True:
        data = src.read(stripe)
        if not data:
            break
        pv = pvs[chunk % 2]
        pv.seek(start + (chunk // 2) * stripe)
        pv.write(data)
        chunk += 1
EOF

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
/usr/bin/python3 - "$fs" "$luks" "$work/vk" "$offset" <<'EOF'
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
EOF

plain="'$shell' -d hd0='$fs' -c 'cat (hd0)/big'"
striped="'$shell' -d hd0='$work/pv0.img' -d hd1='$work/pv1.img' -c 'cat (lvm/vgbench-data)/big'"
crypt="printf '%s\\n' '$pass' | '$shell' -d hd0='$luks' -c 'cryptomount -u $uuid' -c 'cat (crypto0)/big'"
# (cryptomount's prompt and answer come before the file's bytes.)
for cmd in "$plain" "$striped" "$crypt"; do
  bash -c "$cmd" 2>/dev/null | tail -c $((512 << 20)) | cmp -s - "$work/src/big" \
    || { echo "wrong bytes from: $cmd" >&2; exit 1; }
done

compare_header
compare "512 MiB LVM striped vs plain" "$striped" "$plain"
compare "512 MiB LUKS2 vs plain" "$crypt" "$plain"
