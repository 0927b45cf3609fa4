// NILFS2, read only: the latest checkpoint, found through the newer of the
// two superblocks and the last segment's super root. File blocks are
// virtual: each inode maps them (directly or through a B-tree) to virtual
// block numbers, which the disk address translation file (DAT) turns into
// disk blocks. Paths are resolved by the shared path walk under the driver
// shell's operations; a name is looked up from where the last lookup in
// its directory found its name. Nothing else is kept between operations.
#include <vesk/byteorder.h>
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

#include "block_window.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "fs_limits.h"
#include "lookup_hint.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Superblock: the primary at byte 1024, a copy in the last 4 KiB.
constexpr vesk_disk_addr_t sb_sector = 2;
constexpr size_t sb_size = 1024;
constexpr size_t sb_rev_level = 0;
constexpr size_t sb_magic = 6;
constexpr size_t sb_log_block_size = 20;
constexpr size_t sb_dev_size = 32;
constexpr size_t sb_last_cno = 56;
constexpr size_t sb_last_pseg = 64;
constexpr size_t sb_wtime = 104;
constexpr size_t sb_uuid = 152;
constexpr size_t sb_volume_name = 168;
constexpr size_t sb_volume_name_len = 80;
static_assert(sb_volume_name + sb_volume_name_len <= sb_size);

constexpr uint16_t nilfs_magic = 0x3434;
// Blocks of 1 KiB to 64 KiB: every lookup buffers a whole block.
constexpr unsigned max_log_block_size = 6;

constexpr size_t ss_head = 56;
constexpr size_t ss_nblocks = 40;

// Super root.
constexpr size_t sr_size = 400;
constexpr size_t sr_dat = 16;
constexpr size_t sr_cpfile = 144;

constexpr size_t cp_size = 192;
constexpr size_t cp_ifile_inode = 64;

// Inode.
constexpr size_t inode_size = 128;
constexpr size_t ino_size = 8;
constexpr size_t ino_mtime = 24;
constexpr size_t ino_mode = 48;
constexpr size_t ino_bmap = 56;
constexpr size_t bmap_len = 56;
static_assert(ino_bmap + bmap_len + 16 == inode_size);

constexpr uint64_t root_ino = 2;
constexpr unsigned direct_blocks = 6;
constexpr unsigned root_capacity = 3;
// The format's B-trees are at most 14 levels high.
constexpr unsigned max_btree_level = 14;
constexpr size_t root_keys = 8;
constexpr size_t node_keys = 16;

// Entry files: the inode file (128-byte entries) and the DAT (32-byte).
constexpr unsigned ifile_entry_bits = 7;
constexpr unsigned dat_entry_bits = 5;

// Directory entries.
constexpr size_t de_head = 12;
constexpr size_t de_ino = 0;
constexpr size_t de_rec_len = 8;
constexpr size_t de_name_len = 10;
constexpr size_t de_file_type = 11;

struct vesk_dl *my_mod;

struct mount_ctx;

struct node {
  mount_ctx *mount;
  uint8_t inode[inode_size];
  uint64_t ino;
  int loaded;
};

struct mount_ctx {
  uint8_t sb[sb_size];
  uint8_t super_root[sr_size];
  uint8_t ifile[inode_size];
  struct vesk_disk *disk;
  unsigned log_bs;  // log2 of the block size
  uint32_t bs;
  node root;
};

int read_block(mount_ctx *m, uint64_t block, size_t offset, size_t len, void *buf)
{
  unsigned shift = m->log_bs - 9;
  if (block > (UINT64_MAX >> m->log_bs))
    return vesk_corrupt_value("block", block, UINT64_MAX >> m->log_bs,
                              "nilfs2 block out of range");
  return vesk_disk_read(m->disk, block << shift, offset, len, buf);
}

bool valid_super(const uint8_t *sb)
{
  return vesk_le16(sb + sb_magic) == nilfs_magic && vesk_le32(sb + sb_rev_level) == 2
         && vesk_le32(sb + sb_log_block_size) <= max_log_block_size;
}

