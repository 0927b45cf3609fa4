// XFS with superblock versions 4 and 5, read only. The log is never
// replayed: a volume is seen exactly as its blocks stand on disk (one whose
// log holds changes gets a warning, fs/xfs_log.cc). Every operation mounts
// the volume afresh (the driver shell's operations, over the shared path
// walk); all that lasts between them is which version 5 structures were
// found true to their checksums (fs/known_sound.h).
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"
#include "../kern/entry_error.h"
#include "driver_shell.h"
#include "extent_order.h"
#include "key_order.h"
#include "file_kind.h"
#include "known_sound.h"
#include "xfs_log.h"

#include <cstddef>
#include <utility>

namespace {

using namespace vesk_fs_internal;

// Superblock (big-endian), read from byte 0 of the partition.
constexpr size_t sb_size = 224;
constexpr size_t sb_magic = 0;
constexpr size_t sb_blocksize = 4;
constexpr size_t sb_uuid = 32;
constexpr size_t sb_rootino = 56;
constexpr size_t sb_agblocks = 84;
constexpr size_t sb_versionnum = 100;
constexpr size_t sb_sectsize = 102;
constexpr size_t sb_fname = 108;
constexpr size_t sb_fname_len = 12;
constexpr size_t sb_blocklog = 120;
constexpr size_t sb_inodelog = 122;
constexpr size_t sb_inopblog = 123;
constexpr size_t sb_agblklog = 124;
constexpr size_t sb_dirblklog = 192;
constexpr size_t sb_features2 = 200;
constexpr size_t sb_features_incompat = 216;
static_assert(sb_features_incompat + 4 <= sb_size);
// Version 5 only: the checksum, over the whole first sector.
constexpr size_t sb_crc = 224;
constexpr unsigned min_sectsize = 512;
constexpr unsigned max_sectsize = 32768;

constexpr uint32_t xfs_magic = 0x58465342;  // "XFSB"

constexpr uint16_t version_mask = 0x000F;
constexpr uint16_t version_dirv2 = 0x2000;
constexpr uint16_t version_morebits = 0x8000;
constexpr uint16_t version_refused = 0x4000 | 0x0200;
constexpr uint32_t features2_ftype = 0x200;
constexpr uint32_t features2_refused = (1u << 16) | (1u << 18) | (1u << 20) | (1u << 21)
                                       | (1u << 22) | (1u << 24) | 0xFC000000u;
constexpr uint32_t incompat_ftype = 0x1;
constexpr uint32_t incompat_needsrepair = 0x10;
constexpr uint32_t incompat_known = 0x1F;

// Geometry the format allows; anything outside is not a volume we can
// address safely.
constexpr unsigned min_blocklog = 9;
constexpr unsigned max_blocklog = 16;
constexpr unsigned max_dir_blocklog = 26;
constexpr unsigned min_inodelog = 8;
constexpr unsigned max_inodelog = 11;
constexpr unsigned max_agblklog = 31;

// Inode.
constexpr size_t ino_magic = 0;
constexpr size_t ino_mode = 2;
constexpr size_t ino_version = 4;
constexpr size_t ino_format = 5;
constexpr size_t ino_mtime = 40;
constexpr size_t ino_size = 56;
constexpr size_t ino_nextents = 76;
constexpr size_t ino_forkoff = 82;
constexpr size_t ino_crc = 100;  // version 3 inodes, over the whole inode
constexpr size_t ino_flags2 = 120;
constexpr size_t core_size_v2 = 100;
constexpr size_t core_size_v3 = 176;
static_assert(ino_flags2 + 8 <= core_size_v3);
static_assert((1u << min_inodelog) > core_size_v3);

constexpr uint16_t inode_magic = 0x494E;  // "IN"
constexpr uint64_t flags2_bigtime = 0x8;

constexpr int format_local = 1;
constexpr int format_extents = 2;
constexpr int format_btree = 3;

// Extent record: 16 bytes, two big-endian u64 words.
constexpr size_t extent_size = 16;

// B+tree of a fork: the root in the inode, nodes in whole blocks.
constexpr size_t bmdr_header = 4;
constexpr size_t bmbt_header_v4 = 24;
constexpr size_t bmbt_header_v5 = 72;
constexpr size_t bmbt_key_size = 8;
constexpr size_t bmbt_ptr_size = 8;
constexpr uint32_t bmap_magic_v4 = 0x424D4150;  // "BMAP"
constexpr uint32_t bmap_magic_v5 = 0x424D4133;  // "BMA3"
constexpr size_t bmbt_crc = 64;  // version 5, over the block
// Levels above the root that a fork's tree can have: even 2^48 extents in
// the smallest blocks need fewer.
constexpr unsigned max_btree_level = 16;

// Directory data blocks.
constexpr size_t dir_header_v4 = 16;
constexpr size_t dir_header_v5 = 64;
constexpr uint32_t dir_block_magic_v4 = 0x58443242;  // "XD2B": the only block
constexpr uint32_t dir_data_magic_v4 = 0x58443244;   // "XD2D"
constexpr uint32_t dir_block_magic_v5 = 0x58444233;  // "XDB3"
constexpr uint32_t dir_data_magic_v5 = 0x58444433;   // "XDD3"
constexpr size_t dir_crc = 4;  // version 5, over the directory block
constexpr size_t dir_tail_size = 8;
constexpr size_t dir_leaf_entry_size = 8;
constexpr uint16_t dir_free_tag = 0xFFFF;
constexpr size_t dir_align = 8;
// inode number, name length, one byte of name, tag
constexpr size_t dir_min_entry = 16;

// The hash index of leaf and node directories: leaf blocks of (hash,
// address) pairs sorted by hash, over a B+tree of node blocks of (hash,
// block) pairs in node directories, all from this offset of the
// directory's address space on.
constexpr uint64_t dir_leaf_offset = 1ull << 35;
constexpr uint64_t dir_free_offset = 1ull << 36;
constexpr size_t da_magic = 8;  // in the header every index block begins with
constexpr size_t da_header_v4 = 16;
constexpr size_t da_header_v5 = 64;
constexpr size_t da_count = 12;  // count, then level (nodes) or stale count (leaves)
constexpr size_t da_count_v5 = 56;
constexpr size_t da_crc = 12;  // version 5, over the directory block
constexpr size_t da_entry_size = 8;
constexpr uint16_t da_node_magic_v4 = 0xFEBE;
constexpr uint16_t da_node_magic_v5 = 0x3EBE;
constexpr uint16_t dir_leaf1_magic_v4 = 0xD2F1;
constexpr uint16_t dir_leaf1_magic_v5 = 0x3DF1;
constexpr uint16_t dir_leafn_magic_v4 = 0xD2FF;
constexpr uint16_t dir_leafn_magic_v5 = 0x3DFF;
// Levels of node blocks above the leaves, and leaves one run of equal
// hashes may span, that a lookup follows; more is damage.
constexpr unsigned max_da_levels = 8;
constexpr unsigned max_hash_run_leaves = 64;

// Remote symbolic links: the format's own limit on a target, and the
// header in front of each extent's part of it on version 5.
constexpr uint64_t symlink_max = 1024;
constexpr size_t symlink_header_v5 = 56;
constexpr size_t symlink_crc = 12;  // over the extent

struct vesk_dl *my_mod;

struct volume;

// The inode copy follows the record in the same allocation.
struct node {
  volume *vol;
  uint64_t ino;
  int inode_read;
  // The extent list in the inode was found in file order (it is searched
  // by halves for every block mapped).
  bool extents_in_order;
};

struct volume {
  uint8_t sb[sb_size];
  struct vesk_disk *disk;
  uint32_t block_size;
  uint32_t agblocks;
  uint32_t inode_size;
  unsigned blocklog, inodelog, inopblog, agblklog, dirblklog;
  bool has_ftype;
  bool has_crc;
  // A block's room for the B+tree leaves that map file blocks (get_run),
  // kept from one mapping to the next: a name looked up maps several
  // blocks of its directory, and `ls -l` looks one up for every entry.
  // Null while a mapping holds it.
  uint8_t *bmap_block;
  // The B+tree block it holds, found sound under a parent of level
  // bmap_level while the disk read as bmap_under stamps it: the next
  // mapping that descends to it again takes it as it is (the lookups of
  // one name map blocks of one leaf). Null when it holds none.
  const uint8_t *bmap_held;
  uint64_t bmap_child;
  unsigned bmap_level;
  vesk::disk_stamp bmap_under;
  // Last: its inode copy is the tail of the allocation.
  node root;
};
static_assert(offsetof(volume, root) + sizeof(node) == sizeof(volume));

uint8_t *inode_of(node *n) { return (uint8_t *) (n + 1); }
const uint8_t *inode_of(const node *n) { return (const uint8_t *) (n + 1); }

// Version 5 metadata holds a CRC-32C of itself, each structure over its
// own length with the checksum field taken as zeros, stored little-endian
// at the structure's own place. The check depends on the bytes, their
// length and the kind of structure (where the field lies) alone: bytes
// found sound before are not summed again.
uint32_t crc_without(const uint8_t *b, size_t len, size_t at)
{
  static const uint8_t zeros[4] = {};
  uint32_t c = vesk_getcrc32c(0, b, (int32_t) at);
  c = vesk_getcrc32c(c, zeros, 4);
  return vesk_getcrc32c(c, b + at + 4, (int32_t) (len - at - 4));
}

// Whether the len bytes at b, a structure of `kind` (its number: an
// inode's, a block's address) keeping its checksum at `at`, match it;
// stamp is theirs (vesk_disk_read_stamped), 0 when none. On a mismatch,
// *stored and *computed say how.
[[gnu::noinline]] bool crc_summed(sound_key key, const uint8_t *b, size_t len, size_t at,
                                   uint64_t stamp, uint32_t *stored, uint32_t *computed)
{
  *stored = vesk_le32(b + at);
  *computed = crc_without(b, len, at);
  if (*stored != *computed)
    return false;
  remember_sound(key, b, len, stamp);
  return true;
}
inline bool crc_matches(sound_kind kind, uint64_t number, const uint8_t *b, size_t len, size_t at,
                        uint64_t stamp, uint32_t *stored, uint32_t *computed)
{
  const sound_key key{0, kind, number};
  return known_sound(key, b, len, stamp) || crc_summed(key, b, len, at, stamp, stored, computed);
}

// A version 5 superblock is true to its checksum, over its first sector
// (of the size it states): `first` holds the first 512 bytes of the disk,
// read with `stamp`.
int check_super_crc(struct vesk_disk *disk, const uint8_t *first, uint64_t stamp)
{
  unsigned sectsize = vesk_be16(first + sb_sectsize);
  if (sectsize < min_sectsize || sectsize > max_sectsize || (sectsize & (sectsize - 1)))
    return vesk_corrupt("XFS sector size %u is invalid", sectsize);
  vesk_unique_ptr<uint8_t> big;
  const uint8_t *b = first;
  if (sectsize > min_sectsize) {
    big.reset((uint8_t *) vesk_malloc(sectsize));
    if (!big || vesk_disk_read_stamped(disk, 0, 0, sectsize, big.get(), &stamp))
      return vesk_errno;
    b = big.get();
  }
  uint32_t stored, computed;
  if (!crc_matches(sound_kind::xfs_super, 0, b, sectsize, sb_crc, stamp, &stored, &computed))
    return check_csum(stored, computed, "XFS superblock");
  return vesk_err_success;
}

int validate(const volume *v)
{
  vesk_dprintf("xfs", "Validating superblock\n");
  const uint8_t *sb = v->sb;
  unsigned blocklog = sb[sb_blocklog];
  unsigned dirblklog = sb[sb_dirblklog];
  if (vesk_be32(sb + sb_magic) != xfs_magic || blocklog < min_blocklog
      || blocklog + dirblklog > max_dir_blocklog)
    return vesk_corrupt("not a XFS filesystem");
  vesk_fs_recognised();

  uint16_t versionnum = vesk_be16(sb + sb_versionnum);
  unsigned version = versionnum & version_mask;
  if (version == 5) {
    vesk_dprintf("xfs", "XFS v5 superblock detected\n");
    if (vesk_be32(sb + sb_features_incompat) & ~incompat_known)
      return vesk_corrupt("XFS filesystem has unsupported incompatible features");
  } else if (version == 4) {
    vesk_dprintf("xfs", "XFS v4 superblock detected\n");
    if (!(versionnum & version_dirv2))
      return vesk_corrupt("XFS filesystem without V2 directories is unsupported");
    if ((versionnum & version_refused)
        || ((versionnum & version_morebits) && (vesk_be32(sb + sb_features2) & features2_refused)))
      return vesk_corrupt("XFS filesystem has unsupported version bits");
  } else {
    return vesk_corrupt("XFS filesystem version %u is unsupported", version);
  }

  // The geometry every address is computed from: shifts must stay below
  // 64 and an inode must lie inside one block.
  unsigned inodelog = sb[sb_inodelog], inopblog = sb[sb_inopblog], agblklog = sb[sb_agblklog];
  uint32_t agblocks = vesk_be32(sb + sb_agblocks);
  if (blocklog > max_blocklog || vesk_be32(sb + sb_blocksize) != (1u << blocklog))
    return vesk_corrupt("XFS block size %u (log %u) is invalid", vesk_be32(sb + sb_blocksize),
                        blocklog);
  if (inodelog < min_inodelog || inodelog > max_inodelog || inodelog > blocklog
      || inopblog != blocklog - inodelog)
    return vesk_corrupt("XFS inode size log %u with %u per block log is invalid", inodelog,
                        inopblog);
  if (agblklog > max_agblklog || agblocks == 0 || agblocks > (1ull << agblklog))
    return vesk_corrupt("XFS allocation group of %u blocks (log %u) is invalid", agblocks,
                        agblklog);
  return vesk_err_success;
}

// Linear block of a file-system block number (group in the high bits).
int linear_block(const volume *v, uint64_t fsblock, uint64_t *linear)
{
  uint64_t group = fsblock >> v->agblklog;
  uint64_t within = fsblock & ((1ull << v->agblklog) - 1);
  if (group > (UINT64_MAX - within) / v->agblocks)
    return vesk_corrupt("XFS block %llu out of range", (unsigned long long) fsblock);
  uint64_t b = group * v->agblocks + within;
  if (b > (UINT64_MAX >> (v->blocklog - 9)))
    return vesk_corrupt("XFS block %llu out of range", (unsigned long long) fsblock);
  *linear = b;
  return vesk_err_success;
}

int read_fsblock(const volume *v, uint64_t fsblock, uint8_t *buf, uint64_t *stamp)
{
  uint64_t linear = 0;
  if (linear_block(v, fsblock, &linear))
    return vesk_errno;
  return vesk_disk_read_stamped(v->disk, linear << (v->blocklog - 9), 0, v->block_size, buf,
                                stamp);
}

int read_inode(const volume *v, uint64_t ino, uint8_t *buf)
{
  unsigned shift = v->agblklog + v->inopblog;  // at most 31 + 8
  uint64_t group = ino >> shift;
  uint64_t rel = ino & ((1ull << shift) - 1);
  uint64_t within = rel >> v->inopblog;
  if (group > (UINT64_MAX - within) / v->agblocks)
    return vesk_corrupt("XFS inode %llu out of range", (unsigned long long) ino);
  uint64_t block = group * v->agblocks + within;
  if (block > (UINT64_MAX >> (v->blocklog - 9)))
    return vesk_corrupt("XFS inode %llu out of range", (unsigned long long) ino);
  uint64_t sector = block << (v->blocklog - 9);
  unsigned offset = (unsigned) (rel & ((1u << v->inopblog) - 1)) << v->inodelog;
  vesk_dprintf("xfs", "Reading inode (%llu) - %llu, %d\n", (unsigned long long) ino,
               (unsigned long long) sector, offset);
  uint64_t stamp;
  if (vesk_disk_read_stamped(v->disk, sector, offset, v->inode_size, buf, &stamp))
    return vesk_errno;
  if (vesk_be16(buf + ino_magic) != inode_magic)
    return vesk_corrupt("not a correct XFS inode");
  uint32_t stored, computed;
  if (v->has_crc
      && !crc_matches(sound_kind::xfs_inode, ino, buf, v->inode_size, ino_crc, stamp, &stored,
                      &computed))
    return check_csum(stored, computed, "XFS inode %llu", (unsigned long long) ino);
  return vesk_err_success;
}

int read_node_inode(node *n)
{
  if (n->inode_read)
    return vesk_err_success;
  if (read_inode(n->vol, n->ino, inode_of(n)))
    return vesk_errno;
  n->inode_read = 1;
  return vesk_err_success;
}

node *new_node(volume *v, uint64_t ino)
{
  auto *n = (node *) vesk_zalloc(sizeof(node) + v->inode_size);
  if (!n)
    return nullptr;
  n->vol = v;
  n->ino = ino;
  return n;
}

// A read past the device's end while mounting: the device ends before the
// volume does.
volume *mount_failed()
{
  if (vesk_errno == vesk_err_range)
    vesk_corrupt_because("not an XFS filesystem");
  return nullptr;
}

volume *mount(struct vesk_disk *disk)
{
  // Room for the root's inode of any size the volume may claim, so that
  // the mount allocates once (a long listing mounts twice an entry).
  vesk_unique_ptr<volume> v((volume *) vesk_malloc(sizeof(volume) + (1u << max_inodelog)));
  if (!v)
    return nullptr;
  vesk_memset(v.get(), 0, sizeof(volume));
  vesk_dprintf("xfs", "Reading sb\n");
  // The whole first sector: a version 5 superblock is summed over it
  // before its fields are believed.
  uint8_t first[min_sectsize];
  static_assert(sb_size <= min_sectsize);
  uint64_t stamp;
  if (vesk_disk_read_stamped(disk, 0, 0, sizeof first, first, &stamp))
    return mount_failed();
  vesk_memcpy(v->sb, first, sb_size);
  if (vesk_be32(v->sb + sb_magic) == xfs_magic
      && (vesk_be16(v->sb + sb_versionnum) & version_mask) == 5
      && check_super_crc(disk, first, stamp))
    return mount_failed();
  if (validate(v.get()))
    return mount_failed();
  if ((vesk_be16(v->sb + sb_versionnum) & version_mask) == 5
      && (vesk_be32(v->sb + sb_features_incompat) & incompat_needsrepair))
    vesk_dprintf("xfs", "XFS filesystem needs repair, boot may fail\n");
  // validate() bounds it by max_inodelog.
  unsigned inodelog = v->sb[sb_inodelog];
  vesk_memset(inode_of(&v->root), 0, 1u << inodelog);
  v->disk = disk;
  v->blocklog = v->sb[sb_blocklog];
  v->inodelog = inodelog;
  v->inopblog = v->sb[sb_inopblog];
  v->agblklog = v->sb[sb_agblklog];
  v->dirblklog = v->sb[sb_dirblklog];
  v->inode_size = 1u << inodelog;
  v->block_size = vesk_be32(v->sb + sb_blocksize);
  v->agblocks = vesk_be32(v->sb + sb_agblocks);
  uint16_t versionnum = vesk_be16(v->sb + sb_versionnum);
  v->has_crc = (versionnum & version_mask) == 5;
  v->has_ftype = (v->has_crc && (vesk_be32(v->sb + sb_features_incompat) & incompat_ftype))
                 || ((versionnum & version_morebits)
                     && (vesk_be32(v->sb + sb_features2) & features2_ftype));
  v->root.vol = v.get();
  v->root.ino = vesk_be64(v->sb + sb_rootino);
  v->root.inode_read = 1;
  vesk_dprintf("xfs", "Reading root ino %llu\n", (unsigned long long) v->root.ino);
  // A volume whose root cannot be read has nothing to offer: failing here
  // keeps every operation from working on an unread inode.
  if (read_inode(v.get(), v->root.ino, inode_of(&v->root)))
    return mount_failed();
  vesk::xfs::note_log(disk, v->sb);
  return v.release();
}

// The data fork of an inode, bounded by the attribute fork when there is
// one.
int data_fork(const node *n, const uint8_t **fork, size_t *len)
{
  const uint8_t *inode = inode_of(n);
  size_t core = inode[ino_version] >= 3 ? core_size_v3 : core_size_v2;
  size_t room = n->vol->inode_size - core;
  unsigned forkoff = inode[ino_forkoff];
  if (forkoff) {
    if ((size_t) forkoff * 8 > room)
      return vesk_corrupt("XFS inode %llu attribute fork at byte %u past the inode, room for %lu",
                          (unsigned long long) n->ino, forkoff * 8, room);
    room = (size_t) forkoff * 8;
  }
  *fork = inode + core;
  *len = room;
  return vesk_err_success;
}

int inode_format(const node *n) { return inode_of(n)[ino_format]; }
uint64_t inode_size(const node *n) { return vesk_be64(inode_of(n) + ino_size); }

// Big timestamps count nanoseconds from 1901-12-13 20:45:52 (the lowest
// 32-bit time), up to 2486; the older ones are signed 32-bit seconds,
// 1901 to 2038, as Linux reads them (a file touched in 1960 is 1960, not
// 2096).
int64_t inode_mtime(const uint8_t *inode)
{
  if (inode[ino_version] >= 3 && (vesk_be64(inode + ino_flags2) & flags2_bigtime))
    return (int64_t) (vesk_be64(inode + ino_mtime) / 1000000000ull) + INT32_MIN;
  return (int32_t) vesk_be32(inode + ino_mtime);
}

int kind_of(const node *n) { return unix_mode::kind(vesk_be16(inode_of(n) + ino_mode)); }

// The fields of an extent record.
uint64_t extent_offset(const uint8_t *rec) { return (vesk_be64(rec) & ~(1ull << 63)) >> 9; }
uint64_t extent_length(const uint8_t *rec) { return vesk_be64(rec + 8) & 0x1FFFFF; }

// The records of an extent list in file order, none beginning before the
// one before it ends: what a search by halves relies on. A list out of
// order or overlapping is damage, refused whichever block is sought: it is
// never read as whichever record a search or a scan meets first.
int check_extent_order(const node *n, const uint8_t *rec, size_t count)
{
  const extent_disorder d =
      find_extent_disorder(count, [rec](size_t i, uint64_t *offset, uint64_t *length) {
        *offset = extent_offset(rec + i * extent_size);
        *length = extent_length(rec + i * extent_size);
      });
  if (d.index < count)
    return vesk_corrupt("XFS inode %llu extent at file block %llu begins before the one "
                        "before it ends, at %llu",
                        (unsigned long long) n->ino, (unsigned long long) d.offset,
                        (unsigned long long) d.end);
  return vesk_err_success;
}

// The keys of a block-map B+tree node (the root in the inode: node null,
// or the node block *node), the first file block under each child, rise
// strictly (fs/key_order.h): a walk takes the child before the first key
// above the block it maps, and out of order it would take another child
// and read the block as a hole.
int check_key_order(const node *n, const uint8_t *keys, size_t recs, const uint64_t *block)
{
  auto key_at = [keys](size_t i) { return vesk_be64(keys + i * bmbt_key_size); };
  const size_t i =
      first_key_out_of_order(recs, [&](size_t j) { return key_at(j - 1) < key_at(j); });
  if (i == recs)
    return vesk_err_success;
  char where[48] = "B+tree root";
  if (block)
    vesk_snprintf(where, sizeof where, "BMAP node %llu", (unsigned long long) *block);
  return vesk_corrupt("XFS inode %llu %s: key %u at file block %llu does not follow file block "
                      "%llu",
                      (unsigned long long) n->ino, where, (unsigned) i,
                      (unsigned long long) key_at(i), (unsigned long long) key_at(i - 1));
}

// The first of the records (in order, see check_extent_order) that ends
// after file block `index`, or count: found by halves, as the ends grow
// with the records.
size_t first_ending_after(const uint8_t *rec, size_t count, uint64_t index)
{
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint8_t *r = rec + mid * extent_size;
    if (extent_offset(r) + extent_length(r) <= index)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Maps a file block through a run of extent records; 0 for a hole.
// Unwritten (preallocated) extents are holes too: their blocks hold
// whatever was there before, never the file's data. *run is how many
// blocks from `index` on continue the mapping: to the end of the extent
// (within its allocation group), or of the hole up to the next record, or
// up to `next` (the first key beyond these records, UINT64_MAX when no
// record follows them).
vesk_disk_addr_t map_extents(const volume *v, const uint8_t *rec, size_t count, uint64_t index,
                             uint64_t next, uint64_t *run)
{
  // The first record that ends after the index holds it, or the hole
  // before that record does: the loop ends at its first step.
  const size_t first = first_ending_after(rec, count, index);
  rec += first * extent_size;
  for (size_t i = first; i < count; i++, rec += extent_size) {
    uint64_t w0 = vesk_be64(rec), w1 = vesk_be64(rec + 8);
    bool unwritten = w0 >> 63;
    uint64_t offset = (w0 & ~(1ull << 63)) >> 9;
    uint64_t start = ((w0 & 0x1FF) << 43) | (w1 >> 21);
    uint64_t length = w1 & 0x1FFFFF;
    if (offset > index) {
      *run = offset - index;
      return 0;
    }
    if (index - offset < length) {
      *run = length - (index - offset);
      if (next != UINT64_MAX && next > index && *run > next - index)
        *run = next - index;
      if (unwritten)
        return 0;
      uint64_t fsblock = start + (index - offset);
      uint64_t linear = 0;
      if (linear_block(v, fsblock, &linear))
        return 0;
      // Blocks run on linearly only inside one group's address range.
      uint64_t in_group = (1ull << v->agblklog) - (fsblock & ((1ull << v->agblklog) - 1));
      if (*run > in_group)
        *run = in_group;
      // Block 0 reads as a hole, and only that one block of the extent.
      if (linear == 0)
        *run = 1;
      return linear;
    }
  }
  *run = next == UINT64_MAX ? UINT64_MAX : next > index ? next - index : 1;
  return 0;
}

// The extent records that may map file block `index`, found in file order:
// the inode's list, or the B+tree leaf the keys lead to (copied into buf).
// *next is the first key to the right of the path taken, UINT64_MAX when
// none: no record found here reaches it. No records (*count 0) when the
// index lies before every key. volume_room: buf is the volume's
// bmap_block, which may still hold the leaf the keys lead to.
int find_extents(node *n, uint64_t index, vesk_unique_ptr<uint8_t> &buf, const uint8_t **ext,
                 size_t *count, uint64_t *next, bool volume_room = false)
{
  volume *v = n->vol;
  const uint8_t *fork = nullptr;
  size_t fork_len = 0;
  *count = 0;
  *next = UINT64_MAX;
  if (data_fork(n, &fork, &fork_len))
    return vesk_errno;
  int format = inode_format(n);

  if (format == format_extents) {
    uint32_t nextents = vesk_be32(inode_of(n) + ino_nextents);
    if (nextents > fork_len / extent_size)
      return vesk_corrupt("XFS inode %llu claims %u extents, room for %lu",
                          (unsigned long long) n->ino, nextents, fork_len / extent_size);
    if (!n->extents_in_order) {
      if (check_extent_order(n, fork, nextents))
        return vesk_errno;
      n->extents_in_order = true;
    }
    *ext = fork;
    *count = nextents;
    return vesk_err_success;
  }
  if (format != format_btree)
    return vesk_error(vesk_err_unsupported, "XFS does not support inode format %d yet", format);

  // The root: level, record count, keys, then the pointers after as many
  // key slots as the fork holds.
  size_t slots = (fork_len - bmdr_header) / (bmbt_key_size + bmbt_ptr_size);
  unsigned level = vesk_be16(fork);
  unsigned recs = vesk_be16(fork + 2);
  if (level == 0 || level > max_btree_level || recs > slots)
    return vesk_corrupt("XFS inode %llu B+tree root of level %u holds %u records, room for %u",
                        (unsigned long long) n->ino, level, recs, (unsigned) slots);
  const uint8_t *keys = fork + bmdr_header;
  const uint8_t *ptrs = keys + slots * bmbt_key_size;
  if (check_key_order(n, keys, recs, nullptr))
    return vesk_errno;

  if (!buf) {
    buf.reset((uint8_t *) vesk_malloc(v->block_size));
    if (!buf)
      return vesk_errno;
  }
  const size_t header = v->has_crc ? bmbt_header_v5 : bmbt_header_v4;
  const uint32_t magic = v->has_crc ? bmap_magic_v5 : bmap_magic_v4;
  const size_t node_slots = (v->block_size - header) / (bmbt_key_size + bmbt_ptr_size);
  for (;;) {
    unsigned i = 0;
    while (i < recs && vesk_be64(keys + (size_t) i * bmbt_key_size) <= index)
      i++;
    if (i < recs) {
      uint64_t key = vesk_be64(keys + (size_t) i * bmbt_key_size);
      if (key < *next)
        *next = key;
    }
    if (i == 0)
      return vesk_err_success;  // before the first key: a hole
    uint64_t child = vesk_be64(ptrs + (size_t) (i - 1) * bmbt_ptr_size);
    const unsigned parent_level = level;
    const bool held = volume_room && buf.get() == v->bmap_held && child == v->bmap_child
                      && level == v->bmap_level
                      && v->bmap_under.holds(v->disk);
    uint64_t stamp = 0;
    if (!held) {
      if (volume_room)
        v->bmap_held = nullptr;  // about to be read over
      if (read_fsblock(v, child, buf.get(), &stamp))
        return vesk_errno;
    }
    const uint8_t *b = buf.get();
    if (!held && vesk_be32(b) != magic)
      return vesk_corrupt("not a correct XFS BMAP node");
    uint32_t stored, computed;
    if (!held && v->has_crc
        && !crc_matches(sound_kind::xfs_bmap_block, child, b, v->block_size, bmbt_crc, stamp,
                        &stored, &computed))
      return check_csum(stored, computed, "XFS inode %llu BMAP node %llu",
                        (unsigned long long) n->ino, (unsigned long long) child);
    unsigned child_level = vesk_be16(b + 4);
    recs = vesk_be16(b + 6);
    // Each step must go exactly one level down, so the walk ends and a
    // pointer back up the tree cannot loop.
    if (child_level + 1 != level)
      return vesk_corrupt("XFS BMAP node of level %u under level %u", child_level, level);
    if (recs > node_slots)
      return vesk_corrupt("XFS BMAP node holds %u records, room for %lu", recs, node_slots);
    level = child_level;
    // The order of a leaf's records or a node's keys, like the block's
    // checksum, is checked once for the bytes of one cache fill.
    const sound_key order{0, sound_kind::xfs_bmap_order, child};
    if (!held && !known_sound(order, b, v->block_size, stamp)) {
      if (level == 0 ? check_extent_order(n, b + header, recs)
                     : check_key_order(n, b + header, recs, &child))
        return vesk_errno;
      remember_sound(order, b, v->block_size, stamp);
    }
    if (!held && volume_room) {
      v->bmap_held = buf.get();
      v->bmap_child = child;
      v->bmap_level = parent_level;
      v->bmap_under = vesk::disk_stamp(v->disk);
    }
    if (level == 0) {
      *ext = b + header;
      *count = recs;
      return vesk_err_success;
    }
    keys = b + header;
    ptrs = keys + node_slots * bmbt_key_size;
  }
}

vesk_disk_addr_t get_run(vesk_fshelp_node_t fnode, vesk_disk_addr_t index, vesk_disk_addr_t *run)
{
  node *n = (node *) fnode;
  volume *v = n->vol;
  vesk_unique_ptr<uint8_t> buf(std::exchange(v->bmap_block, nullptr));
  const uint8_t *ext = nullptr;
  size_t count;
  uint64_t next;
  *run = 1;
  vesk_disk_addr_t linear = 0;
  if (!find_extents(n, index, buf, &ext, &count, &next, true))
    linear = map_extents(v, ext, count, index, next, run);
  if (!v->bmap_block)
    v->bmap_block = buf.release();
  else if (v->bmap_held == buf.get())
    v->bmap_held = nullptr;  // freed with buf: its place may come back
  return linear;
}

// Stores the first file block at or after `index` that holds data (written
// extents only), or UINT64_MAX. Lets a directory walk pass over holes of
// any size in one step.
int next_data_block(node *n, uint64_t index, uint64_t *found)
{
  vesk_unique_ptr<uint8_t> buf;
  *found = UINT64_MAX;
  for (;;) {
    const uint8_t *ext = nullptr;
    size_t count;
    uint64_t next;
    if (find_extents(n, index, buf, &ext, &count, &next))
      return vesk_errno;
    const size_t first = first_ending_after(ext, count, index);
    ext += first * extent_size;
    for (size_t i = first; i < count; i++, ext += extent_size) {
      uint64_t w0 = vesk_be64(ext), w1 = vesk_be64(ext + 8);
      uint64_t offset = (w0 & ~(1ull << 63)) >> 9;
      uint64_t length = w1 & 0x1FFFFF;
      if ((w0 >> 63) || offset + length <= index)
        continue;
      *found = offset > index ? offset : index;
      return vesk_err_success;
    }
    // Keys only grow to the right, so this ends.
    if (next == UINT64_MAX || next <= index)
      return vesk_err_success;
    index = next;
  }
}

vesk_ssize_t read_node(node *n, uint64_t pos, uint64_t len, char *buf, uint64_t size,
                       vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr)
{
  volume *v = n->vol;
  return vesk_fshelp_read_file_runs(v->disk, (vesk_fshelp_node_t) n, notify, notify_data, pos,
                                    len, buf, get_run, size, (int) v->blocklog - 9, 0);
}

// Reads a whole directory block (size bytes at byte `at` of the directory,
// below `limit`): in one read that names its bytes (*stamp) when its file
// blocks lie one after another on the disk, else through the file read
// (*stamp 0). The count read, or -1.
vesk_ssize_t read_dir_block(node *dir, uint64_t at, size_t size, uint8_t *buf, uint64_t limit,
                            uint64_t *stamp)
{
  volume *v = dir->vol;
  *stamp = 0;
  if (at < limit && size <= limit - at) {
    uint64_t run = 1;
    const vesk_disk_addr_t linear = get_run((vesk_fshelp_node_t) dir, at >> v->blocklog, &run);
    if (vesk_errno != vesk_err_success)
      return -1;
    if (linear != 0 && run >= (size >> v->blocklog)) {
      if (vesk_disk_read_stamped(v->disk, linear << (v->blocklog - 9), 0, size, buf, stamp))
        return -1;
      return (vesk_ssize_t) size;
    }
  }
  return read_node(dir, at, size, (char *) buf, limit);
}

// The number a directory block is remembered by (when found sound): its
// directory's and its place there.
uint64_t dir_block_number(const node *dir, uint64_t at)
{
  return dir->ino * 0x9E3779B97F4A7C15ull + at;
}

// A version 5 directory data block (the one block of a block directory,
// or a data block of a larger one) true to its checksum.
int check_dir_data(const node *dir, const uint8_t *b, size_t size, uint64_t at, uint64_t stamp)
{
  uint32_t stored, computed;
  if (!dir->vol->has_crc
      || crc_matches(sound_kind::xfs_dir_data, dir_block_number(dir, at), b, size, dir_crc, stamp,
                     &stored, &computed))
    return vesk_err_success;
  return check_csum(stored, computed, "XFS directory %llu block at %llu",
                    (unsigned long long) dir->ino, (unsigned long long) at);
}

// Calls cb(name, inode number, file type, data) for every entry of a
// directory, in stored order; a non-zero result stops the walk. The file
// type is the entry's own (one of the ftype_ values), 0 where entries
// have none ("." and ".." of a short-form directory, volumes without file
// types). Returns 1 when stopped, 0 at the end or on failure (with the
// error set).
using entry_cb = int (*)(const char *name, uint64_t ino, int ftype, void *data);

int walk_short_form(node *dir, entry_cb cb, void *data)
{
  const uint8_t *fork = nullptr;
  size_t len = 0;
  if (data_fork(dir, &fork, &len))
    return 0;
  // The header: entry count, count of 8-byte numbers, parent.
  bool wide = len >= 2 && fork[1] != 0;
  size_t ino_len = wide ? 8 : 4;
  size_t pos = 2 + ino_len;
  if (pos > len) {
    vesk_corrupt_value("header bytes", pos, len, "XFS short-form directory of %llu has no header",
                       (unsigned long long) dir->ino);
    return 0;
  }
  unsigned count = fork[0];
  auto number = [&](const uint8_t *p) { return wide ? vesk_be64(p) : (uint64_t) vesk_be32(p); };
  if (cb(".", dir->ino, 0, data) || cb("..", number(fork + 2), 0, data))
    return 1;
  const size_t ftype = dir->vol->has_ftype ? 1 : 0;
  for (unsigned i = 0; i < count; i++) {
    // name length, offset tag, name, file type, inode number
    unsigned name_len = len - pos >= 3 ? fork[pos] : 0;
    size_t entry = 3 + name_len + ftype + ino_len;
    if (name_len == 0 || entry > len - pos) {
      vesk_corrupt_value("entry end", pos + entry, len,
                         "XFS short-form directory of %llu runs past its fork",
                         (unsigned long long) dir->ino);
      return 0;
    }
    char name[256];
    vesk_memcpy(name, fork + pos + 3, name_len);
    name[name_len] = '\0';
    if (cb(name, number(fork + pos + 3 + name_len + ftype), ftype ? fork[pos + 3 + name_len] : 0,
           data))
      return 1;
    pos += entry;
  }
  return 0;
}

// One directory block: 1 when cb stopped the walk, 0 at its end, -1 on
// damage (error set). A block holding the whole directory ends in its
// leaf entries and a tail that counts them; the data blocks of larger
// directories have no tail and are filled with entries and free regions
// to their end.
int walk_dir_block(node *dir, const uint8_t *b, size_t size, uint64_t at, uint64_t stamp,
                   entry_cb cb, void *data)
{
  volume *v = dir->vol;
  uint32_t magic = vesk_be32(b);
  size_t header = v->has_crc ? dir_header_v5 : dir_header_v4;
  size_t end = size;
  if (magic == (v->has_crc ? dir_block_magic_v5 : dir_block_magic_v4)) {
    uint32_t leaves = vesk_be32(b + size - dir_tail_size);
    size_t room = (size - dir_tail_size - header) / dir_leaf_entry_size;
    if (leaves > room) {
      vesk_corrupt("XFS directory block at %llu counts %u leaf entries, room for %lu",
                   (unsigned long long) at, leaves, room);
      return -1;
    }
    end = size - dir_tail_size - (size_t) leaves * dir_leaf_entry_size;
  } else if (magic != (v->has_crc ? dir_data_magic_v5 : dir_data_magic_v4)) {
    vesk_corrupt("not a correct XFS directory block at %llu", (unsigned long long) at);
    return -1;
  }
  if (check_dir_data(dir, b, size, at, stamp))
    return -1;
  const size_t ftype = v->has_ftype ? 1 : 0;
  size_t pos = header;
  while (pos < end) {
    size_t left = end - pos;
    if (vesk_be16(b + pos) == dir_free_tag) {
      unsigned free_len = left >= 4 ? vesk_be16(b + pos + 2) : 0;
      if (free_len < dir_align || free_len % dir_align || free_len > left) {
        vesk_corrupt("XFS directory free region of %u bytes at %llu+%lu, room for %lu", free_len,
                     (unsigned long long) at, pos, left);
        return -1;
      }
      pos += free_len;
      continue;
    }
    unsigned name_len = left >= dir_min_entry ? b[pos + 8] : 0;
    size_t entry = (8 + 1 + name_len + ftype + 2 + dir_align - 1) & ~(dir_align - 1);
    if (name_len == 0 || entry > left) {
      vesk_corrupt("XFS directory entry at %llu+%lu runs past its block",
                   (unsigned long long) at, pos);
      return -1;
    }
    char name[256];
    vesk_memcpy(name, b + pos + 9, name_len);
    name[name_len] = '\0';
    if (cb(name, vesk_be64(b + pos), ftype ? b[pos + 9 + name_len] : 0, data))
      return 1;
    pos += entry;
  }
  return 0;
}

int walk_entries(node *dir, entry_cb cb, void *data)
{
  if (read_node_inode(dir))
    return 0;
  int format = inode_format(dir);
  if (format == format_local)
    return walk_short_form(dir, cb, data);
  if (format != format_extents && format != format_btree) {
    vesk_error(vesk_err_unsupported, "XFS does not support inode format %d yet", format);
    return 0;
  }
  volume *v = dir->vol;
  const unsigned shift = v->blocklog + v->dirblklog;  // at most 26
  const size_t size = (size_t) 1 << shift;
  const uint64_t dir_size = inode_size(dir);
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(size));
  if (!buf)
    return 0;
  const uint64_t blocks = dir_size >> shift;
  for (uint64_t k = 0; k < blocks; k++) {
    // Blocks freed inside the directory leave holes; a damaged size may
    // claim billions of them. Step to the next block that has data.
    uint64_t data_at;
    if (next_data_block(dir, k << v->dirblklog, &data_at))
      return 0;
    if (data_at == UINT64_MAX)
      break;
    if ((data_at >> v->dirblklog) > k)
      k = data_at >> v->dirblklog;
    if (k >= blocks)
      break;
    uint64_t at = k << shift;
    uint64_t stamp;
    vesk_ssize_t got = read_dir_block(dir, at, size, buf.get(), dir_size, &stamp);
    if (got != (vesk_ssize_t) size)
      return 0;
    // A directory block of several file blocks may begin with a hole.
    if (vesk_be32(buf.get()) == 0)
      continue;
    int r = walk_dir_block(dir, buf.get(), size, at, stamp, cb, data);
    if (r)
      return r > 0 ? 1 : 0;
  }
  return 0;
}

struct iterate_ctx {
  volume *vol;
  vesk_fshelp_iterate_dir_hook_t hook;
  void *hook_data;
  // The first inode refused as damaged.
  vesk::entry_damage damaged;
};

// An entry's kind, from its file type (the same numbers as ext2's).
int kind_of_ftype(int ftype) { return entry_type::kind((uint8_t) ftype); }

// An entry whose inode cannot be read is listed all the same, without a
// time, its kind taken from the entry; the first inode that could not be
// read for damage (a failed check, one past the end of a volume cut short)
// is the listing's error after its last entry, so that no damage passes
// unseen. Where the entry has no file type its kind rests on the inode:
// the listing ends there, with the inode's error.
int iterate_entry(const char *name, uint64_t ino, int ftype, void *data)
{
  auto *ctx = (iterate_ctx *) data;
  node *n = new_node(ctx->vol, ino);
  if (!n)
    return 1;
  int kind;
  if (read_node_inode(n) == vesk_err_success) {
    kind = kind_of(n);
  } else {
    if (!ftype) {
      vesk_free(n);
      return 1;
    }
    ctx->damaged.note();
    kind = kind_of_ftype(ftype);
  }
  return ctx->hook(name, kind, (vesk_fshelp_node_t) n, ctx->hook_data);
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  iterate_ctx ctx{dir->vol, hook, hook_data, {}};
  int stopped = walk_entries(dir, iterate_entry, &ctx);
  if (!stopped)
    ctx.damaged.report();
  return stopped;
}

// A path walk compares names first and reads only the inode of the entry
// it wants: the same entries in the same order as iterate_dir, without an
// inode read for each one passed over.
struct lookup_ctx {
  volume *vol;
  const char *name;
  node *found;
  int kind;
};

int lookup_entry(const char *name, uint64_t ino, int, void *data)
{
  auto *ctx = (lookup_ctx *) data;
  if (vesk_strcmp(name, ctx->name) != 0)
    return 0;
  // The inode of the name sought: its failure ends the lookup.
  node *n = new_node(ctx->vol, ino);
  if (!n || read_node_inode(n)) {
    vesk_free(n);
    return 1;
  }
  int kind = kind_of(n);
  if (kind == vesk_fshelp_kind_skip) {
    vesk_free(n);
    return 0;
  }
  ctx->found = n;
  ctx->kind = kind;
  return 1;
}

// The directory name hash of the format.
uint32_t name_hash(const uint8_t *name, size_t len)
{
  auto rol = [](uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); };
  uint32_t h = 0;
  for (; len >= 4; len -= 4, name += 4)
    h = ((uint32_t) name[0] << 21) ^ ((uint32_t) name[1] << 14) ^ ((uint32_t) name[2] << 7)
        ^ name[3] ^ rol(h, 7 * 4);
  switch (len) {
  case 3: return ((uint32_t) name[0] << 14) ^ ((uint32_t) name[1] << 7) ^ name[2] ^ rol(h, 7 * 3);
  case 2: return ((uint32_t) name[0] << 7) ^ name[1] ^ rol(h, 7 * 2);
  case 1: return name[0] ^ rol(h, 7);
  default: return h;
  }
}

