// Metadata structures found sound, remembered across mounts. A driver
// mounts afresh for every operation, and a listing opens every entry by
// its path, so the same superblock, inodes, directory and tree blocks are
// read and checked against their checksums again and again, mostly the
// very same bytes. A structure's check depends on its key (what the
// driver sums it from besides its bytes, its kind, its number) and on its
// bytes alone, so bytes that matched their checksum under a key match it
// again.
//
// Bytes read whole from one fill of the sector cache come with a stamp
// (vesk_disk_read_stamped) that names them: the same stamp and length
// under the same key are the same bytes, taken as sound without a look at
// them. Other reads keep a copy of the bytes that matched (small
// structures up to 1 KiB, blocks up to 4 KiB), and a compare stands in
// for the checksum. Only matches are kept; changed bytes (a new fill,
// another stamp) miss and are summed, and refused, as ever.
//
//   const sound_key key{seed, sound_kind::xfs_inode, ino};
//   if (!known_sound(key, raw, size, stamp)) {
//     if (check_csum(stored, computed, "XFS inode %llu", ino))
//       return vesk_errno;
//     remember_sound(key, raw, size, stamp);
//   }
#ifndef VESK_FS_KNOWN_SOUND_H
#define VESK_FS_KNOWN_SOUND_H 1

#include <vesk/types.h>

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

// What a structure is, each driver's kinds apart, so that no two drivers'
// checks ever share a key.
enum class sound_kind : uint8_t {
  // ext2/3/4: a directory block's check also depends on whether the
  // directory is hash-indexed, hence two kinds.
  ext2_super,
  ext2_desc,
  ext2_inode,
  ext2_dir_block,
  ext2_dir_block_indexed,
  ext2_extent_block,
  // XFS.
  xfs_super,
  xfs_inode,
  xfs_dir_data,
  xfs_dir_index,
  xfs_bmap_block,
  xfs_symlink_block,
};

// Blocks (of the block copies) against small structures.
constexpr bool sound_is_block(sound_kind kind)
{
  switch (kind) {
  case sound_kind::ext2_dir_block:
  case sound_kind::ext2_dir_block_indexed:
  case sound_kind::ext2_extent_block:
  case sound_kind::xfs_dir_data:
  case sound_kind::xfs_dir_index:
  case sound_kind::xfs_bmap_block:
  case sound_kind::xfs_symlink_block:
    return true;
  default:
    return false;
  }
}

struct sound_key {
  uint32_t seed;  // what the driver sums from besides the bytes (0: none)
  sound_kind kind;
  uint64_t number;  // which one: an inode's number, a block's address
};

// stamp: what vesk_disk_read_stamped gave for the bytes (a read that
// started at them), 0 when none.
bool known_sound(const sound_key &key, const uint8_t *bytes, size_t len, uint64_t stamp);
void remember_sound(const sound_key &key, const uint8_t *bytes, size_t len, uint64_t stamp);

// A checksum as stored against the one computed over what it covers; on a
// mismatch the structure (the text fmt makes) is refused with both values:
// "ext2 inode 12: checksum 0x1f2e3d4c, computed 0x5b6a7988".
int check_csum(uint32_t stored, uint32_t computed, const char *fmt, ...) VESK_PRINTF(3, 4);

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
