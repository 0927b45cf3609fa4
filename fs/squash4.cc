// SquashFS 4, read only, with chunks compressed by zlib (our inflater), LZO
// (liblzo2) or xz (our stream decoder). Every operation mounts afresh (the
// driver shell's operations over the shared path walk); an open file keeps
// its mount until close.
//
// Within one mount the last metadata blocks and the last data block (or
// fragment block) decoded are kept, so listing a directory or reading a
// file sequentially decodes each block once; across mounts, chunks decoded
// lately are found again by their compressed bytes, and the xz decoder and
// the block-sized buffers of one mount serve the next. Every size read
// from the image is checked against what the format allows before it
// sizes a buffer or drives a loop.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/gzio.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/xz.h>

#include <lzo/lzo1x.h>

#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "fs_limits.h"
#include "kept.h"
#include "lookup_hint.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace {

using namespace vesk_fs_internal;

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
// Device nodes, FIFOs and sockets, then the same in their extended form.
constexpr uint16_t type_blkdev = 4;
constexpr uint16_t type_socket = 7;
constexpr uint16_t type_ext_blkdev = 11;
constexpr uint16_t type_ext_socket = 14;
// Directory (type 1) and extended directory (type 8).
constexpr size_t dir_block = 16;
constexpr size_t dir_size = 24;
constexpr size_t dir_offset = 26;
constexpr size_t xdir_size = 20;
constexpr size_t xdir_block = 24;
constexpr size_t xdir_index_count = 32;
constexpr size_t xdir_offset = 34;
// The extended directory's index follows the inode: per entry the offset
// of a run header from the listing's first one (u32), the metadata block
// holding it relative to the directory table (u32), the size of its first
// entry's name less one (u32), and that name.
constexpr size_t xdir_index = 40;
constexpr size_t index_entry_size = 12;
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

constexpr uint32_t no_fragment = 0xFFFFFFFF;
// A table position of all ones: the image has no such table.
constexpr uint64_t no_table = UINT64_MAX;
constexpr uint32_t chunk_stored = 1u << 24;
constexpr size_t fragment_entry_size = 16;

// Directory listings: runs of a 12-byte header and entries of 8 bytes and
// a name of 1 to 65536 bytes.
constexpr size_t run_header_size = 12;
constexpr size_t entry_header_size = 8;
constexpr size_t max_name = 65536;
constexpr uint16_t entry_dir = 1;
constexpr uint16_t entry_symlink = 3;
// Names in a directory index: the system's name limit. A longer one is
// damage, and the lookup reads the listing instead.
constexpr size_t max_index_name = 256;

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

struct node;

struct mount {
  struct vesk_disk *disk;
  uint8_t sb[sb_size];
  uint64_t fragment_block;  // first metadata block of the fragment entries
  uint64_t serial;          // tells volumes apart for lookup hints
  uint32_t block_size;
  unsigned block_shift;
  uint16_t compression;
  xz_dec_state *xz;  // taken at the first xz chunk
  node *root;

  // The last data or fragment block decoded: in `data`, or a kept one
  // held (pinned) by this mount.
  bool chunk_valid;
  bool chunk_pinned;
  int chunk_kept;
  uint64_t chunk_at;
  const uint8_t *chunk;
  uint32_t chunk_len;
  uint8_t *data;      // max(block size, 8 KiB), taken at the first data chunk
  uint8_t *chunk_in;  // block size, alike

  // The open file: its inode and the window of its block-size list.
  uint8_t inode[ino_size];
  meta_pos inode_pos;
  uint64_t list_first;      // index of the first entry in the window
  uint32_t list_count;      // entries in the window
  uint64_t list_first_pos;  // stored offset of block list_first from the blocks start
  meta_pos list_next;       // where the entry after the window lies

  // The last metadata blocks decoded (a listing and the inodes it names
  // are read in turn); `meta_last` is the slot the last load found.
  unsigned meta_victim;
  unsigned meta_last;
  struct meta_block {
    bool valid;
    uint64_t at;
    uint64_t next;  // header of the block after it
    uint32_t len;
    uint8_t data[meta_size];
  } meta_cache[meta_slots];
  // Not cleared at mount: filled before use.
  uint8_t meta_in[meta_size];
  uint32_t list[list_window];
  uint64_t list_pos[list_window];
};
using meta_block = mount::meta_block;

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

int read_bytes(mount *m, uint64_t at, void *buf, size_t len)
{
  return vesk_disk_read(m->disk, at >> 9, at & 511, len, buf);
}

uint16_t inode_type(const uint8_t *inode) { return vesk_le16(inode + ino_type); }

// ---- what mounts share ----

// Chunks decoded lately, kept across operations (fs/kept.h): a fragment
// block that many small files share, and the metadata blocks every path
// walk passes, are decoded once. A chunk is found by where it lies, its
// compression and its room, and taken only when its compressed bytes are
// exactly those that were decoded.
kept_results<64> meta_kept(64 * 2 * meta_size);
kept_results<4> data_kept(4 * 2 * max_block_size);

