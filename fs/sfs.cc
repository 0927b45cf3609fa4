// The Amiga Smart File System, read only. A directory is a chain of object
// containers; a file's data lie in extents chained from its first block,
// each found through the volume's extent B-tree, and an open file keeps
// the extents it has found so that each is looked up once. Names, the
// label and link targets are Latin-1, handed out as UTF-8; times count
// seconds from 1978-01-01. Nothing is kept between operations.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "chain_guard.h"

#include <cstdarg>
#include <cstddef>

namespace {

using vesk_fs_internal::chain_guard;

// Root block, at block 0.
constexpr size_t rb_size = 112;
constexpr size_t rb_flags = 20;
constexpr size_t rb_block_size = 52;
constexpr size_t rb_root_container = 104;
constexpr size_t rb_extent_root = 108;
static_assert(rb_extent_root + 4 == rb_size);
constexpr uint8_t flag_case_sensitive = 0x80;

// Every buffer holds a block: beyond 64 KiB a block is damage, not a
// volume.
constexpr uint32_t min_block_size = 512;
constexpr uint32_t max_block_size = 65536;

// Object containers.
constexpr size_t oc_next = 16;
constexpr size_t oc_objects = 24;

// Objects.
constexpr size_t obj_data = 12;
constexpr size_t obj_size = 16;  // a directory's first container
constexpr size_t obj_time = 20;
constexpr size_t obj_bits = 24;
constexpr size_t obj_name = 25;
constexpr uint8_t bits_hard_link = 0x20;
constexpr uint8_t bits_soft_link = 0x40;
constexpr uint8_t bits_dir = 0x80;

// The root object: the first of the root object container.
constexpr size_t root_first_container = oc_objects + obj_size;
constexpr size_t root_name = oc_objects + obj_name;

constexpr size_t link_head = 24;

// Extent B-tree nodes.
constexpr size_t bn_count = 12;
constexpr size_t bn_leaf = 14;
constexpr size_t bn_entry_size = 15;
constexpr size_t bn_entries = 16;
constexpr size_t index_entry_min = 8;
constexpr size_t leaf_next = 4;
constexpr size_t leaf_blocks = 12;
constexpr size_t leaf_entry_min = 14;
// Each level holds at least two entries per node; sixteen levels index
// more extents than a volume of 2^32 blocks has.
constexpr unsigned max_tree_depth = 16;

constexpr uint32_t amiga_epoch = 252460800;  // 1978-01-01

struct vesk_dl *my_mod;

struct context;

struct cached_extent {
  uint32_t file_block;
  uint32_t disk_block;
};

struct node {
  context *ctx;
  uint32_t first;  // a file's first data block, a directory's first container
  uint32_t size;
  uint32_t time;
  // Extents found so far: they cover file blocks up to `covered`; the
  // walk goes on at `next_extent`.
  uint32_t covered;
  uint32_t next_extent;
  uint64_t capacity;
  uint64_t used;
  cached_extent *cache;
  bool cache_tried;
  chain_guard guard;
};

struct context {
  uint8_t rb[rb_size];
  node root;
  struct vesk_disk *disk;
  unsigned log;
  uint32_t block_size;
  int case_flag;
  char *volume_name;
};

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

int read_block(const context *c, uint32_t block, void *buf)
{
  return vesk_disk_read(c->disk, (uint64_t) block << c->log, 0, c->block_size, buf);
}

// Latin-1 to UTF-8 of the text up to its NUL or `n` bytes, NUL-terminated
// in a new buffer of 2n + 1 bytes.
char *to_utf8(const uint8_t *src, size_t n)
{
  auto *out = (char *) vesk_malloc(2 * n + 1);
  if (!out)
    return nullptr;
  char *p = out;
  for (size_t i = 0; i < n && src[i]; i++) {
    uint8_t b = src[i];
    if (b < 0x80) {
      *p++ = (char) b;
    } else {
      *p++ = (char) (0xC0 | (b >> 6));
      *p++ = (char) (0x80 | (b & 0x3F));
    }
  }
  *p = '\0';
  return out;
}

void free_context(context *c)
{
  if (c) {
    vesk_free(c->root.cache);
    vesk_free(c->volume_name);
  }
  vesk_free(c);
}

struct context_free {
  void operator()(context *c) const { free_context(c); }
};
using context_ptr = std::unique_ptr<context, context_free>;

context *mount(struct vesk_disk *disk)
{
  context_ptr c((context *) vesk_zalloc(sizeof(context)));
  if (!c)
    return nullptr;
  c->disk = disk;
  if (vesk_disk_read(disk, 0, 0, rb_size, c->rb) == vesk_err_success) {
    uint32_t bs = vesk_be32(c->rb + rb_block_size);
    const char *why = nullptr;
    if (vesk_memcmp(c->rb, "SFS", 4) != 0)
      why = "no SFS root block";
    else if (bs < min_block_size || (bs & (bs - 1)))
      why = "block size not a power of two from 512";
    else if (bs > max_block_size)
      why = "blocks above 64 KiB";
    if (why) {
      vesk_dprintf("sfs", "%s\n", why);
      vesk_error(vesk_err_fs_invalid, "not a SFS filesystem");
      return nullptr;
    }
    c->block_size = bs;
    c->log = (unsigned) __builtin_ctz(bs) - 9;
    c->case_flag = (c->rb[rb_flags] & flag_case_sensitive) ? 0 : vesk_fshelp_case_blind;
    vesk_unique_ptr<uint8_t> container((uint8_t *) vesk_malloc(bs));
    if (container && read_block(c.get(), vesk_be32(c->rb + rb_root_container), container.get()) == 0) {
      c->root.ctx = c.get();
      c->root.first = vesk_be32(container.get() + root_first_container);
      c->volume_name = (char *) vesk_zalloc(bs - 48);
      if (c->volume_name) {
        vesk_memcpy(c->volume_name, container.get() + root_name, bs - 49);
        return c.release();
      }
    }
  }
  if (vesk_errno == vesk_err_range)
    vesk_error(vesk_err_fs_invalid, "not an SFS filesystem");
  return nullptr;
}

node *new_node(context *c, uint32_t first, uint32_t size, uint32_t time)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (!n)
    return nullptr;
  n->ctx = c;
  n->first = first;
  n->size = size;
  n->time = time;
  n->next_extent = first;
  return n;
}

