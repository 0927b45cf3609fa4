// SquashFS 4, read only, with chunks compressed by zlib (our inflater), LZO
// (liblzo2) or xz (our stream decoder). Every operation mounts afresh; an
// open file keeps its mount until close.
//
// Within one mount the last metadata block and the last data block (or
// fragment block) decoded are kept, so listing a directory or reading a
// file sequentially decodes each block once. Every size read from the
// image is checked against what the format allows before it sizes a
// buffer or drives a loop.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/gzio.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/xz.h>

#include <lzo/lzo1x.h>

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace {

// Superblock, little-endian, at byte 0.
constexpr size_t sb_size = 96;
constexpr size_t sb_magic = 0;
constexpr size_t sb_mtime = 8;
constexpr size_t sb_block_size = 12;
constexpr size_t sb_fragment_count = 16;
constexpr size_t sb_compression = 20;
constexpr size_t sb_root_inode = 32;
constexpr size_t sb_inode_table = 64;
constexpr size_t sb_directory_table = 72;
constexpr size_t sb_fragment_table = 80;
static_assert(sb_fragment_table + 16 == sb_size);

constexpr uint32_t squash_magic = 0x73717368;  // "hsqs"
constexpr uint16_t comp_zlib = 1;
constexpr uint16_t comp_lzo = 3;
constexpr uint16_t comp_xz = 4;
// The format's largest data block.
constexpr uint32_t max_block_size = 1 << 20;

// Metadata blocks: a u16 header (bit 15: stored), at most 8 KiB of data.
constexpr uint32_t meta_size = 8192;
constexpr uint16_t meta_stored = 0x8000;
constexpr uint16_t meta_length = 0x7FFF;

// Inodes: the driver reads this much of each, whatever its type.
constexpr size_t ino_size = 56;
constexpr size_t ino_type = 0;
constexpr size_t ino_mtime = 8;
constexpr uint16_t type_dir = 1;
constexpr uint16_t type_file = 2;
constexpr uint16_t type_symlink = 3;
constexpr uint16_t type_ext_dir = 8;
constexpr uint16_t type_ext_file = 9;
constexpr uint16_t type_ext_symlink = 10;
// Directory (type 1) and extended directory (type 8).
constexpr size_t dir_block = 16;
constexpr size_t dir_size = 24;
constexpr size_t dir_offset = 26;
constexpr size_t xdir_size = 20;
constexpr size_t xdir_block = 24;
constexpr size_t xdir_offset = 34;
// Regular file (type 2) and extended regular file (type 9).
constexpr size_t file_start = 16;
constexpr size_t file_fragment = 20;
constexpr size_t file_frag_offset = 24;
constexpr size_t file_size = 28;
constexpr size_t file_list = 32;
constexpr size_t xfile_start = 16;
constexpr size_t xfile_size = 24;
constexpr size_t xfile_fragment = 44;
constexpr size_t xfile_frag_offset = 48;
constexpr size_t xfile_list = 56;
static_assert(xfile_list == ino_size);
// Symbolic links (types 3 and 10).
constexpr size_t link_size = 20;
constexpr size_t link_target = 24;
// The longest target a link may have; longer is damage.
constexpr uint32_t max_link_size = 4096;

constexpr uint32_t no_fragment = 0xFFFFFFFF;
constexpr uint32_t chunk_stored = 1u << 24;
constexpr size_t fragment_entry_size = 16;

// Directory listings: runs of a 12-byte header and 8-byte entries.
constexpr size_t run_header_size = 12;
constexpr size_t entry_header_size = 8;
constexpr uint16_t entry_dir = 1;
constexpr uint16_t entry_symlink = 3;

// Metadata blocks kept decoded per mount.
constexpr unsigned meta_slots = 4;

// Block-size list entries loaded at a time.
constexpr uint32_t list_window = 2048;

// A place in a metadata stream: the header of a block, and an offset into
// that block's data (it may run past the block, into the following ones).
struct meta_pos {
  uint64_t block;
  uint64_t offset;
};

struct mount {
  struct vesk_disk *disk;
  uint8_t sb[sb_size];
  uint64_t fragment_block;  // first metadata block of the fragment entries
  uint32_t block_size;
  unsigned block_shift;
  uint16_t compression;
  xz_dec_state *xz;

  // The last metadata blocks decoded (a listing and the inodes it names
  // are read in turn); `meta` is the one the last load_meta found.
  struct meta_block {
    bool valid;
    uint64_t at;
    uint32_t len;
    uint8_t data[meta_size];
  } meta_cache[meta_slots];
  unsigned meta_victim;
  const uint8_t *meta;
  uint32_t meta_len;
  uint8_t meta_in[meta_size];

  // The last data or fragment block decoded, and room for a stored chunk.
  bool data_valid;
  uint64_t data_at;
  uint32_t data_len;
  uint8_t *data;     // max(block size, 8 KiB)
  uint8_t *chunk_in; // block size

  // The open file: its inode and the window of its block-size list.
  uint8_t inode[ino_size];
  meta_pos inode_pos;
  uint64_t list_first;      // index of the first entry in the window
  uint32_t list_count;      // entries in the window
  uint64_t list_first_pos;  // stored offset of block list_first from the blocks start
  meta_pos list_next;       // where the entry after the window lies
  uint32_t list[list_window];
  uint64_t list_pos[list_window];
};

// A node of the path walk: the inode and the inode positions from the root
// down to it (relative block, offset), for "..".
struct inode_ref {
  uint64_t block;
  uint16_t offset;
};

struct node {
  mount *m;
  uint8_t inode[ino_size];
  uint64_t depth;
  inode_ref pos[];
};

int vcorrupt(const char *fmt, va_list ap)
{
  char msg[200];
  vesk_vsnprintf(msg, sizeof(msg), fmt, ap);
  return vesk_error(vesk_err_fs_invalid, "%s", msg);
}

// Every report of damaged metadata passes through here.
int corrupt(const char *fmt, ...) VESK_PRINTF(1, 2);
int corrupt(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int err = vcorrupt(fmt, ap);
  va_end(ap);
  return err;
}

int read_bytes(mount *m, uint64_t at, void *buf, size_t len)
{
  return vesk_disk_read(m->disk, at >> 9, at & 511, len, buf);
}

uint16_t inode_type(const uint8_t *inode) { return vesk_le16(inode + ino_type); }

void unmount(mount *m)
{
  if (!m)
    return;
  xz_dec_end(m->xz);
  vesk_free(m->data);
  vesk_free(m->chunk_in);
  vesk_free(m);
}

struct mount_deleter {
  void operator()(mount *m) const { unmount(m); }
};

mount *do_mount(struct vesk_disk *disk)
{
  uint8_t sb[sb_size];
  if (vesk_disk_read(disk, 0, 0, sb_size, sb)) {
    if (vesk_errno == vesk_err_range)
      vesk_error(vesk_err_fs_invalid, "not a squash4");
    return nullptr;
  }
  uint32_t block_size = vesk_le32(sb + sb_block_size);
  if (vesk_le32(sb + sb_magic) != squash_magic || block_size == 0 || (block_size & (block_size - 1))) {
    vesk_error(vesk_err_fs_invalid, "not squash4");
    return nullptr;
  }
  if (block_size > max_block_size) {
    vesk_dprintf("squash4", "block size %u above %u\n", block_size, max_block_size);
    vesk_error(vesk_err_fs_invalid, "not squash4");
    return nullptr;
  }
  uint8_t frag[8];
  uint64_t frag_table = vesk_le64(sb + sb_fragment_table);
  if (vesk_disk_read(disk, frag_table >> 9, frag_table & 511, 8, frag)) {
    if (vesk_errno == vesk_err_range)
      vesk_error(vesk_err_fs_invalid, "not a squash4");
    return nullptr;
  }
  uint16_t comp = vesk_le16(sb + sb_compression);
  if (comp != comp_zlib && comp != comp_lzo && comp != comp_xz) {
    vesk_dprintf("squash4", "compression %u is not read here\n", comp);
    vesk_error(vesk_err_fs_invalid, "unsupported compression %d", comp);
    return nullptr;
  }
  std::unique_ptr<mount, mount_deleter> m((mount *) vesk_zalloc(sizeof(mount)));
  if (!m)
    return nullptr;
  m->disk = disk;
  vesk_memcpy(m->sb, sb, sb_size);
  m->fragment_block = vesk_le64(frag);
  m->block_size = block_size;
  while ((1u << m->block_shift) < block_size)
    m->block_shift++;
  m->compression = comp;
  m->data = (uint8_t *) vesk_malloc(block_size > meta_size ? block_size : meta_size);
  m->chunk_in = (uint8_t *) vesk_malloc(block_size);
  if (!m->data || !m->chunk_in)
    return nullptr;
  if (comp == comp_xz && !(m->xz = xz_dec_init(65536))) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  return m.release();
}

// Chunks decoded lately, kept across operations and found by their
// compressed bytes: a fragment block that many small files share, and the
// metadata blocks every path walk passes, are decoded once. A chunk is
// only taken from here when its compressed bytes (and compression and
// room) are exactly those that were decoded, so what a read returns never
// depends on what was read before; decoding failures are not kept.
class chunk_cache {
public:
  // The decoded count, or -1 when the chunk is not here.
  int64_t find(uint16_t comp, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap)
  {
    uint32_t sum = vesk_getcrc32c(0, in, (int32_t) len);
    auto &pool = pool_for(cap);
    for (auto &e : pool)
      if (e.comp == comp && e.cap == cap && e.sum == sum && e.in.size() == len
          && vesk_memcmp(e.in.data(), in, len) == 0) {
        e.used = ++clock_;
        vesk_memcpy(out, e.out.data(), e.out.size());
        return (int64_t) e.out.size();
      }
    return -1;
  }

  void keep(uint16_t comp, const uint8_t *in, uint32_t len, const uint8_t *out, uint32_t n, uint32_t cap)
  {
    auto &pool = pool_for(cap);
    size_t limit = cap <= meta_size ? meta_entries : data_entries;
    try {
      entry *e;
      if (pool.size() < limit) {
        e = &pool.emplace_back();
      } else {
        e = &pool[0];
        for (auto &x : pool)
          if (x.used < e->used)
            e = &x;
      }
      e->comp = comp;
      e->cap = cap;
      e->sum = vesk_getcrc32c(0, in, (int32_t) len);
      e->used = ++clock_;
      e->in.assign(in, in + len);
      e->out.assign(out, out + n);
    } catch (const std::bad_alloc &) {
      pool.clear();
    }
  }

  void clear()
  {
    std::vector<entry>().swap(meta_);
    std::vector<entry>().swap(data_);
  }

private:
  struct entry {
    uint16_t comp;
    uint32_t cap, sum;
    uint64_t used;
    std::vector<uint8_t> in, out;
  };
  static constexpr size_t meta_entries = 64;
  static constexpr size_t data_entries = 4;
  std::vector<entry> &pool_for(uint32_t cap) { return cap <= meta_size ? meta_ : data_; }
  std::vector<entry> meta_, data_;
  uint64_t clock_ = 0;
};

chunk_cache decoded;

int64_t decode(mount *m, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap);

// Decodes one compressed chunk of `len` bytes into out (room for `cap`
// bytes); the count produced, or -1 with the error set.
int64_t decompress(mount *m, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap)
{
  int64_t n = decoded.find(m->compression, in, len, out, cap);
  if (n >= 0)
    return n;
  n = decode(m, in, len, out, cap);
  if (n >= 0)
    decoded.keep(m->compression, in, len, out, (uint32_t) n, cap);
  return n;
}

int64_t decode(mount *m, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap)
{
  switch (m->compression) {
  case comp_zlib:
    return vesk_zlib_decompress(in, len, 0, out, cap);
  case comp_lzo: {
    lzo_uint n = cap;
    if (lzo1x_decompress_safe(in, len, out, &n, nullptr) != LZO_E_OK) {
      vesk_error(vesk_err_fs_invalid, "incorrect compressed chunk");
      return -1;
    }
    return (int64_t) n;
  }
  default: {
    xz_dec_reset(m->xz);
    xz_dec_buf b{in, 0, len, out, 0, cap};
    int status;
    while ((status = xz_dec_run(m->xz, &b)) == xz_status_ok)
      ;
    if (status != xz_status_end) {
      vesk_error(vesk_err_decompress, "invalid xz chunk");
      return -1;
    }
    return (int64_t) b.output_pos;
  }
  }
}

// The metadata block whose header is at `at`, decoded into m->meta; its
// successor's header position in *next.
int load_meta(mount *m, uint64_t at, uint64_t *next)
{
  uint8_t h[2];
  if (read_bytes(m, at, h, 2))
    return vesk_errno;
  uint16_t header = vesk_le16(h);
  uint32_t stored = header & meta_length;
  if (stored > meta_size || stored == 0)
    return corrupt("squash4 metadata block at %llu holds %u bytes, at most %u", (unsigned long long) at,
                   stored, meta_size);
  if (at > UINT64_MAX - 2 - stored)
    return corrupt("squash4 metadata block at %llu lies past the end", (unsigned long long) at);
  *next = at + 2 + stored;
  for (auto &c : m->meta_cache)
    if (c.valid && c.at == at) {
      m->meta = c.data;
      m->meta_len = c.len;
      return vesk_err_success;
    }
  auto &c = m->meta_cache[m->meta_victim];
  m->meta_victim = (m->meta_victim + 1) % meta_slots;
  c.valid = false;
  if (header & meta_stored) {
    if (read_bytes(m, at + 2, c.data, stored))
      return vesk_errno;
    c.len = stored;
  } else {
    if (read_bytes(m, at + 2, m->meta_in, stored))
      return vesk_errno;
    int64_t n = decompress(m, m->meta_in, stored, c.data, meta_size);
    if (n < 0)
      return vesk_errno ? vesk_errno : corrupt("incorrect compressed chunk");
    c.len = (uint32_t) n;
  }
  c.at = at;
  c.valid = true;
  m->meta = c.data;
  m->meta_len = c.len;
  return vesk_err_success;
}

// Reads len bytes of a metadata stream at *p and moves *p past them. Every
// block but the last of a stream holds 8 KiB; a range that runs past the
// data of a shorter block is damage, unless `zero_tail` allows it: an
// inode is always read as 56 bytes, and a short one at the end of the
// table is followed by zeros.
int read_meta(mount *m, meta_pos *p, void *dest, size_t len, bool zero_tail = false)
{
  auto *out = (uint8_t *) dest;
  while (len > 0) {
    uint64_t next = 0;
    if (int err = load_meta(m, p->block, &next))
      return err;
    if (p->offset >= m->meta_len) {
      if (m->meta_len < meta_size && zero_tail) {
        vesk_memset(out, 0, len);
        return vesk_err_success;
      }
      if (m->meta_len < meta_size)
        return corrupt("squash4 metadata read past the end of the block at %llu",
                       (unsigned long long) p->block);
      p->offset -= meta_size;
      p->block = next;
      continue;
    }
    size_t piece = m->meta_len - p->offset;
    if (piece > len)
      piece = len;
    vesk_memcpy(out, m->meta + p->offset, piece);
    out += piece;
    len -= piece;
    p->offset += piece;
  }
  return vesk_err_success;
}

meta_pos table_pos(mount *m, size_t table, uint64_t block, uint64_t offset)
{
  return meta_pos{vesk_le64(m->sb + table) + block, offset};
}

int read_inode(mount *m, inode_ref ref, uint8_t *inode)
{
  meta_pos p = table_pos(m, sb_inode_table, ref.block, ref.offset);
  return read_meta(m, &p, inode, ino_size, true);
}

node *new_node(mount *m, uint64_t depth)
{
  auto *n = (node *) vesk_malloc(sizeof(node) + depth * sizeof(inode_ref));
  if (n) {
    n->m = m;
    n->depth = depth;
  }
  return n;
}

node *make_root(mount *m)
{
  node *root = new_node(m, 1);
  if (!root)
    return nullptr;
  uint64_t ref = vesk_le64(m->sb + sb_root_inode);
  root->pos[0] = inode_ref{(uint32_t) (ref >> 16), (uint16_t) ref};
  if (read_inode(m, root->pos[0], root->inode)) {
    vesk_free(root);
    return nullptr;
  }
  return root;
}

struct listing {
  meta_pos pos;
  uint64_t offset;  // counted from the listing's start block
  uint64_t end;
};

int open_listing(const node *dir, listing *l)
{
  const uint8_t *ino = dir->inode;
  uint16_t type = inode_type(ino);
  uint64_t block, offset, size;
  if (type == type_dir) {
    block = vesk_le32(ino + dir_block);
    size = vesk_le16(ino + dir_size);
    offset = vesk_le16(ino + dir_offset);
  } else if (type == type_ext_dir) {
    block = vesk_le32(ino + xdir_block);
    size = vesk_le32(ino + xdir_size);
    offset = vesk_le16(ino + xdir_offset);
  } else {
    return corrupt("unexpected ino type 0x%x", type);
  }
  // The size counts three bytes that are not listing data.
  if (size < 3)
    return corrupt("squash4 directory listing of %llu bytes, at least 3", (unsigned long long) size);
  l->pos = table_pos(dir->m, sb_directory_table, block, offset);
  l->offset = offset;
  l->end = offset + size - 3;
  return vesk_err_success;
}

// Calls cb(name, entry type, inode position, data) for each entry of the
// directory's listing, until cb returns non-zero (returned) or the listing
// ends (0); 0 with the error set on failure.
using entry_fn = int (*)(const char *name, uint16_t type, inode_ref ref, void *data);

int walk_listing(node *dir, entry_fn cb, void *data)
{
  mount *m = dir->m;
  listing l{};
  if (open_listing(dir, &l))
    return 0;
  char name[65537];
  while (l.offset < l.end) {
    uint8_t run[run_header_size];
    if (read_meta(m, &l.pos, run, sizeof run))
      return 0;
    l.offset += run_header_size;
    uint32_t count = vesk_le32(run);
    uint64_t inode_block = vesk_le32(run + 4);
    if (count == UINT32_MAX) {
      corrupt("squash4 directory run of %llu entries", (unsigned long long) count + 1);
      return 0;
    }
    for (uint64_t i = 0; i <= count; i++) {
      // Entries never lie past the listing.
      if (l.offset >= l.end) {
        corrupt("squash4 directory run of %u entries runs past its listing", count + 1);
        return 0;
      }
      uint8_t e[entry_header_size];
      if (read_meta(m, &l.pos, e, sizeof e))
        return 0;
      l.offset += entry_header_size;
      size_t name_len = (size_t) vesk_le16(e + 6) + 1;
      if (read_meta(m, &l.pos, name, name_len))
        return 0;
      l.offset += name_len;
      name[name_len] = '\0';
      if (int r = cb(name, vesk_le16(e + 4), inode_ref{inode_block, vesk_le16(e)}, data))
        return r;
    }
  }
  return 0;
}

int kind_of(uint16_t entry_type)
{
  return entry_type == entry_dir       ? vesk_fshelp_kind_dir
         : entry_type == entry_symlink ? vesk_fshelp_kind_symlink
                                       : vesk_fshelp_kind_file;
}

// The node of a directory's entry: one position more, its inode read.
node *child_node(node *dir, inode_ref ref)
{
  node *child = new_node(dir->m, dir->depth + 1);
  if (!child)
    return nullptr;
  vesk_memcpy(child->pos, dir->pos, dir->depth * sizeof(inode_ref));
  child->pos[dir->depth] = ref;
  if (read_inode(dir->m, ref, child->inode)) {
    vesk_free(child);
    return nullptr;
  }
  return child;
}

struct iterate_ctx {
  node *dir;
  vesk_fshelp_iterate_dir_hook_t hook;
  void *hook_data;
};

int iterate_entry(const char *name, uint16_t type, inode_ref ref, void *data)
{
  auto *ctx = (iterate_ctx *) data;
  node *child = child_node(ctx->dir, ref);
  if (!child)
    return -1;  // stops the walk with the error set
  return ctx->hook(name, kind_of(type), (vesk_fshelp_node_t) child, ctx->hook_data);
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  auto *dir = (node *) fdir;
  listing l{};
  if (open_listing(dir, &l))
    return 0;
  node *self = new_node(dir->m, dir->depth);
  if (!self)
    return 0;
  vesk_memcpy(self, dir, sizeof(node) + dir->depth * sizeof(inode_ref));
  if (hook(".", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) self, hook_data))
    return 1;
  if (dir->depth > 1) {
    node *parent = new_node(dir->m, dir->depth - 1);
    if (!parent)
      return 0;
    vesk_memcpy(parent->pos, dir->pos, parent->depth * sizeof(inode_ref));
    if (read_inode(dir->m, parent->pos[parent->depth - 1], parent->inode)) {
      vesk_free(parent);
      return 0;
    }
    if (hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) parent, hook_data))
      return 1;
  }
  iterate_ctx ctx{dir, hook, hook_data};
  int r = walk_listing(dir, iterate_entry, &ctx);
  return r > 0 ? r : 0;
}