struct chunk_key {
  uint8_t bytes[14];
  chunk_key(uint16_t comp, uint32_t cap, uint64_t at)
  {
    vesk_put_le16(bytes, comp);
    vesk_put_le32(bytes + 2, cap);
    vesk_put_le64(bytes + 6, at);
  }
};

// An xz decoder and a pair of block-sized buffers that the last mount
// gave back: the next mount takes them instead of making its own (a path
// walk, ls -l and reading many small files mount once per file). What
// they hold never outlives a chunk: the decoder is reset before each.
struct spare_parts {
  xz_dec_state *xz = nullptr;
  uint8_t *data = nullptr;
  uint8_t *chunk_in = nullptr;
  uint32_t block_size = 0;  // the buffers' block size

  void drop_buffers()
  {
    vesk_free(std::exchange(data, nullptr));
    vesk_free(std::exchange(chunk_in, nullptr));
    block_size = 0;
  }
  void drop()
  {
    xz_dec_end(std::exchange(xz, nullptr));
    drop_buffers();
  }
} spare;

xz_dec_state *xz_decoder(mount *m)
{
  if (!m->xz)
    m->xz = std::exchange(spare.xz, nullptr);
  if (!m->xz && !(m->xz = xz_dec_init(65536)))
    vesk_error(vesk_err_nomem, "out of memory");
  return m->xz;
}

// The buffers for data and fragment blocks: the spare ones when they were
// made for this block size.
int data_buffers(mount *m)
{
  if (m->data && m->chunk_in)
    return vesk_err_success;
  if (spare.data && spare.block_size == m->block_size) {
    m->data = std::exchange(spare.data, nullptr);
    m->chunk_in = std::exchange(spare.chunk_in, nullptr);
    spare.block_size = 0;
    return vesk_err_success;
  }
  if (!m->data)
    m->data = (uint8_t *) vesk_malloc(m->block_size > meta_size ? m->block_size : meta_size);
  if (!m->chunk_in)
    m->chunk_in = (uint8_t *) vesk_malloc(m->block_size);
  return m->data && m->chunk_in ? vesk_err_success : vesk_errno;
}

// The mount's last data chunk is let go.
void drop_chunk(mount *m)
{
  if (m->chunk_pinned)
    data_kept.unpin(m->chunk_kept);
  m->chunk_pinned = false;
  m->chunk_valid = false;
}

void unmount(mount *m)
{
  if (!m)
    return;
  drop_chunk(m);
  vesk_free(m->root);
  if (m->xz && !spare.xz)
    spare.xz = std::exchange(m->xz, nullptr);
  xz_dec_end(m->xz);
  if (m->data && m->chunk_in) {
    spare.drop_buffers();
    spare.data = std::exchange(m->data, nullptr);
    spare.chunk_in = std::exchange(m->chunk_in, nullptr);
    spare.block_size = m->block_size;
  }
  vesk_free(m->data);
  vesk_free(m->chunk_in);
  vesk_free(m);
}

struct mount_deleter {
  void operator()(mount *m) const { unmount(m); }
};

node *make_root(mount *m);

mount *do_mount(struct vesk_disk *disk)
{
  uint8_t sb[sb_size];
  if (vesk_disk_read(disk, 0, 0, sb_size, sb)) {
    if (vesk_errno == vesk_err_range)
      vesk_corrupt("not a squash4");
    return nullptr;
  }
  uint32_t block_size = vesk_le32(sb + sb_block_size);
  if (vesk_le32(sb + sb_magic) != squash_magic || block_size == 0 || (block_size & (block_size - 1))) {
    vesk_corrupt("not squash4");
    return nullptr;
  }
  if (block_size > max_block_size) {
    vesk_dprintf("squash4", "block size %u above %u\n", block_size, max_block_size);
    vesk_corrupt("not squash4");
    return nullptr;
  }
  vesk_fs_recognised();
  // Where the fragment table's index lies; all ones where the image has no
  // fragment table (squashfs-tools-ng writes none when no file ends in a
  // fragment): nothing is read there, and a file that names a fragment
  // fails when it is read.
  uint8_t frag[8];
  uint64_t frag_table = vesk_le64(sb + sb_fragment_table);
  if (frag_table == no_table) {
    vesk_put_le64(frag, no_table);
  } else if (vesk_disk_read(disk, frag_table >> 9, frag_table & 511, 8, frag)) {
    if (vesk_errno == vesk_err_range)
      vesk_corrupt_because("not a squash4");
    return nullptr;
  }
  uint16_t comp = vesk_le16(sb + sb_compression);
  if (comp != comp_zlib && comp != comp_lzo && comp != comp_xz) {
    vesk_dprintf("squash4", "compression %u is not read here\n", comp);
    vesk_corrupt("unsupported compression %d", comp);
    return nullptr;
  }
  std::unique_ptr<mount, mount_deleter> m((mount *) vesk_malloc(sizeof(mount)));
  if (!m)
    return nullptr;
  // The large tables at the end are filled before they are read.
  vesk_memset(m.get(), 0, offsetof(mount, meta_cache));
  for (auto &c : m->meta_cache)
    c.valid = false;
  m->disk = disk;
  vesk_memcpy(m->sb, sb, sb_size);
  m->fragment_block = vesk_le64(frag);
  m->serial = fingerprint(sb, sb_size);
  m->block_size = block_size;
  while ((1u << m->block_shift) < block_size)
    m->block_shift++;
  m->compression = comp;
  return m.release();
}