// The end of the NUL-terminated text at `at` inside the block, or 0 when it
// runs past the block.
size_t text_end(const uint8_t *block, size_t at, size_t size)
{
  for (size_t i = at; i < size; i++)
    if (!block[i])
      return i;
  return 0;
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  context *c = dir->ctx;
  const size_t bs = c->block_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf)
    return 0;
  uint8_t *b = buf.get();
  chain_guard guard;
  for (uint32_t container = dir->first; container; container = vesk_be32(b + oc_next)) {
    if (!guard.next(container)) {
      corrupt("SFS object containers loop at block %u", container);
      return 0;
    }
    if (read_block(c, container, b))
      return 0;
    for (size_t pos = oc_objects; pos + 27 < bs;) {
      // Both texts of an object end inside its container.
      size_t name_end = text_end(b, pos + obj_name, bs);
      size_t comment_end = name_end ? text_end(b, name_end + 1, bs) : 0;
      if (!comment_end) {
        corrupt("SFS object at %u of container %u runs past the block", (unsigned) pos, container);
        return 0;
      }
      const size_t at = pos;
      const uint8_t *obj = b + at;
      pos = (comment_end + 2) & ~(size_t) 1;
      uint8_t bits = obj[obj_bits];
      if (name_end == at + obj_name || (bits & bits_hard_link))
        continue;
      int kind = (bits & bits_soft_link) ? vesk_fshelp_kind_symlink
                 : (bits & bits_dir)     ? vesk_fshelp_kind_dir
                                         : vesk_fshelp_kind_file;
      uint32_t first = vesk_be32(obj + (kind == vesk_fshelp_kind_dir ? obj_size : obj_data));
      node *n = new_node(c, first, vesk_be32(obj + obj_size), vesk_be32(obj + obj_time));
      if (!n)
        return 1;
      vesk_unique_ptr<char> name(to_utf8(obj + obj_name, name_end - at - obj_name));
      if (!name) {
        vesk_free(n);
        return 1;
      }
      if (hook(name.get(), kind | c->case_flag, (vesk_fshelp_node_t) n, hook_data))
        return 1;
    }
  }
  return 0;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  context *c = n->ctx;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(c->block_size));
  if (!buf || read_block(c, n->first, buf.get()))
    return nullptr;
  return to_utf8(buf.get() + link_head, c->block_size - link_head);
}