int read_super(mount_ctx *m, struct vesk_disk *disk)
{
  if (vesk_disk_read(disk, sb_sector, 0, sb_size, m->sb))
    return vesk_errno;
  bool primary = valid_super(m->sb);
  uint64_t sectors = primary ? vesk_le64(m->sb + sb_dev_size) / 512
                             : vesk_disk_native_sectors(disk);
  bool secondary = false;
  vesk_unique_ptr<uint8_t> copy((uint8_t *) vesk_malloc(sb_size));
  if (!copy)
    return vesk_errno;
  if (sectors != VESK_DISK_SIZE_UNKNOWN && sectors >= 8) {
    if (vesk_disk_read(disk, ((sectors >> 3) - 1) << 3, 0, sb_size, copy.get()))
      vesk_errno = vesk_err_success;
    else
      secondary = valid_super(copy.get());
  }
  if (!primary && !secondary) {
    vesk_dprintf("nilfs2", "no superblock with magic, revision 2 and blocks of at most 64 KiB\n");
    return vesk_corrupt("not a nilfs2 filesystem");
  }
  vesk_fs_recognised();
  if (secondary
      && (!primary || vesk_le64(m->sb + sb_last_cno) < vesk_le64(copy.get() + sb_last_cno)))
    vesk_memcpy(m->sb, copy.get(), sb_size);
  return vesk_err_success;
}

// Binary search of a B-tree node for `key`: the child index to follow, and
// whether the key is there.
int node_lookup(const uint8_t *keys, unsigned children, unsigned capacity, unsigned level,
                uint64_t key, bool *found, unsigned *index)
{
  *found = false;
  *index = 0;
  if (children > capacity)
    return vesk_corrupt("too many children");
  if (children == 0)
    return vesk_err_success;
  int low = 0, high = (int) children - 1, s = 0, i = 0;
  while (low <= high) {
    i = (low + high) / 2;
    uint64_t k = vesk_le64(keys + 8 * (size_t) i);
    if (k == key) {
      s = 0;
      break;
    }
    if (k < key) {
      low = i + 1;
      s = -1;
    } else {
      high = i - 1;
      s = 1;
    }
  }
  if (level >= 2 && s == 1 && i > 0)
    i--;
  else if (level < 2 && s == -1)
    i++;
  *found = s == 0;
  *index = (unsigned) i;
  return vesk_err_success;
}

int dat_translate(mount_ctx *m, uint64_t vblock, uint64_t *out);

// The block of file block k of the inode, translated through the DAT when
// `translate` is set; *found false when the inode maps none there (a
// hole in a file).
int bmap_lookup(mount_ctx *m, const uint8_t *inode, uint64_t k, bool translate, uint64_t *out,
                bool *found)
{
  *found = false;
  const uint8_t *bmap = inode + ino_bmap;
  uint64_t ptr;
  if (!(bmap[0] & 1)) {
    if (k >= direct_blocks)
      return vesk_err_success;
    ptr = vesk_le64(bmap + 8 + 8 * k);
    if (ptr == 0)
      return vesk_err_success;
  } else {
    unsigned level = bmap[1];
    if (level < 1 || level > max_btree_level)
      return vesk_corrupt("nilfs2 B-tree root of level %u, not from 1 to %u", level,
                          max_btree_level);
    unsigned children = vesk_le16(bmap + 2);
    bool exact;
    unsigned index;
    if (node_lookup(bmap + root_keys, children, root_capacity, level, k, &exact, &index))
      return vesk_errno;
    // A key absent from a node of data pointers is a hole.
    if (children == 0 || (level == 1 && !exact))
      return vesk_err_success;
    if (index >= root_capacity)
      return vesk_corrupt("btree corruption\n");
    ptr = vesk_le64(bmap + root_keys + 8 * (root_capacity + index));
    const unsigned capacity = m->bs / 16 - 1;
    vesk_unique_ptr<uint8_t> buf;
    for (unsigned want = level - 1; want >= 1; want--) {
      if (!buf) {
        buf.reset((uint8_t *) vesk_malloc(m->bs));
        if (!buf)
          return vesk_errno;
      }
      uint64_t block = ptr;
      if (translate && dat_translate(m, ptr, &block))
        return vesk_errno;
      if (read_block(m, block, 0, m->bs, buf.get()))
        return vesk_errno;
      const uint8_t *b = buf.get();
      // Each step goes exactly one level down, so the walk ends.
      if (b[1] != want)
        return vesk_corrupt("btree level mismatch\n");
      children = vesk_le16(b + 2);
      if (exact) {
        index = 0;
        if (children == 0)
          return vesk_corrupt("btree corruption\n");
      } else {
        if (node_lookup(b + node_keys, children, capacity, want, k, &exact, &index))
          return vesk_errno;
        if (children == 0 || (want == 1 && !exact))
          return vesk_err_success;
      }
      if (index >= capacity)
        return vesk_corrupt("btree corruption\n");
      ptr = vesk_le64(b + node_keys + 8 * ((size_t) capacity + index));
    }
    if (!exact)
      return vesk_err_success;
  }
  if (translate) {
    if (dat_translate(m, ptr, out))
      return vesk_errno;
  } else {
    *out = ptr;
  }
  *found = true;
  return vesk_err_success;
}