// Decodes one whole chunk into out, which has room for what the format
// lets it hold (`cap`); a chunk whose stream has not ended when that room
// is full is damaged, never cut to fit. The count produced, or -1 with the
// error set.
int64_t decode(mount *m, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap)
{
  switch (m->compression) {
  case comp_zlib:
    return vesk_zlib_decompress_whole(in, len, out, cap);
  case comp_lzo: {
    lzo_uint n = cap;
    if (lzo1x_decompress_safe(in, len, out, &n, nullptr) != LZO_E_OK) {
      vesk_corrupt("incorrect compressed chunk");
      return -1;
    }
    return (int64_t) n;
  }
  default: {
    xz_dec_state *xz = xz_decoder(m);
    if (!xz)
      return -1;
    xz_dec_reset(xz);
    // With the room full and the stream not at its end the decoder stalls
    // (status 6).
    xz_dec_buf b{in, 0, len, out, 0, cap};
    int status;
    while ((status = xz_dec_run(xz, &b)) == xz_status_ok)
      ;
    if (status != xz_status_end) {
      vesk_error(vesk_err_decompress, "invalid xz chunk");
      return -1;
    }
    return (int64_t) b.output_pos;
  }
  }
}

// Decodes the compressed metadata block of `len` bytes at `at` into out
// (room for `cap` bytes), or copies it from those kept; the count
// produced, or -1 with the error set.
int64_t decompress(mount *m, uint64_t at, const uint8_t *in, uint32_t len, uint8_t *out,
                   uint32_t cap)
{
  const chunk_key key(m->compression, cap, at);
  int kept = meta_kept.find(key.bytes, sizeof key.bytes, in, len);
  if (kept >= 0) {
    size_t n;
    const uint8_t *known = meta_kept.result(kept, &n);
    vesk_memcpy(out, known, n);
    return (int64_t) n;
  }
  int64_t n = decode(m, in, len, out, cap);
  if (n >= 0)
    meta_kept.keep(key.bytes, sizeof key.bytes, in, len, out, (size_t) n);
  return n;
}

// The metadata block whose header is at `at`, decoded, in *out.
int load_meta(mount *m, uint64_t at, const meta_block **out)
{
  const meta_block &last = m->meta_cache[m->meta_last];
  if (last.valid && last.at == at) {
    *out = &last;
    return vesk_err_success;
  }
  for (unsigned i = 0; i < meta_slots; i++)
    if (m->meta_cache[i].valid && m->meta_cache[i].at == at) {
      m->meta_last = i;
      *out = &m->meta_cache[i];
      return vesk_err_success;
    }
  uint8_t h[2];
  if (read_bytes(m, at, h, 2))
    return vesk_errno;
  uint16_t header = vesk_le16(h);
  uint32_t stored = header & meta_length;
  if (stored == 0)
    return vesk_corrupt("squash4 metadata block at %llu is empty", (unsigned long long) at);
  if (stored > meta_size)
    return vesk_corrupt_value("stored length", stored, meta_size, "squash4 metadata block at %llu",
                              (unsigned long long) at);
  if (at > UINT64_MAX - 2 - stored)
    return vesk_corrupt_value("position", at, UINT64_MAX - 2 - stored,
                              "squash4 metadata block of %u bytes", stored);
  unsigned slot = m->meta_victim;
  m->meta_victim = (slot + 1) % meta_slots;
  meta_block &c = m->meta_cache[slot];
  c.valid = false;
  if (header & meta_stored) {
    if (read_bytes(m, at + 2, c.data, stored))
      return vesk_errno;
    c.len = stored;
  } else {
    if (read_bytes(m, at + 2, m->meta_in, stored))
      return vesk_errno;
    int64_t n = decompress(m, at, m->meta_in, stored, c.data, meta_size);
    if (n < 0)
      return vesk_errno ? vesk_errno : vesk_corrupt("incorrect compressed chunk");
    c.len = (uint32_t) n;
  }
  c.at = at;
  c.next = at + 2 + stored;
  c.valid = true;
  m->meta_last = slot;
  *out = &c;
  return vesk_err_success;
}

