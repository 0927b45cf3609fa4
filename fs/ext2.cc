// ext2, ext3 and ext4, read only. The journal is never read: a volume is
// seen exactly as its blocks stand on disk.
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
#include "driver_shell.h"
#include "lookup_hint.h"
#include "run_reader.h"

#include <algorithm>
#include <cstdarg>

namespace {

using namespace vesk_fs_internal;

// Superblock, read from byte 1024 of the partition: all of it, as its
// checksum covers all of it.
constexpr size_t sb_size = 1024;
constexpr size_t sb_first_data_block = 20;
constexpr size_t sb_log_block_size = 24;
constexpr size_t sb_blocks_per_group = 32;
constexpr size_t sb_inodes_per_group = 40;
constexpr size_t sb_wtime = 48;
constexpr size_t sb_magic = 56;
constexpr size_t sb_creator_os = 72;
constexpr size_t sb_rev_level = 76;
constexpr size_t sb_inode_size = 88;
constexpr size_t sb_feature_incompat = 96;
constexpr size_t sb_feature_ro_compat = 100;
constexpr size_t sb_uuid = 104;
constexpr size_t sb_volume_name = 120;
constexpr size_t sb_hash_seed = 236;
constexpr size_t sb_desc_size = 254;
constexpr size_t sb_first_meta_bg = 260;
constexpr size_t sb_flags = 352;
constexpr size_t sb_checksum_type = 373;
constexpr size_t sb_checksum_seed = 624;
constexpr size_t sb_checksum = 1020;
static_assert(sb_hash_seed + 16 <= sb_desc_size);
static_assert(sb_flags + 4 < sb_checksum_type && sb_checksum_seed + 4 <= sb_checksum);
static_assert(sb_checksum + 4 == sb_size);

// Directory hashes use unsigned chars (else signed, as on x86).
constexpr uint32_t sb_flag_unsigned_hash = 0x2;

constexpr uint16_t ext2_magic = 0xEF53;
constexpr uint32_t max_log_block = 16;  // block sizes 1 KiB to 32 MiB

constexpr uint32_t incompat_filetype = 0x2;
constexpr uint32_t incompat_recover = 0x4;
constexpr uint32_t incompat_meta_bg = 0x10;
constexpr uint32_t incompat_extents = 0x40;
constexpr uint32_t incompat_64bit = 0x80;
constexpr uint32_t incompat_mmp = 0x100;
constexpr uint32_t incompat_flex_bg = 0x200;
constexpr uint32_t incompat_csum_seed = 0x2000;
constexpr uint32_t incompat_encrypt = 0x10000;
constexpr uint32_t incompat_supported = incompat_filetype | incompat_recover | incompat_meta_bg
                                        | incompat_extents | incompat_64bit | incompat_mmp
                                        | incompat_flex_bg | incompat_csum_seed
                                        | incompat_encrypt;
static_assert(incompat_supported == 0x123D6);
constexpr uint32_t ro_compat_sparse_super = 0x1;
constexpr uint32_t ro_compat_metadata_csum = 0x400;
constexpr uint8_t checksum_type_crc32c = 1;
// Inodes written by the Hurd keep other data where the checksum would be.
constexpr uint32_t creator_os_hurd = 1;

// Group descriptor.
constexpr size_t gd_read_size = 64;
constexpr size_t gd_inode_table = 8;
constexpr size_t gd_checksum = 30;  // u16
constexpr size_t gd_inode_table_hi = 40;
constexpr size_t gd_max_size = 4096;

// Inode: only the first 128 bytes are kept (all of it is read where its
// checksum is checked).
constexpr size_t inode_read_size = 128;
constexpr size_t ino_mode = 0;
constexpr size_t ino_size = 4;
constexpr size_t ino_mtime = 16;
constexpr size_t ino_flags = 32;
constexpr size_t ino_block = 40;
constexpr size_t ino_block_bytes = 60;
constexpr size_t ino_generation = 100;
constexpr size_t ino_size_high = 108;
constexpr size_t ino_checksum_lo = 124;  // u16
static_assert(ino_block + ino_block_bytes <= ino_generation);
static_assert(ino_size_high + 4 <= ino_checksum_lo);
static_assert(ino_checksum_lo + 4 == inode_read_size);
// Past the first 128 bytes: the size of the extra fields, then the high
// half of the checksum where that size leaves room for it.
constexpr size_t ino_extra_isize = 128;
constexpr size_t ino_checksum_hi = 130;  // u16

constexpr uint16_t mode_type = 0xF000;
constexpr uint16_t mode_dir = 0x4000;
constexpr uint16_t mode_symlink = 0xA000;
constexpr uint16_t mode_file = 0x8000;

constexpr uint32_t flag_encrypt = 0x800;
constexpr uint32_t flag_index = 0x1000;
constexpr uint32_t flag_extents = 0x80000;

constexpr uint32_t root_inode = 2;
constexpr unsigned direct_blocks = 12;

// Extent tree.
constexpr uint16_t extent_magic = 0xF30A;
constexpr size_t eh_size = 12;
constexpr size_t eh_entries = 2;
constexpr size_t eh_depth = 6;
constexpr size_t ee_size = 12;
constexpr size_t ei_leaf_lo = 4;
constexpr size_t ei_leaf_hi = 8;
constexpr size_t ee_block = 0;
constexpr size_t ee_len = 4;
constexpr size_t ee_start_hi = 6;
constexpr size_t ee_start_lo = 8;
constexpr size_t eh_max = 4;
// Lengths above this mark an unwritten (preallocated) extent of
// (length - this) blocks.
constexpr uint16_t ee_init_max_len = 32768;
// The format never builds deeper trees; a deeper one is corrupt.
constexpr unsigned max_extent_depth = 5;

// Directory entry header.
constexpr size_t de_inode = 0;
constexpr size_t de_rec_len = 4;
constexpr size_t de_name_len = 6;
constexpr size_t de_file_type = 7;
constexpr size_t de_header = 8;
// With metadata checksums a leaf block ends in an entry of no inode and no
// name, of this length and file type, holding the block's checksum.
constexpr size_t de_tail_size = 12;
constexpr uint8_t de_tail_type = 0xDE;
constexpr size_t de_tail_checksum = 8;

constexpr unsigned fast_symlink_max = 59;

// Hashed directories: block 0 begins with the "." and ".." entries, then
// the root information and the root's (hash, block) pairs; an index block
// below the root begins with an empty entry over the whole block, then
// its pairs. Blocks are numbered within the directory.
constexpr size_t dx_root_info = 24;
constexpr size_t dx_info_hash_version = 4;
constexpr size_t dx_info_length = 5;
constexpr size_t dx_info_levels = 6;
constexpr uint8_t dx_info_size = 8;
constexpr size_t dx_node_entries = 8;
constexpr size_t dx_entry_size = 8;
// Index levels below the root: 1 for ordinary volumes, 2 with large
// directories (which are refused), so deeper is damage.
constexpr unsigned dx_max_levels = 2;

struct vesk_dl *my_mod;

struct mount;

struct node {
  mount *m;
  uint8_t inode[inode_read_size];
  uint32_t ino;
  int inode_read;
};

struct mount {
  uint8_t sb[sb_size];
  unsigned log_block;  // log2 of the block size minus 10
  unsigned log_desc;
  uint32_t block_size;
  uint32_t inode_size;
  uint32_t inodes_per_group;
  bool csum;        // metadata checksums (the superblock's is checked)
  bool inode_csum;  // and in the inodes
  uint32_t csum_seed;
  struct vesk_disk *disk;
  node root;  // inode 2
};

uint32_t sb32(const mount *m, size_t off) { return vesk_le32(m->sb + off); }
uint16_t sb16(const mount *m, size_t off) { return vesk_le16(m->sb + off); }

// Metadata checksums are CRC-32C without the final inversion, each chained
// on from a seed: the superblock's from all ones; the others from the
// volume's seed (the CRC of its UUID, or a seed of its own the superblock
// keeps so that the UUID can change), the inodes' and directories' further
// through the inode's number and generation. vesk_getcrc32c inverts on
// entry and on return, so a running value kept inverted chains through it
// unchanged: the inverted all-ones start is 0, and the stored checksum is
// the inverse of the last running value.
uint32_t crc_on(uint32_t running, const void *p, size_t n)
{
  return vesk_getcrc32c(running, p, (int32_t) n);
}

// The running value that an inode's own checksums and its directory
// blocks' and extent blocks' start from.
uint32_t inode_seed(const mount *m, uint32_t ino, const uint8_t *inode)
{
  uint8_t number[4];
  vesk_put_le32(number, ino);
  return crc_on(crc_on(m->csum_seed, number, 4), inode + ino_generation, 4);
}

// A checksum as stored against the one computed over what it covers; on a
// mismatch, the structure is refused with both values. The fuzzing build
// lets mismatches through, so that mutated structures reach the code that
// reads them.
int check_csum(uint32_t stored, uint32_t computed, const char *fmt, ...) VESK_PRINTF(3, 4);
int check_csum(uint32_t stored, uint32_t computed, const char *fmt, ...)
{
  if (stored == computed)
    return vesk_err_success;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  return vesk_err_success;
#endif
  char what[VESK_MAX_ERRMSG];
  va_list ap;
  va_start(ap, fmt);
  vesk_vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  return vesk_corrupt("%s: checksum 0x%08x, computed 0x%08x", what, stored, computed);
}

int read_at_block(mount *m, uint64_t block, uint32_t offset, size_t size, void *buf)
{
  return vesk_disk_read(m->disk, block << (m->log_block + 1), offset, size, buf);
}

bool group_has_super(const mount *m, uint64_t group)
{
  if (!(sb32(m, sb_feature_ro_compat) & ro_compat_sparse_super) || group <= 1)
    return true;
  if (!(group & 1))
    return false;
  for (uint64_t base : {3, 5, 7}) {
    uint64_t p = base;
    while (p < group)
      p *= base;
    if (p == group)
      return true;
  }
  return false;
}

int read_group_desc(mount *m, uint32_t group, uint8_t *desc)
{
  uint64_t position = (uint64_t) group << m->log_desc;
  uint64_t block = position >> (m->log_block + 10);
  uint32_t offset = (uint32_t) (position & (m->block_size - 1));
  if ((sb32(m, sb_feature_incompat) & incompat_meta_bg) && block >= sb32(m, sb_first_meta_bg)) {
    uint64_t first_group = block << (m->log_block + 10 - m->log_desc);
    block = first_group * sb32(m, sb_blocks_per_group);
    if (group_has_super(m, first_group))
      block++;
  } else {
    block++;
  }
  block += sb32(m, sb_first_data_block);
  if (!m->csum)
    return read_at_block(m, block, offset, gd_read_size, desc);
  // The checksum covers the whole descriptor: the group's number, then
  // the descriptor with its checksum field as zeros (its low 16 bits).
  const size_t size = (size_t) 1 << m->log_desc;
  uint8_t whole[gd_max_size];
  static_assert(gd_read_size <= gd_max_size);
  if (read_at_block(m, block, offset, size > gd_read_size ? size : gd_read_size, whole))
    return vesk_errno;
  uint8_t number[4];
  const uint8_t zero[2] = {};
  vesk_put_le32(number, group);
  uint32_t c = crc_on(crc_on(m->csum_seed, number, 4), whole, gd_checksum);
  c = crc_on(crc_on(c, zero, 2), whole + gd_checksum + 2, size - gd_checksum - 2);
  if (check_csum(vesk_le16(whole + gd_checksum), ~c & 0xFFFF, "ext2 group descriptor %u", group))
    return vesk_errno;
  vesk_memcpy(desc, whole, gd_read_size);
  return vesk_err_success;
}

// Checks an inode, whole (m->inode_size bytes, at least 128), against its
// checksum: the low 16 bits in the first 128 bytes, the high ones after
// them where the inode's extra fields reach that far; the computed value
// covers the inode with both fields as zeros.
int check_inode(const mount *m, uint32_t ino, const uint8_t *raw)
{
  const uint8_t zero[2] = {};
  const size_t size = m->inode_size > inode_read_size ? m->inode_size : inode_read_size;
  uint32_t c = crc_on(inode_seed(m, ino, raw), raw, ino_checksum_lo);
  c = crc_on(crc_on(c, zero, 2), raw + ino_checksum_lo + 2, inode_read_size - ino_checksum_lo - 2);
  uint32_t stored = vesk_le16(raw + ino_checksum_lo);
  bool high = size >= ino_checksum_hi + 2
              && inode_read_size + vesk_le16(raw + ino_extra_isize) >= ino_checksum_hi + 2;
  if (high) {
    stored |= (uint32_t) vesk_le16(raw + ino_checksum_hi) << 16;
    c = crc_on(c, raw + ino_extra_isize, ino_checksum_hi - ino_extra_isize);
    c = crc_on(crc_on(c, zero, 2), raw + ino_checksum_hi + 2, size - ino_checksum_hi - 2);
  } else if (size > inode_read_size) {
    c = crc_on(c, raw + inode_read_size, size - inode_read_size);
  }
  uint32_t computed = high ? ~c : ~c & 0xFFFF;
  return check_csum(stored, computed, "ext2 inode %u", ino);
}

int read_inode(mount *m, uint32_t ino, uint8_t *inode)
{
  uint32_t group = (ino - 1) / m->inodes_per_group;
  uint32_t index = (ino - 1) % m->inodes_per_group;
  uint8_t desc[gd_read_size];
  if (read_group_desc(m, group, desc))
    return vesk_errno;
  uint64_t table = vesk_le32(desc + gd_inode_table);
  if (m->log_desc >= 6)
    table |= (uint64_t) vesk_le32(desc + gd_inode_table_hi) << 32;
  uint32_t per_block = m->block_size / m->inode_size;
  uint64_t block = table + index / per_block;
  uint32_t offset = m->inode_size * (index % per_block);
  if (!m->inode_csum || m->inode_size <= inode_read_size) {
    if (read_at_block(m, block, offset, inode_read_size, inode))
      return vesk_errno;
    return m->inode_csum ? check_inode(m, ino, inode) : vesk_err_success;
  }
  // The checksum covers the whole inode.
  uint8_t small[1024];
  vesk_unique_ptr<uint8_t> big;
  uint8_t *raw = small;
  if (m->inode_size > sizeof small) {
    big.reset((uint8_t *) vesk_malloc(m->inode_size));
    if (!big)
      return vesk_errno;
    raw = big.get();
  }
  if (read_at_block(m, block, offset, m->inode_size, raw) || check_inode(m, ino, raw))
    return vesk_errno;
  vesk_memcpy(inode, raw, inode_read_size);
  return vesk_err_success;
}

int read_node_inode(node *n)
{
  if (n->inode_read)
    return vesk_err_success;
  if (read_inode(n->m, n->ino, n->inode))
    return vesk_errno;
  n->inode_read = 1;
  return vesk_err_success;
}

// Checks the superblock in m->sb and works out the geometry from it.
int check_super(mount *m)
{
  uint32_t rev = sb32(m, sb_rev_level);
  m->log_block = sb32(m, sb_log_block_size);
  m->inodes_per_group = sb32(m, sb_inodes_per_group);
  m->inode_size = rev == 0 ? 128 : sb16(m, sb_inode_size);
  if (sb16(m, sb_magic) != ext2_magic)
    return vesk_corrupt("not an ext2 filesystem");
  if (m->log_block >= max_log_block)
    return vesk_corrupt("not an ext2 filesystem: block size log %u above the limit %u",
                        m->log_block, max_log_block - 1);
  m->block_size = 1024u << m->log_block;
  if (m->inodes_per_group == 0)
    return vesk_corrupt("not an ext2 filesystem: 0 inodes per group");
  if (m->inode_size == 0 || m->inode_size > m->block_size)
    return vesk_corrupt("not an ext2 filesystem: inode size %u does not fit a %u-byte block",
                        m->inode_size, m->block_size);
  uint32_t incompat = sb32(m, sb_feature_incompat);
  if (rev != 0 && (incompat & ~incompat_supported))
    return vesk_corrupt("filesystem has unsupported incompatible features: 0x%x",
                        incompat & ~incompat_supported);
  if (rev != 0 && (sb32(m, sb_feature_ro_compat) & ro_compat_metadata_csum)) {
    if (m->sb[sb_checksum_type] != checksum_type_crc32c)
      return vesk_corrupt("ext2 superblock checksum type %u, not %u (crc32c)",
                          m->sb[sb_checksum_type], checksum_type_crc32c);
    if (check_csum(sb32(m, sb_checksum), ~crc_on(0, m->sb, sb_checksum), "ext2 superblock"))
      return vesk_errno;
    m->csum = true;
    m->inode_csum = sb32(m, sb_creator_os) != creator_os_hurd;
    m->csum_seed = (incompat & incompat_csum_seed) ? ~sb32(m, sb_checksum_seed)
                                                   : crc_on(0, m->sb + sb_uuid, 16);
  }
  m->log_desc = 5;
  uint16_t desc_size = sb16(m, sb_desc_size);
  if (rev != 0 && (incompat & incompat_64bit) && (desc_size & 0x1FE0)
      && (desc_size & (desc_size - 1)) == 0)
    m->log_desc = (unsigned) __builtin_ctz(desc_size);
  // A descriptor never spans more than one block.
  if (m->log_desc > m->log_block + 10)
    m->log_desc = 5;
  return vesk_err_success;
}

mount *do_mount(struct vesk_disk *disk)
{
  vesk_unique_ptr<mount> m((mount *) vesk_zalloc(sizeof(mount)));
  if (!m)
    return nullptr;
  m->disk = disk;
  m->root.m = m.get();
  m->root.ino = root_inode;
  if (vesk_disk_read(disk, 2, 0, sb_size, m->sb) || check_super(m.get())
      || read_node_inode(&m->root)) {
    // A volume whose structures lie past the end of the disk is no ext2.
    if (vesk_errno == vesk_err_range)
      vesk_corrupt("not an ext2 filesystem");
    return nullptr;
  }
  return m.release();
}

uint64_t inode_size64(const uint8_t *inode)
{
  return (uint64_t) vesk_le32(inode + ino_size_high) << 32 | vesk_le32(inode + ino_size);
}

// Checks one node of an extent tree: its header at hdr, in room bytes,
// below a node of depth `above` (max_extent_depth + 1 for the root).
// False, with what is wrong written to problem, for a node the walk must
// not use.
bool check_extent_header(const uint8_t *hdr, size_t room, unsigned above, char *problem,
                         size_t size)
{
  unsigned magic = vesk_le16(hdr), entries = vesk_le16(hdr + eh_entries);
  unsigned level = vesk_le16(hdr + eh_depth);
  unsigned slots = (unsigned) ((room - eh_size) / ee_size);
  if (magic != extent_magic)
    vesk_snprintf(problem, size, "extent node magic 0x%04x, not 0x%04x", magic, extent_magic);
  else if (level > max_extent_depth)
    vesk_snprintf(problem, size, "extent tree of depth %u, more than %u", level,
                  max_extent_depth);
  // Each level must be one below the one above it, so the descent ends.
  else if (above <= max_extent_depth && level + 1 != above)
    vesk_snprintf(problem, size, "extent node of depth %u under depth %u", level, above);
  // No node may claim more entries than it has room for.
  else if (entries > slots)
    vesk_snprintf(problem, size, "extent node claims %u entries, room for %u", entries, slots);
  else
    return true;
  return false;
}

// Finds the extent that maps file block `block`, and in *count how many
// blocks from it on continue that mapping (to the end of the extent, or of
// the hole up to the next extent the walk saw). Returns 0 for a hole (or an
// unwritten extent, which reads as zeros), all-ones with the error set on
// failure.
uint64_t extent_run(node *n, uint64_t block, uint64_t *count)
{
  mount *m = n->m;
  const uint8_t *hdr = n->inode + ino_block;
  size_t room = ino_block_bytes;
  vesk_unique_ptr<uint8_t> buf;
  unsigned depth = max_extent_depth + 1;
  // The first file block of the entry after the path taken, at any level:
  // nothing the walk finds below reaches it.
  uint64_t limit = UINT64_MAX;
  auto hole_to = [&](uint64_t end) {
    if (end > limit)
      end = limit;
    *count = end == UINT64_MAX || end <= block ? 1 : end - block;
    return 0;
  };

  uint64_t at_block = 0;  // of the node in hand, below the root
  for (;;) {
    char problem[120];
    if (!check_extent_header(hdr, room, depth, problem, sizeof problem)) {
      vesk_corrupt("invalid extent: ext2 inode %u: %s", n->ino, problem);
      return UINT64_MAX;
    }
    // A node below the root carries its checksum after its room for
    // entries; the root's is the inode's.
    if (hdr == buf.get() && m->csum) {
      size_t tail = eh_size + (size_t) vesk_le16(hdr + eh_max) * ee_size;
      if (tail + 4 > room) {
        vesk_corrupt_value("room for entries", vesk_le16(hdr + eh_max),
                           (room - eh_size - 4) / ee_size,
                           "ext2 inode %u: extent node at block %llu", n->ino,
                           (unsigned long long) at_block);
        return UINT64_MAX;
      }
      if (check_csum(vesk_le32(hdr + tail), ~crc_on(inode_seed(m, n->ino, n->inode), hdr, tail),
                     "ext2 inode %u: extent node at block %llu", n->ino,
                     (unsigned long long) at_block))
        return UINT64_MAX;
    }
    unsigned entries = vesk_le16(hdr + eh_entries);
    unsigned level = vesk_le16(hdr + eh_depth);
    depth = level;
    const uint8_t *e = hdr + eh_size;
    // The last entry that starts at or before the block.
    unsigned i = 0;
    while (i < entries && vesk_le32(e + i * ee_size) <= block)
      i++;
    if (i < entries && vesk_le32(e + i * ee_size) < limit)
      limit = vesk_le32(e + i * ee_size);
    // Nothing at or before the block: the file begins with a hole.
    if (i == 0)
      return hole_to(limit);
    if (level == 0) {
      const uint8_t *x = e + (i - 1) * ee_size;
      uint32_t first = vesk_le32(x + ee_block);
      uint16_t len = vesk_le16(x + ee_len);
      if (len > ee_init_max_len) {
        // Unwritten: the contents are zeros by definition.
        uint64_t end = (uint64_t) first + (len - ee_init_max_len);
        return hole_to(block < end ? end : limit);
      }
      if (block - first >= len)
        return hole_to(limit);
      uint64_t run = len - (block - first);
      if (limit != UINT64_MAX && run > limit - block)
        run = limit - block;
      uint64_t at = ((uint64_t) vesk_le16(x + ee_start_hi) << 32 | vesk_le32(x + ee_start_lo))
                    + (block - first);
      // Block 0 reads as a hole, and only that one block of the extent.
      *count = at == 0 ? 1 : run;
      return at;
    }
    const uint8_t *x = e + (i - 1) * ee_size;
    uint64_t child = (uint64_t) vesk_le16(x + ei_leaf_hi) << 32 | vesk_le32(x + ei_leaf_lo);
    if (!buf) {
      buf.reset((uint8_t *) vesk_malloc(m->block_size));
      if (!buf)
        return UINT64_MAX;
    }
    if (read_at_block(m, child, 0, m->block_size, buf.get())) {
      vesk_corrupt("invalid extent: ext2 inode %u: extent node at block %llu cannot be read: %s",
                   n->ino, (unsigned long long) child, vesk_errmsg);
      return UINT64_MAX;
    }
    at_block = child;
    hdr = buf.get();
    room = m->block_size;
  }
}

uint64_t indirect_block(node *n, uint64_t block)
{
  mount *m = n->m;
  const uint8_t *area = n->inode + ino_block;
  if (block < direct_blocks)
    return vesk_le32(area + 4 * block);

  const unsigned log_p = m->log_block + 8;  // pointers per block = 2^log_p
  const uint64_t p = 1ULL << log_p;
  uint64_t r = block - direct_blocks;
  unsigned levels;
  if (r < p) {
    levels = 1;
  } else if ((r -= p) < (p << log_p)) {
    levels = 2;
  } else {
    r -= p << log_p;
    if (3 * log_p < 64 && r >= (1ULL << (3 * log_p))) {
      vesk_corrupt("ext2fs doesn't support quadruple indirect blocks");
      return UINT64_MAX;
    }
    levels = 3;
  }
  uint32_t ptr = vesk_le32(area + 4 * (direct_blocks + levels - 1));
  for (unsigned level = levels; level-- > 0;) {
    if (ptr == 0)
      return 0;
    uint8_t raw[4];
    uint64_t index = (r >> (log_p * level)) & (p - 1);
    if (read_at_block(m, ptr, (uint32_t) (index * 4), 4, raw))
      return UINT64_MAX;
    ptr = vesk_le32(raw);
  }
  return ptr;
}

// The block map: a run of an extent, or one block of the indirect map
// (which the block read still merges with its neighbours on disk).
vesk_disk_addr_t get_run(vesk_fshelp_node_t fnode, vesk_disk_addr_t block, vesk_disk_addr_t *count)
{
  node *n = (node *) fnode;
  *count = 1;
  if (vesk_le32(n->inode + ino_flags) & flag_extents)
    return extent_run(n, block, count);
  return indirect_block(n, block);
}

vesk_ssize_t read_node(node *n, vesk_off_t pos, size_t len, char *buf,
                       vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr)
{
  return vesk_fshelp_read_file_runs(n->m->disk, (vesk_fshelp_node_t) n, notify, notify_data, pos,
                                    len, buf, get_run, inode_size64(n->inode),
                                    (int) n->m->log_block + 1, 0);
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (read_node_inode(n))
    return nullptr;
  if (vesk_le32(n->inode + ino_flags) & flag_encrypt) {
    vesk_error(vesk_err_unsupported, "symlink is encrypted");
    return nullptr;
  }
  // The target lies in the inode or in one block; a larger size is corrupt
  // (and a size of 0xFFFFFFFF must not wrap the allocation).
  uint64_t size = vesk_le32(n->inode + ino_size);
  if (size > n->m->block_size) {
    vesk_corrupt_value("size", size, n->m->block_size, "ext2 symbolic link inode %u", n->ino);
    return nullptr;
  }
  auto *target = (char *) vesk_malloc(size + 1);
  if (!target)
    return nullptr;
  if (size > fast_symlink_max) {
    if (read_node(n, 0, size, target) < 0) {
      vesk_free(target);
      return nullptr;
    }
  } else {
    vesk_memcpy(target, n->inode + ino_block, size);
  }
  target[size] = '\0';
  return target;
}

// The kind an entry's file type records; 0 when none is recorded.
int kind_of_file_type(uint8_t file_type)
{
  switch (file_type) {
  case 1: return vesk_fshelp_kind_file;
  case 2: return vesk_fshelp_kind_dir;
  case 7: return vesk_fshelp_kind_symlink;
  default: return vesk_fshelp_kind_skip;
  }
}

int kind_of_mode(const uint8_t *inode)
{
  switch (vesk_le16(inode + ino_mode) & mode_type) {
  case mode_file: return vesk_fshelp_kind_file;
  case mode_dir: return vesk_fshelp_kind_dir;
  case mode_symlink: return vesk_fshelp_kind_symlink;
  default: return vesk_fshelp_kind_skip;
  }
}

// A node for a directory entry, with its inode when it is already read.
node *make_node(node *dir, uint32_t ino, const uint8_t *inode)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (!n)
    return nullptr;
  n->m = dir->m;
  n->ino = ino;
  if (inode) {
    vesk_memcpy(n->inode, inode, inode_read_size);
    n->inode_read = 1;
  }
  return n;
}