// A path walk compares names first and reads only the inode of the entry
// it wants.
struct lookup_ctx {
  node *dir;
  const char *name;
  node *found;
  int kind;
};

int lookup_entry(const char *name, uint16_t type, inode_ref ref, void *data)
{
  auto *ctx = (lookup_ctx *) data;
  if (vesk_strcmp(name, ctx->name) != 0)
    return 0;
  ctx->found = child_node(ctx->dir, ref);
  ctx->kind = kind_of(type);
  return ctx->found ? 1 : -1;
}

int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  lookup_ctx ctx{(node *) fdir, name, nullptr, 0};
  walk_listing(ctx.dir, lookup_entry, &ctx);
  if (!ctx.found && vesk_errno)
    return vesk_errno;
  *found = (vesk_fshelp_node_t) ctx.found;
  *kind = ctx.kind;
  return vesk_err_success;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  auto *n = (node *) fnode;
  uint16_t type = inode_type(n->inode);
  if (type != type_symlink && type != type_ext_symlink) {
    corrupt("unexpected ino type 0x%x", type);
    return nullptr;
  }
  uint32_t len = vesk_le32(n->inode + link_size);
  if (len > max_link_size) {
    corrupt("squash4 symbolic link of %u bytes, at most %u", len, max_link_size);
    return nullptr;
  }
  auto *target = (char *) vesk_malloc((size_t) len + 1);
  if (!target)
    return nullptr;
  inode_ref at = n->pos[n->depth - 1];
  meta_pos p = table_pos(n->m, sb_inode_table, at.block, (uint64_t) at.offset + link_target);
  if (read_meta(n->m, &p, target, len)) {
    vesk_free(target);
    return nullptr;
  }
  target[len] = '\0';
  return target;
}

