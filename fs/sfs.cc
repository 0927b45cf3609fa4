// The Amiga Smart File System, read only. A directory is a chain of object
// containers; a file's data lie in extents chained from its first block,
// each found through the volume's extent B-tree, and an open file keeps
// the extents it has found so that each is looked up once. Names, the
// label and link targets are Latin-1, handed out as UTF-8; times count
// seconds from 1978-01-01. A lookup reads the containers from where the
// last one in the same directory found its name. Nothing is kept between
// operations but those hints.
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
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "fs_limits.h"
#include "lookup_hint.h"
#include "text.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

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
// An object is read while its name could start in the container, after
// the fixed fields and room for two empty texts.
constexpr size_t obj_min = obj_name + 2;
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
constexpr size_t leaf_prev = 8;
constexpr size_t leaf_blocks = 12;
constexpr size_t leaf_entry_min = 14;
// Each level holds at least two entries per node; sixteen levels index
// more extents than a volume of 2^32 blocks has.
constexpr unsigned max_tree_depth = 16;

// A lookup position: a container's place in its directory's chain, and
// an object's offset in it (at most a block of 64 KiB).
constexpr unsigned position_bits = 17;

struct vesk_dl *my_mod;

struct volume;

struct node {
  volume *vol;
  uint32_t first;  // a file's first data block, a directory's first container
  uint32_t size;
  uint32_t time;
};

struct cached_extent {
  uint32_t file_block;
  uint32_t disk_block;
};

// The open file: its node (the one the shell keeps for the reads), and
// the extents found so far, over the disk as `extents_under` stamps it.
// They cover file blocks up to `covered`; the walk goes on
// at `next_extent`, the chain's link `next_index`, after `walk_prev`;
// `linked` while each link so far named the one before it as its
// previous. The scout walks the chain ahead where that does not hold.
struct open_file {
  const node *n;
  uint32_t covered;
  uint32_t next_extent;
  uint64_t next_index;
  uint32_t walk_prev;
  bool linked;
  uint64_t capacity;
  uint64_t used;
  cached_extent *cache;
  bool cache_tried;
  vesk::disk_stamp extents_under;
  lazy_scout scout;
};

struct volume {
  uint8_t rb[rb_size];
  node root;
  struct vesk_disk *disk;
  unsigned log;
  uint32_t block_size;
  int case_flag;
  char *volume_name;
  open_file file;
};

int read_block(const volume *v, uint32_t block, void *buf)
{
  return vesk_disk_read(v->disk, (uint64_t) block << v->log, 0, v->block_size, buf);
}

void free_volume(volume *v)
{
  vesk_free(v->file.cache);
  vesk_free(v->volume_name);
  vesk_free(v);
}

struct volume_free {
  void operator()(volume *v) const { free_volume(v); }
};

// The root block's checks; the reason for a refusal goes to the debug class.
bool valid_root_block(const uint8_t *rb)
{
  uint32_t bs = vesk_be32(rb + rb_block_size);
  const char *why = nullptr;
  if (vesk_memcmp(rb, "SFS", 4) != 0)
    why = "no SFS root block";
  else if (bs < min_block_size || (bs & (bs - 1)))
    why = "block size not a power of two from 512";
  else if (bs > max_block_size)
    why = "blocks above 64 KiB";
  if (why)
    vesk_dprintf("sfs", "%s\n", why);
  return !why;
}

// The root object's container gives the root directory and the volume name.
bool read_root_object(volume *v)
{
  const uint32_t bs = v->block_size;
  vesk_unique_ptr<uint8_t> container((uint8_t *) vesk_malloc(bs));
  if (!container || read_block(v, vesk_be32(v->rb + rb_root_container), container.get()))
    return false;
  v->root.vol = v;
  v->root.first = vesk_be32(container.get() + root_first_container);
  v->volume_name = (char *) vesk_zalloc(bs - 48);
  if (!v->volume_name)
    return false;
  vesk_memcpy(v->volume_name, container.get() + root_name, bs - 49);
  return true;
}