// Reads len bytes of a metadata stream at *p (or passes over them, with
// dest null) and moves *p past them. Every block but the last of a stream
// holds 8 KiB; a range that runs past the data of a shorter block is
// damage, unless `zero_tail` allows it: an inode is always read as 56
// bytes, and a short one at the end of the table is followed by zeros.
int read_meta(mount *m, meta_pos *p, void *dest, size_t len, bool zero_tail = false)
{
  auto *out = (uint8_t *) dest;
  while (len > 0) {
    const meta_block *b = nullptr;
    if (int err = load_meta(m, p->block, &b))
      return err;
    if (p->offset >= b->len) {
      if (b->len < meta_size && zero_tail) {
        if (out)
          vesk_memset(out, 0, len);
        return vesk_err_success;
      }
      if (b->len < meta_size)
        return vesk_corrupt("squash4 metadata read at offset %llu of the block at %llu, which "
                            "holds %u bytes",
                            (unsigned long long) p->offset, (unsigned long long) p->block, b->len);
      p->offset -= meta_size;
      p->block = b->next;
      continue;
    }
    size_t piece = b->len - p->offset;
    if (piece > len)
      piece = len;
    if (out) {
      vesk_memcpy(out, b->data + p->offset, piece);
      out += piece;
    }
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
  vesk_unique_ptr<node> root(new_node(m, 1));
  if (!root)
    return nullptr;
  uint64_t ref = vesk_le64(m->sb + sb_root_inode);
  root->pos[0] = inode_ref{(uint32_t) (ref >> 16), (uint16_t) ref};
  if (read_inode(m, root->pos[0], root->inode)) {
    // The superblock names a root that does not decode: the volume cannot
    // be read (damaged, or a superblock an earlier format left), and the
    // probe must go on to the other drivers. The reason stays.
    if (vesk_errno == vesk_err_decompress)
      vesk_errno = vesk_err_fs_invalid;
    return nullptr;
  }
  return root.release();
}

// ---- directories ----

// A directory listing read entry by entry, from its start or from a run
// header (one the directory index names, or one a lookup hint kept).
struct listing {
  mount *m;
  meta_pos pos;          // of the next byte
  uint64_t offset;       // of the next byte, counted from the listing's first block
  uint64_t end;          // where the listing ends, alike
  uint64_t listing_at;   // the listing's first block, relative to the directory table
  uint64_t left;         // entries of the current run not read yet
  uint64_t run_at;       // the current run's header: its offset,
  meta_pos run_pos;      // its place
  uint64_t run_entries;  // and its count
  uint8_t run[run_header_size];
  // The entry read last.
  uint8_t entry[entry_header_size];
  size_t name_len;
  char name[max_name + 1];

  uint16_t entry_type() const { return vesk_le16(entry + 4); }
  inode_ref entry_inode() const { return inode_ref{vesk_le32(run + 4), vesk_le16(entry)}; }
  // Starts again at a run header: `at` counted as `offset` is.
  void seek(uint64_t at, meta_pos place)
  {
    offset = at;
    pos = place;
    left = 0;
  }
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
    return vesk_corrupt("unexpected ino type 0x%x", type);
  }
  // The size counts three bytes that are not listing data.
  if (size < 3)
    return vesk_corrupt("squash4 directory listing of %llu bytes, at least 3",
                        (unsigned long long) size);
  l->m = dir->m;
  l->listing_at = block;
  l->end = offset + size - 3;
  l->seek(offset, table_pos(dir->m, sb_directory_table, block, offset));
  return vesk_err_success;
}