// ---- file data ----

bool is_extended(const uint8_t *inode) { return inode_type(inode) == type_ext_file; }

uint64_t inode_file_size(const uint8_t *inode)
{
  return is_extended(inode) ? vesk_le64(inode + xfile_size) : vesk_le32(inode + file_size);
}

// Decodes (or finds decoded) the chunk at `at` into m->data; the count.
int64_t load_chunk(mount *m, uint64_t at, uint32_t stored)
{
  if (m->data_valid && m->data_at == at)
    return m->data_len;
  m->data_valid = false;
  if (stored > m->block_size)
    return corrupt("squash4 chunk at %llu of %u bytes, above the block size %u", (unsigned long long) at, stored,
                   m->block_size),
           -1;
  if (read_bytes(m, at, m->chunk_in, stored))
    return -1;
  int64_t n = decompress(m, m->chunk_in, stored, m->data, m->block_size > meta_size ? m->block_size : meta_size);
  if (n < 0)
    return -1;
  m->data_at = at;
  m->data_len = (uint32_t) n;
  m->data_valid = true;
  return n;
}

// Copies [within, within + n) of the chunk at `at` to buf.
int copy_chunk(mount *m, uint64_t at, uint32_t entry, uint64_t within, char *buf, uint64_t n)
{
  uint32_t stored = entry & ~chunk_stored;
  if (entry & chunk_stored) {
    if (stored > m->block_size || within + n > stored)
      return corrupt("squash4 stored chunk at %llu of %u bytes, %llu wanted", (unsigned long long) at, stored,
                     (unsigned long long) (within + n));
    return read_bytes(m, at + within, buf, n);
  }
  int64_t got = load_chunk(m, at, stored);
  if (got < 0)
    return vesk_errno ? vesk_errno : corrupt("incorrect compressed chunk");
  if ((uint64_t) got < within + n)
    return vesk_errno ? vesk_errno : corrupt("incorrect compressed chunk");
  vesk_memcpy(buf, m->data + within, n);
  return vesk_err_success;
}