volume *mount_disk(struct vesk_disk *disk)
{
  std::unique_ptr<volume, volume_free> v((volume *) vesk_zalloc(sizeof(volume)));
  if (!v)
    return nullptr;
  v->disk = disk;
  if (vesk_disk_read(disk, 0, 0, rb_size, v->rb) == vesk_err_success) {
    if (!valid_root_block(v->rb)) {
      vesk_corrupt("not a SFS filesystem");
      return nullptr;
    }
    vesk_fs_recognised();
    v->block_size = vesk_be32(v->rb + rb_block_size);
    v->log = (unsigned) __builtin_ctz(v->block_size) - 9;
    v->case_flag = (v->rb[rb_flags] & flag_case_sensitive) ? 0 : vesk_fshelp_case_blind;
    if (read_root_object(v.get()))
      return v.release();
  }
  if (vesk_errno == vesk_err_range)
    vesk_corrupt_because("not an SFS filesystem");
  return nullptr;
}

node *new_node(volume *v, uint32_t first, uint32_t size, uint32_t time)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (!n)
    return nullptr;
  n->vol = v;
  n->first = first;
  n->size = size;
  n->time = time;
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

// One object of a container as a listing sees it.
struct object {
  const uint8_t *bytes;
  size_t at;        // in the container
  size_t next;      // where the next object starts
  size_t name_len;  // 0: not listed
  int kind;
};

int kind_of(uint8_t bits)
{
  return (bits & bits_soft_link) ? vesk_fshelp_kind_symlink
         : (bits & bits_dir)     ? vesk_fshelp_kind_dir
                                 : vesk_fshelp_kind_file;
}

node *object_node(volume *v, const object &o)
{
  uint32_t first = vesk_be32(o.bytes + (o.kind == vesk_fshelp_kind_dir ? obj_size : obj_data));
  return new_node(v, first, vesk_be32(o.bytes + obj_size), vesk_be32(o.bytes + obj_time));
}

// Calls fn(object) for the objects of the chain of containers that starts
// with `container` (its place `ordinal` in the chain), from offset `pos`
// in the first, until fn returns non-zero: that result, 0 at the chain's
// end, -1 on a failure (error state set).
template <class Fn>
int walk_objects(volume *v, uint32_t container, uint64_t ordinal, size_t pos, Fn fn)
{
  const size_t bs = v->block_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf)
    return -1;
  uint8_t *b = buf.get();
  chain_guard guard;
  for (; container; container = vesk_be32(b + oc_next), ordinal++, pos = oc_objects) {
    if (!guard.next(container)) {
      vesk_corrupt("SFS object containers loop at block %u", container);
      return -1;
    }
    if (read_block(v, container, b))
      return -1;
    while (pos + obj_min < bs) {
      // Both texts of an object end inside its container.
      size_t name_end = text_end(b, pos + obj_name, bs);
      size_t comment_end = name_end ? text_end(b, name_end + 1, bs) : 0;
      if (!comment_end) {
        vesk_corrupt("SFS object at %u of container %u runs past the block", (unsigned) pos,
                     container);
        return -1;
      }
      object o{b + pos, pos, (comment_end + 2) & ~(size_t) 1, name_end - pos - obj_name,
               kind_of(b[pos + obj_bits])};
      if (b[pos + obj_bits] & bits_hard_link)
        o.name_len = 0;
      pos = o.next;
      if (int r = fn(container, ordinal, o))
        return r;
    }
  }
  return 0;
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  volume *v = dir->vol;
  vesk_unique_ptr<char> name(text_room(v->block_size, utf8_room_latin1(1)));
  if (!name)
    return 0;
  int r = walk_objects(v, dir->first, 0, oc_objects, [&](uint32_t, uint64_t, const object &o) {
    if (!o.name_len)
      return 0;
    node *n = object_node(v, o);
    if (!n)
      return 1;
    latin1_to_utf8(name.get(), o.bytes + obj_name, o.name_len);
    return hook(name.get(), o.kind | v->case_flag, (vesk_fshelp_node_t) n, hook_data) ? 1 : 0;
  });
  return r > 0 ? 1 : 0;
}

