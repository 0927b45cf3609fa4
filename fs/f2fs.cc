// F2FS, read only: the state of the last valid checkpoint. Node blocks
// (inodes and the direct and indirect nodes that map file blocks) are found
// through the node address table (NAT), whose entries in the checkpoint's
// NAT journal win over the NAT blocks. Listings read directories slot by
// slot; a lookup goes to the buckets the name's hash picks on each level of
// the directory's hash table, and reads the directory slot by slot (from
// where the last lookup in it ended) only when they do not hold the name.
// The operations are the driver shell's, over the shared path walk.
// Each operation mounts the volume afresh; only checkpoint blocks found
// whole before are kept, and only for the same bytes.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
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
#include "file_kind.h"
#include "fs_limits.h"
#include "kept.h"
#include "lookup_hint.h"
#include "text.h"

#include <cstddef>
#include <cstring>

namespace {

using namespace vesk_fs_internal;

// Blocks are always 4 KiB; block b is 512-byte sector 8b of the partition.
constexpr size_t block_size = 4096;
constexpr unsigned log_block_sectors = 3;

// Superblock: at byte 1024 of the first block, a copy at byte 1024 of the
// second. We read the rest of the block, through the feature word.
constexpr vesk_disk_addr_t sb_sectors[] = {2, 10};
constexpr size_t sb_size = 3072;
constexpr size_t sb_magic = 0;
constexpr size_t sb_log_sectorsize = 8;
constexpr size_t sb_log_sectors_per_block = 12;
constexpr size_t sb_log_blocksize = 16;
constexpr size_t sb_log_blocks_per_seg = 20;
constexpr size_t sb_cp_blkaddr = 76;
constexpr size_t sb_nat_blkaddr = 84;
constexpr size_t sb_root_ino = 96;
constexpr size_t sb_uuid = 108;
constexpr size_t sb_volume_name = 124;
constexpr size_t sb_volume_name_units = 512;
constexpr size_t sb_cp_payload = 1664;
constexpr size_t sb_feature = 2180;
static_assert(sb_volume_name + 2 * sb_volume_name_units <= sb_cp_payload);
static_assert(sb_feature + 4 <= sb_size && 1024 + sb_size == block_size);

constexpr uint32_t f2fs_magic = 0xF2F52010;
constexpr uint32_t feature_flexible_inline_xattr = 0x40;

// Checkpoint block.
constexpr size_t cp_version = 0;
constexpr size_t cp_flags = 132;
constexpr size_t cp_pack_total = 136;
constexpr size_t cp_pack_start_sum = 140;
constexpr size_t cp_sit_bitmap_size = 156;
constexpr size_t cp_nat_bitmap_size = 160;
constexpr size_t cp_checksum_offset = 164;
constexpr size_t cp_bitmaps = 192;
constexpr size_t cp_checksum = 4092;
static_assert(cp_checksum + 4 == block_size);

constexpr uint32_t cp_flag_umount = 0x1;
constexpr uint32_t cp_flag_compact = 0x4;
// A pack holds its two checkpoint blocks and at least one summary between.
constexpr uint32_t min_pack_blocks = 3;

// Summary block: 512 entries of 7 bytes, then the journal, then a footer;
// a compact summary area begins with the NAT journal.
constexpr size_t sum_journal = 3584;
constexpr size_t journal_size = 507;
constexpr size_t journal_entries = 2;
constexpr size_t journal_entry_size = 13;
constexpr unsigned journal_capacity = 38;
constexpr size_t journal_nid = 0;
constexpr size_t journal_blkaddr = 9;
static_assert(journal_entries + journal_capacity * journal_entry_size <= journal_size);
static_assert(sum_journal + journal_size + 5 == block_size);

// NAT block: 455 entries of 9 bytes.
constexpr unsigned nat_per_block = 455;
constexpr size_t nat_entry_size = 9;
constexpr size_t nat_blkaddr = 5;
static_assert(nat_per_block * nat_entry_size <= block_size);

// Inode.
constexpr size_t ino_advise = 2;
constexpr size_t ino_inline = 3;
constexpr size_t ino_size = 16;
constexpr size_t ino_mtime = 48;
constexpr size_t ino_current_depth = 72;
constexpr size_t ino_flags = 80;
constexpr size_t ino_dir_level = 347;
constexpr size_t ino_addr = 360;
constexpr size_t ino_extra_isize = 360;
constexpr size_t ino_inline_xattr_size = 362;
constexpr size_t ino_nid = 4052;
constexpr unsigned addrs_per_inode = 923;
static_assert(ino_addr + 4 * addrs_per_inode == ino_nid);
static_assert(ino_nid + 5 * 4 + 24 == block_size);  // the node footer follows

constexpr uint8_t inline_xattr = 0x1;
constexpr uint8_t inline_data = 0x2;
constexpr uint8_t inline_dentry = 0x4;
constexpr uint8_t extra_attr = 0x20;
// Address slots an inline xattr area takes unless the inode says otherwise.
constexpr unsigned default_inline_xattr_words = 50;
constexpr uint8_t advise_encrypt = 0x4;
constexpr uint32_t flag_compressed = 0x4;

// Direct and indirect nodes: 1018 block addresses or node ids.
constexpr uint64_t per_node = 1018;
static_assert(4 * per_node + 24 == block_size);

// Block addresses with a meaning of their own: allocated but never written
// (read as zeros).
constexpr uint32_t new_addr = 0xFFFFFFFF;

// Directory entries: an occupancy bitmap, the entries, the name slots.
constexpr size_t de_hash = 0;
constexpr size_t de_nid = 4;
constexpr size_t de_name_len = 8;
constexpr size_t de_file_type = 10;
constexpr size_t de_size = 11;
constexpr size_t name_slot = 8;
constexpr unsigned slots_per_block = 214;

// A link target fills at most one block.
static_assert(max_symlink_size == block_size);

// The hash table of a directory: on level l, 2^(l + dir_level) buckets of
// 2 blocks (4 from level 31 on, where the bucket count stops growing).
constexpr unsigned max_hash_depth = 63;

struct vesk_dl *my_mod;

struct mount_ctx;

struct node {
  mount_ctx *mount;
  uint8_t block[block_size];
  uint32_t nid;
  uint32_t addr;  // the block read, once loaded
  int32_t up;     // the listing it was found in (a chain_link), or -1
  int loaded;
};

// A directory listed while a path is walked, and the listing of the
// directory it was found in: following the links up gives its ancestors
// along the path, so a damaged entry that leads back to one of them is
// caught before the same directories are walked round again.
struct chain_link {
  uint32_t addr;
  int32_t up;
};

struct mount_ctx {
  struct vesk_disk *disk;
  uint32_t root_nid;
  uint32_t blocks_per_seg;
  uint32_t cp_start;
  uint64_t pack_start;  // the pack that holds the checkpoint in use
  uint32_t nat_start;
  const uint8_t *nat_bitmap;
  uint32_t nat_bitmap_size;
  chain_link *chain;
  uint32_t chain_len;
  uint32_t chain_room;
  // Not cleared at mount: every byte is read before it is used.
  uint8_t sb[sb_size];
  uint8_t cp[block_size];
  uint8_t journal[journal_size];
  node root;
};

void unmount(mount_ctx *m)
{
  if (m)
    vesk_free(m->chain);
  vesk_free(m);
}

int read_block(struct vesk_disk *disk, uint64_t block, void *buf)
{
  return vesk_disk_read(disk, block << log_block_sectors, 0, block_size, buf);
}

// CRC-32 tables for eight bytes a step: table k gives the CRC of a byte
// followed by k zero bytes. A mount checks four checkpoint blocks, and
// ls -l mounts once per entry.
struct crc_tables {
  uint32_t t[8][256];
  constexpr crc_tables() : t()
  {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++)
        c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
      t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
      for (uint32_t i = 0; i < 256; i++)
        t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
constexpr crc_tables crc32_tables;

// CRC-32 (reflected, 0xEDB88320) seeded with the magic, not inverted.
uint32_t cal_crc32(const uint8_t *buf, size_t len)
{
  const auto &t = crc32_tables.t;
  uint32_t crc = f2fs_magic;
  for (; len >= 8; buf += 8, len -= 8) {
    uint32_t lo = crc ^ vesk_le32(buf), hi = vesk_le32(buf + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24]
          ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; len; buf++, len--)
    crc = (crc >> 8) ^ t[0][(crc ^ *buf) & 0xFF];
  return crc;
}

bool sane_super(const uint8_t *sb)
{
  uint32_t log_sector = vesk_le32(sb + sb_log_sectorsize);
  uint32_t log_per_block = vesk_le32(sb + sb_log_sectors_per_block);
  return vesk_le32(sb + sb_magic) == f2fs_magic && vesk_le32(sb + sb_log_blocksize) == 12
         && log_sector >= 9 && log_sector <= 12 && log_per_block <= 3
         && log_sector + log_per_block == 12
         // A segment's block count must fit the 32 bits it is kept in.
         && vesk_le32(sb + sb_log_blocks_per_seg) < 32;
}

int read_super(struct vesk_disk *disk, uint8_t *sb)
{
  for (vesk_disk_addr_t sector : sb_sectors) {
    if (vesk_disk_read(disk, sector, 0, sb_size, sb) == vesk_err_success && sane_super(sb)) {
      vesk_errno = vesk_err_success;
      vesk_fs_recognised();
      return vesk_err_success;
    }
  }
  if (vesk_errno)
    return vesk_errno;
  vesk_dprintf("f2fs", "no superblock with the magic, 4 KiB blocks and 512-byte to 4 KiB sectors\n");
  return vesk_corrupt("not a F2FS filesystem (no superblock)");
}

// Checkpoint blocks whose checksum held, kept across mounts (fs/kept.h):
// every operation mounts afresh and checks both checkpoint packs, and a
// block whose bytes are those checked before is not summed again.
kept_results<16> checked_blocks(16 * block_size);

// A checkpoint block (block `at` of the volume) is whole when its checksum
// sits at the end and matches.
bool checkpoint_block_ok(const uint8_t *cp, uint64_t at)
{
  if (vesk_le32(cp + cp_checksum_offset) != cp_checksum)
    return false;
  uint8_t key[8];
  vesk_put_le64(key, at);
  if (checked_blocks.find(key, sizeof key, cp, block_size) >= 0)
    return true;
  if (vesk_le32(cp + cp_checksum) != cal_crc32(cp, cp_checksum))
    return false;
  checked_blocks.keep(key, sizeof key, cp, block_size, nullptr, 0);
  return true;
}

// Reads the pack at `start` into `cp` when its first and last blocks agree.
// A disk error is returned; a damaged pack is merely not valid.
int validate_checkpoint(mount_ctx *m, uint64_t start, uint8_t *cp, bool *valid)
{
  *valid = false;
  if (read_block(m->disk, start, cp))
    return vesk_errno;
  if (!checkpoint_block_ok(cp, start))
    return vesk_err_success;
  uint32_t count = vesk_le32(cp + cp_pack_total);
  if (count < min_pack_blocks || count > m->blocks_per_seg) {
    vesk_dprintf("f2fs", "checkpoint pack at %llu claims %u blocks\n", (unsigned long long) start,
                 count);
    return vesk_err_success;
  }
  vesk_unique_ptr<uint8_t> last((uint8_t *) vesk_malloc(block_size));
  if (!last)
    return vesk_errno;
  if (read_block(m->disk, start + count - 1, last.get()))
    return vesk_errno;
  *valid = checkpoint_block_ok(last.get(), start + count - 1)
           && vesk_le64(last.get() + cp_version) == vesk_le64(cp + cp_version);
  return vesk_err_success;
}

int read_checkpoint(mount_ctx *m)
{
  vesk_unique_ptr<uint8_t> second((uint8_t *) vesk_malloc(block_size));
  if (!second)
    return vesk_errno;
  bool first_ok, second_ok;
  if (validate_checkpoint(m, m->cp_start, m->cp, &first_ok)
      || validate_checkpoint(m, (uint64_t) m->cp_start + m->blocks_per_seg, second.get(),
                             &second_ok))
    return vesk_errno;
  if (!first_ok && !second_ok)
    return vesk_corrupt("no checkpoints");
  m->pack_start = m->cp_start;
  if (second_ok && (!first_ok || vesk_le64(second.get() + cp_version)
                                     > vesk_le64(m->cp + cp_version))) {
    vesk_memcpy(m->cp, second.get(), block_size);
    m->pack_start += m->blocks_per_seg;
  }
  return vesk_err_success;
}

int find_nat_bitmap(mount_ctx *m)
{
  uint32_t sit_size = vesk_le32(m->cp + cp_sit_bitmap_size);
  uint32_t nat_size = vesk_le32(m->cp + cp_nat_bitmap_size);
  uint64_t at = cp_bitmaps;
  if (vesk_le32(m->sb + sb_cp_payload) == 0)
    at += sit_size;
  if (at + nat_size > cp_checksum)
    return vesk_corrupt("f2fs NAT version bitmap of %u bytes at %llu overruns its checkpoint block",
                   nat_size, (unsigned long long) at);
  m->nat_bitmap = m->cp + at;
  m->nat_bitmap_size = nat_size;
  return vesk_err_success;
}

// The NAT journal of the hot data log's summary, in the pack that holds
// the checkpoint in use. (The version's parity does not tell the pack:
// sload.f2fs leaves both packs at one version, and a repair may too.)
int read_nat_journal(mount_ctx *m)
{
  uint64_t pack = m->pack_start;
  uint32_t count = vesk_le32(m->cp + cp_pack_total);
  uint32_t flags = vesk_le32(m->cp + cp_flags);
  uint64_t index;
  size_t offset;
  if (flags & cp_flag_compact) {
    index = vesk_le32(m->cp + cp_pack_start_sum);
    offset = 0;
  } else {
    uint32_t back = (flags & cp_flag_umount) ? 7 : 4;
    index = count >= back ? count - back : 0;
    offset = sum_journal;
  }
  // Between the pack's two checkpoint blocks.
  if (index < 1 || index + 2 > count)
    return vesk_corrupt("f2fs summary block %llu outside its checkpoint pack of %u blocks",
                   (unsigned long long) index, count);
  if (vesk_disk_read(m->disk, (pack + index) << log_block_sectors, offset, journal_size,
                     m->journal))
    return vesk_errno;
  unsigned n = vesk_le16(m->journal);
  if (n > journal_capacity)
    return vesk_corrupt("f2fs NAT journal holds %u entries, room for %u", n, journal_capacity);
  return vesk_err_success;
}

// The block holding node `nid`.
int node_address(mount_ctx *m, uint32_t nid, uint32_t *addr)
{
  unsigned n = vesk_le16(m->journal);
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *e = m->journal + journal_entries + i * journal_entry_size;
    if (vesk_le32(e + journal_nid) == nid) {
      uint32_t a = vesk_le32(e + journal_blkaddr);
      if (a != 0) {
        *addr = a;
        return vesk_err_success;
      }
      break;
    }
  }
  uint32_t k = nid / nat_per_block;
  if (k >= (uint64_t) m->nat_bitmap_size * 8)
    return vesk_corrupt("f2fs node %u beyond the NAT of %llu entries", nid,
                   (unsigned long long) m->nat_bitmap_size * 8 * nat_per_block);
  uint64_t bps = m->blocks_per_seg;
  uint64_t block = m->nat_start + (k / bps) * bps * 2 + (k & (bps - 1));
  if (m->nat_bitmap[k >> 3] & (0x80 >> (k & 7)))
    block += bps;
  uint8_t entry[nat_entry_size];
  if (vesk_disk_read(m->disk, block << log_block_sectors, (nid % nat_per_block) * nat_entry_size,
                     sizeof entry, entry))
    return vesk_errno;
  *addr = vesk_le32(entry + nat_blkaddr);
  if (*addr == 0)
    return vesk_corrupt("f2fs node %u has no block", nid);
  return vesk_err_success;
}

int read_node(mount_ctx *m, uint32_t nid, uint8_t *buf, uint32_t *at = nullptr)
{
  uint32_t addr;
  if (node_address(m, nid, &addr))
    return vesk_errno;
  if (at)
    *at = addr;
  return read_block(m->disk, addr, buf);
}

int load_node(node *n)
{
  if (n->loaded)
    return vesk_err_success;
  if (read_node(n->mount, n->nid, n->block, &n->addr))
    return vesk_errno;
  n->loaded = 1;
  return vesk_err_success;
}

// Where an inode keeps its block addresses and inline data: extra
// attributes come first, inline xattrs take the last address slots.
struct layout {
  size_t first_addr;  // byte offset of address slot 0
  unsigned addrs;     // slots that map file blocks
  size_t inline_at;   // byte offset of inline data or dentries
  size_t inline_size;
};

int inode_layout(const node *n, layout *out)
{
  const uint8_t *ino = n->block;
  uint8_t flags = ino[ino_inline];
  unsigned extra = 0, xattr = 0;
  if (flags & extra_attr) {
    extra = vesk_le16(ino + ino_extra_isize);
    if (extra % 4)
      return vesk_corrupt("f2fs inode %u: extra attribute size %u is not a multiple of 4", n->nid,
                     extra);
  }
  if ((flags & extra_attr)
      && (vesk_le32(n->mount->sb + sb_feature) & feature_flexible_inline_xattr))
    xattr = vesk_le16(ino + ino_inline_xattr_size);
  else if (flags & (inline_xattr | inline_dentry))
    xattr = default_inline_xattr_words;
  if (extra / 4 + xattr >= addrs_per_inode)
    return vesk_corrupt("f2fs inode %u: extra attributes of %u bytes and %u words of inline xattrs "
                   "leave no address slots",
                   n->nid, extra, xattr);
  out->first_addr = ino_addr + extra;
  out->addrs = addrs_per_inode - extra / 4 - xattr;
  // The first slot stays reserved in front of inline data.
  out->inline_at = out->first_addr + 4;
  out->inline_size = 4 * (size_t) (out->addrs - 1);
  return vesk_err_success;
}

uint64_t inode_size(const node *n) { return vesk_le64(n->block + ino_size); }

// Node blocks met on the way down, kept while a directory is read so that
// consecutive blocks do not read them again.
struct node_cache {
  uint32_t nid[3];
  uint8_t *block[3];
  uint8_t *bufs;
};

int cached_node(mount_ctx *m, node_cache *c, unsigned level, uint32_t nid, const uint8_t **out)
{
  if (!c->bufs) {
    c->bufs = (uint8_t *) vesk_malloc(3 * block_size);
    if (!c->bufs)
      return vesk_errno;
    for (unsigned i = 0; i < 3; i++) {
      c->nid[i] = 0;
      c->block[i] = c->bufs + i * block_size;
    }
  }
  if (c->nid[level] != nid) {
    c->nid[level] = 0;
    if (read_node(m, nid, c->block[level]))
      return vesk_errno;
    c->nid[level] = nid;
  }
  *out = c->block[level];
  return vesk_err_success;
}

// Zero entries from `from` on in a table of 32-bit words, at most `limit`.
uint64_t zero_run(const uint8_t *table, uint64_t from, uint64_t limit)
{
  uint64_t i = from;
  while (i < limit && vesk_le32(table + 4 * i) == 0)
    i++;
  return i - from;
}

// Entries from `from` on in a table of 32-bit words, at most `limit`, that
// continue the first one: each the next block after the one before, or
// all marked as allocated ahead of any write.
uint64_t address_run(const uint8_t *table, uint64_t from, uint64_t limit)
{
  uint32_t first = vesk_le32(table + 4 * from);
  uint64_t i = from + 1;
  if (first == new_addr) {
    while (i < limit && vesk_le32(table + 4 * i) == new_addr)
      i++;
  } else {
    // (first + n never reaches the mark for blocks allocated ahead.)
    while (i < limit && (uint64_t) first + (i - from) < new_addr
           && (uint64_t) vesk_le32(table + 4 * i) == (uint64_t) first + (i - from))
      i++;
  }
  return i - from;
}

// The disk block of file block `block` of an inode; 0 for a hole, and then
// *hole the number of blocks from there on that are holes too (at least 1).
// With run, a block's *run is the number of blocks from there on that
// continue its address (see address_run).
int map_block(node *n, const layout &lay, uint64_t block, node_cache *c, uint32_t *addr,
              uint64_t *hole, uint64_t *run = nullptr)
{
  const uint8_t *ino = n->block;
  *addr = 0;
  *hole = 1;
  if (run)
    *run = 1;
  if (block < lay.addrs) {
    *addr = vesk_le32(ino + lay.first_addr + 4 * block);
    if (*addr == 0)
      *hole = zero_run(ino + lay.first_addr, block, lay.addrs);
    else if (run)
      *run = address_run(ino + lay.first_addr, block, lay.addrs);
    return vesk_err_success;
  }
  uint64_t r = block - lay.addrs;
  // Ranges of the five node ids: two direct, two indirect, one double
  // indirect.
  static constexpr uint64_t spans[5] = {per_node, per_node, per_node * per_node,
                                        per_node * per_node, per_node * per_node * per_node};
  static constexpr unsigned depth[5] = {0, 0, 1, 1, 2};
  unsigned slot = 0;
  while (slot < 5 && r >= spans[slot])
    r -= spans[slot++];
  if (slot == 5)
    return vesk_corrupt("f2fs file block %llu beyond the double indirect range",
                   (unsigned long long) block);
  uint32_t nid = vesk_le32(ino + ino_nid + 4 * slot);
  uint64_t span = spans[slot];
  for (unsigned level = 0;; level++) {
    if (nid == 0) {
      *hole = span - r;
      return vesk_err_success;
    }
    const uint8_t *b = nullptr;
    if (cached_node(n->mount, c, level, nid, &b))
      return vesk_errno;
    span /= per_node;
    uint64_t entry = r / span;
    r %= span;
    if (level == depth[slot]) {
      *addr = vesk_le32(b + 4 * entry);
      if (*addr == 0)
        *hole = zero_run(b, entry, per_node);
      else if (run)
        *run = address_run(b, entry, per_node);
      return vesk_err_success;
    }
    nid = vesk_le32(b + 4 * entry);
  }
}

// The block map as runs: one walk of the node tree per run of blocks that
// lie one after another (or are holes), not one per block.
vesk_disk_addr_t get_run(vesk_fshelp_node_t fnode, vesk_disk_addr_t block, vesk_disk_addr_t *run)
{
  node *n = (node *) fnode;
  *run = 1;
  layout lay{};
  if (inode_layout(n, &lay))
    return 0;
  node_cache c = {};
  uint32_t addr;
  uint64_t hole;
  uint64_t same;
  int err = map_block(n, lay, block, &c, &addr, &hole, &same);
  vesk_free(c.bufs);
  if (err)
    return 0;
  *run = addr == 0 ? hole : same;
  // Blocks allocated ahead of any write read as zeros.
  return addr == new_addr ? 0 : addr;
}

vesk_ssize_t read_file(node *n, uint64_t pos, uint64_t len, char *buf,
                       vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr)
{
  uint64_t size = inode_size(n);
  if (n->block[ino_inline] & inline_data) {
    layout lay{};
    if (inode_layout(n, &lay))
      return -1;
    if (size > lay.inline_size) {
      vesk_corrupt("corrupted inline_data: need fsck");
      return -1;
    }
    if (pos >= size)
      return 0;
    if (len > size - pos)
      len = size - pos;
    vesk_memcpy(buf, n->block + lay.inline_at + pos, (size_t) len);
    return (vesk_ssize_t) len;
  }
  return vesk_fshelp_read_file_runs(n->mount->disk, (vesk_fshelp_node_t) n, notify, notify_data,
                                    pos, len, buf, get_run, size, log_block_sectors, 0);
}

bool encrypted(const node *n) { return n->block[ino_advise] & advise_encrypt; }

// The kind an entry's file type records (the same numbers as ext2's).
int kind_of_type(uint8_t type) { return entry_type::kind(type); }

// Where the bitmap, entries and names lie in an area of `size` bytes: as
// many slots as fit with one bit, 11 bytes of entry and 8 of name each.
struct dentry_area {
  unsigned slots;
  size_t entries;
  size_t names;
};

dentry_area dentry_geometry(size_t size)
{
  dentry_area a;
  a.slots = (unsigned) (size * 8 / ((de_size + name_slot) * 8 + 1));
  size_t bitmap = (a.slots + 7) / 8;
  size_t reserved = size - (de_size + name_slot) * a.slots - bitmap;
  a.entries = bitmap + reserved;
  a.names = a.entries + de_size * a.slots;
  return a;
}
static_assert(slots_per_block == (block_size * 8) / ((de_size + name_slot) * 8 + 1));

// An occupied slot as a walk over a directory meets it.
struct dentry {
  uint64_t position;  // file block << 8 | slot (an area holds at most 214)
  unsigned slots;     // that its name takes
  const uint8_t *entry;
  const char *name;
  unsigned len;
};
static_assert(slots_per_block < 256);

// Calls visit(dentry) for every occupied slot from `from` on of an area of
// directory block `block`: visit returns 1 to stop, 0 to go on, -1 on a
// failure. Returns 1 when visit stopped, 0 at the end, -1 with the error
// state set.
template <typename Visit>
int walk_area(const uint8_t *area, const dentry_area &a, uint64_t block, unsigned from,
              Visit &&visit, const uint32_t *only_hash = nullptr)
{
  char name[slots_per_block * name_slot + 1];
  unsigned i = from;
  while (i < a.slots) {
    if (!(area[i >> 3] & (1u << (i & 7)))) {
      i++;
      continue;
    }
    const uint8_t *e = area + a.entries + de_size * i;
    unsigned len = vesk_le16(e + de_name_len);
    if (len == 0) {
      vesk_corrupt("f2fs directory slot %u holds a name of 0 bytes", i);
      return -1;
    }
    unsigned slots = (unsigned) ((len + name_slot - 1) / name_slot);
    if (slots > a.slots - i) {
      vesk_corrupt("f2fs directory slot %u holds a name of %u bytes, room for %u", i, len,
                   (unsigned) ((a.slots - i) * name_slot));
      return -1;
    }
    // A search by hash passes over the names of other hashes unread.
    if (only_hash && vesk_le32(e + de_hash) != *only_hash) {
      i += slots;
      continue;
    }
    vesk_memcpy(name, area + a.names + name_slot * i, len);
    name[len] = '\0';
    // A name cut short by a NUL (a damaged entry) would be listed as
    // another one, or as none: an empty name leads back to the directory
    // that holds it.
    if (memchr(name, 0, len)) {
      vesk_dprintf("f2fs", "directory slot %u: name of %u bytes holds a NUL, skipped\n", i, len);
      i += slots;
      continue;
    }
    if (int r = visit(dentry{block << 8 | i, slots, e, name, len}))
      return r;
    i += slots;
  }
  return 0;
}

// Notes that `dir` is listed, in *link; a directory whose node block is
// that of one of its ancestors on the path walked is refused.
int enter_dir(mount_ctx *m, const node *dir, int32_t *link)
{
  for (int32_t i = dir->up; i >= 0; i = m->chain[i].up)
    if (m->chain[i].addr == dir->addr)
      return vesk_corrupt("f2fs directory %u (node block %u) lies inside itself", dir->nid,
                          dir->addr);
  if (m->chain_len == m->chain_room) {
    uint32_t room = m->chain_room ? 2 * m->chain_room : 16;
    auto *bigger = (chain_link *) vesk_realloc(m->chain, room * sizeof(chain_link));
    if (!bigger)
      return vesk_errno;
    m->chain = bigger;
    m->chain_room = room;
  }
  m->chain[m->chain_len] = chain_link{dir->addr, dir->up};
  *link = (int32_t) m->chain_len++;
  return vesk_err_success;
}

uint64_t disk_blocks(mount_ctx *m)
{
  uint64_t sectors = vesk_disk_native_sectors(m->disk);
  return sectors == VESK_DISK_SIZE_UNKNOWN ? UINT64_MAX : sectors >> log_block_sectors;
}

// A directory about to be read: its inode, where its entries lie, and its
// listing on the path walked (entries found in it are nodes of that link).
struct open_dir {
  node *dir;
  layout lay{};
  int32_t link;
};

int start_dir(node *dir, open_dir *out)
{
  out->dir = dir;
  if (load_node(dir))
    return vesk_errno;
  if (encrypted(dir))
    return vesk_error(vesk_err_unsupported, "directory is encrypted");
  if (inode_layout(dir, &out->lay) || enter_dir(dir->mount, dir, &out->link))
    return vesk_errno;
  return vesk_err_success;
}

bool inline_dir(const open_dir &d) { return d.dir->block[ino_inline] & inline_dentry; }

uint64_t dir_blocks(const open_dir &d)
{
  uint64_t size = inode_size(d.dir);
  return (size >> 12) + ((size & (block_size - 1)) != 0);
}

// Reads directory block b (mapped to addr) into buf: the last block only
// as far as the size reaches, the rest zeros.
int read_dir_block(const open_dir &d, uint64_t b, uint32_t addr, uint8_t *buf)
{
  uint64_t size = inode_size(d.dir);
  size_t want = b + 1 < dir_blocks(d) || !(size & (block_size - 1)) ? block_size
                                                                   : size & (block_size - 1);
  vesk_memset(buf + want, 0, block_size - want);
  return vesk_disk_read(d.dir->mount->disk, (uint64_t) addr << log_block_sectors, 0, want, buf);
}

// Calls visit (see walk_area) for every entry of the directory from
// position `from` on, in stored order. Returns 1 when visit stopped, 0 at
// the end, -1 with the error state set.
template <typename Visit>
int walk_dir(const open_dir &d, uint64_t from, Visit &&visit)
{
  if (inline_dir(d))
    return walk_area(d.dir->block + d.lay.inline_at, dentry_geometry(d.lay.inline_size), 0,
                     (unsigned) (from & 0xFF), visit);
  const uint64_t blocks = dir_blocks(d);
  const dentry_area area = dentry_geometry(block_size);
  // A directory whose blocks are all its own cannot map more of them than
  // the disk holds; a damaged one may map one block over and over.
  const uint64_t budget = disk_blocks(d.dir->mount);
  uint64_t reads = 0;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(block_size));
  if (!buf)
    return -1;
  node_cache c = {};
  unsigned slot = (unsigned) (from & 0xFF);
  for (uint64_t b = from >> 8; b < blocks; slot = 0) {
    uint32_t addr;
    uint64_t hole;
    if (map_block(d.dir, d.lay, b, &c, &addr, &hole)) {
      vesk_free(c.bufs);
      return -1;
    }
    // Holes hold no entries.
    if (addr == 0 || addr == new_addr) {
      b += hole;
      continue;
    }
    int r = -1;
    if (++reads > budget)
      vesk_corrupt_value("blocks read", reads, budget,
                         "f2fs directory %u maps more blocks than the disk holds", d.dir->nid);
    else if (read_dir_block(d, b, addr, buf.get()) == vesk_err_success)
      r = walk_area(buf.get(), area, b, slot, visit);
    if (r) {
      vesk_free(c.bufs);
      return r;
    }
    b++;
  }
  vesk_free(c.bufs);
  return 0;
}