// Makes block i's list entry and stored position available in the window.
int list_entry(mount *m, uint64_t i, uint32_t *entry, uint64_t *pos, uint64_t blocks)
{
  if (i < m->list_first) {
    m->list_first = 0;
    m->list_count = 0;
    m->list_first_pos = 0;
    m->list_next = table_pos(m, sb_inode_table, m->inode_pos.block,
                             m->inode_pos.offset + (is_extended(m->inode) ? xfile_list : file_list));
  }
  while (i >= m->list_first + m->list_count) {
    uint64_t first = m->list_first + m->list_count;
    uint64_t first_pos = m->list_count
                             ? m->list_pos[m->list_count - 1] + (m->list[m->list_count - 1] & ~chunk_stored)
                             : m->list_first_pos;
    if (first >= blocks)
      return corrupt("squash4 block %llu of %llu", (unsigned long long) i, (unsigned long long) blocks);
    uint64_t want = blocks - first;
    if (want > list_window)
      want = list_window;
    uint8_t raw[list_window * 4];
    m->list_count = 0;
    if (read_meta(m, &m->list_next, raw, want * 4))
      return vesk_errno;
    m->list_first = first;
    m->list_first_pos = first_pos;
    uint64_t p = first_pos;
    for (uint32_t k = 0; k < want; k++) {
      m->list[k] = vesk_le32(raw + 4 * k);
      m->list_pos[k] = p;
      p += m->list[k] & ~chunk_stored;
    }
    m->list_count = (uint32_t) want;
  }
  *entry = m->list[i - m->list_first];
  *pos = m->list_pos[i - m->list_first];
  return vesk_err_success;
}