// A node for a directory entry and its kind: from the entry's file type,
// or when none is recorded from the inode (read here). Null on failure.
node *entry_node(node *dir, uint32_t ino, uint8_t file_type, int *kind)
{
  if (file_type) {
    *kind = kind_of_file_type(file_type);
    return make_node(dir, ino, nullptr);
  }
  uint8_t inode[inode_read_size];
  if (read_inode(dir->m, ino, inode))
    return nullptr;
  *kind = kind_of_mode(inode);
  return make_node(dir, ino, inode);
}

// A record length as stored. Blocks of 64 KiB and more keep bits 16 and 17
// of a length in its low two bits (which lengths, multiples of 4, leave
// clear otherwise), and 0 or 65535 stands for the whole block.
uint32_t rec_len_of(const uint8_t *de, uint32_t block_size)
{
  uint32_t len = vesk_le16(de + de_rec_len);
  if (block_size < 65536)
    return len;
  if (len == 0 || len == 65535)
    return block_size;
  return (len & 65532) | ((len & 3) << 16);
}

// Where an index block keeps its limit and count: after the "." and ".."
// entries and the root information in the root, after the one empty entry
// over the whole block in a block below it. 0 for a block of neither shape.
size_t dx_count_at(const uint8_t *b, uint32_t block_size)
{
  uint32_t first = rec_len_of(b, block_size);
  if (first == block_size)
    return dx_node_entries;
  if (first == 12 && rec_len_of(b + 12, block_size) == block_size - 12
      && vesk_le32(b + dx_root_info) == 0 && b[dx_root_info + dx_info_length] == dx_info_size)
    return dx_root_info + dx_info_size;
  return 0;
}