node *entry_node(const open_dir &d, const dentry &e)
{
  auto *n = (node *) vesk_malloc(sizeof(node));
  if (n) {
    n->mount = d.dir->mount;
    n->nid = vesk_le32(e.entry + de_nid);
    n->addr = 0;
    n->up = d.link;
    n->loaded = 0;
  }
  return n;
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  open_dir d;
  if (start_dir((node *) fdir, &d))
    return 0;
  return walk_dir(d, 0, [&](const dentry &e) {
           node *n = entry_node(d, e);
           if (!n)
             return -1;
           return hook(e.name, kind_of_type(e.entry[de_file_type]), (vesk_fshelp_node_t) n,
                       hook_data)
                      ? 1
                      : 0;
         })
         == 1;
}

// The name hash the format's writers store in each entry and pick buckets
// by: TEA over the name in pieces of 16 bytes, each padded with its length.
uint32_t dentry_hash(const char *name, size_t len)
{
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
    return 0;
  uint32_t buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto *p = (const uint8_t *) name;
  for (;;) {
    uint32_t pad = (uint32_t) len | ((uint32_t) len << 8);
    pad |= pad << 16;
    uint32_t in[4] = {pad, pad, pad, pad};
    size_t take = len < 16 ? len : 16;
    uint32_t val = pad;
    for (size_t i = 0; i < take; i++) {
      if (i % 4 == 0)
        val = pad;
      val = p[i] + (val << 8);
      if (i % 4 == 3)
        in[i / 4] = val;
    }
    if (take % 4)
      in[take / 4] = val;
    uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
    for (int n = 0; n < 16; n++) {
      sum += 0x9E3779B9;
      b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
      b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
    }
    buf[0] += b0;
    buf[1] += b1;
    if (len <= 16)
      break;
    p += 16;
    len -= 16;
  }
  return buf[0];
}