// The file block of entry n of an entry file (inode file, DAT), and the
// entry's byte offset in it.
uint32_t entry_block(const mount_ctx *m, uint64_t n, unsigned entry_bits)
{
  unsigned b = m->log_bs;
  uint64_t group = n >> (b + 3);
  uint64_t in_group = n & ((1ull << (b + 3)) - 1);
  uint64_t per_desc = 1ull << (b - 2);
  uint64_t per_group = (1ull << (entry_bits + 3)) + 1;
  uint64_t per_area = per_group * per_desc + 1;
  uint64_t bitmap = (group >> (b - 2)) * per_area + (group & (per_desc - 1)) * per_group + 1;
  return (uint32_t) (bitmap + 1 + (in_group >> (b - entry_bits)));
}

int dat_translate(mount_ctx *m, uint64_t vblock, uint64_t *out)
{
  uint64_t block;
  bool found;
  if (bmap_lookup(m, m->super_root + sr_dat, entry_block(m, vblock, dat_entry_bits), false,
                  &block, &found))
    return vesk_errno;
  if (!found)
    return vesk_corrupt("btree lookup failure");
  uint8_t entry[8];
  if (read_block(m, block, (vblock << dat_entry_bits) & (m->bs - 1), sizeof entry, entry))
    return vesk_errno;
  *out = vesk_le64(entry);
  return vesk_err_success;
}

int read_inode(mount_ctx *m, uint64_t ino, uint8_t *out)
{
  uint64_t block;
  bool found;
  if (bmap_lookup(m, m->ifile, entry_block(m, ino, ifile_entry_bits), true, &block, &found))
    return vesk_errno;
  if (!found)
    return vesk_corrupt("btree lookup failure");
  return read_block(m, block, (ino << ifile_entry_bits) & (m->bs - 1), inode_size, out);
}

int load_inode(node *n)
{
  if (n->loaded)
    return vesk_err_success;
  if (read_inode(n->mount, n->ino, n->inode))
    return vesk_errno;
  n->loaded = 1;
  return vesk_err_success;
}

// A read past the device's end while mounting: the device ends before the
// volume does.
mount_ctx *mount_failed()
{
  if (vesk_errno == vesk_err_range)
    vesk_corrupt_because("not a nilfs2 filesystem");
  return nullptr;
}

mount_ctx *mount(struct vesk_device *device)
{
  vesk_unique_ptr<mount_ctx> m((mount_ctx *) vesk_zalloc(sizeof(mount_ctx)));
  if (!m)
    return nullptr;
  m->disk = device->disk;
  if (read_super(m.get(), m->disk))
    return mount_failed();
  m->log_bs = 10 + vesk_le32(m->sb + sb_log_block_size);
  m->bs = 1u << m->log_bs;
  uint64_t pseg = vesk_le64(m->sb + sb_last_pseg);
  uint8_t summary[ss_head];
  if (read_block(m.get(), pseg, 0, sizeof summary, summary))
    return mount_failed();
  uint32_t nblocks = vesk_le32(summary + ss_nblocks);
  if (nblocks == 0) {
    vesk_corrupt("nilfs2 segment at %llu holds no blocks, at least 1", (unsigned long long) pseg);
    return mount_failed();
  }
  if (read_block(m.get(), pseg + nblocks - 1, 0, sr_size, m->super_root))
    return mount_failed();
  uint64_t cno = vesk_le64(m->sb + sb_last_cno);
  uint64_t per_block = m->bs / cp_size;
  uint64_t block;
  bool found;
  if (bmap_lookup(m.get(), m->super_root + sr_cpfile, cno / per_block, true, &block, &found))
    return mount_failed();
  if (!found) {
    vesk_corrupt("btree lookup failure");
    return mount_failed();
  }
  if (read_block(m.get(), block, (cno % per_block) * cp_size + cp_ifile_inode, inode_size,
                 m->ifile))
    return mount_failed();
  m->root.mount = m.get();
  m->root.ino = root_ino;
  m->root.loaded = 1;
  if (read_inode(m.get(), root_ino, m->root.inode))
    return mount_failed();
  return m.release();
}