// How a step of the hash index ended: found what it sought, or not
// (the directory is then read whole), or a block was damaged (error set).
enum index_step { index_found, index_missed, index_damaged };

// Reads one directory block of the index area (at file block `dablk`),
// and on version 5 checks the checksum of a node or leaf block.
index_step read_index_block(node *dir, uint64_t dablk, uint8_t *buf, size_t size)
{
  volume *v = dir->vol;
  if (dablk > (dir_free_offset >> v->blocklog))
    return index_missed;
  uint64_t at = dablk << v->blocklog;
  uint64_t stamp;
  if (at < dir_leaf_offset
      || read_dir_block(dir, at, size, buf, dir_free_offset, &stamp) != (vesk_ssize_t) size)
    return index_missed;
  const uint16_t magic = vesk_be16(buf + da_magic);
  uint32_t stored, computed;
  if (v->has_crc
      && (magic == da_node_magic_v5 || magic == dir_leaf1_magic_v5 || magic == dir_leafn_magic_v5)
      && !crc_matches(sound_kind::xfs_dir_index, dir_block_number(dir, at), buf, size, da_crc,
                      stamp, &stored, &computed)) {
    check_csum(stored, computed, "XFS directory %llu index block at %llu",
               (unsigned long long) dir->ino, (unsigned long long) at);
    return index_damaged;
  }
  return index_found;
}