// The extent starting at block x: its length and the next extent's start.
int find_extent(context *c, uint32_t x, uint32_t *blocks, uint32_t *next)
{
  const size_t bs = c->block_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf)
    return vesk_errno;
  uint8_t *b = buf.get();
  uint32_t block = vesk_be32(c->rb + rb_extent_root);
  // Every step goes one level down or ends.
  for (unsigned depth = 0; depth < max_tree_depth; depth++) {
    if (read_block(c, block, b))
      return vesk_errno;
    size_t count = vesk_be16(b + bn_count), size = b[bn_entry_size];
    bool leaf = b[bn_leaf] != 0;
    if (size < (leaf ? leaf_entry_min : index_entry_min) || count * size > bs - bn_entries)
      return vesk_error(vesk_err_file_read, "SFS extent not found");
    bool descended = false;
    for (size_t i = count; i-- > 0 && !descended;) {
      const uint8_t *e = b + bn_entries + i * size;
      uint32_t key = vesk_be32(e);
      if (leaf) {
        if (key == x) {
          *blocks = vesk_be16(e + leaf_blocks);
          *next = vesk_be32(e + leaf_next);
          return vesk_err_success;
        }
      } else if (key <= x) {
        block = vesk_be32(e + 4);
        descended = true;
      }
    }
    if (!descended)
      return vesk_error(vesk_err_file_read, "SFS extent not found");
  }
  return corrupt("SFS extent B-tree deeper than %u levels", max_tree_depth);
}

void drop_cache(node *n)
{
  vesk_free(n->cache);
  n->cache = nullptr;
  n->covered = 0;
  n->used = 0;
  n->capacity = 0;
  n->next_extent = n->first;
}

vesk_disk_addr_t get_block(vesk_fshelp_node_t fnode, vesk_disk_addr_t k)
{
  node *n = (node *) fnode;
  context *c = n->ctx;
  if (k == 0)
    return n->first;
  if (!n->cache_tried) {
    n->cache_tried = true;
    uint64_t capacity = ((uint64_t) n->size >> (c->log + 24)) + 3;
    if (capacity < 8)
      capacity = 8;
    n->covered = 0;
    n->next_extent = n->first;
    n->used = 0;
    n->cache = (cached_extent *) vesk_zalloc(capacity * sizeof(cached_extent));
    if (n->cache) {
      n->capacity = capacity;
      n->cache[0] = {0, n->first};
    } else {
      vesk_errno = vesk_err_success;
      n->capacity = 0;
    }
  }
  if (k < n->covered && n->used) {
    uint64_t low = 0;
    for (int bit = 63 - __builtin_clzll(n->used); bit >= 0; bit--) {
      uint64_t idx = low | (1ull << bit);
      if (idx < n->used && n->cache[idx].file_block <= k)
        low = idx;
    }
    return k - n->cache[low].file_block + n->cache[low].disk_block;
  }
  uint64_t start = n->covered;
  uint32_t extent = n->next_extent;
  // A walk from the first extent starts a new loop check; a cached walk
  // goes on with the one it had.
  if (start == 0)
    n->guard = chain_guard{};
  while (extent) {
    if (!n->guard.next(extent)) {
      corrupt("SFS extents loop at block %u", extent);
      return 0;
    }
    uint32_t blocks = 0, next = 0;
    if (find_extent(c, extent, &blocks, &next))
      return 0;
    if (n->cache && n->used == n->capacity) {
      uint64_t grown = n->capacity * 2;
      auto *bigger = grown > SIZE_MAX / sizeof(cached_extent)
                         ? nullptr
                         : (cached_extent *) vesk_realloc(n->cache, grown * sizeof(cached_extent));
      if (bigger) {
        n->cache = bigger;
        n->capacity = grown;
      } else {
        vesk_errno = vesk_err_success;
        drop_cache(n);
      }
    }
    if (n->cache) {
      n->cache[n->used++] = {(uint32_t) start, extent};
      n->covered = (uint32_t) (start + blocks);
      n->next_extent = next;
    }
    if (k - start < blocks)
      return k - start + extent;
    start += blocks;
    extent = next;
  }
  vesk_error(vesk_err_file_read, "reading a SFS block outside the extent");
  return 0;
}

