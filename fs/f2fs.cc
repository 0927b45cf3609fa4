// F2FS, read only: the state of the last valid checkpoint. Node blocks
// (inodes and the direct and indirect nodes that map file blocks) are found
// through the node address table (NAT), whose entries in the checkpoint's
// NAT journal win over the NAT blocks. Directories are read linearly, slot
// by slot; the name hashes they store are never used. Paths are resolved by
// the shared path walk. Nothing is kept between operations: each one mounts
// the volume afresh.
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

#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace {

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
constexpr size_t ino_flags = 80;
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
constexpr size_t de_nid = 4;
constexpr size_t de_name_len = 8;
constexpr size_t de_file_type = 10;
constexpr size_t de_size = 11;
constexpr size_t name_slot = 8;
constexpr unsigned slots_per_block = 214;

constexpr uint8_t type_file = 1;
constexpr uint8_t type_dir = 2;
constexpr uint8_t type_symlink = 7;

// A link target fills at most one block.
constexpr uint64_t max_symlink = block_size;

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
  uint8_t sb[sb_size];
  uint8_t cp[block_size];
  uint8_t journal[journal_size];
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
  node root;
};

void unmount(mount_ctx *m)
{
  if (m)
    vesk_free(m->chain);
  vesk_free(m);
}

// Every report of damaged metadata passes through here.
int corrupt(const char *fmt, ...) VESK_PRINTF(1, 2);
int corrupt(const char *fmt, ...)
{
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  vesk_vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  return vesk_error(vesk_err_fs_invalid, "%s", msg);
}

int read_block(struct vesk_disk *disk, uint64_t block, void *buf)
{
  return vesk_disk_read(disk, block << log_block_sectors, 0, block_size, buf);
}

struct crc_table {
  uint32_t t[256];
  constexpr crc_table() : t()
  {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++)
        c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
      t[i] = c;
    }
  }
};
constexpr crc_table crc32_table;

// CRC-32 (reflected, 0xEDB88320) seeded with the magic, not inverted.
uint32_t cal_crc32(const uint8_t *buf, size_t len)
{
  uint32_t crc = f2fs_magic;
  for (size_t i = 0; i < len; i++)
    crc = (crc >> 8) ^ crc32_table.t[(crc ^ buf[i]) & 0xFF];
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
      return vesk_err_success;
    }
  }
  if (vesk_errno)
    return vesk_errno;
  vesk_dprintf("f2fs", "no superblock with the magic, 4 KiB blocks and 512-byte to 4 KiB sectors\n");
  return vesk_error(vesk_err_fs_invalid, "not a F2FS filesystem (no superblock)");
}

// A checkpoint block is whole when its checksum sits at the end and matches.
bool checkpoint_block_ok(const uint8_t *cp)
{
  return vesk_le32(cp + cp_checksum_offset) == cp_checksum
         && vesk_le32(cp + cp_checksum) == cal_crc32(cp, cp_checksum);
}

