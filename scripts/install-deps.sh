#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, skipping the
# ones already present. Shared by the README's commands and CI.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev
  libgcrypt20-dev libdevmapper-dev
  mount
  flex bison
  fdisk gdisk gzip zstd
  zlib1g-dev pigz libbenchmark-dev
  liblzma-dev liblzo2-dev libzstd-dev
  # xxHash of Btrfs metadata checksums
  libxxhash-dev
  e2fsprogs cryptsetup-bin python3-cryptography
  # fixture tools: FAT, exFAT, ISO 9660 and romfs images; SquashFS images
  # of squashfs-tools-ng (tar2sqfs), and unsquashfs, which checks them
  dosfstools mtools exfatprogs exfat-fuse xorriso genromfs squashfs-tools squashfs-tools-ng
  # the lzop test files and their writer, and the lzop benchmark's peer
  lzop python3-lzo
  lvm2
  xfsprogs
  # kernel-written fixtures (tests/fixtures/kernel/make_images.py): Btrfs
  btrfs-progs
  # firmware-side modules: the AArch64 cross build and its checks; libfdt
  # for the fake firmware's device tree; the tools that read back what the
  # modules write (device trees, newc archives)
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  libfdt-dev device-tree-compiler cpio libarchive-tools
  # video tests: a failing case writes what it drew as PNG with convert
  imagemagick
  # oracles of the colour and Unicode tests: CSS colour names, the Unicode
  # Character Database
  python3 python3-webcolors unicode-data
  # oracle of the bidirectional-text tests
  libfribidi-bin
  # the byte-order test on a big-endian host (AArch64 big-endian under qemu)
  gcc-aarch64-linux-gnu qemu-user
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