vesk_disk_addr_t get_block(vesk_fshelp_node_t fnode, vesk_disk_addr_t k)
{
  node *n = (node *) fnode;
  uint64_t block = 0;
  bool found = false;
  // Blocks the inode does not map are holes: zeros.
  if (bmap_lookup(n->mount, n->inode, k, true, &block, &found) || !found)
    return 0;
  return block;
}

uint64_t inode_file_size(const uint8_t *inode) { return vesk_le64(inode + ino_size); }

vesk_ssize_t read_node(node *n, uint64_t pos, uint64_t len, void *buf,
                       vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr)
{
  mount_ctx *m = n->mount;
  return vesk_fshelp_read_file(m->disk, (vesk_fshelp_node_t) n, notify, notify_data, pos, len,
                               (char *) buf, get_block, inode_file_size(n->inode),
                               (int) m->log_bs - 9, 0);
}

// One named record of a directory, as read.
struct dir_record {
  uint64_t pos;  // in the directory
  uint8_t head[de_head];
  unsigned name_len;
  char name[256];
};

// Reads of a directory, a block at a time (each read maps its block
// through the B-tree and the DAT).
struct dir_read {
  node *dir;
  vesk_ssize_t operator()(uint64_t pos, size_t len, void *out) const
  {
    return read_node(dir, pos, len, out);
  }
};

// Calls fn(record) for the records of directory `dir` that name a file,
// in stored order from `from` (the start of a record), until fn returns 1
// (stop) or -1 (a failure, error set). Returns 1 when fn stopped the walk,
// -1 on a failure, 0 at the end of the records: the end of the directory,
// a record length of 0, or a read that falls short. A record with inode
// number 0 names none: a deleted file whose record began its block (with
// none before it to merge into) keeps its name there, and listings and
// lookups pass it over as the kernel does.
template <class Fn> int for_each_record(node *dir, uint64_t from, Fn fn)
{
  if (load_inode(dir))
    return -1;
  const uint64_t size = inode_file_size(dir->inode);
  block_window<dir_read> w(dir->mount->bs, size, dir_read{dir});
  dir_record r;
  for (uint64_t pos = from; pos < size; pos += vesk_le16(r.head + de_rec_len)) {
    r.pos = pos;
    if (w.read(pos, de_head, r.head) != (vesk_ssize_t) de_head)
      return vesk_errno ? -1 : 0;
    unsigned rec_len = vesk_le16(r.head + de_rec_len);
    if (rec_len == 0)
      return 0;
    // A record holds at least its head: shorter ones would have the walk
    // crawl through the directory a byte at a time.
    if (rec_len < de_head) {
      vesk_corrupt("nilfs2 directory entry at %llu of %u bytes, at least %u",
                   (unsigned long long) pos, rec_len, (unsigned) de_head);
      return -1;
    }
    r.name_len = r.head[de_name_len];
    if (r.name_len == 0 || vesk_le64(r.head + de_ino) == 0)
      continue;
    if (w.read(pos + de_head, r.name_len, r.name) != (vesk_ssize_t) r.name_len)
      return vesk_errno ? -1 : 0;
    r.name[r.name_len] = '\0';
    if (int stop = fn(r))
      return stop;
  }
  return 0;
}

// A new node for the record's inode, and its kind: from the record's file
// type, or when it records none from the inode's mode (read on the way).
node *record_node(node *dir, const dir_record &r, int *kind)
{
  vesk_unique_ptr<node> n((node *) vesk_zalloc(sizeof(node)));
  if (!n)
    return nullptr;
  n->mount = dir->mount;
  n->ino = vesk_le64(r.head + de_ino);
  // The entry's file type (the same numbers as ext2's), or where it has
  // none the inode's mode.
  if (r.head[de_file_type] == 0) {
    if (load_inode(n.get()))
      return nullptr;
    *kind = unix_mode::kind(vesk_le16(n->inode + ino_mode));
  } else {
    *kind = entry_type::kind(r.head[de_file_type]);
  }
  return n.release();
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  return for_each_record(dir, 0, [&](const dir_record &r) {
           int kind;
           node *n = record_node(dir, r, &kind);
           if (!n)
             return -1;
           return hook(r.name, kind, (vesk_fshelp_node_t) n, hook_data) ? 1 : 0;
         }) == 1;
}