int read_blocks(mount *m, uint64_t position, char *buf, uint64_t n, uint64_t direct)
{
  const uint8_t *ino = m->inode;
  uint64_t start = is_extended(ino) ? vesk_le64(ino + xfile_start) : vesk_le32(ino + file_start);
  if (start == 0)
    start = sb_size;
  uint64_t blocks = (direct + m->block_size - 1) >> m->block_shift;
  uint64_t i = position >> m->block_shift;
  uint64_t base = i << m->block_shift;
  while (n > 0) {
    uint64_t within = position - base;
    uint64_t piece = m->block_size - within;
    if (piece > n)
      piece = n;
    uint32_t entry;
    uint64_t pos;
    if (list_entry(m, i, &entry, &pos, blocks))
      return vesk_errno;
    if (entry == 0) {
      vesk_memset(buf, 0, piece);
    } else {
      if (pos > UINT64_MAX - start - m->block_size)
        return corrupt("squash4 data block %llu lies past the end", (unsigned long long) i);
      if (int err = copy_chunk(m, start + pos, entry, within, buf, piece))
        return err;
    }
    position += piece;
    n -= piece;
    buf += piece;
    base += m->block_size;
    i++;
  }
  return vesk_err_success;
}

int read_fragment(mount *m, uint64_t tail, char *buf, uint64_t len)
{
  const uint8_t *ino = m->inode;
  uint32_t fragment = vesk_le32(ino + (is_extended(ino) ? xfile_fragment : file_fragment));
  uint32_t count = vesk_le32(m->sb + sb_fragment_count);
  if (fragment >= count)
    return corrupt("squash4 fragment %u of %u", fragment, count);
  uint8_t e[fragment_entry_size];
  meta_pos p{m->fragment_block, (uint64_t) fragment * fragment_entry_size};
  if (read_meta(m, &p, e, sizeof e))
    return vesk_errno;
  uint64_t at = vesk_le64(e);
  uint32_t size = vesk_le32(e + 8);
  uint64_t position = vesk_le32(ino + (is_extended(ino) ? xfile_frag_offset : file_frag_offset)) + tail;
  return copy_chunk(m, at, size, position, buf, len);
}