uint64_t level_buckets(unsigned level, unsigned dir_level)
{
  return level + dir_level < max_hash_depth / 2 ? 1ull << (level + dir_level)
                                                : 1ull << (max_hash_depth / 2 - 1);
}

uint64_t bucket_blocks(unsigned level) { return level < max_hash_depth / 2 ? 2 : 4; }

// Whether the entry is the one sought: its name, and a kind a listing's
// search would take.
bool entry_is(const dentry &e, const char *want, size_t want_len)
{
  return e.len == want_len && vesk_memcmp(e.name, want, want_len) == 0
         && kind_of_type(e.entry[de_file_type]) != vesk_fshelp_kind_skip;
}

// Looks the name up in the buckets its hash picks, one per level of the
// directory's hash table. Null when they do not hold it, for whatever
// reason (a damaged table too): the caller then reads the directory
// whole, so a damaged table hides nothing.
node *hash_find(const open_dir &d, const char *want, int *kind)
{
  const size_t want_len = vesk_strlen(want);
  const uint32_t hash = dentry_hash(want, want_len);
  const uint64_t blocks = dir_blocks(d);
  const unsigned dir_level = d.dir->block[ino_dir_level];
  uint32_t depth = vesk_le32(d.dir->block + ino_current_depth);
  if (depth > max_hash_depth)
    depth = max_hash_depth;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(block_size));
  if (!buf)
    return nullptr;
  const dentry_area area = dentry_geometry(block_size);
  node_cache c = {};
  node *found = nullptr;
  bool failed = false;
  uint64_t level_start = 0;
  for (unsigned level = 0; level < depth && !found && !failed && level_start < blocks; level++) {
    const uint64_t buckets = level_buckets(level, dir_level), per = bucket_blocks(level);
    for (uint64_t b = level_start + (hash % buckets) * per, end = b + per;
         b < end && b < blocks && !found && !failed; b++) {
      uint32_t addr;
      uint64_t hole;
      failed = map_block(d.dir, d.lay, b, &c, &addr, &hole) != vesk_err_success;
      // Buckets never written are holes.
      if (failed || addr == 0 || addr == new_addr)
        continue;
      failed = read_dir_block(d, b, addr, buf.get()) != vesk_err_success;
      if (!failed)
        walk_area(buf.get(), area, b, 0, [&](const dentry &e) {
        if (!entry_is(e, want, want_len))
          return 0;
        found = entry_node(d, e);
        *kind = kind_of_type(e.entry[de_file_type]);
        return 1;
        }, &hash);
    }
    level_start += buckets * per;
  }
  vesk_free(c.bufs);
  vesk_errno = vesk_err_success;
  return found;
}