// Checks one block of a directory (len bytes of it, the block's whole size
// unless the directory ends inside it) against its checksum, on volumes
// that have them: a block of entries keeps it in an entry of its own at
// its end that covers the entries before it; an index block (of the shape
// dx_count_at knows) after its room for pairs, covering the pairs in use.
int check_dir_block(const node *dir, uint64_t block, const uint8_t *b, size_t len)
{
  const mount *m = dir->m;
  if (!m->csum)
    return vesk_err_success;
  const uint32_t bs = m->block_size;
  if (len < bs)
    return vesk_corrupt_value("size", len, bs, "ext2 directory %u block %llu", dir->ino,
                              (unsigned long long) block);
  const uint32_t seed = inode_seed(m, dir->ino, dir->inode);
  const uint8_t *tail = b + bs - de_tail_size;
  if (vesk_le32(tail + de_inode) == 0 && rec_len_of(tail, bs) == de_tail_size
      && tail[de_name_len] == 0 && tail[de_file_type] == de_tail_type)
    return check_csum(vesk_le32(tail + de_tail_checksum), ~crc_on(seed, b, bs - de_tail_size),
                      "ext2 directory %u block %llu", dir->ino, (unsigned long long) block);
  if (size_t at = dx_count_at(b, bs)) {
    // Limit and count, the pairs, then 4 reserved bytes and the checksum.
    unsigned limit = vesk_le16(b + at), count = vesk_le16(b + at + 2);
    size_t room = (bs - at - 8) / dx_entry_size;
    if (limit > room)
      return vesk_corrupt_value("limit", limit, room, "ext2 directory %u index block %llu",
                                dir->ino, (unsigned long long) block);
    if (count > limit)
      return vesk_corrupt_value("count", count, limit, "ext2 directory %u index block %llu",
                                dir->ino, (unsigned long long) block);
    const uint8_t *dx_tail = b + at + (size_t) limit * dx_entry_size;
    const uint8_t zero[4] = {};
    uint32_t c = crc_on(seed, b, at + (size_t) count * dx_entry_size);
    c = crc_on(crc_on(c, dx_tail, 4), zero, 4);
    return check_csum(vesk_le32(dx_tail + 4), ~c, "ext2 directory %u index block %llu", dir->ino,
                      (unsigned long long) block);
  }
  return vesk_corrupt("ext2 directory %u block %llu carries no checksum", dir->ino,
                      (unsigned long long) block);
}