// The next entry of the listing into l; *end instead when it ends. An
// error code.
int next_entry(listing *l, bool *end)
{
  *end = false;
  if (l->left == 0) {
    if (l->offset >= l->end) {
      *end = true;
      return vesk_err_success;
    }
    l->run_at = l->offset;
    l->run_pos = l->pos;
    if (read_meta(l->m, &l->pos, l->run, run_header_size))
      return vesk_errno;
    l->offset += run_header_size;
    // An entry takes 9 bytes at least, and each must start inside the
    // listing: a run the rest cannot hold is damage.
    uint64_t n = (uint64_t) vesk_le32(l->run) + 1;
    uint64_t room = l->offset < l->end ? (l->end - l->offset + entry_header_size) / (entry_header_size + 1) : 0;
    if (n > room)
      return vesk_corrupt_value("entries", n, room, "squash4 directory run at %llu",
                                (unsigned long long) l->run_at);
    l->left = l->run_entries = n;
  }
  if (l->offset >= l->end)
    return vesk_corrupt("squash4 directory run at %llu: entry %llu of %llu starts at %llu, where "
                        "the listing ends",
                        (unsigned long long) l->run_at,
                        (unsigned long long) (l->run_entries - l->left + 1),
                        (unsigned long long) l->run_entries, (unsigned long long) l->offset);
  if (read_meta(l->m, &l->pos, l->entry, entry_header_size))
    return vesk_errno;
  l->name_len = (size_t) vesk_le16(l->entry + 6) + 1;
  if (read_meta(l->m, &l->pos, l->name, l->name_len))
    return vesk_errno;
  l->name[l->name_len] = '\0';
  l->offset += entry_header_size + l->name_len;
  l->left--;
  return vesk_err_success;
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
  vesk_unique_ptr<node> child(new_node(dir->m, dir->depth + 1));
  if (!child)
    return nullptr;
  vesk_memcpy(child->pos, dir->pos, dir->depth * sizeof(inode_ref));
  child->pos[dir->depth] = ref;
  if (read_inode(dir->m, ref, child->inode))
    return nullptr;
  return child.release();
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  auto *dir = (node *) fdir;
  vesk_unique_ptr<listing> l((listing *) vesk_malloc(sizeof(listing)));
  if (!l || open_listing(dir, l.get()))
    return 0;
  node *self = new_node(dir->m, dir->depth);
  if (!self)
    return 0;
  vesk_memcpy(self, dir, sizeof(node) + dir->depth * sizeof(inode_ref));
  if (hook(".", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) self, hook_data))
    return 1;
  if (dir->depth > 1) {
    vesk_unique_ptr<node> parent(new_node(dir->m, dir->depth - 1));
    if (!parent)
      return 0;
    vesk_memcpy(parent->pos, dir->pos, parent->depth * sizeof(inode_ref));
    if (read_inode(dir->m, parent->pos[parent->depth - 1], parent->inode))
      return 0;
    if (hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) parent.release(), hook_data))
      return 1;
  }
  for (;;) {
    bool end;
    if (next_entry(l.get(), &end) || end)
      return 0;
    node *child = child_node(dir, l->entry_inode());
    if (!child)
      return 0;
    if (int r = hook(l->name, kind_of(l->entry_type()), (vesk_fshelp_node_t) child, hook_data))
      return r > 0 ? r : 0;
  }
}

// The entry the listing holds, as a node and its kind.
bool take_entry(node *dir, const listing &l, node **found, int *kind)
{
  *found = child_node(dir, l.entry_inode());
  *kind = kind_of(l.entry_type());
  return *found != nullptr;
}

// The index of an extended directory names the first entry of a run in
// each metadata block of the listing after the first, in the listing's
// order, which is sorted by name.
unsigned index_entries(const node *dir)
{
  return inode_type(dir->inode) == type_ext_dir ? vesk_le16(dir->inode + xdir_index_count) : 0;
}

// Where each entry of a directory index begins: its entries differ in
// length, so a search needs them. They are worked out once per directory
// and kept across mounts (a long listing looks every name up, mounting
// each time) with the index's bytes; kept ones serve only when the index
// reads the same now, byte for byte.
kept_results<16> index_kept(1 << 20);

struct index_key {
  uint8_t bytes[8 + 8 + 2 + 2];
  index_key(const mount *m, inode_ref self, unsigned count)
  {
    vesk_put_le64(bytes, m->serial);
    vesk_put_le64(bytes + 8, self.block);
    vesk_put_le16(bytes + 16, self.offset);
    vesk_put_le16(bytes + 18, (uint16_t) count);
  }
};

// A directory's index as read: its bytes and the offset of each entry in
// them (u32, little-endian: a kept result lies at any alignment), kept
// ones or read now.
struct dir_index {
  const uint8_t *raw = nullptr;
  const uint8_t *at = nullptr;
  vesk_unique_ptr<uint8_t> own_raw;
  vesk_unique_ptr<uint8_t> own_at;

  const uint8_t *entry(unsigned i) const { return raw + vesk_le32(at + 4 * (size_t) i); }
  // Entry i's name and its length.
  const char *name(unsigned i, size_t *len) const
  {
    *len = (size_t) vesk_le32(entry(i) + 8) + 1;
    return (const char *) entry(i) + index_entry_size;
  }
  uint32_t run_offset(unsigned i) const { return vesk_le32(entry(i)); }
  uint32_t run_block(unsigned i) const { return vesk_le32(entry(i) + 4); }
};

// Whether the `len` bytes of the index at *p are those kept, compared a
// piece at a time; *p moves past them.
bool index_reads_as(mount *m, meta_pos *p, const uint8_t *kept, size_t len)
{
  uint8_t piece[1024];
  for (size_t done = 0; done < len;) {
    size_t n = len - done < sizeof piece ? len - done : sizeof piece;
    if (read_meta(m, p, piece, n) || std::memcmp(piece, kept + done, n) != 0)
      return false;
    done += n;
  }
  return true;
}