// Looks a name up slot by slot, from where the last lookup in the
// directory found its name (the shared resume hint).
int scan_find(const open_dir &d, const char *want, node **found, int *kind)
{
  mount_ctx *m = d.dir->mount;
  const size_t want_len = vesk_strlen(want);
  auto key = hint_dir_of("f2fs", m->disk, vesk_le64(m->sb + sb_uuid) ^ vesk_le64(m->sb + sb_uuid + 8),
                         d.dir->nid);
  return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
    int r = walk_dir(d, from, [&](const dentry &e) {
      uint64_t fp = fingerprint(e.entry, de_size, fingerprint(e.name, e.len));
      return search.visit(hint_entry{e.position, e.position + e.slots, fp, 0}, [&] {
        if (!entry_is(e, want, want_len))
          return 0;
        *found = entry_node(d, e);
        if (!*found)
          return -1;
        *kind = kind_of_type(e.entry[de_file_type]);
        return 1;
      }) ? 1 : 0;
    });
    return r < 0 ? vesk_errno : vesk_err_success;
  });
}

// The path walk's lookup: through the hash table of a directory kept in
// blocks, else (or when the table misses) slot by slot.
int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  *found = nullptr;
  open_dir d;
  if (start_dir((node *) fdir, &d))
    return vesk_errno;
  if (!inline_dir(d)) {
    if (node *n = hash_find(d, name, kind)) {
      *found = (vesk_fshelp_node_t) n;
      return vesk_err_success;
    }
    vesk_dprintf("f2fs", "hash table of directory %u does not lead to `%s'; reading it whole\n",
                 d.dir->nid, name);
  }
  node *n = nullptr;
  int err = scan_find(d, name, &n, kind);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (load_node(n))
    return nullptr;
  if (encrypted(n)) {
    vesk_error(vesk_err_unsupported, "symlink is encrypted");
    return nullptr;
  }
  uint64_t size = inode_size(n);
  if (size > max_symlink_size) {
    vesk_corrupt_value("size", size, max_symlink_size, "f2fs symbolic link %u", n->nid);
    return nullptr;
  }
  auto *text = (char *) vesk_malloc((size_t) size + 1);
  if (!text)
    return nullptr;
  if (read_file(n, 0, size, text) != (vesk_ssize_t) size) {
    vesk_free(text);
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

mount_ctx *mount(struct vesk_disk *disk)
{
  // The superblock first: every other file system is probed here on each
  // file opened, and refused before anything is allocated for it.
  uint8_t sb[sb_size];
  if (read_super(disk, sb))
    return nullptr;
  // Mounted for every operation: the buffers at the end are not cleared.
  auto *m = (mount_ctx *) vesk_malloc(sizeof(mount_ctx));
  if (!m)
    return nullptr;
  vesk_memset(m, 0, offsetof(mount_ctx, sb));
  m->disk = disk;
  vesk_memcpy(m->sb, sb, sb_size);
  m->root_nid = vesk_le32(m->sb + sb_root_ino);
  m->cp_start = vesk_le32(m->sb + sb_cp_blkaddr);
  m->nat_start = vesk_le32(m->sb + sb_nat_blkaddr);
  m->blocks_per_seg = 1u << vesk_le32(m->sb + sb_log_blocks_per_seg);
  m->root.mount = m;
  m->root.nid = m->root_nid;
  m->root.addr = 0;
  m->root.up = -1;
  m->root.loaded = 1;
  if (read_checkpoint(m) || find_nat_bitmap(m) || read_nat_journal(m)
      || read_node(m, m->root_nid, m->root.block, &m->root.addr)) {
    unmount(m);
    return nullptr;
  }
  return m;
}

// Why a file's bytes cannot be read as stored, or 0.
int check_readable(node *n)
{
  if (encrypted(n))
    return vesk_error(vesk_err_unsupported, "file is encrypted");
  if (vesk_le32(n->block + ino_flags) & flag_compressed)
    return vesk_error(vesk_err_unsupported, "file is compressed");
  layout lay{};
  if (inode_layout(n, &lay))
    return vesk_errno;
  if ((n->block[ino_inline] & inline_data) && inode_size(n) > lay.inline_size)
    return vesk_corrupt("corrupted inline_data: need fsck");
  return vesk_err_success;
}

constexpr shell_hooks<mount_ctx, node> hooks = {
  .name = "f2fs",
  .installer_flags = {1, 0},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid},
  .mount = [](struct vesk_device *device) { return ::mount(device->disk); },
  .unmount = ::unmount,
  .root = [](mount_ctx *m) { return &m->root; },
  .lookup = ::lookup,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  // Every entry is listed with its inode's time, where the inode can be read.
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    if (load_node(n) == vesk_err_success) {
      info->has_mtime = 1;
      info->mtime = (int64_t) vesk_le64(n->block + ino_mtime);
    }
    vesk_errno = vesk_err_success;
  },
  .open_found = [](mount_ctx *, node *found, struct vesk_file *file) -> int {
    if (load_node(found) || check_readable(found))
      return vesk_errno;
    file->size = inode_size(found);
    return vesk_err_success;
  },
  .read = [](mount_ctx *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_file(n, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](mount_ctx *m) {
    return utf16_text(m->sb + sb_volume_name, sb_volume_name_units, utf16_order::little,
                      text_end::at_nul);
  },
  .uuid = [](mount_ctx *m) { return vesk_fshelp_uuid_text(m->sb + sb_uuid); },
};
using f2fs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_f2fs_init(void) { f2fs::start(); }

extern "C" VESK_EXPORT void vesk_f2fs_fini(void)
{
  f2fs::stop();
  checked_blocks.clear();
}