// ---- operations ----

struct dir_ctx {
  vesk_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_entry(const char *name, int kind, vesk_fshelp_node_t fnode, void *data)
{
  auto *ctx = (dir_ctx *) data;
  auto *n = (node *) fnode;
  struct vesk_dir_entry_info info = {};
  info.is_dir = kind == vesk_fshelp_kind_dir;
  info.has_mtime = 1;
  info.mtime = vesk_le32(n->inode + ino_mtime);
  vesk_free(n);
  return ctx->hook(name, &info, ctx->hook_data);
}

int squash4_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook, void *hook_data)
{
  std::unique_ptr<mount, mount_deleter> m(do_mount(device->disk));
  if (!m)
    return vesk_errno;
  node *root = make_root(m.get());
  if (!root)
    return vesk_errno;
  vesk_fshelp_node_t found = nullptr;
  if (vesk_fshelp_find_file_lookup(path, (vesk_fshelp_node_t) root, &found, lookup, read_symlink,
                                   vesk_fshelp_kind_dir)
      == vesk_err_success) {
    dir_ctx ctx{hook, hook_data};
    iterate_dir(found, dir_entry, &ctx);
  }
  if (found && found != (vesk_fshelp_node_t) root)
    vesk_free(found);
  vesk_free(root);
  return vesk_errno;
}