// Reads the index of dir (with `count` entries) into *ix. False when it
// cannot be read, or an entry's name is longer than the system's names.
bool read_index(node *dir, unsigned count, dir_index *ix)
{
  mount *m = dir->m;
  inode_ref self = dir->pos[dir->depth - 1];
  const meta_pos first = table_pos(m, sb_inode_table, self.block, (uint64_t) self.offset + xdir_index);
  const index_key key(m, self, count);
  int k = index_kept.find_key(key.bytes, sizeof key.bytes);
  if (k >= 0) {
    size_t rawlen, len;
    const uint8_t *raw = index_kept.raw(k, &rawlen);
    meta_pos p = first;
    if (index_reads_as(m, &p, raw, rawlen)) {
      ix->raw = raw;
      ix->at = index_kept.result(k, &len);
      return true;
    }
    vesk_errno = vesk_err_success;
  }
  // Each entry's place, from its header; then the whole index at once.
  ix->own_at.reset((uint8_t *) vesk_malloc((size_t) count * 4));
  if (!ix->own_at)
    return false;
  meta_pos p = first;
  uint64_t total = 0;
  for (unsigned i = 0; i < count; i++) {
    uint8_t e[index_entry_size];
    if (read_meta(m, &p, e, sizeof e))
      return false;
    uint32_t size = vesk_le32(e + 8);
    if (size >= max_index_name || read_meta(m, &p, nullptr, (size_t) size + 1))
      return false;
    vesk_put_le32(ix->own_at.get() + 4 * (size_t) i, (uint32_t) total);
    total += index_entry_size + (uint64_t) size + 1;
  }
  ix->own_raw.reset((uint8_t *) vesk_malloc((size_t) total));
  p = first;
  if (!ix->own_raw || read_meta(m, &p, ix->own_raw.get(), (size_t) total))
    return false;
  ix->raw = ix->own_raw.get();
  ix->at = ix->own_at.get();
  index_kept.keep(key.bytes, sizeof key.bytes, ix->raw, (size_t) total, ix->at, (size_t) count * 4);
  return true;
}

// The order of an index name (len bytes) and a wanted name, as the names
// are sorted: byte by byte, a prefix first.
int compare_name(const char *name, size_t len, const char *want)
{
  size_t want_len = vesk_strlen(want);
  int order = vesk_memcmp(name, want, len < want_len ? len : want_len);
  if (order)
    return order;
  return len < want_len ? -1 : len > want_len ? 1 : 0;
}