// The path walk's lookup: the containers in order, from where the last
// lookup in the directory found its name. A position is the container's
// place in the chain and the object's offset in it; the hint's locator is
// the container's block, so a resumed scan starts there.
int lookup(vesk_fshelp_node_t fdir, const char *want, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  volume *v = dir->vol;
  *found = nullptr;
  vesk_unique_ptr<char> name(text_room(v->block_size, utf8_room_latin1(1)));
  if (!name)
    return vesk_errno;
  node *hit = nullptr;
  auto key = hint_dir_of("sfs", v->disk, vesk_be32(v->rb + rb_root_container), dir->first);
  int err = hinted_scan(key, [&](uint64_t from, uint64_t locator, hint_search &search) {
    const uint64_t mask = ((uint64_t) 1 << position_bits) - 1;
    uint32_t container = from ? (uint32_t) locator : dir->first;
    size_t pos = from ? (size_t) (from & mask) : oc_objects;
    auto each = [&](uint32_t block, uint64_t ordinal, const object &o) {
      if (!o.name_len)
        return 0;
      uint64_t at = ordinal << position_bits;
      size_t len = o.next - o.at;
      hint_entry e{at | o.at, at + o.next, fingerprint(o.bytes, len, block), block};
      return search.visit(e, [&] {
        latin1_to_utf8(name.get(), o.bytes + obj_name, o.name_len);
        if (!listing_name_matches(want, name.get(), o.kind | v->case_flag))
          return 0;
        hit = object_node(v, o);
        *kind = o.kind | v->case_flag;
        return hit ? 1 : -1;
      }) ? 1 : 0;
    };
    return walk_objects(v, container, from >> position_bits, pos, each) < 0 ? vesk_errno : 0;
  });
  if (err) {
    vesk_free(hit);
    return err;
  }
  *found = (vesk_fshelp_node_t) hit;
  return vesk_err_success;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  volume *v = n->vol;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->block_size));
  if (!buf || read_block(v, n->first, buf.get()))
    return nullptr;
  return latin1_text(buf.get() + link_head, v->block_size - link_head, text_end::at_nul);
}

// The extent starting at block x: its length, the next extent's start
// and the one before it (where the extent's entry says so).
struct extent_entry {
  uint32_t blocks;
  uint32_t next;
  uint32_t prev;
};

[[gnu::always_inline]] inline int find_extent(volume *v, uint32_t x, extent_entry *found)
{
  const size_t bs = v->block_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf)
    return vesk_errno;
  uint8_t *b = buf.get();
  uint32_t block = vesk_be32(v->rb + rb_extent_root);
  // Every step goes one level down or ends.
  for (unsigned depth = 0; depth < max_tree_depth; depth++) {
    if (read_block(v, block, b))
      return vesk_errno;
    size_t count = vesk_be16(b + bn_count), size = b[bn_entry_size];
    bool leaf = b[bn_leaf] != 0;
    if (size < (leaf ? leaf_entry_min : index_entry_min) || count * size > bs - bn_entries)
      return vesk_error(vesk_err_file_read, "SFS extent not found");
    bool descended = false;
    for (size_t i = count; i-- > 0 && !descended;) {
      const uint8_t *e = b + bn_entries + i * size;
      uint32_t key = vesk_be32(e);
      if (leaf && key == x) {
        found->blocks = vesk_be16(e + leaf_blocks);
        found->next = vesk_be32(e + leaf_next);
        found->prev = vesk_be32(e + leaf_prev);
        return vesk_err_success;
      }
      if (!leaf && key <= x) {
        block = vesk_be32(e + 4);
        descended = true;
      }
    }
    if (!descended)
      return vesk_error(vesk_err_file_read, "SFS extent not found");
  }
  return vesk_corrupt("SFS extent B-tree deeper than %u levels", max_tree_depth);
}

void drop_cache(open_file *f)
{
  vesk_free(f->cache);
  f->cache = nullptr;
  f->covered = 0;
  f->used = 0;
  f->capacity = 0;
  f->next_extent = f->n->first;
  f->next_index = 0;
}

// The cache's first allocation; a failure is cleared and the file is read
// without one.
void start_cache(open_file *f)
{
  f->cache_tried = true;
  uint64_t capacity = ((uint64_t) f->n->size >> (f->n->vol->log + 24)) + 3;
  if (capacity < 8)
    capacity = 8;
  f->covered = 0;
  f->next_extent = f->n->first;
  f->next_index = 0;
  f->used = 0;
  f->scout.reset();
  f->cache = (cached_extent *) vesk_zalloc(capacity * sizeof(cached_extent));
  if (f->cache) {
    f->capacity = capacity;
    f->cache[0] = {0, f->n->first};
  } else {
    vesk_errno = vesk_err_success;
    f->capacity = 0;
  }
}

