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
  // An extent node found in file order on a volume without checksums
  // (with them, ext2_extent_block covers its order too).
  ext2_extent_order,
  // A directory block whose records were all found sound, on a volume
  // without checksums (with them, the directory block kinds cover its
  // records too).
  ext2_dir_records,
  // XFS.
  xfs_super,
  xfs_inode,
  xfs_dir_data,
  xfs_dir_index,
  xfs_bmap_block,
  xfs_symlink_block,
  // An XFS B+tree leaf's extent records found in file order, or a node's
  // keys found rising.
  xfs_bmap_order,
};

// Blocks (of the block copies) against small structures.
constexpr bool sound_is_block(sound_kind kind)
{
  switch (kind) {
  case sound_kind::ext2_dir_block:
  case sound_kind::ext2_dir_block_indexed:
  case sound_kind::ext2_extent_block:
  case sound_kind::ext2_extent_order:
  case sound_kind::ext2_dir_records:
  case sound_kind::xfs_dir_data:
  case sound_kind::xfs_dir_index:
  case sound_kind::xfs_bmap_block:
  case sound_kind::xfs_bmap_order:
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

namespace sound_detail {

inline uint32_t key_hash(sound_key key)
{
  uint32_t h = ((uint32_t) (key.number ^ (key.number >> 32)) * 0x9E3779B1u) ^ key.seed
               ^ ((uint32_t) key.kind * 0x85EBCA77u);
  return h ^ (h >> 15);
}

// Stamps: small slots, so enough of them for every inode of a large
// directory listed (its inodes read once by the listing, then again by
// each entry's open). Sets of four per key's hash, the newest first. Here
// so that the look-up, the common case, is inlined where it is asked.
struct stamp_table {
  struct slot {
    uint64_t stamp;  // 0: empty
    uint64_t number;
    uint32_t seed;
    uint32_t len;
    sound_kind kind;
    bool same_key(sound_key key) const
    {
      return number == key.number && seed == key.seed && kind == key.kind;
    }
  };
  static constexpr size_t ways = 4;
  static constexpr size_t sets = 2048;
  slot slots[sets][ways];

  slot *set_of(sound_key key) { return slots[key_hash(key) % sets]; }
  bool known(sound_key key, size_t len, uint64_t stamp)
  {
    const slot *set = set_of(key);
    for (size_t w = 0; w < ways; w++)
      if (set[w].stamp == stamp && set[w].len == len && set[w].same_key(key))
        return true;
    return false;
  }
  void remember(sound_key key, size_t len, uint64_t stamp)
  {
    if (len > UINT32_MAX)
      return;
    slot *set = set_of(key);
    // The key's own slot when it has one (its older stamp is of no more
    // use), else the oldest; the ones before it move down.
    size_t w = 0;
    while (w < ways - 1 && !(set[w].stamp != 0 && set[w].same_key(key)))
      w++;
    for (; w > 0; w--)
      set[w] = set[w - 1];
    set[0] = {stamp, key.number, key.seed, (uint32_t) len, key.kind};
  }
};
inline stamp_table sound_stamps;

// The copies of bytes (known_sound.cc).
bool known_bytes(sound_key key, const uint8_t *bytes, size_t len);

}  // namespace sound_detail

// stamp: what vesk_disk_read_stamped gave for the bytes (a read that
// started at them), 0 when none. known_sound with bytes null asks about
// the stamp alone: whether len bytes that begin at the stamp were found
// sound under the key.
inline bool known_sound(sound_key key, const uint8_t *bytes, size_t len, uint64_t stamp)
{
  if (stamp != 0 && sound_detail::sound_stamps.known(key, len, stamp))
    return true;
  return bytes && sound_detail::known_bytes(key, bytes, len);
}
void remember_sound(sound_key key, const uint8_t *bytes, size_t len, uint64_t stamp);

// A checksum as stored against the one computed over what it covers; on a
// mismatch the structure (the text fmt makes) is refused with both values:
// "ext2 inode 12: checksum 0x1f2e3d4c, computed 0x5b6a7988".
int check_csum(uint32_t stored, uint32_t computed, const char *fmt, ...) VESK_PRINTF(3, 4);

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