// An entry of a directory as walk_entries meets it. The name is not
// NUL-terminated and may be shorter than the entry says (cut by the end of
// the directory).
struct dir_entry {
  uint32_t pos;  // of its record in the directory
  const uint8_t *header;
  uint32_t rec_len;
  uint32_t ino;
  const char *name;
  size_t name_len;
  uint8_t file_type;
};

// Calls fn(entry) for each entry of a directory that has an inode and a
// name, in stored order from byte `from` (0, or the start of a record or
// of a block). A non-zero result stops the walk, a negative one as a
// failure. Returns 1 when stopped, 0 at the end or on failure (error set).
//
// The directory is read a block at a time, each block checked against its
// checksum where the volume has them. A record lies within its block: one
// that claims to run past it, or that is too short for its header or its
// name, is refused, so that damage never carries the walk into the middle
// of other records. A record length of 0 ends the walk quietly.
template <typename Fn>
int walk_entries(node *dir, uint32_t from, Fn fn)
{
  if (read_node_inode(dir))
    return 0;
  if (vesk_le32(dir->inode + ino_flags) & flag_encrypt) {
    vesk_error(vesk_err_unsupported, "directory is encrypted");
    return 0;
  }
  const uint32_t bs = dir->m->block_size;
  const unsigned shift = dir->m->log_block + 10;
  const uint64_t size = vesk_le32(dir->inode + ino_size);
  if (from >= size)
    return 0;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf)
    return 0;
  const uint8_t *b = buf.get();
  uint64_t pos = from;
  while (pos < size) {
    const uint64_t index = pos >> shift, start = index << shift;
    vesk_ssize_t got = read_node(dir, (vesk_off_t) start, bs, (char *) buf.get());
    if (got < 0 || check_dir_block(dir, index, b, (size_t) got))
      return 0;
    // Bytes of the block within the directory: all of it but at its end.
    const size_t len = (size_t) got;
    for (size_t off = (size_t) (pos - start); off < len && pos < size;) {
      if (off + de_header > len) {
        if (len < bs)
          return 0;  // a header cut by the end of the directory
        vesk_corrupt("ext2 directory %u, entry at byte %llu: %u bytes left in its block, "
                     "too few for a header",
                     dir->ino, (unsigned long long) pos, (unsigned) (bs - off));
        return 0;
      }
      const uint8_t *de = b + off;
      const uint32_t rec_len = rec_len_of(de, bs);
      if (rec_len == 0)
        return 0;
      if (rec_len < de_header) {
        vesk_corrupt("ext2 directory %u, entry at byte %llu: record length %u, shorter than "
                     "its %u-byte header",
                     dir->ino, (unsigned long long) pos, rec_len, (unsigned) de_header);
        return 0;
      }
      if (rec_len > bs - off) {
        vesk_corrupt_value("record length", rec_len, bs - off,
                           "ext2 directory %u, entry at byte %llu", dir->ino,
                           (unsigned long long) pos);
        return 0;
      }
      const uint32_t ino = vesk_le32(de + de_inode);
      const uint8_t name_len = de[de_name_len];
      if (ino && name_len) {
        if (name_len > rec_len - de_header) {
          vesk_corrupt_value("name length", name_len, rec_len - de_header,
                             "ext2 directory %u, entry at byte %llu", dir->ino,
                             (unsigned long long) pos);
          return 0;
        }
        size_t have = len - off - de_header;
        int res = fn(dir_entry{(uint32_t) pos, de, rec_len, ino, (const char *) de + de_header,
                               name_len < have ? name_len : have, de[de_file_type]});
        if (res < 0)
          return 0;
        if (res)
          return 1;
      }
      off += rec_len;
      pos += rec_len;
    }
  }
  return 0;
}