// Room for one more extent, doubling a full cache (or dropping it when
// that fails).
void grow_cache(open_file *f)
{
  if (!f->cache || f->used < f->capacity)
    return;
  uint64_t grown = f->capacity * 2;
  auto *bigger = grown > SIZE_MAX / sizeof(cached_extent)
                     ? nullptr
                     : (cached_extent *) vesk_realloc(f->cache, grown * sizeof(cached_extent));
  if (bigger) {
    f->cache = bigger;
    f->capacity = grown;
  } else {
    vesk_errno = vesk_err_success;
    drop_cache(f);
  }
}

vesk_disk_addr_t cached_block(const open_file *f, vesk_disk_addr_t k)
{
  uint64_t low = 0;
  for (int bit = 63 - __builtin_clzll(f->used); bit >= 0; bit--) {
    uint64_t idx = low | (1ull << bit);
    if (idx < f->used && f->cache[idx].file_block <= k)
      low = idx;
  }
  return k - f->cache[low].file_block + f->cache[low].disk_block;
}

// Block k of the open file, through the chain of its extents from the
// first (each found in the extent B-tree), and the extents it found
// before. The chain is refused before an extent it passed comes back.
// Each extent's entry names the one before it in the chain: while every
// link so far does so and none leads back to the first, the chain cannot
// have come back (the first extent it came back to would name two
// extents before it), at one compare a link; past a link that does not,
// the shared scout walks the chain ahead from the first extent.
vesk_disk_addr_t get_block(vesk_fshelp_node_t fnode, vesk_disk_addr_t k)
{
  auto *f = (open_file *) fnode;
  if (k == 0)
    return f->n->first;
  if (!f->cache_tried)
    start_cache(f);
  if (k < f->covered && f->used)
    return cached_block(f, k);
  volume *v = f->n->vol;
  uint64_t start = f->covered;
  uint32_t extent = f->next_extent;
  uint64_t index = f->next_index;
  auto next_of = [v](uint64_t at, uint64_t *following) {
    extent_entry e{};
    if (find_extent(v, (uint32_t) at, &e))
      return -1;
    *following = e.next;
    return e.next != 0 ? 1 : 0;
  };
  if (index == 0)
    f->linked = true;
  while (extent) {
    extent_entry e{};
    if (find_extent(v, extent, &e))
      return 0;
    if (index > 0) {
      f->linked = f->linked && e.prev == f->walk_prev && extent != f->n->first;
      if (!f->linked) {
        if (int r = f->scout.repeats(f->n->first, index, next_of)) {
          if (r > 0)
            chain_loops_back(f->scout.scout, "SFS extent chain", "extent");
          return 0;
        }
      }
    }
    f->walk_prev = extent;
    grow_cache(f);
    if (f->cache) {
      f->cache[f->used++] = {(uint32_t) start, extent};
      f->covered = (uint32_t) (start + e.blocks);
      f->next_extent = e.next;
      f->next_index = index + 1;
    }
    if (k - start < e.blocks)
      return k - start + extent;
    start += e.blocks;
    extent = e.next;
    index++;
  }
  vesk_error(vesk_err_file_read, "reading a SFS block outside the extent");
  return 0;
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "sfs",
  .installer_flags = {0, 1},
  .row = {&my_mod, op_dir | op_open},
  .mount = [](struct vesk_device *device) { return mount_disk(device->disk); },
  .unmount = free_volume,
  .root = [](volume *v) { return &v->root; },
  .lookup = ::lookup,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    info->has_mtime = 1;
    info->mtime = (int64_t) n->time + amiga_epoch_offset;  // 1978 to 2114
  },
  .open_found = [](volume *v, node *found, struct vesk_file *file) -> int {
    v->file.n = found;
    file->size = found->size;
    return vesk_err_success;
  },
  .read = [](volume *v, node *n, struct vesk_file *file, char *buf, size_t len) {
    // The extents the open file found hold while the disk is not written.
    if (!v->file.extents_under.follow(v->disk) && v->file.cache_tried) {
      drop_cache(&v->file);
      v->file.cache_tried = false;
    }
    return vesk_fshelp_read_file(v->disk, (vesk_fshelp_node_t) &v->file, file->read_notify,
                                 file->read_notify_data, file->offset, len, buf, get_block,
                                 n->size, (int) v->log, 0);
  },
  .label = [](volume *v) {
    return latin1_text((const uint8_t *) v->volume_name, vesk_strlen(v->volume_name));
  },
};
using sfs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_sfs_init(void) { sfs::start(); }
extern "C" VESK_EXPORT void vesk_sfs_fini(void) { sfs::stop(); }