int find(context *c, const char *path, int expected, node **out)
{
  vesk_fshelp_node_t found = nullptr;
  int err = vesk_fshelp_find_file(path, (vesk_fshelp_node_t) &c->root, &found, iterate_dir,
                                  read_symlink, expected);
  if (err) {
    if (found && found != (vesk_fshelp_node_t) &c->root)
      vesk_free(found);
    return err;
  }
  *out = (node *) found;
  return vesk_err_success;
}

struct dir_ctx {
  vesk_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_entry(const char *name, int kind, vesk_fshelp_node_t fnode, void *data)
{
  auto *d = (dir_ctx *) data;
  node *n = (node *) fnode;
  struct vesk_dir_entry_info info = {};
  info.is_dir = (kind & 0xFF) == vesk_fshelp_kind_dir;
  info.has_mtime = 1;
  info.mtime = (int64_t) (uint32_t) (n->time + amiga_epoch);
  vesk_free(n->cache);
  vesk_free(n);
  return d->hook(name, &info, d->hook_data);
}

int sfs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
            void *hook_data)
{
  vesk_dl_ref(my_mod);
  context_ptr c(mount(device->disk));
  node *found;
  if (c && find(c.get(), path, vesk_fshelp_kind_dir, &found) == vesk_err_success) {
    dir_ctx d{hook, hook_data};
    iterate_dir((vesk_fshelp_node_t) found, dir_entry, &d);
    if (found != &c->root)
      vesk_free(found);
  }
  c.reset();
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int sfs_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  context_ptr c(mount(file->device->disk));
  node *found;
  if (!c || find(c.get(), path, vesk_fshelp_kind_file, &found)) {
    c.reset();
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  // From here on the context describes the file.
  if (found != &c->root) {
    c->root = *found;
    vesk_free(found);
  }
  file->size = c->root.size;
  file->offset = 0;
  file->data = c.release();
  return vesk_err_success;
}

vesk_ssize_t sfs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *c = (context *) file->data;
  return vesk_fshelp_read_file(c->disk, (vesk_fshelp_node_t) &c->root, file->read_notify,
                               file->read_notify_data, file->offset, len, buf, get_block,
                               c->root.size, (int) c->log, 0);
}

int sfs_close(struct vesk_file *file)
{
  free_context((context *) file->data);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_err_success;
}

int sfs_label(struct vesk_device *device, char **label)
{
  context_ptr c(mount(device->disk));
  if (!c)
    return vesk_errno;
  *label = to_utf8((const uint8_t *) c->volume_name, vesk_strlen(c->volume_name));
  return vesk_errno;
}

struct vesk_fs sfs_fs = {
  nullptr, nullptr, "sfs", sfs_dir, sfs_open, sfs_read, sfs_close,
  sfs_label, nullptr, nullptr, nullptr, 0, 1,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_sfs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&sfs_fs);
}

extern "C" VESK_EXPORT void vesk_sfs_fini(void)
{
  vesk_fs_unregister(&sfs_fs);
}