// Whether a stored name of len bytes, read as text (up to its first NUL),
// is `want` of want_len bytes.
bool name_is(const char *name, size_t len, const char *want, size_t want_len)
{
  if (len < want_len)
    return false;
  if (len > want_len && name[want_len] != '\0')
    return false;
  return __builtin_memcmp(name, want, want_len) == 0;
}

// Directory name hashes, as the format defines them: a "legacy" hash and
// two that fold the name in blocks through half of MD4 or through TEA,
// each over signed or unsigned chars.
namespace dirhash {

enum version : unsigned {
  legacy = 0,
  half_md4 = 1,
  tea = 2,
  legacy_unsigned = 3,
  half_md4_unsigned = 4,
  tea_unsigned = 5,
};

uint32_t rol(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

int char_value(uint8_t c, bool is_signed) { return is_signed ? (int) (int8_t) c : (int) c; }

uint32_t legacy_hash(const uint8_t *name, size_t len, bool is_signed)
{
  uint32_t hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
  for (size_t i = 0; i < len; i++) {
    uint32_t hash = hash1 + (hash0 ^ (uint32_t) (char_value(name[i], is_signed) * 7152373));
    if (hash & 0x80000000u)
      hash -= 0x7fffffffu;
    hash1 = hash0;
    hash0 = hash;
  }
  return hash0 << 1;
}

// Packs the name (len bytes left of it) into num words, padded with its
// length.
void pack(const uint8_t *msg, size_t len, uint32_t *buf, int num, bool is_signed)
{
  uint32_t pad = (uint32_t) len | ((uint32_t) len << 8);
  pad |= pad << 16;
  uint32_t val = pad;
  if (len > (size_t) num * 4)
    len = (size_t) num * 4;
  for (size_t i = 0; i < len; i++) {
    val = (uint32_t) char_value(msg[i], is_signed) + (val << 8);
    if (i % 4 == 3) {
      *buf++ = val;
      val = pad;
      num--;
    }
  }
  if (--num >= 0)
    *buf++ = val;
  while (--num >= 0)
    *buf++ = pad;
}

void half_md4_round(uint32_t buf[4], const uint32_t in[8])
{
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  constexpr uint32_t k2 = 013240474631u, k3 = 015666365641u;
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
#define VESK_MD4_STEP(fn, w, x, y, z, v, s) (w += fn(x, y, z) + (v), w = rol(w, s))
  VESK_MD4_STEP(f, a, b, c, d, in[0], 3);
  VESK_MD4_STEP(f, d, a, b, c, in[1], 7);
  VESK_MD4_STEP(f, c, d, a, b, in[2], 11);
  VESK_MD4_STEP(f, b, c, d, a, in[3], 19);
  VESK_MD4_STEP(f, a, b, c, d, in[4], 3);
  VESK_MD4_STEP(f, d, a, b, c, in[5], 7);
  VESK_MD4_STEP(f, c, d, a, b, in[6], 11);
  VESK_MD4_STEP(f, b, c, d, a, in[7], 19);
  VESK_MD4_STEP(g, a, b, c, d, in[1] + k2, 3);
  VESK_MD4_STEP(g, d, a, b, c, in[3] + k2, 5);
  VESK_MD4_STEP(g, c, d, a, b, in[5] + k2, 9);
  VESK_MD4_STEP(g, b, c, d, a, in[7] + k2, 13);
  VESK_MD4_STEP(g, a, b, c, d, in[0] + k2, 3);
  VESK_MD4_STEP(g, d, a, b, c, in[2] + k2, 5);
  VESK_MD4_STEP(g, c, d, a, b, in[4] + k2, 9);
  VESK_MD4_STEP(g, b, c, d, a, in[6] + k2, 13);
  VESK_MD4_STEP(h, a, b, c, d, in[3] + k3, 3);
  VESK_MD4_STEP(h, d, a, b, c, in[7] + k3, 9);
  VESK_MD4_STEP(h, c, d, a, b, in[2] + k3, 11);
  VESK_MD4_STEP(h, b, c, d, a, in[6] + k3, 15);
  VESK_MD4_STEP(h, a, b, c, d, in[1] + k3, 3);
  VESK_MD4_STEP(h, d, a, b, c, in[5] + k3, 9);
  VESK_MD4_STEP(h, c, d, a, b, in[0] + k3, 11);
  VESK_MD4_STEP(h, b, c, d, a, in[4] + k3, 15);
#undef VESK_MD4_STEP
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

void tea_round(uint32_t buf[4], const uint32_t in[4])
{
  uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
  uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 0; n < 16; n++) {
    sum += 0x9E3779B9u;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  buf[0] += b0;
  buf[1] += b1;
}

// The hash of a name under the directory's hash version and the volume's
// seed; false for a version this driver does not know.
bool hash(unsigned v, const uint8_t seed[16], const char *text, size_t len, uint32_t *out)
{
  const auto *name = (const uint8_t *) text;
  uint32_t buf[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  uint32_t words[4];
  for (int i = 0; i < 4; i++)
    words[i] = vesk_le32(seed + 4 * i);
  if (words[0] || words[1] || words[2] || words[3])
    vesk_memcpy(buf, words, sizeof buf);
  uint32_t h;
  uint32_t in[8];
  switch (v) {
  case legacy:
  case legacy_unsigned:
    h = legacy_hash(name, len, v == legacy);
    break;
  case half_md4:
  case half_md4_unsigned:
    for (size_t at = 0; at < len; at += 32) {
      pack(name + at, len - at, in, 8, v == half_md4);
      half_md4_round(buf, in);
    }
    h = buf[1];
    break;
  case tea:
  case tea_unsigned:
    for (size_t at = 0; at < len; at += 16) {
      pack(name + at, len - at, in, 4, v == tea);
      tea_round(buf, in);
    }
    h = buf[0];
    break;
  default:
    return false;
  }
  h &= ~1u;
  // The top value marks the end of a listing in the format's readers.
  if (h == 0xfffffffeu)
    h = 0xfffffffcu;
  *out = h;
  return true;
}

}  // namespace dirhash

// One block of a directory, whole, checked against its checksum.
bool read_dir_block(node *dir, uint64_t block, uint8_t *buf)
{
  uint32_t bs = dir->m->block_size;
  uint64_t size = vesk_le32(dir->inode + ino_size);
  if (block >= size / bs)
    return false;
  return read_node(dir, (vesk_off_t) (block * bs), bs, (char *) buf) == (vesk_ssize_t) bs
         && check_dir_block(dir, block, buf, bs) == vesk_err_success;
}

// The index pairs at `at` of an index block: limit and count, then count
// pairs, the first of which carries no hash. Picks the pair for `hash`
// (the last whose hash is not above it) and stores its index; false when
// the header does not fit the block.
bool dx_pick(const uint8_t *b, size_t at, uint32_t block_size, uint32_t hash, unsigned *pick,
             unsigned *count)
{
  if (at + dx_entry_size > block_size)
    return false;
  unsigned limit = vesk_le16(b + at), n = vesk_le16(b + at + 2);
  if (n == 0 || n > limit || at + (size_t) limit * dx_entry_size > block_size)
    return false;
  unsigned lo = 1, hi = n;
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    if (vesk_le32(b + at + (size_t) mid * dx_entry_size) > hash)
      hi = mid;
    else
      lo = mid + 1;
  }
  *pick = lo - 1;
  *count = n;
  return true;
}

// Looks the name up in a leaf block of entries; a node, or null.
node *leaf_find(node *dir, const uint8_t *b, const char *name, size_t name_len, int *kind)
{
  uint32_t bs = dir->m->block_size;
  for (size_t pos = 0; pos + de_header <= bs;) {
    unsigned rec_len = rec_len_of(b + pos, bs);
    if (rec_len < de_header || rec_len > bs - pos)
      return nullptr;
    unsigned n = b[pos + de_name_len];
    if (vesk_le32(b + pos + de_inode) && n == name_len && n <= rec_len - de_header
        && vesk_memcmp(b + pos + de_header, name, n) == 0) {
      node *found = entry_node(dir, vesk_le32(b + pos + de_inode), b[pos + de_file_type], kind);
      if (found && *kind == vesk_fshelp_kind_skip) {
        vesk_free(found);
        return nullptr;
      }
      return found;
    }
    pos += rec_len;
  }
  return nullptr;
}

// Finds a name through a directory's hash index: the root, at most two
// index blocks and the leaf the hash leads to (and the leaves after it
// while their first hash continues a run of equal hashes). Null when the
// index does not lead to the name, for whatever reason: the caller then
// reads the directory whole, so a damaged index hides nothing.
node *index_find(node *dir, const char *name, int *kind)
{
  mount *m = dir->m;
  uint32_t bs = m->block_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf || !read_dir_block(dir, 0, buf.get()))
    return nullptr;
  uint8_t *b = buf.get();
  const uint8_t *info = b + dx_root_info;
  unsigned version = info[dx_info_hash_version];
  unsigned levels = info[dx_info_levels];
  if (vesk_le32(info) != 0 || info[dx_info_length] != dx_info_size || levels > dx_max_levels)
    return nullptr;
  if (version <= dirhash::tea && (sb32(m, sb_flags) & sb_flag_unsigned_hash))
    version += dirhash::legacy_unsigned;
  size_t len = vesk_strlen(name);
  uint32_t hash;
  if (len == 0 || len > 255 || !dirhash::hash(version, m->sb + sb_hash_seed, name, len, &hash))
    return nullptr;

  size_t at = dx_root_info + dx_info_size;
  for (unsigned level = 0;; level++) {
    unsigned pick, count;
    if (!dx_pick(b, at, bs, hash, &pick, &count))
      return nullptr;
    if (level < levels) {
      uint32_t child = vesk_le32(b + at + (size_t) pick * dx_entry_size + 4);
      if (!read_dir_block(dir, child, b))
        return nullptr;
      at = dx_node_entries;
      continue;
    }
    // The last index level: its pair's leaf, then the leaves of the pairs
    // after it whose hash continues this one (the low bit marks a run of
    // equal hashes split across leaves).
    vesk_unique_ptr<uint8_t> leaf((uint8_t *) vesk_malloc(bs));
    if (!leaf)
      return nullptr;
    for (unsigned i = pick; i < count; i++) {
      const uint8_t *pair = b + at + (size_t) i * dx_entry_size;
      if (i > pick && (vesk_le32(pair) & ~1u) != hash)
        break;
      if (!read_dir_block(dir, vesk_le32(pair + 4), leaf.get()))
        return nullptr;
      if (node *n = leaf_find(dir, leaf.get(), name, len, kind))
        return n;
      if (i + 1 < count && !(vesk_le32(pair + dx_entry_size) & 1))
        break;
    }
    return nullptr;
  }
}

// Looks a name up entry by entry, from where the last lookup in the
// directory found its name (the shared resume hint). Only the entry found
// becomes a node; an entry that records no file type still has its inode
// read on the way, as its kind decides whether it can match.
//
// A resumed walk starts at the start of the block that holds the hinted
// entry, as records never cross a block: it then follows the block's
// records as they stand now, so an entry deleted since (merged into the
// record before it, its bytes left in place) is not met where it was, and
// the hint is dropped.
int scan_find(node *dir, const char *want, node **found, int *kind)
{
  *found = nullptr;
  mount *m = dir->m;
  const size_t want_len = vesk_strlen(want);
  const uint32_t block_mask = ~(m->block_size - 1);
  auto key = vesk_fs_internal::hint_dir_of(
      "ext2", m->disk, vesk_le64(m->sb + sb_uuid) ^ vesk_le64(m->sb + sb_uuid + 8), dir->ino);
  return vesk_fs_internal::hinted_scan(key, [&](uint64_t from, uint64_t,
                                                vesk_fs_internal::hint_search &search) {
    walk_entries(dir, (uint32_t) from, [&](const dir_entry &e) {
      uint64_t fp = vesk_fs_internal::fingerprint(e.header, de_header);
      fp = vesk_fs_internal::fingerprint(e.name, e.name_len, fp);
      vesk_fs_internal::hint_entry at{e.pos & block_mask, (uint64_t) e.pos + e.rec_len, fp, 0};
      return search.visit(at, [&] {
        uint8_t inode[inode_read_size];
        int k;
        if (e.file_type) {
          k = kind_of_file_type(e.file_type);
        } else {
          if (read_inode(m, e.ino, inode))
            return -1;
          k = kind_of_mode(inode);
        }
        if (k == vesk_fshelp_kind_skip || !name_is(e.name, e.name_len, want, want_len))
          return 0;
        *found = make_node(dir, e.ino, e.file_type ? nullptr : inode);
        if (!*found)
          return -1;
        *kind = k;
        return 1;
      }) ? 1 : 0;
    });
    return vesk_errno;
  });
}

// The path walk's lookup: through the hash index when the directory has
// one, else (or when the index misses) entry by entry.
int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  *found = nullptr;
  if (read_node_inode(dir))
    return vesk_errno;
  uint32_t flags = vesk_le32(dir->inode + ino_flags);
  if ((flags & flag_index) && !(flags & flag_encrypt)) {
    if (node *n = index_find(dir, name, kind)) {
      *found = (vesk_fshelp_node_t) n;
      return vesk_err_success;
    }
    vesk_errno = vesk_err_success;
    vesk_dprintf("ext2", "hash index of directory %u does not lead to `%s'; reading it whole\n",
                 dir->ino, name);
  }
  node *n = nullptr;
  int err = scan_find(dir, name, &n, kind);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

// A directory listing. Every entry is reported with its inode's
// modification time, and those inodes lie all over the inode tables (a
// hashed directory stores its entries in hash order). So the entries are
// taken in batches: each batch's inodes are read in the order of their
// numbers, a stretch of inode table at a time, and the batch is then
// reported in stored order. The first batch is one entry (a probe stops at
// the first entry: it reads one inode); the others are as large as a few
// megabytes of memory allow, so that even a directory of a few hundred
// thousand entries passes over its inode table once.
class lister {
 public:
  lister(node *dir, vesk_fs_dir_hook_t hook, void *hook_data)
      : dir_(dir), m_(dir->m), hook_(hook), hook_data_(hook_data)
  {
  }