// Reads the len bytes of an entry at byte `at` of a version 5 directory
// (in_block bytes into its block of `block` bytes) into buf, when the
// block they lie in was found sound in the very cache fill they are read
// from (a read k bytes into a block has the stamp of the block's start
// plus k): so a lookup need not copy and check the whole block again. False
// when that is not known (the block is then read whole and checked).
bool read_sound_entry(node *dir, uint64_t at, size_t in_block, size_t block, size_t len,
                      uint8_t *buf)
{
  volume *v = dir->vol;
  const uint64_t block_at = at - in_block;
  uint64_t run = 1;
  const vesk_disk_addr_t linear = get_run((vesk_fshelp_node_t) dir, block_at >> v->blocklog, &run);
  if (vesk_errno != vesk_err_success) {
    vesk_errno = vesk_err_success;
    return false;
  }
  if (linear == 0 || run < (block >> v->blocklog))
    return false;
  const uint64_t byte = (linear << v->blocklog) + in_block;
  uint64_t stamp;
  if (vesk_disk_read_stamped(v->disk, byte >> 9, byte & 511, len, buf, &stamp)) {
    vesk_errno = vesk_err_success;
    return false;
  }
  // The block's start in the same cache block as the entry, not in the
  // fill before.
  return stamp != 0 && stamp % VESK_DISK_CACHE_SIZE >= in_block
         && known_sound({0, sound_kind::xfs_dir_data, dir_block_number(dir, block_at)}, nullptr,
                        block, stamp - in_block);
}