// Finds a name through the index of an extended directory: a binary
// search gives the last index entry whose name is not above the one
// sought, whose run the search starts from; it ends at the first name
// above it, or at the run the next index entry names, whichever comes
// first. Whatever goes wrong (an index that does not match its listing,
// an index out of order, a name not met) answers no, and the caller reads
// the whole listing: a damaged index hides nothing, and costs a stretch
// of the listing between two of its entries at most.
bool index_find(node *dir, const char *want, node **found, int *kind)
{
  unsigned count = index_entries(dir);
  mount *m = dir->m;
  vesk_unique_ptr<listing> l((listing *) vesk_malloc(sizeof(listing)));
  if (!l || open_listing(dir, l.get()))
    return false;
  dir_index ix;
  if (!read_index(dir, count, &ix))
    return false;
  // The first entry above the name.
  unsigned lo = 0, hi = count;
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    size_t len;
    const char *name = ix.name(mid, &len);
    if (compare_name(name, len, want) > 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  const uint64_t start = l->offset;
  const uint64_t stop = lo < count ? start + ix.run_offset(lo) : l->end;
  const bool taken = lo > 0;  // an index entry not above the name
  char first[max_index_name + 1];
  if (taken) {
    size_t len;
    const char *name = ix.name(lo - 1, &len);
    vesk_memcpy(first, name, len);
    first[len] = '\0';
    uint64_t at = start + ix.run_offset(lo - 1);
    if (at >= l->end)
      return false;
    l->seek(at, table_pos(m, sb_directory_table, ix.run_block(lo - 1), at % meta_size));
  }
  // The run the index names must begin with the name it gives.
  for (bool check = taken;; check = false) {
    bool end;
    if (l->left == 0 && l->offset >= stop)
      return false;
    if (next_entry(l.get(), &end) || end)
      return false;
    if (check && vesk_strcmp(l->name, first) != 0)
      return false;
    int order = vesk_strcmp(l->name, want);
    if (order > 0)
      return false;
    if (order == 0)
      return take_entry(dir, *l, found, kind);
  }
}

// Where a lookup hint resumes: a run header's place, with one added so
// that no place is 0 (none).
uint64_t run_locator(const mount *m, meta_pos place)
{
  uint64_t block = place.block - vesk_le64(m->sb + sb_directory_table);
  if (block >> 47 || place.offset > 0xFFFF)
    return 0;
  return ((block << 16) | place.offset) + 1;
}

meta_pos run_place(const mount *m, uint64_t locator)
{
  locator--;
  return meta_pos{vesk_le64(m->sb + sb_directory_table) + (locator >> 16), locator & 0xFFFF};
}

// Looks a name up run by run, from where the last lookup in the directory
// found its name (the shared resume hint). Each entry's position is its
// run's header, so a resumed scan reads the header again and passes the
// entries before the hinted one.
int scan_find(node *dir, const char *want, node **found, int *kind)
{
  mount *m = dir->m;
  vesk_unique_ptr<listing> l((listing *) vesk_malloc(sizeof(listing)));
  if (!l)
    return vesk_errno;
  inode_ref self = dir->pos[dir->depth - 1];
  auto key = hint_dir_of("squash4", m->disk, m->serial, (self.block << 16) | self.offset);
  return hinted_scan(key, [&](uint64_t from, uint64_t locator, hint_search &search) -> int {
    if (open_listing(dir, l.get()))
      return vesk_errno;
    if (from > l->offset && from < l->end && locator)
      l->seek(from, run_place(m, locator));
    for (;;) {
      bool end;
      if (int err = next_entry(l.get(), &end))
        return err;
      if (end)
        return vesk_err_success;
      uint64_t fp = fingerprint(l->run, run_header_size);
      fp = fingerprint(l->entry, entry_header_size, fp);
      fp = fingerprint(l->name, l->name_len, fp);
      hint_entry at{l->run_at, l->offset, fp, run_locator(m, l->run_pos)};
      bool stop = search.visit(at, [&] {
        if (vesk_strcmp(l->name, want) != 0)
          return 0;
        return take_entry(dir, *l, found, kind) ? 1 : -1;
      });
      if (stop)
        return vesk_err_success;
    }
  });
}

// The path walk's lookup: through the directory index where there is one,
// else (or when it misses) entry by entry.
int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  auto *dir = (node *) fdir;
  node *n = nullptr;
  *found = nullptr;
  if (index_entries(dir)) {
    if (index_find(dir, name, &n, kind)) {
      *found = (vesk_fshelp_node_t) n;
      return vesk_err_success;
    }
    vesk_dprintf("squash4", "directory index does not lead to `%s'%s%s; reading the listing\n",
                 name, vesk_errno ? ": " : "", vesk_errno ? vesk_errmsg : "");
    vesk_errno = vesk_err_success;
  }
  int err = scan_find(dir, name, &n, kind);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  auto *n = (node *) fnode;
  uint16_t type = inode_type(n->inode);
  if (type != type_symlink && type != type_ext_symlink) {
    vesk_corrupt("unexpected ino type 0x%x", type);
    return nullptr;
  }
  uint32_t len = vesk_le32(n->inode + link_size);
  if (len > max_symlink_size) {
    vesk_corrupt("squash4 symbolic link of %u bytes, at most %u", len, max_symlink_size);
    return nullptr;
  }
  vesk_unique_ptr<char> target((char *) vesk_malloc((size_t) len + 1));
  if (!target)
    return nullptr;
  inode_ref at = n->pos[n->depth - 1];
  meta_pos p = table_pos(n->m, sb_inode_table, at.block, (uint64_t) at.offset + link_target);
  if (read_meta(n->m, &p, target.get(), len))
    return nullptr;
  target.get()[len] = '\0';
  return target.release();
}

// ---- file data ----

bool is_extended(const uint8_t *inode) { return inode_type(inode) == type_ext_file; }

uint64_t inode_file_size(const uint8_t *inode)
{
  return is_extended(inode) ? vesk_le64(inode + xfile_size) : vesk_le32(inode + file_size);
}

// The decoded chunk at `at` (from the last one, from the cache or decoded
// now) in *out, with its length; an error code.
int load_chunk(mount *m, uint64_t at, uint32_t stored, const uint8_t **out, uint32_t *len)
{
  // A data or fragment block holds at most a block.
  uint32_t cap = m->block_size;
  if (m->chunk_valid && m->chunk_at == at) {
    *out = m->chunk;
    *len = m->chunk_len;
    return vesk_err_success;
  }
  drop_chunk(m);
  if (stored > m->block_size)
    return vesk_corrupt_value("stored length", stored, m->block_size, "squash4 chunk at %llu",
                              (unsigned long long) at);
  if (data_buffers(m) || read_bytes(m, at, m->chunk_in, stored))
    return vesk_errno;
  const chunk_key key(m->compression, cap, at);
  int kept = data_kept.find(key.bytes, sizeof key.bytes, m->chunk_in, stored);
  if (kept >= 0) {
    // Held as it is while it is this mount's chunk: no copy of a block.
    size_t n;
    m->chunk = data_kept.result(kept, &n);
    m->chunk_len = (uint32_t) n;
    data_kept.pin(kept);
    m->chunk_pinned = true;
    m->chunk_kept = kept;
  } else {
    int64_t n = decode(m, m->chunk_in, stored, m->data, cap);
    if (n < 0)
      return vesk_errno ? vesk_errno : vesk_corrupt("incorrect compressed chunk");
    data_kept.keep(key.bytes, sizeof key.bytes, m->chunk_in, stored, m->data, (size_t) n);
    m->chunk = m->data;
    m->chunk_len = (uint32_t) n;
  }
  m->chunk_at = at;
  m->chunk_valid = true;
  *out = m->chunk;
  *len = m->chunk_len;
  return vesk_err_success;
}