// The path walk's lookup. Records are read from where the last lookup in
// the directory found its name, round to there; as in a listing, a record
// that names no file type has its inode read on the way, as its kind
// decides whether it can match. A resumed walk starts at the start of the
// hinted record's block, as records never cross a block: it then follows
// the block's records as they stand now, so a record deleted since
// (merged into the one before it, its bytes left in place) is not met
// where it was, and the hint is dropped.
int lookup_name(vesk_fshelp_node_t fdir, const char *want, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  mount_ctx *m = dir->mount;
  *found = nullptr;
  const uint64_t block_mask = ~(uint64_t) (m->bs - 1);
  hint_dir key = hint_dir_of("nilfs2", m->disk,
                             vesk_le64(m->sb + sb_uuid) ^ vesk_le64(m->sb + sb_uuid + 8), dir->ino);
  return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
    int r = for_each_record(dir, from, [&](const dir_record &rec) {
      uint64_t print = fingerprint(rec.name, rec.name_len, fingerprint(rec.head, de_head));
      hint_entry at{rec.pos & block_mask, rec.pos + vesk_le16(rec.head + de_rec_len), print, 0};
      return search.visit(at, [&] {
        int k;
        node *n = record_node(dir, rec, &k);
        if (!n)
          return -1;
        if (!listing_name_matches(want, rec.name, k)) {
          vesk_free(n);
          return 0;
        }
        *found = (vesk_fshelp_node_t) n;
        *kind = k;
        return 1;
      }) ? 1 : 0;
    });
    return r < 0 ? vesk_errno : vesk_err_success;
  });
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (load_inode(n))
    return nullptr;
  uint64_t size = inode_file_size(n->inode);
  if (size > max_symlink_size) {
    vesk_corrupt_value("size", size, max_symlink_size, "nilfs2 symbolic link inode %llu",
                       (unsigned long long) n->ino);
    return nullptr;
  }
  vesk_unique_ptr<char> text((char *) vesk_malloc((size_t) size + 1));
  if (!text || read_node(n, 0, size, text.get()) != (vesk_ssize_t) size)
    return nullptr;
  text.get()[size] = '\0';
  return text.release();
}

constexpr shell_hooks<mount_ctx, node> hooks = {
  .name = "nilfs2",
  .installer_flags = {1, 0},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid | op_mtime},
  .mount = [](struct vesk_device *device) { return ::mount(device); },
  .root = [](mount_ctx *m) { return &m->root; },
  .lookup = lookup_name,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  // The entry's time, when its inode can be read: an inode that cannot
  // only costs the entry its time.
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    if (!n->loaded) {
      if (read_inode(n->mount, n->ino, n->inode) == vesk_err_success)
        n->loaded = 1;
      vesk_errno = vesk_err_success;
    }
    if (n->loaded) {
      info->has_mtime = 1;
      info->mtime = (int64_t) vesk_le64(n->inode + ino_mtime);
    }
  },
  .open_found = [](mount_ctx *, node *found, struct vesk_file *file) -> int {
    if (load_inode(found))
      return vesk_errno;
    file->size = inode_file_size(found->inode);
    return vesk_err_success;
  },
  .read = [](mount_ctx *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_node(n, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](mount_ctx *m) {
    return vesk_strndup((const char *) m->sb + sb_volume_name, sb_volume_name_len);
  },
  .uuid = [](mount_ctx *m) { return vesk_fshelp_uuid_text(m->sb + sb_uuid); },
  // Seconds in 64 bits, signed as the inodes' times are.
  .mtime = [](mount_ctx *m) { return (int64_t) vesk_le64(m->sb + sb_wtime); },
};
using nilfs2 = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_nilfs2_init(void) { nilfs2::start(); }
extern "C" VESK_EXPORT void vesk_nilfs2_fini(void) { nilfs2::stop(); }