// Reads the pack at `start` into `cp` when its first and last blocks agree.
// A disk error is returned; a damaged pack is merely not valid.
int validate_checkpoint(mount_ctx *m, uint64_t start, uint8_t *cp, bool *valid)
{
  *valid = false;
  if (read_block(m->disk, start, cp))
    return vesk_errno;
  if (!checkpoint_block_ok(cp))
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
  *valid = checkpoint_block_ok(last.get())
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
    return vesk_error(vesk_err_fs_invalid, "no checkpoints");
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
    return corrupt("f2fs NAT version bitmap of %u bytes at %llu overruns its checkpoint block",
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
    return corrupt("f2fs summary block %llu outside its checkpoint pack of %u blocks",
                   (unsigned long long) index, count);
  if (vesk_disk_read(m->disk, (pack + index) << log_block_sectors, offset, journal_size,
                     m->journal))
    return vesk_errno;
  unsigned n = vesk_le16(m->journal);
  if (n > journal_capacity)
    return corrupt("f2fs NAT journal holds %u entries, room for %u", n, journal_capacity);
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
    return corrupt("f2fs node %u beyond the NAT of %llu entries", nid,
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
    return corrupt("f2fs node %u has no block", nid);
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
      return corrupt("f2fs inode %u: extra attribute size %u is not a multiple of 4", n->nid,
                     extra);
  }
  if ((flags & extra_attr)
      && (vesk_le32(n->mount->sb + sb_feature) & feature_flexible_inline_xattr))
    xattr = vesk_le16(ino + ino_inline_xattr_size);
  else if (flags & (inline_xattr | inline_dentry))
    xattr = default_inline_xattr_words;
  if (extra / 4 + xattr >= addrs_per_inode)
    return corrupt("f2fs inode %u: extra attributes of %u bytes and %u words of inline xattrs "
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
    return corrupt("f2fs file block %llu beyond the double indirect range",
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
  layout lay;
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
    layout lay;
    if (inode_layout(n, &lay))
      return -1;
    if (size > lay.inline_size) {
      vesk_error(vesk_err_fs_invalid, "corrupted inline_data: need fsck");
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

int kind_of_type(uint8_t type)
{
  switch (type) {
  case type_file: return vesk_fshelp_kind_file;
  case type_dir: return vesk_fshelp_kind_dir;
  case type_symlink: return vesk_fshelp_kind_symlink;
  default: return vesk_fshelp_kind_skip;
  }
}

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

// Calls the hook for every occupied slot: 1 when it stopped the listing,
// 0 at the end, -1 with the error state set. The nodes handed out were
// found in listing `link`.
int check_dentries(mount_ctx *m, int32_t link, const uint8_t *area, const dentry_area &a,
                   vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  char name[slots_per_block * name_slot + 1];
  unsigned i = 0;
  while (i < a.slots) {
    if (!(area[i >> 3] & (1u << (i & 7)))) {
      i++;
      continue;
    }
    const uint8_t *e = area + a.entries + de_size * i;
    unsigned len = vesk_le16(e + de_name_len);
    if (len == 0) {
      corrupt("f2fs directory slot %u holds a name of 0 bytes", i);
      return -1;
    }
    unsigned slots = (unsigned) ((len + name_slot - 1) / name_slot);
    if (slots > a.slots - i) {
      corrupt("f2fs directory slot %u holds a name of %u bytes, room for %u", i, len,
              (unsigned) ((a.slots - i) * name_slot));
      return -1;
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
    auto *n = (node *) vesk_malloc(sizeof(node));
    if (!n)
      return -1;
    n->mount = m;
    n->nid = vesk_le32(e + de_nid);
    n->addr = 0;
    n->up = link;
    n->loaded = 0;
    if (hook(name, kind_of_type(e[de_file_type]), (vesk_fshelp_node_t) n, hook_data))
      return 1;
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
      return corrupt("f2fs directory %u (node block %u) lies inside itself", dir->nid, dir->addr);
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

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  mount_ctx *m = dir->mount;
  if (load_node(dir))
    return 0;
  if (encrypted(dir)) {
    vesk_error(vesk_err_unsupported, "directory is encrypted");
    return 0;
  }
  layout lay;
  int32_t link;
  if (inode_layout(dir, &lay) || enter_dir(m, dir, &link))
    return 0;
  if (dir->block[ino_inline] & inline_dentry)
    return check_dentries(m, link, dir->block + lay.inline_at, dentry_geometry(lay.inline_size),
                          hook, hook_data)
           == 1;
  uint64_t size = inode_size(dir);
  uint64_t blocks = (size >> 12) + ((size & (block_size - 1)) != 0);
  const dentry_area area = dentry_geometry(block_size);
  // A directory whose blocks are all its own cannot map more of them than
  // the disk holds; a damaged one may map one block over and over.
  const uint64_t budget = disk_blocks(m);
  uint64_t reads = 0;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(block_size));
  if (!buf)
    return 0;
  node_cache c = {};
  int ret = 0;
  for (uint64_t b = 0; b < blocks;) {
    uint32_t addr;
    uint64_t hole;
    if (map_block(dir, lay, b, &c, &addr, &hole))
      break;
    // Holes hold no entries.
    if (addr == 0 || addr == new_addr) {
      b += hole;
      continue;
    }
    if (++reads > budget) {
      corrupt("f2fs directory %u maps more blocks than the disk holds", dir->nid);
      break;
    }
    size_t want = b + 1 < blocks || !(size & (block_size - 1)) ? block_size
                                                               : size & (block_size - 1);
    vesk_memset(buf.get(), 0, block_size);
    if (vesk_disk_read(m->disk, (uint64_t) addr << log_block_sectors, 0, want, buf.get()))
      break;
    int r = check_dentries(m, link, buf.get(), area, hook, hook_data);
    if (r) {
      ret = r == 1;
      break;
    }
    b++;
  }
  vesk_free(c.bufs);
  return ret;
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
  if (size > max_symlink) {
    corrupt("f2fs symbolic link of %llu bytes", (unsigned long long) size);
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
  auto *m = (mount_ctx *) vesk_zalloc(sizeof(mount_ctx));
  if (!m)
    return nullptr;
  m->disk = disk;
  vesk_memcpy(m->sb, sb, sb_size);
  m->root_nid = vesk_le32(m->sb + sb_root_ino);
  m->cp_start = vesk_le32(m->sb + sb_cp_blkaddr);
  m->nat_start = vesk_le32(m->sb + sb_nat_blkaddr);
  m->blocks_per_seg = 1u << vesk_le32(m->sb + sb_log_blocks_per_seg);
  if (read_checkpoint(m) || find_nat_bitmap(m) || read_nat_journal(m))
    goto fail;
  m->root.mount = m;
  m->root.nid = m->root_nid;
  m->root.up = -1;
  m->root.loaded = 1;
  if (read_node(m, m->root_nid, m->root.block, &m->root.addr))
    goto fail;
  return m;

fail:
  unmount(m);
  return nullptr;
}

struct dir_ctx {
  vesk_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_entry(const char *name, int kind, vesk_fshelp_node_t fnode, void *data)
{
  auto *ctx = (dir_ctx *) data;
  node *n = (node *) fnode;
  struct vesk_dir_entry_info info = {};
  if (load_node(n) == vesk_err_success) {
    info.has_mtime = 1;
    info.mtime = (int64_t) vesk_le64(n->block + ino_mtime);
  }
  vesk_errno = vesk_err_success;
  info.is_dir = kind == vesk_fshelp_kind_dir;
  vesk_free(n);
  return ctx->hook(name, &info, ctx->hook_data);
}

void free_found(mount_ctx *m, vesk_fshelp_node_t found)
{
  if (found && found != (vesk_fshelp_node_t) &m->root)
    vesk_free(found);
}

int f2fs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
             void *hook_data)
{
  vesk_dl_ref(my_mod);
  mount_ctx *m = mount(device->disk);
  if (m) {
    vesk_fshelp_node_t found = nullptr;
    if (vesk_fshelp_find_file(path, (vesk_fshelp_node_t) &m->root, &found, iterate_dir,
                              read_symlink, vesk_fshelp_kind_dir)
        == vesk_err_success) {
      dir_ctx ctx{hook, hook_data};
      iterate_dir(found, dir_entry, &ctx);
    }
    free_found(m, found);
    unmount(m);
  }
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

// Why a file's bytes cannot be read as stored, or 0.
int check_readable(node *n)
{
  if (encrypted(n))
    return vesk_error(vesk_err_unsupported, "file is encrypted");
  if (vesk_le32(n->block + ino_flags) & flag_compressed)
    return vesk_error(vesk_err_unsupported, "file is compressed");
  layout lay;
  if (inode_layout(n, &lay))
    return vesk_errno;
  if ((n->block[ino_inline] & inline_data) && inode_size(n) > lay.inline_size)
    return vesk_error(vesk_err_fs_invalid, "corrupted inline_data: need fsck");
  return vesk_err_success;
}

int f2fs_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  mount_ctx *m = mount(file->device->disk);
  if (!m) {
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  vesk_fshelp_node_t found = nullptr;
  if (vesk_fshelp_find_file(path, (vesk_fshelp_node_t) &m->root, &found, iterate_dir,
                            read_symlink, vesk_fshelp_kind_file)
      || load_node((node *) found) || check_readable((node *) found)) {
    free_found(m, found);
    unmount(m);
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  if (found != (vesk_fshelp_node_t) &m->root) {
    vesk_memcpy(m->root.block, ((node *) found)->block, block_size);
    m->root.nid = ((node *) found)->nid;
    vesk_free(found);
  }
  file->size = inode_size(&m->root);
  file->offset = 0;
  file->data = m;
  return vesk_err_success;
}

vesk_ssize_t f2fs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *m = (mount_ctx *) file->data;
  return read_file(&m->root, file->offset, len, buf, file->read_notify, file->read_notify_data);
}

int f2fs_close(struct vesk_file *file)
{
  unmount((mount_ctx *) file->data);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int f2fs_label(struct vesk_device *device, char **label)
{
  vesk_dl_ref(my_mod);
  *label = nullptr;
  mount_ctx *m = mount(device->disk);
  if (m) {
    uint16_t units[sb_volume_name_units];
    size_t n = 0;
    while (n < sb_volume_name_units
           && (units[n] = vesk_le16(m->sb + sb_volume_name + 2 * n)) != 0)
      n++;
    *label = (char *) vesk_malloc(3 * sb_volume_name_units + 1);
    if (*label)
      *vesk_utf16_to_utf8((uint8_t *) *label, units, n) = '\0';
    unmount(m);
  }
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int f2fs_uuid(struct vesk_device *device, char **uuid)
{
  vesk_dl_ref(my_mod);
  mount_ctx *m = mount(device->disk);
  *uuid = m ? vesk_fshelp_uuid_text(m->sb + sb_uuid) : nullptr;
  unmount(m);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

struct vesk_fs f2fs_fs = {
  nullptr, nullptr, "f2fs", f2fs_dir, f2fs_open, f2fs_read, f2fs_close,
  f2fs_label, f2fs_uuid, nullptr, nullptr, 1, 0,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_f2fs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&f2fs_fs);
}

extern "C" VESK_EXPORT void vesk_f2fs_fini(void)
{
  vesk_fs_unregister(&f2fs_fs);
}