// Copies [within, within + n) of the chunk at `at` to buf.
int copy_chunk(mount *m, uint64_t at, uint32_t entry, uint64_t within, char *buf, uint64_t n)
{
  uint32_t stored = entry & ~chunk_stored;
  if (entry & chunk_stored) {
    if (stored > m->block_size)
      return vesk_corrupt_value("stored length", stored, m->block_size,
                                "squash4 stored chunk at %llu", (unsigned long long) at);
    if (within + n > stored)
      return vesk_corrupt_value("end of the range read", within + n, stored,
                                "squash4 stored chunk at %llu", (unsigned long long) at);
    return read_bytes(m, at + within, buf, n);
  }
  const uint8_t *chunk = nullptr;
  uint32_t got = 0;
  if (int err = load_chunk(m, at, stored, &chunk, &got))
    return err;
  // Fewer bytes than the file wants of it.
  if ((uint64_t) got < within + n)
    return vesk_corrupt("incorrect compressed chunk");
  vesk_memcpy(buf, chunk + within, n);
  return vesk_err_success;
}

// Makes block i's list entry and stored position available in the window;
// i is below the file's count of blocks.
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
      // The chunk must lie within a 64-bit byte address.
      uint64_t room = pos > UINT64_MAX - m->block_size ? 0 : UINT64_MAX - m->block_size - pos;
      if (start > room)
        return vesk_corrupt_value("blocks start", start, room,
                                  "squash4 data block %llu, %llu bytes after the blocks start",
                                  (unsigned long long) i, (unsigned long long) pos);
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
    return vesk_corrupt("squash4 fragment %u of %u", fragment, count);
  if (vesk_le64(m->sb + sb_fragment_table) == no_table)
    return vesk_corrupt("squash4 fragment %u: the image has no fragment table", fragment);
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

// The file the open left in the context (its inode, where its block list lies).
vesk_ssize_t squash4_read(mount *m, node *, struct vesk_file *file, char *buf, size_t len)
{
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

constexpr shell_hooks<mount, node> hooks = {
  .name = "squash4",
  .installer_flags = {0, 0},
  .row = {nullptr, 0},  // no module references
  // The superblock's checks, then the root inode.
  .mount = [](struct vesk_device *device) -> mount * {
    std::unique_ptr<mount, mount_deleter> m(do_mount(device->disk));
    if (!m || !(m->root = make_root(m.get())))
      return nullptr;
    return m.release();
  },
  // The image's time: the superblock alone, without the root.
  .mount_fields = [](struct vesk_device *device) { return do_mount(device->disk); },
  .unmount = ::unmount,
  .root = [](mount *m) { return m->root; },
  .lookup = ::lookup,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    info->has_mtime = 1;
    info->mtime = vesk_le32(n->inode + ino_mtime);
  },
  .open_found = [](mount *m, node *n, struct vesk_file *file) -> int {
    uint16_t type = inode_type(n->inode);
    if (type != type_file && type != type_ext_file) {
      // A device node, FIFO or socket (either form) has no bytes to read:
      // no file, but no damage either, so that a long listing shows it
      // without a size and goes on in silence. Any other type is damage.
      if ((type >= type_blkdev && type <= type_socket)
          || (type >= type_ext_blkdev && type <= type_ext_socket))
        return vesk_error(vesk_err_wrong_type, "unexpected ino type 0x%x", type);
      return vesk_corrupt("unexpected ino type 0x%x", type);
    }
    vesk_memcpy(m->inode, n->inode, ino_size);
    inode_ref at = n->pos[n->depth - 1];
    m->inode_pos = meta_pos{at.block, at.offset};
    m->list_first = UINT64_MAX;  // nothing loaded yet
    file->size = inode_file_size(m->inode);
    return vesk_err_success;
  },
  // Device nodes, FIFOs and sockets list as files and are refused in the
  // format's own words when opened.
  .refusal_words = true,
  .read = squash4_read,
  .mtime = [](mount *m) -> int64_t { return vesk_le32(m->sb + sb_mtime); },
};
using squash4 = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_squash4_init(void)
{
  lzo_init();
  squash4::start();
}

extern "C" VESK_EXPORT void vesk_squash4_fini(void)
{
  squash4::stop();
  meta_kept.clear();
  data_kept.clear();
  index_kept.clear();
  spare.drop();
}