// Whether the data entry at byte `at` of the directory bears the name;
// stores its inode number. On version 5 the entry's block is read whole
// into buf and checked against its checksum first.
index_step entry_named(node *dir, uint64_t at, const char *name, size_t len, uint8_t *buf,
                       uint64_t *ino)
{
  volume *v = dir->vol;
  const uint64_t dir_size = inode_size(dir);
  const size_t block = (size_t) 1 << (v->blocklog + v->dirblklog);
  const size_t in_block = (size_t) (at & (block - 1));
  const size_t header = v->has_crc ? dir_header_v5 : dir_header_v4;
  if (at >= dir_size || in_block < header || block - in_block < 9 + len)
    return index_missed;
  const uint8_t *e = buf;
  if (!v->has_crc) {
    if (read_node(dir, at, 9 + len, (char *) buf, dir_size) != (vesk_ssize_t) (9 + len))
      return index_missed;
  } else if (!read_sound_entry(dir, at, in_block, block, 9 + len, buf)) {
    const uint64_t block_at = at - in_block;
    uint64_t stamp;
    if (read_dir_block(dir, block_at, block, buf, dir_size, &stamp) != (vesk_ssize_t) block)
      return index_missed;
    const uint32_t magic = vesk_be32(buf);
    if (magic != dir_block_magic_v5 && magic != dir_data_magic_v5)
      return index_missed;
    if (check_dir_data(dir, buf, block, block_at, stamp))
      return index_damaged;
    e = buf + in_block;
  }
  if (vesk_be16(e) == dir_free_tag || e[8] != len || vesk_memcmp(e + 9, name, len) != 0)
    return index_missed;
  *ino = vesk_be64(e);
  return index_found;
}