  // Returns with the error state of the listing.
  void run()
  {
    int stopped =
        walk_entries(dir_, 0, [&](const dir_entry &e) {
          return add(e.ino, e.name, e.name_len, e.file_type) ? 0 : -1;
    });
    if (stopped || done_)
      return;
    // The entries gathered before the walk ended, then the walk's error,
    // or else the first inode refused as damaged.
    vesk::saved_error e;
    e.take();
    report();
    if (done_)
      return;
    if (e.code || !damaged_.code)
      e.restore();
    else
      damaged_.restore();
  }

 private:
  static constexpr unsigned max_batch = 262144;
  static constexpr size_t max_names = 4 * 1024 * 1024;
  static constexpr uint32_t max_window = 256 * 1024;

  struct entry {
    uint32_t ino;
    uint32_t name_at;
    uint8_t file_type;
    uint8_t state;  // unread, read_ok or unreadable
    uint8_t kind;   // from the inode's mode, once read
    uint32_t mtime;
  };
  enum : uint8_t { unread, read_ok, unreadable };

  // Adds an entry; reports the batch when it is full. False when the
  // listing ends here (stopped by the hook, failed, or out of memory).
  bool add(uint32_t ino, const char *name, size_t name_len, uint8_t file_type)
  {
    // The name as text: up to its first NUL.
    size_t text = 0;
    while (text < name_len && name[text])
      text++;
    name_len = text;
    size_t len = name_len + 1;
    if (count_ == room_ && !grow())
      return false;
    if (names_used_ + len > names_room_ && !grow_names(len))
      return false;
    vesk_memcpy(names_.get() + names_used_, name, name_len);
    names_.get()[names_used_ + name_len] = '\0';
    entries_.get()[count_++] = {ino, (uint32_t) names_used_, file_type, unread, 0, 0};
    names_used_ += len;
    if (count_ >= batch_ || names_used_ >= max_names) {
      report();
      if (done_)
        return false;
      batch_ = max_batch;
    }
    return true;
  }

