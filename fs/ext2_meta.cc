// ext2/3/4: the superblock and the geometry it gives, group descriptors,
// inodes, and the metadata checksums that cover them.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"
#include "ext2_internal.h"
#include "kept.h"

#include <cstdarg>
#include <cstring>
#include <type_traits>

namespace vesk::ext2 {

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

uint32_t node_seed(const node *n)
{
  if (!n->seed_known) {
    n->seed = inode_seed(n->m, n->ino, n->inode);
    n->seed_known = true;
  }
  return n->seed;
}

// The superblock's checksum covers all of it before the checksum.
uint32_t super_csum(const uint8_t *sb) { return ~crc_on(0, sb, sb_checksum); }

int read_at_block(mount *m, uint64_t block, uint32_t offset, size_t size, void *buf,
                  uint64_t *stamp)
{
  if (stamp)
    return vesk_disk_read_stamped(m->disk, block << (m->log_block + 1), offset, size, buf, stamp);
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

// Where group's descriptor lies, in bytes from the start of the volume.
uint64_t desc_byte(const mount *m, uint32_t group)
{
  uint64_t position = (uint64_t) group << m->log_desc;
  uint64_t block = position >> (m->log_block + 10);
  uint32_t offset = (uint32_t) (position & (m->block_size - 1));
  // The table follows the block that holds the superblock (byte 1024):
  // block 1 with 1 KiB blocks, block 0 with larger ones, whatever the
  // first data block (0 on 1 KiB volumes with bigalloc, where block 1 is
  // still the superblock's). With meta_bg, the descriptor blocks from
  // s_first_meta_bg on each lie in the first group of the groups they
  // describe, after that group's superblock copy if it has one; in group 0
  // that copy is the superblock itself.
  const uint64_t super_block = m->log_block == 0 ? 1 : 0;
  if ((sb32(m, sb_feature_incompat) & incompat_meta_bg) && block >= sb32(m, sb_first_meta_bg)) {
    uint64_t first_group = block << (m->log_block + 10 - m->log_desc);
    if (first_group == 0)
      block = super_block + 1;
    else
      block = first_group * sb32(m, sb_blocks_per_group) + sb32(m, sb_first_data_block)
              + (group_has_super(m, first_group) ? 1 : 0);
  } else {
    block += super_block + 1;
  }
  return (block << (m->log_block + 10)) + offset;
}

// A descriptor's checksum covers the whole descriptor (1 << log_desc
// bytes): the group's number, then the descriptor with its checksum field
// as zeros; the low 16 bits are kept.
uint16_t desc_csum(const mount *m, uint32_t group, const uint8_t *desc)
{
  // One run over [group][descriptor with its checksum as zeros], the same
  // as chaining through the number and the parts around the field.
  const size_t size = (size_t) 1 << m->log_desc;
  const size_t head = size < gd_read_size ? size : gd_read_size;
  uint8_t run[4 + gd_read_size];
  vesk_put_le32(run, group);
  std::memcpy(run + 4, desc, head);
  std::memset(run + 4 + gd_checksum, 0, 2);
  uint32_t c = crc_on(m->csum_seed, run, 4 + head);
  if (size > head)
    c = crc_on(c, desc + head, size - head);
  return (uint16_t) ~c;
}

int read_group_desc(mount *m, uint32_t group, uint8_t *desc)
{
  const uint64_t at = desc_byte(m, group);
  if (!m->csum)
    return vesk_disk_read(m->disk, at >> 9, at & 511, gd_read_size, desc);
  const size_t size = (size_t) 1 << m->log_desc;
  uint8_t whole[gd_max_size];
  static_assert(gd_read_size <= gd_max_size);
  uint64_t stamp;
  if (vesk_disk_read_stamped(m->disk, at >> 9, at & 511, size > gd_read_size ? size : gd_read_size,
                             whole, &stamp))
    return vesk_errno;
  if (!known_sound({m->csum_seed, sound_kind::ext2_desc, group}, whole, size, stamp)) {
    if (check_csum(vesk_le16(whole + gd_checksum), desc_csum(m, group, whole),
                   "ext2 group descriptor %u", group))
      return vesk_errno;
    remember_sound({m->csum_seed, sound_kind::ext2_desc, group}, whole, size, stamp);
  }
  vesk_memcpy(desc, whole, gd_read_size);
  return vesk_err_success;
}

// The first block of the inode table a descriptor names.
uint64_t inode_table(const mount *m, const uint8_t *desc)
{
  uint64_t table = vesk_le32(desc + gd_inode_table);
  if (m->log_desc >= 6)
    table |= (uint64_t) vesk_le32(desc + gd_inode_table_hi) << 32;
  return table;
}

// An inode's checksum, over the whole inode (m->inode_size bytes, at least
// 128) with its checksum fields as zeros: the low 16 bits are kept in the
// first 128 bytes, the high ones after them where the inode's extra fields
// reach that far (*high).
uint32_t inode_csum(const mount *m, uint32_t ino, const uint8_t *raw, bool *high)
{
  const size_t size = m->inode_size > inode_read_size ? m->inode_size : inode_read_size;
  *high = size >= ino_checksum_hi + 2
          && inode_read_size + vesk_le16(raw + ino_extra_isize) >= ino_checksum_hi + 2;
  // One run over [number][generation][inode with its checksum fields as
  // zeros] from the volume's seed: the same as chaining through the
  // inode's seed and the parts around the fields, in one call.
  constexpr size_t head_max = 256;
  static_assert(ino_checksum_hi + 2 <= head_max);
  const size_t head = size < head_max ? size : head_max;
  uint8_t run[8 + head_max];
  vesk_put_le32(run, ino);
  std::memcpy(run + 4, raw + ino_generation, 4);
  std::memcpy(run + 8, raw, head);
  std::memset(run + 8 + ino_checksum_lo, 0, 2);
  if (*high)
    std::memset(run + 8 + ino_checksum_hi, 0, 2);
  uint32_t c = crc_on(m->csum_seed, run, 8 + head);
  if (size > head)
    c = crc_on(c, raw + head, size - head);
  return *high ? ~c : ~c & 0xFFFF;
}

// Checks an inode, whole, against its checksum; stamp is its bytes' (0
// when they have none).
int check_inode(const mount *m, uint32_t ino, const uint8_t *raw, uint64_t stamp)
{
  const size_t size = m->inode_size > inode_read_size ? m->inode_size : inode_read_size;
  if (known_sound({m->csum_seed, sound_kind::ext2_inode, ino}, raw, size, stamp))
    return vesk_err_success;
  bool high;
  uint32_t computed = inode_csum(m, ino, raw, &high);
  uint32_t stored = vesk_le16(raw + ino_checksum_lo);
  if (high)
    stored |= (uint32_t) vesk_le16(raw + ino_checksum_hi) << 16;
  if (check_csum(stored, computed, "ext2 inode %u", ino))
    return vesk_errno;
  remember_sound({m->csum_seed, sound_kind::ext2_inode, ino}, raw, size, stamp);
  return vesk_err_success;
}

// The block of the inode table that holds inode ino, and its place there.
static int locate_inode(mount *m, uint32_t ino, uint64_t *block, uint32_t *offset)
{
  // The groups of inodes past the volume's count are not checked: a
  // number past it is damage.
  if (ino == 0 || ino > m->inodes_count)
    return vesk_corrupt("ext2 inode %u: number out of range 1 to %u", ino, m->inodes_count);
  uint32_t group = (ino - 1) / m->inodes_per_group;
  uint32_t index = (ino - 1) % m->inodes_per_group;
  uint8_t desc[gd_read_size];
  if (read_group_desc(m, group, desc))
    return vesk_errno;
  uint32_t per_block = m->block_size / m->inode_size;
  *block = inode_table(m, desc) + index / per_block;
  *offset = m->inode_size * (index % per_block);
  return vesk_err_success;
}

int read_inode(mount *m, uint32_t ino, uint8_t *inode)
{
  uint64_t block = 0;
  uint32_t offset = 0;
  if (locate_inode(m, ino, &block, &offset))
    return vesk_errno;
  uint64_t stamp;
  if (!m->inode_csum || m->inode_size <= inode_read_size) {
    if (read_at_block(m, block, offset, inode_read_size, inode, &stamp))
      return vesk_errno;
    return m->inode_csum ? check_inode(m, ino, inode, stamp) : vesk_err_success;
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
  if (read_at_block(m, block, offset, m->inode_size, raw, &stamp)
      || check_inode(m, ino, raw, stamp))
    return vesk_errno;
  vesk_memcpy(inode, raw, inode_read_size);
  return vesk_err_success;
}

// The seconds are signed, as the kernel reads them (a time before 1970 is
// negative); inodes whose extra fields reach the time's extra word take
// its two low bits as the seconds' bits 32 and 33, for times past 2038.
int64_t inode_mtime(const uint8_t *inode, uint32_t extra)
{
  return (int32_t) vesk_le32(inode + ino_mtime) + ((int64_t) (extra & 3) << 32);
}

static bool has_mtime_extra(size_t len, const uint8_t *inode)
{
  return len >= ino_mtime_extra + 4
         && inode_read_size + vesk_le16(inode + ino_extra_isize) >= ino_mtime_extra + 4;
}

int64_t inode_mtime(const uint8_t *inode, size_t len)
{
  return inode_mtime(inode, has_mtime_extra(len, inode) ? vesk_le32(inode + ino_mtime_extra) : 0u);
}

int read_inode_mtime_extra(mount *m, uint32_t ino, uint32_t *extra)
{
  *extra = 0;
  if (m->inode_size < ino_mtime_extra + 4)
    return vesk_err_success;
  uint64_t block = 0;
  uint32_t offset = 0;
  uint8_t raw[ino_mtime_extra + 4];
  if (locate_inode(m, ino, &block, &offset) || read_at_block(m, block, offset, sizeof raw, raw))
    return vesk_errno;
  if (has_mtime_extra(sizeof raw, raw))
    *extra = vesk_le32(raw + ino_mtime_extra);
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
  uint32_t incompat = sb32(m, sb_feature_incompat);
  // An external journal (mke2fs -O journal_dev) has the magic and none of
  // a volume's inodes: refused for its feature, as a volume of ours.
  if (rev != 0 && (incompat & incompat_journal_dev)) {
    vesk_fs_recognised();
    return vesk_corrupt("filesystem has unsupported incompatible features: 0x%x",
                        incompat & ~incompat_supported);
  }
  if (m->inodes_per_group == 0)
    return vesk_corrupt("not an ext2 filesystem: 0 inodes per group");
  if (sb32(m, sb_blocks_per_group) == 0)
    return vesk_corrupt("not an ext2 filesystem: 0 blocks per group");
  if (m->inode_size == 0 || m->inode_size > m->block_size)
    return vesk_corrupt("not an ext2 filesystem: inode size %u does not fit a %u-byte block",
                        m->inode_size, m->block_size);
  vesk_fs_recognised();
  if (rev != 0 && (incompat & ~incompat_supported))
    return vesk_corrupt("filesystem has unsupported incompatible features: 0x%x",
                        incompat & ~incompat_supported);
  if (rev != 0 && (sb32(m, sb_feature_ro_compat) & ro_compat_metadata_csum)) {
    if (m->sb[sb_checksum_type] != checksum_type_crc32c)
      return vesk_corrupt("ext2 superblock checksum type %u, not %u (crc32c)",
                          m->sb[sb_checksum_type], checksum_type_crc32c);
    // The superblock's checksum depends on its bytes alone (seed 0 here).
    if (!known_sound({0, sound_kind::ext2_super, 0}, m->sb, sb_size, m->sb_stamp)) {
      if (check_csum(sb32(m, sb_checksum), super_csum(m->sb), "ext2 superblock"))
        return vesk_errno;
      remember_sound({0, sound_kind::ext2_super, 0}, m->sb, sb_size, m->sb_stamp);
    }
    m->csum = true;
    m->inode_csum = sb32(m, sb_creator_os) != creator_os_hurd;
    m->csum_seed = (incompat & incompat_csum_seed) ? ~sb32(m, sb_checksum_seed)
                                                   : crc_on(0, m->sb + sb_uuid, 16);
  }
  m->inodes_count = sb32(m, sb_inodes_count);
  m->blocks_count = sb32(m, sb_blocks_count);
  if (rev != 0 && (incompat & incompat_64bit))
    m->blocks_count |= (uint64_t) sb32(m, sb_blocks_count_hi) << 32;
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

// The root is a directory; a volume whose root is anything else has no
// tree to walk.
static int check_root(const mount *m)
{
  const uint16_t mode = vesk_le16(m->root.inode + ino_mode);
  if ((mode & mode_type) != mode_dir)
    return vesk_corrupt("ext2 root inode %u is not a directory: mode 0x%04x", root_inode, mode);
  return vesk_err_success;
}

namespace {

// Volumes whose groups were found sound, by the disk as it read then and
// the partition, each with its superblock: the groups are checked once per
// volume as its bytes stand, not on each of the mounts a listing makes.
vesk_fs_internal::kept_results<8> checked_volumes(8 * sb_size);

struct volume_key {
  vesk::disk_stamp disk;
  uint64_t partition_start;
};
static_assert(std::has_unique_object_representations_v<volume_key>, "compared byte by byte");

volume_key key_of(const struct vesk_disk *disk)
{
  return {vesk::disk_stamp(disk), vesk_partition_get_start(disk->partition)};
}

// The volume found sound last, and the stamp of its superblock's bytes as
// read: a mount that read the very same bytes (the same fill of the sector
// cache, which the stamp names) of that volume needs no compare of them.
// A listing mounts once for every entry it opens.
struct stamped_volume {
  volume_key key;
  uint64_t sb_stamp;
} last_sound_volume;

}  // namespace

// Every group that holds inodes keeps its inode table after the
// superblock and inside the volume: inside its own group, or with flex_bg
// (which packs the tables of several groups together) anywhere in the
// volume. A table elsewhere (at block 0, past the end) would read other
// blocks as inodes. The descriptors' checksums are left to their reads,
// as a read-only mount of Linux leaves them.
int check_groups(mount *m)
{
  const uint64_t first = sb32(m, sb_first_data_block);
  const uint64_t per_group = sb32(m, sb_blocks_per_group);
  const uint64_t block_groups =
      m->blocks_count > first ? (m->blocks_count - first + per_group - 1) / per_group : 0;
  const uint64_t groups = ((uint64_t) m->inodes_count + m->inodes_per_group - 1)
                          / m->inodes_per_group;
  if (groups > block_groups)
    return vesk_corrupt("ext2 superblock: %u inodes need %llu groups of %u, the volume's %llu "
                        "blocks make %llu",
                        m->inodes_count, (unsigned long long) groups, m->inodes_per_group,
                        (unsigned long long) m->blocks_count,
                        (unsigned long long) block_groups);
  const uint32_t per_block = m->block_size / m->inode_size;
  const uint64_t table_blocks = (m->inodes_per_group + per_block - 1) / per_block;
  const uint64_t super_block = m->log_block == 0 ? 1 : 0;
  const bool flex = sb32(m, sb_rev_level) != 0 && (sb32(m, sb_feature_incompat) & incompat_flex_bg);
  const size_t desc_size = (size_t) 1 << m->log_desc;
  const size_t desc_len = desc_size < gd_read_size ? desc_size : gd_read_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(m->block_size));
  if (!buf)
    return vesk_errno;
  uint64_t loaded = UINT64_MAX;
  for (uint64_t g = 0; g < groups; g++) {
    // Descriptors share their blocks: each block is read once.
    const uint64_t at = desc_byte(m, (uint32_t) g);
    const uint64_t block_at = at & ~(uint64_t) (m->block_size - 1);
    if (block_at != loaded) {
      loaded = UINT64_MAX;
      if (vesk_disk_read(m->disk, block_at >> 9, 0, m->block_size, buf.get()))
        return vesk_errno;
      loaded = block_at;
    }
    uint8_t desc[gd_read_size] = {};
    vesk_memcpy(desc, buf.get() + (at - block_at), desc_len);
    const uint64_t table = inode_table(m, desc);
    uint64_t low = super_block + 1, high = m->blocks_count;
    if (!flex) {
      low = first + g * per_group > low ? first + g * per_group : low;
      high = first + (g + 1) * per_group < high ? first + (g + 1) * per_group : high;
    }
    if (table < low || table > high || high - table < table_blocks)
      return vesk_corrupt("ext2 group %llu: inode table at block %llu (%llu blocks), outside "
                          "blocks %llu to %llu of %s",
                          (unsigned long long) g, (unsigned long long) table,
                          (unsigned long long) table_blocks, (unsigned long long) low,
                          (unsigned long long) high - 1, flex ? "the volume" : "its group");
  }
  return vesk_err_success;
}

// check_groups, unless this volume passed it as its bytes stand.
static int check_groups_once(mount *m)
{
  const volume_key key = key_of(m->disk);
  if (m->sb_stamp && m->sb_stamp == last_sound_volume.sb_stamp
      && std::memcmp(&key, &last_sound_volume.key, sizeof key) == 0)
    return vesk_err_success;
  if (checked_volumes.find(&key, sizeof key, m->sb, sb_size) < 0) {
    if (check_groups(m))
      return vesk_errno;
    checked_volumes.keep(&key, sizeof key, m->sb, sb_size, nullptr, 0);
  }
  last_sound_volume = {key, m->sb_stamp};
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
  if (vesk_disk_read_stamped(disk, 2, 0, sb_size, m->sb, &m->sb_stamp) || check_super(m.get())
      || check_groups_once(m.get()) || read_node_inode(&m->root) || check_root(m.get())) {
    // A volume whose structures lie past the end of the disk is no ext2
    // (and the read that went past says where: a volume cut short).
    if (vesk_errno == vesk_err_range)
      vesk_corrupt_because("not an ext2 filesystem");
    return nullptr;
  }
  note_journal(m.get());
  return m.release();
}

}  // namespace vesk::ext2