// Finds a name through the hash index of a leaf or node directory: the
// node blocks down to the leaf that holds the name's hash, then the data
// entries that leaf points at (and the next leaves, while a run of equal
// hashes goes on). Missed when the index does not lead to the name, for
// whatever reason but a block that fails its checksum; the caller then
// reads the directory whole, so a damaged index hides nothing.
index_step index_find(node *dir, const char *name, uint64_t *ino)
{
  volume *v = dir->vol;
  const size_t size = (size_t) 1 << (v->blocklog + v->dirblklog);
  const size_t header = v->has_crc ? da_header_v5 : da_header_v4;
  const size_t count_at = v->has_crc ? da_count_v5 : da_count;
  const size_t slots = (size - header) / da_entry_size;
  const uint16_t node_magic = v->has_crc ? da_node_magic_v5 : da_node_magic_v4;
  const uint16_t leaf1_magic = v->has_crc ? dir_leaf1_magic_v5 : dir_leaf1_magic_v4;
  const uint16_t leafn_magic = v->has_crc ? dir_leafn_magic_v5 : dir_leafn_magic_v4;
  size_t len = vesk_strlen(name);
  if (len == 0 || len > 255)
    return index_missed;
  const uint32_t hash = name_hash((const uint8_t *) name, len);
  // The index block in hand, and the data block of an entry it points at.
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(2 * size));
  if (!buf)
    return index_missed;
  uint8_t *b = buf.get(), *data = b + size;
  uint64_t dablk = dir_leaf_offset >> v->blocklog;
  if (index_step r = read_index_block(dir, dablk, b, size); r != index_found)
    return r;

  // Down the node blocks: each step one level lower, to the first pair
  // whose hash (the highest below it) is not below the name's.
  unsigned level = max_da_levels + 1;
  while (vesk_be16(b + da_magic) == node_magic) {
    unsigned count = vesk_be16(b + count_at), here = vesk_be16(b + count_at + 2);
    if (count == 0 || count > slots || here == 0 || here >= level)
      return index_missed;
    level = here;
    const uint8_t *pairs = b + header;
    unsigned lo = 0, hi = count - 1;
    while (lo < hi) {
      unsigned mid = lo + (hi - lo) / 2;
      if (vesk_be32(pairs + (size_t) mid * da_entry_size) >= hash)
        hi = mid;
      else
        lo = mid + 1;
    }
    dablk = vesk_be32(pairs + (size_t) lo * da_entry_size + 4);
    if (index_step r = read_index_block(dir, dablk, b, size); r != index_found)
      return r;
  }
  uint16_t magic = vesk_be16(b + da_magic);
  if (magic != leaf1_magic && magic != leafn_magic)
    return index_missed;

  for (unsigned leaves = 0; leaves < max_hash_run_leaves; leaves++) {
    unsigned count = vesk_be16(b + count_at);
    if (count > slots)
      return index_missed;
    const uint8_t *pairs = b + header;
    unsigned lo = 0, hi = count;
    while (lo < hi) {
      unsigned mid = lo + (hi - lo) / 2;
      if (vesk_be32(pairs + (size_t) mid * da_entry_size) < hash)
        lo = mid + 1;
      else
        hi = mid;
    }
    for (unsigned i = lo; i < count; i++) {
      const uint8_t *pair = pairs + (size_t) i * da_entry_size;
      if (vesk_be32(pair) != hash)
        return index_missed;
      uint32_t address = vesk_be32(pair + 4);  // 0: a stale pair
      if (!address)
        continue;
      if (index_step r = entry_named(dir, (uint64_t) address * dir_align, name, len, data, ino);
          r != index_missed)
        return r;
    }
    // The run of the name's hash may go on in the next leaf.
    uint32_t next = vesk_be32(b);
    if (magic != leafn_magic || next == 0 || next == dablk)
      return index_missed;
    if (index_step r = read_index_block(dir, next, b, size); r != index_found)
      return r;
    if (vesk_be16(b + da_magic) != leafn_magic)
      return index_missed;
    dablk = next;
  }
  return index_missed;
}