  bool grow()
  {
    unsigned room = room_ ? room_ * 2 : 16;
    if (room > max_batch)
      room = max_batch;
    auto *e = (entry *) vesk_malloc(room * sizeof(entry));
    auto *order = (uint32_t *) vesk_malloc(room * sizeof(uint32_t));
    if (!e || !order) {
      vesk_free(e);
      vesk_free(order);
      return false;
    }
    if (count_)
      vesk_memcpy(e, entries_.get(), count_ * sizeof(entry));
    entries_.reset(e);
    order_.reset(order);
    room_ = room;
    return true;
  }

  bool grow_names(size_t len)
  {
    size_t room = names_room_ ? names_room_ * 2 : 4096;
    while (room < names_used_ + len)
      room *= 2;
    auto *n = (char *) vesk_malloc(room);
    if (!n)
      return false;
    if (names_used_)
      vesk_memcpy(n, names_.get(), names_used_);
    names_.reset(n);
    names_room_ = room;
    return true;
  }

  // Reads the batch's inodes, then hands its entries to the hook in order.
  void report()
  {
    read_inodes();
    if (!damaged_.code && batch_damaged_.code)
      damaged_ = batch_damaged_;
    entry *e = entries_.get();
    for (unsigned i = 0; i < count_ && !done_; i++) {
      struct vesk_dir_entry_info info = {};
      int kind;
      if (e[i].file_type) {
        kind = kind_of_file_type(e[i].file_type);
      } else if (e[i].state == read_ok) {
        kind = e[i].kind;
      } else {
        // The kind was to come from an inode that cannot be read: the
        // listing ends here, with that inode's error.
        failed_.restore();
        done_ = true;
        break;
      }
      info.is_dir = kind == vesk_fshelp_kind_dir;
      if (e[i].state == read_ok) {
        info.has_mtime = 1;
        info.mtime = e[i].mtime;
      }
      if (hook_(names_.get() + e[i].name_at, &info, hook_data_))
        done_ = true;
    }
    count_ = 0;
    names_used_ = 0;
  }