int squash4_open(struct vesk_file *file, const char *path)
{
  std::unique_ptr<mount, mount_deleter> m(do_mount(file->device->disk));
  if (!m)
    return vesk_errno;
  node *root = make_root(m.get());
  if (!root)
    return vesk_errno;
  vesk_fshelp_node_t found = nullptr;
  int err = vesk_fshelp_find_file_lookup(path, (vesk_fshelp_node_t) root, &found, lookup, read_symlink,
                                         vesk_fshelp_kind_file);
  if (!err) {
    auto *n = (node *) found;
    uint16_t type = inode_type(n->inode);
    if (type != type_file && type != type_ext_file) {
      err = corrupt("unexpected ino type 0x%x", type);
    } else {
      vesk_memcpy(m->inode, n->inode, ino_size);
      inode_ref at = n->pos[n->depth - 1];
      m->inode_pos = meta_pos{at.block, at.offset};
      m->list_first = UINT64_MAX;  // nothing loaded yet
    }
  }
  if (found && found != (vesk_fshelp_node_t) root)
    vesk_free(found);
  vesk_free(root);
  if (err)
    return err;
  file->size = inode_file_size(m->inode);
  file->data = m.release();
  return vesk_err_success;
}

vesk_ssize_t squash4_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *m = (mount *) file->data;
  const uint8_t *ino = m->inode;
  uint32_t fragment = vesk_le32(ino + (is_extended(ino) ? xfile_fragment : file_fragment));
  uint64_t size = inode_file_size(ino);
  uint64_t direct = fragment == no_fragment ? size : size & ~(uint64_t) (m->block_size - 1);
  uint64_t offset = file->offset;
  uint64_t want = len, done = 0, tail = 0;
  if (offset < direct) {
    uint64_t n = direct - offset < want ? direct - offset : want;
    if (read_blocks(m, offset, buf, n, direct))
      return -1;
    done = n;
    if (done == want)
      return (vesk_ssize_t) done;
  } else {
    tail = offset - direct;
  }
  if (fragment == no_fragment)
    return (vesk_ssize_t) done;  // the size ends in the blocks
  if (read_fragment(m, tail, buf + done, want - done))
    return -1;
  return (vesk_ssize_t) want;
}

int squash4_close(struct vesk_file *file)
{
  unmount((mount *) file->data);
  file->data = nullptr;
  return vesk_errno;
}

int squash4_mtime(struct vesk_device *device, int64_t *mtime)
{
  mount *m = do_mount(device->disk);
  if (!m)
    return vesk_errno;
  *mtime = vesk_le32(m->sb + sb_mtime);
  unmount(m);
  return vesk_err_success;
}

struct vesk_fs squash4_fs = {
    nullptr, nullptr, "squash4", squash4_dir, squash4_open, squash4_read, squash4_close,
    nullptr, nullptr, squash4_mtime, nullptr, 0, 0,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_squash4_init(void)
{
  lzo_init();
  vesk_fs_register(&squash4_fs);
}

extern "C" VESK_EXPORT void vesk_squash4_fini(void)
{
  vesk_fs_unregister(&squash4_fs);
  decoded.clear();
}