int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  lookup_ctx ctx{dir->vol, name, nullptr, 0};
  if (read_node_inode(dir))
    return vesk_errno;
  // A directory of more than one block has its hash index.
  volume *v = dir->vol;
  if (inode_format(dir) != format_local
      && inode_size(dir) > ((uint64_t) 1 << (v->blocklog + v->dirblklog))) {
    uint64_t ino;
    index_step r = index_find(dir, name, &ino);
    if (r == index_damaged)
      return vesk_errno;
    if (r == index_found) {
      // The inode of the name sought: its failure is the lookup's.
      node *n = new_node(v, ino);
      if (!n || read_node_inode(n)) {
        vesk_free(n);
        return vesk_errno;
      }
      int k = kind_of(n);
      if (k != vesk_fshelp_kind_skip) {
        *found = (vesk_fshelp_node_t) n;
        *kind = k;
        return vesk_err_success;
      }
      vesk_free(n);
    }
    vesk_errno = vesk_err_success;
    vesk_dprintf("xfs", "hash index of directory %llu does not lead to `%s'; reading it whole\n",
                 (unsigned long long) dir->ino, name);
  }
  walk_entries(dir, lookup_entry, &ctx);
  if (!ctx.found && vesk_errno)
    return vesk_errno;
  *found = (vesk_fshelp_node_t) ctx.found;
  *kind = ctx.kind;
  return vesk_err_success;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (read_node_inode(n))
    return nullptr;
  volume *v = n->vol;
  int64_t size = (int64_t) inode_size(n);
  const auto ino = (unsigned long long) n->ino;
  if (size < 0) {
    vesk_corrupt("invalid symlink");
    return nullptr;
  }
  // Targets are at most symlink_max bytes; a larger size is damage, and
  // must not size an allocation.
  if ((uint64_t) size > symlink_max) {
    vesk_corrupt_value("size", (uint64_t) size, symlink_max, "XFS symbolic link inode %llu", ino);
    return nullptr;
  }
  const uint8_t *fork = nullptr;
  size_t fork_len = 0;
  int format = inode_format(n);
  if ((format == format_local || format == format_extents) && data_fork(n, &fork, &fork_len))
    return nullptr;
  if (format == format_local) {
    if ((size_t) size > fork_len) {
      vesk_corrupt_value("size", (uint64_t) size, fork_len, "XFS symbolic link inode %llu", ino);
      return nullptr;
    }
    return vesk_strndup((const char *) fork, (size_t) size);
  }
  if (format != format_extents)
    return nullptr;

  // The target is stored extent by extent; on version 5 each extent
  // begins with a header of its own.
  uint32_t count = vesk_be32(inode_of(n) + ino_nextents);
  if (count > fork_len / extent_size) {
    vesk_corrupt("XFS symbolic link inode %llu claims %u extents, room for %lu", ino, count,
                 fork_len / extent_size);
    return nullptr;
  }
  const size_t header = v->has_crc ? symlink_header_v5 : 0;
  vesk_unique_ptr<char> target((char *) vesk_malloc((size_t) size + 1));
  if (!target)
    return nullptr;
  // Version 5: each extent is read whole, to be checked against the
  // checksum its header keeps. A link gets the blocks its target needs
  // with a header in each, and no more.
  const uint64_t most = ((uint64_t) size + (v->block_size - header) - 1)
                        / (v->block_size - header) << v->blocklog;
  vesk_unique_ptr<uint8_t> whole;
  if (v->has_crc) {
    whole.reset((uint8_t *) vesk_malloc(most ? most : 1));
    if (!whole)
      return nullptr;
  }
  size_t done = 0;
  for (uint32_t i = 0; i < count && done < (size_t) size; i++) {
    const uint8_t *rec = fork + (size_t) i * extent_size;
    uint64_t offset = (vesk_be64(rec) & ~(1ull << 63)) >> 9;
    uint64_t bytes = (vesk_be64(rec + 8) & 0x1FFFFF) << v->blocklog;
    if (bytes <= header || offset > (UINT64_MAX >> (v->blocklog + 1))) {
      done = 0;
      break;
    }
    uint64_t at = offset << v->blocklog;
    size_t chunk = (size_t) size - done;
    if (chunk > bytes - header)
      chunk = (size_t) (bytes - header);
    if (!v->has_crc) {
      if (read_node(n, at, chunk, target.get() + done, at + bytes) != (vesk_ssize_t) chunk)
        return nullptr;
      done += chunk;
      continue;
    }
    if (bytes > most) {
      vesk_corrupt_value("bytes", bytes, most, "XFS symbolic link inode %llu extent %u", ino, i);
      return nullptr;
    }
    if (read_node(n, at, bytes, (char *) whole.get(), at + bytes) != (vesk_ssize_t) bytes)
      return nullptr;
    uint32_t stored, computed;
    if (!crc_matches(sound_kind::xfs_symlink_block, n->ino * 0x9E3779B97F4A7C15ull + i,
                     whole.get(), bytes, symlink_crc, 0, &stored, &computed)) {
      check_csum(stored, computed, "XFS symbolic link inode %llu extent %u", ino, i);
      return nullptr;
    }
    vesk_memcpy(target.get() + done, whole.get() + header, chunk);
    done += chunk;
  }
  if (done != (size_t) size) {
    vesk_corrupt("XFS symbolic link inode %llu: its extents hold %lu of %lld bytes", ino, done,
                 (long long) size);
    return nullptr;
  }
  target.get()[size] = '\0';
  return target.release();
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "xfs",
  .installer_flags = {0, 1},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid},
  .mount = [](struct vesk_device *device) { return ::mount(device->disk); },
  .unmount =
      [](volume *v) {
        vesk_free(v->bmap_block);
        vesk_free(v);
      },
  .root = [](volume *v) { return &v->root; },
  .lookup = ::lookup,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    if (n->inode_read) {
      info->has_mtime = 1;
      info->mtime = inode_mtime(inode_of(n));
    }
  },
  .open_found = [](volume *, node *f, struct vesk_file *file) -> int {
    if (read_node_inode(f))
      return vesk_errno;
    file->size = inode_size(f);
    return vesk_err_success;
  },
  .read = [](volume *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_node(n, file->offset, len, buf, inode_size(n), file->read_notify,
                     file->read_notify_data);
  },
  .label = [](volume *v) { return vesk_strndup((const char *) v->sb + sb_fname, sb_fname_len); },
  .uuid = [](volume *v) { return vesk_fshelp_uuid_text(v->sb + sb_uuid); },
};
using xfs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_xfs_init(void) { xfs::start(); }
extern "C" VESK_EXPORT void vesk_xfs_fini(void) { xfs::stop(); }