  void keep(entry &e, const uint8_t *inode)
  {
    e.state = read_ok;
    e.kind = (uint8_t) kind_of_mode(inode);
    e.mtime = vesk_le32(inode + ino_mtime);
  }

  // A failed read: the first one, in stored order, of an entry whose kind
  // depends on it is the error the listing ends with. An inode refused as
  // damaged (it, or its group's descriptor, fails its checksum) leaves its
  // entry without a time as a failed read does, and the first such refusal
  // is the listing's error after its last entry.
  void lost(entry &e, unsigned index)
  {
    e.state = unreadable;
    vesk::saved_error err;
    err.take();
    if (!e.file_type && index < failed_index_) {
      failed_index_ = index;
      failed_ = err;
    }
    if (err.code == vesk_err_fs_invalid && !damaged_.code && index < damaged_index_) {
      damaged_index_ = index;
      batch_damaged_ = err;
    }
  }

  void read_inodes()
  {
    entry *e = entries_.get();
    uint32_t *order = order_.get();
    for (unsigned i = 0; i < count_; i++)
      order[i] = i;
    std::sort(order, order + count_, [e](uint32_t a, uint32_t b) { return e[a].ino < e[b].ino; });
    failed_index_ = UINT32_MAX;
    damaged_index_ = UINT32_MAX;
    batch_damaged_.code = 0;
    // The bytes of an inode a stretch must hold: all of them when their
    // checksum is checked.
    const size_t whole = m_->inode_csum && m_->inode_size > inode_read_size ? m_->inode_size
                                                                           : inode_read_size;

    const uint32_t bs = m_->block_size;
    const uint32_t per_block = bs / m_->inode_size;
    const uint32_t table_blocks = (m_->inodes_per_group + per_block - 1) / per_block;
    uint32_t group = UINT32_MAX;
    uint64_t table = 0;
    bool table_ok = false;
    for (unsigned k = 0; k < count_; k++) {
      entry &x = e[order[k]];
      uint32_t g = (x.ino - 1) / m_->inodes_per_group;
      uint32_t index = (x.ino - 1) % m_->inodes_per_group;
      if (g != group) {
        group = g;
        uint8_t desc[gd_read_size];
        table_ok = read_group_desc(m_, g, desc) == vesk_err_success;
        vesk_errno = vesk_err_success;
        table = vesk_le32(desc + gd_inode_table);
        if (m_->log_desc >= 6)
          table |= (uint64_t) vesk_le32(desc + gd_inode_table_hi) << 32;
      }
      uint64_t block = table + index / per_block;
      uint32_t offset = m_->inode_size * (index % per_block);
      if (table_ok && !(block >= win_block_ && block - win_block_ < win_blocks_)) {
        // A new stretch: from this block on, as far as the inodes of this
        // group still wanted lie within the window's reach.
        uint32_t first = index / per_block;
        uint32_t last = first;
        uint32_t reach = max_window / bs ? max_window / bs : 1;
        for (unsigned j = k + 1; j < count_; j++) {
          const entry &y = e[order[j]];
          if ((y.ino - 1) / m_->inodes_per_group != g)
            break;
          uint32_t b = ((y.ino - 1) % m_->inodes_per_group) / per_block;
          if (b - first >= reach)
            break;
          last = b;
        }
        if (last >= table_blocks)
          last = first;
        load_window(block, last - first + 1);
      }
      size_t at = block >= win_block_ && block - win_block_ < win_blocks_
                      ? (size_t) (block - win_block_) * bs + offset
                      : SIZE_MAX;
      if (at != SIZE_MAX && at + whole <= (size_t) win_blocks_ * bs) {
        if (!m_->inode_csum || check_inode(m_, x.ino, window_.get() + at) == vesk_err_success)
          keep(x, window_.get() + at);
        else
          lost(x, order[k]);
        continue;
      }
      // Not in a stretch read whole: the inode on its own.
      uint8_t inode[inode_read_size];
      if (read_inode(m_, x.ino, inode) == vesk_err_success)
        keep(x, inode);
      else
        lost(x, order[k]);
    }
  }

  void load_window(uint64_t block, uint32_t blocks)
  {
    win_blocks_ = 0;
    size_t bytes = (size_t) blocks * m_->block_size;
    if (bytes > window_room_) {
      window_.reset((uint8_t *) vesk_malloc(bytes));
      window_room_ = window_ ? bytes : 0;
      if (!window_) {
        vesk_errno = vesk_err_success;
        return;
      }
    }
    if (read_at_block(m_, block, 0, bytes, window_.get()) != vesk_err_success) {
      vesk_errno = vesk_err_success;
      return;
    }
    win_block_ = block;
    win_blocks_ = blocks;
  }

  node *dir_;
  mount *m_;
  vesk_fs_dir_hook_t hook_;
  void *hook_data_;
  bool done_ = false;
  unsigned batch_ = 1;
  unsigned count_ = 0, room_ = 0;
  vesk_unique_ptr<entry> entries_;
  vesk_unique_ptr<uint32_t> order_;
  vesk_unique_ptr<char> names_;
  size_t names_used_ = 0, names_room_ = 0;
  vesk_unique_ptr<uint8_t> window_;
  size_t window_room_ = 0;
  uint64_t win_block_ = 0;
  uint32_t win_blocks_ = 0;
  uint32_t failed_index_ = UINT32_MAX;
  vesk::saved_error failed_;
  uint32_t damaged_index_ = UINT32_MAX;
  vesk::saved_error batch_damaged_, damaged_;
};

constexpr shell_hooks<::mount, node> hooks = {
  .name = "ext2",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid | op_mtime},
  .mount = [](struct vesk_device *device) { return do_mount(device->disk); },
  .root = [](::mount *v) { return &v->root; },
  .lookup = ::lookup,
  .symlink = read_symlink,
  // Entries with their inodes' times, read in batches (see lister).
  .list = [](::mount *, node *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    lister(dir, hook, hook_data).run();
  },
  .open_found = [](::mount *, node *found, struct vesk_file *file) -> int {
    if (read_node_inode(found))
      return vesk_errno;
    if (vesk_le32(found->inode + ino_flags) & flag_encrypt)
      return vesk_error(vesk_err_unsupported, "file is encrypted");
    file->size = inode_size64(found->inode);
    return vesk_err_success;
  },
  .read = [](::mount *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_node(n, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](::mount *v) { return vesk_strndup((const char *) v->sb + sb_volume_name, 16); },
  .uuid = [](::mount *v) { return vesk_fshelp_uuid_text(v->sb + sb_uuid); },
  .mtime = [](::mount *v) { return (int64_t) sb32(v, sb_wtime); },
};
using ext2 = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_ext2_init(void) { ext2::start(); }
extern "C" VESK_EXPORT void vesk_ext2_fini(void) { ext2::stop(); }
