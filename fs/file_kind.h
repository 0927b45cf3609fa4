// What an entry is to the path walk, from the file type of a Unix mode
// (the bits 0xF000), for the formats that store one (ext2, XFS, UFS,
// Minix, JFS, NILFS2, ReiserFS, F2FS, ZFS, cpio, Rock Ridge ...). Device
// nodes, FIFOs and sockets are one kind everywhere: listed, found by
// name, and refused by an open as no regular file (<vesk/fshelp.h>).
#ifndef VESK_FS_FILE_KIND_H
#define VESK_FS_FILE_KIND_H 1

#include <vesk/fshelp.h>

#include <cstdint>

namespace vesk_fs_internal::unix_mode {

constexpr uint32_t type_mask = 0xF000;
constexpr uint32_t fifo = 0x1000;
constexpr uint32_t chardev = 0x2000;
constexpr uint32_t dir = 0x4000;
constexpr uint32_t blockdev = 0x6000;
constexpr uint32_t regular = 0x8000;
constexpr uint32_t symlink = 0xA000;
constexpr uint32_t socket = 0xC000;

// A device node, a FIFO or a socket: an entry with no bytes to read.
constexpr bool is_special(uint32_t mode)
{
  const uint32_t t = mode & type_mask;
  return t == fifo || t == chardev || t == blockdev || t == socket;
}

// The walk's kind of an entry of that mode; `other` for a type no system
// writes (each format's own answer: skipped, or read as a file).
constexpr int kind(uint32_t mode, int other = vesk_fshelp_kind_skip)
{
  switch (mode & type_mask) {
  case regular: return vesk_fshelp_kind_file;
  case dir: return vesk_fshelp_kind_dir;
  case symlink: return vesk_fshelp_kind_symlink;
  default: return is_special(mode) ? vesk_fshelp_kind_special : other;
  }
}

}  // namespace vesk_fs_internal::unix_mode

// The same from the file type a directory entry records, as ext2, XFS,
// Btrfs, F2FS and NILFS2 number it.
namespace vesk_fs_internal::entry_type {

constexpr uint8_t regular = 1;
constexpr uint8_t dir = 2;
constexpr uint8_t chardev = 3;
constexpr uint8_t blockdev = 4;
constexpr uint8_t fifo = 5;
constexpr uint8_t socket = 6;
constexpr uint8_t symlink = 7;

constexpr int kind(uint8_t type, int other = vesk_fshelp_kind_skip)
{
  switch (type) {
  case regular: return vesk_fshelp_kind_file;
  case dir: return vesk_fshelp_kind_dir;
  case symlink: return vesk_fshelp_kind_symlink;
  case chardev:
  case blockdev:
  case fifo:
  case socket: return vesk_fshelp_kind_special;
  default: return other;
  }
}

}  // namespace vesk_fs_internal::entry_type

#endif
