#!/usr/bin/env bash
# Sets up, builds and runs the host tool on the bundled demo image: a GPT
# disk with an ext4 file system in its first partition. The tool lists the
# disk and its partitions, the files at the root and one file's contents.
# It also lays out, beside it in build/demo/, the images the README's other
# examples read.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vesk-shell
mkdir -p build/demo
zstd -qdfc tests/fixtures/ext/gpt-ext4-demo.img.zst > build/demo/disk.img
# A disk image kept in the FAT partition of a USB stick image (loopback), a
# LUKS2 volume (passphrase "pbkdf2"), and a ZFS pool mirrored on two files.
zstd -qdf tests/fixtures/loopback/fat-outer.img.zst -o build/demo/stick.img
zstd -qdf tests/fixtures/luks/luks2-512.img.zst -o build/demo/enc.img
zstd -qdf tests/fixtures/zfs/zfs-mirror-0.img.zst -o build/demo/zfs-a.img
zstd -qdf tests/fixtures/zfs/zfs-mirror-1.img.zst -o build/demo/zfs-b.img
./build/vesk-shell -d hd0=build/demo/disk.img \
  -c 'echo "Disks and partitions:"' -c 'ls' \
  -c 'echo "Files of (hd0,gpt1)/:"' -c 'ls -l (hd0,gpt1)/' \
  -c 'echo "(hd0,gpt1)/boot/readme.txt:"' -c 'cat (hd0,gpt1)/boot/readme.txt'
