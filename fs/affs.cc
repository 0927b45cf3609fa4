// The Amiga fast file system, read only. Every directory (the root block
// too) holds a hash table of chains of entry headers; a file's header and
// its chain of extension blocks list its data blocks, from the end of each
// table backwards. Names and link targets are Latin-1, handed out as
// UTF-8; dates count days, minutes and ticks from 1978-01-01. Paths are
// resolved by listing each directory (names compare without regard to
// ASCII case). Nothing is kept between operations.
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

// Boot block: "DOS", the flags byte, and the root block's number.
constexpr size_t boot_size = 12;
constexpr size_t boot_flags = 3;
constexpr size_t boot_root = 8;
constexpr uint8_t flag_ffs = 0x01;

// Blocks of 512 << log bytes.
constexpr unsigned max_log = 4;
constexpr size_t max_block_size = 512u << max_log;

// Head of every header block: type, hash table (or a file's block table)
// size, the table.
constexpr size_t hdr_type = 0;
constexpr size_t hdr_table_size = 12;
constexpr size_t hdr_table = 24;
constexpr uint32_t type_header = 2;
constexpr uint32_t st_root = 1;

// Header tail: the last 200 bytes of every header block.
constexpr size_t tail_size = 200;
constexpr size_t tail_file_size = 12;
constexpr size_t tail_date = 108;
constexpr size_t tail_name_len = 120;
constexpr size_t tail_name = 121;
constexpr size_t max_name = 30;
constexpr size_t tail_real_entry = 156;
constexpr size_t tail_hash_next = 184;
constexpr size_t tail_parent = 188;
constexpr size_t tail_extension = 192;
constexpr size_t tail_sec_type = 196;
static_assert(tail_sec_type + 4 == tail_size);
static_assert(tail_name + max_name <= tail_real_entry);
// The table ends where the tail begins.
constexpr size_t table_room_words = (hdr_table + tail_size) / 4;

constexpr uint32_t st_dir = 2;
constexpr uint32_t st_softlink = 3;
constexpr uint32_t st_file = 0xFFFFFFFD;
constexpr uint32_t st_hardlink_file = 0xFFFFFFFC;
constexpr unsigned max_hard_link_steps = 8;

// The volume's date, 40 bytes before the root block's end.
constexpr size_t volume_date_in_last_sector = 512 - 40;
constexpr uint32_t amiga_epoch = 252460800;  // 1978-01-01

struct vesk_dl *my_mod;

struct context;

struct node {
  context *ctx;
  uint32_t block;
  // The directory the node was listed in: a block number, never a pointer
  // to a node, which the path walk may have released since.
  uint32_t parent;
  bool has_parent;
  uint8_t tail[tail_size];
  // Blocks of the header and extension chain of a file, as far as read.
  uint32_t *chain;
  uint32_t chain_capacity;
  uint32_t chain_last;
  chain_guard guard;
};

struct context {
  uint8_t boot[boot_size];
  node root;
  uint32_t root_block;
  struct vesk_disk *disk;
  unsigned log;
  uint32_t table_size;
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

uint32_t block_size(const context *c) { return 512u << c->log; }

int read_tail(const context *c, uint32_t block, uint8_t *tail)
{
  return vesk_disk_read(c->disk, (((uint64_t) block + 1) << c->log) - 1, 512 - tail_size,
                        tail_size, tail);
}

// Seconds since 1970 of a (days, minutes, ticks) date, in 32 bits.
int64_t amiga_date(const uint8_t *d)
{
  uint32_t s = vesk_be32(d) * 86400u + vesk_be32(d + 4) * 60u + vesk_be32(d + 8) / 50u
               + amiga_epoch;
  return (int64_t) (int32_t) s;
}

// Latin-1 to UTF-8: at most two bytes per byte. Returns the end.
char *latin1_to_utf8(char *dest, const uint8_t *src, size_t n)
{
  for (size_t i = 0; i < n; i++) {
    uint8_t b = src[i];
    if (b < 0x80) {
      *dest++ = (char) b;
    } else {
      *dest++ = (char) (0xC0 | (b >> 6));
      *dest++ = (char) (0x80 | (b & 0x3F));
    }
  }
  return dest;
}

size_t name_length(const uint8_t *tail)
{
  size_t n = tail[tail_name_len];
  return n < max_name ? n : max_name;
}

bool valid_root(const uint8_t *b, uint32_t size)
{
  const char *why = nullptr;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < size; i += 4)
    sum += vesk_be32(b + i);
  uint32_t table = vesk_be32(b + hdr_table_size);
  if (vesk_be32(b + hdr_type) != type_header || vesk_be32(b + size - 4) != st_root)
    why = "not a root block";
  else if (table == 0)
    why = "empty hash table";
  else if (sum != 0)
    why = "checksum";
  // The table lies between the head and the tail, in every header block
  // of the volume.
  else if (table > size / 4 - table_room_words)
    why = "hash table larger than the block";
  if (why)
    vesk_dprintf("affs", "root block of %u bytes refused: %s\n", size, why);
  return !why;
}

context *mount(struct vesk_disk *disk)
{
  vesk_unique_ptr<context> c((context *) vesk_zalloc(sizeof(context)));
  if (!c)
    return nullptr;
  vesk_unique_ptr<uint8_t> probe;
  for (vesk_disk_addr_t s = 0; s < 2; s++) {
    if (vesk_disk_read(disk, s, 0, boot_size, c->boot))
      goto fail;
    if (vesk_memcmp(c->boot, "DOS", 3) != 0 || !(c->boot[boot_flags] & flag_ffs))
      continue;
    if (!probe) {
      probe.reset((uint8_t *) vesk_malloc(max_block_size));
      if (!probe)
        goto fail;
    }
    uint32_t root = vesk_be32(c->boot + boot_root);
    for (unsigned log = 0; log <= max_log; log++) {
      uint32_t size = 512u << log;
      if (vesk_disk_read(disk, (uint64_t) root << log, 0, size, probe.get())) {
        if (vesk_errno != vesk_err_range)
          goto fail;
        vesk_errno = vesk_err_success;
        break;
      }
      if (!valid_root(probe.get(), size))
        continue;
      c->disk = disk;
      c->log = log;
      c->table_size = vesk_be32(probe.get() + hdr_table_size);
      c->root_block = root;
      c->root.ctx = c.get();
      c->root.block = root;
      vesk_memcpy(c->root.tail, probe.get() + size - tail_size, tail_size);
      return c.release();
    }
  }
fail:
  if (vesk_errno == vesk_err_success || vesk_errno == vesk_err_range)
    vesk_error(vesk_err_fs_invalid, "not an AFFS filesystem");
  return nullptr;
}

void free_context(context *c)
{
  if (c)
    vesk_free(c->root.chain);
  vesk_free(c);
}

struct context_free {
  void operator()(context *c) const { free_context(c); }
};
using context_ptr = std::unique_ptr<context, context_free>;

node *new_node(context *c, uint32_t block, uint32_t parent, bool has_parent, const uint8_t *tail)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (!n)
    return nullptr;
  n->ctx = c;
  n->block = block;
  n->parent = parent;
  n->has_parent = has_parent;
  vesk_memcpy(n->tail, tail, tail_size);
  return n;
}

// The directory's "..": read again from its block number.
node *parent_node(node *dir)
{
  context *c = dir->ctx;
  uint8_t tail[tail_size];
  if (read_tail(c, dir->parent, tail))
    return nullptr;
  uint32_t grand = vesk_be32(tail + tail_parent);
  return new_node(c, dir->parent, grand, dir->parent != c->root_block && grand != 0, tail);
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  context *c = dir->ctx;
  node *self = new_node(c, dir->block, dir->parent, dir->has_parent, dir->tail);
  if (!self)
    return 0;
  if (hook(".", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) self, hook_data))
    return 1;
  if (dir->has_parent) {
    node *up = parent_node(dir);
    if (!up)
      return 0;
    if (hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) up, hook_data))
      return 1;
  }
  const uint32_t h = c->table_size;
  vesk_unique_ptr<uint8_t> table((uint8_t *) vesk_malloc((size_t) h * 4));
  if (!table
      || vesk_disk_read(c->disk, (uint64_t) dir->block << c->log, hdr_table, (size_t) h * 4,
                        table.get()))
    return 0;
  for (uint32_t slot = 0; slot < h; slot++) {
    chain_guard guard;
    for (uint32_t block = vesk_be32(table.get() + 4 * slot); block;) {
      if (!guard.next(block)) {
        corrupt("AFFS hash chain loops at block %u", block);
        return 0;
      }
      uint8_t tail[tail_size];
      if (read_tail(c, block, tail))
        return 0;
      vesk_unique_ptr<node> n(new_node(c, block, dir->block, true, tail));
      if (!n)
        return 0;
      // The entry's own link: a hard link's target belongs to another chain.
      uint32_t next = vesk_be32(tail + tail_hash_next);
      char name[2 * max_name + 1];
      *latin1_to_utf8(name, tail + tail_name, name_length(tail)) = '\0';
      int kind = vesk_fshelp_kind_skip;
      for (unsigned step = 0; step < max_hard_link_steps && kind == vesk_fshelp_kind_skip;
           step++) {
        uint32_t type = vesk_be32(n->tail + tail_sec_type);
        if (type == st_file) {
          kind = vesk_fshelp_kind_file;
        } else if (type == st_dir) {
          kind = vesk_fshelp_kind_dir;
        } else if (type == st_softlink) {
          kind = vesk_fshelp_kind_symlink;
        } else if (type == st_hardlink_file) {
          n->block = vesk_be32(n->tail + tail_real_entry);
          if (read_tail(c, n->block, n->tail))
            return 0;
        } else {
          break;
        }
      }
      if (kind != vesk_fshelp_kind_skip
          && hook(name, kind | vesk_fshelp_case_blind, (vesk_fshelp_node_t) n.release(),
                  hook_data))
        return 1;
      block = next;
    }
  }
  return 0;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  context *c = n->ctx;
  const size_t room = block_size(c) - hdr_table;
  vesk_unique_ptr<uint8_t> raw((uint8_t *) vesk_malloc(room + 1));
  if (!raw
      || vesk_disk_read(c->disk, (uint64_t) n->block << c->log, hdr_table, room, raw.get()))
    return nullptr;
  raw.get()[room] = 0;
  size_t len = vesk_strlen((const char *) raw.get());
  auto *text = (char *) vesk_malloc(2 * len + 1);
  if (!text)
    return nullptr;
  *latin1_to_utf8(text, raw.get(), len) = '\0';
  vesk_dprintf("affs", "Symlink: `%s'\n", text);
  // ":" names the volume's root.
  if (text[0] == ':')
    text[0] = '/';
  return text;
}

vesk_disk_addr_t get_block(vesk_fshelp_node_t fnode, vesk_disk_addr_t k)
{
  node *n = (node *) fnode;
  context *c = n->ctx;
  const uint32_t h = c->table_size;
  if (!n->chain) {
    uint32_t entries = (vesk_be32(n->tail + tail_file_size) >> (c->log + 9)) / h + 2;
    n->chain = (uint32_t *) vesk_malloc((size_t) entries * sizeof(uint32_t));
    if (!n->chain)
      return 0;
    n->chain_capacity = entries;
    n->chain[0] = n->block;
    n->chain_last = 0;
    n->guard = chain_guard{};
    n->guard.next(n->block);
  }
  uint64_t list = k / h, r = k % h;
  if (list >= n->chain_capacity) {
    corrupt("AFFS file block %llu beyond the file's size", (unsigned long long) k);
    return 0;
  }
  while (n->chain_last < list) {
    uint8_t tail[tail_size];
    if (read_tail(c, n->chain[n->chain_last], tail))
      return 0;
    uint32_t next = vesk_be32(tail + tail_extension);
    if (next == 0) {
      corrupt("AFFS file at block %u ends after %u extension blocks", n->block, n->chain_last);
      return 0;
    }
    if (!n->guard.next(next)) {
      corrupt("AFFS extension chain loops at block %u", next);
      return 0;
    }
    n->chain[++n->chain_last] = next;
  }
  uint8_t word[4];
  if (vesk_disk_read(c->disk, (uint64_t) n->chain[list] << c->log,
                     hdr_table + (h - 1 - r) * 4, sizeof word, word))
    return 0;
  return vesk_be32(word);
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
  info.mtime = amiga_date(n->tail + tail_date);
  vesk_free(n);
  return d->hook(name, &info, d->hook_data);
}

int affs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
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

int affs_open(struct vesk_file *file, const char *path)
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
  file->size = vesk_be32(c->root.tail + tail_file_size);
  file->offset = 0;
  file->data = c.release();
  return vesk_err_success;
}

vesk_ssize_t affs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *c = (context *) file->data;
  return vesk_fshelp_read_file(c->disk, (vesk_fshelp_node_t) &c->root, file->read_notify,
                               file->read_notify_data, file->offset, len, buf, get_block,
                               vesk_be32(c->root.tail + tail_file_size), (int) c->log, 0);
}

int affs_close(struct vesk_file *file)
{
  free_context((context *) file->data);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_err_success;
}

int affs_label(struct vesk_device *device, char **label)
{
  *label = nullptr;
  vesk_dl_ref(my_mod);
  context_ptr c(mount(device->disk));
  uint8_t tail[tail_size];
  if (c && read_tail(c.get(), c->root_block, tail) == vesk_err_success) {
    size_t len = name_length(tail);
    auto *text = (char *) vesk_zalloc(2 * len + 1);
    if (text)
      latin1_to_utf8(text, tail + tail_name, len);
    *label = text;
  }
  c.reset();
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int affs_mtime(struct vesk_device *device, int64_t *t)
{
  *t = 0;
  vesk_dl_ref(my_mod);
  context_ptr c(mount(device->disk));
  uint8_t date[12];
  if (c
      && vesk_disk_read(c->disk, (((uint64_t) c->root_block + 1) << c->log) - 1,
                        volume_date_in_last_sector, sizeof date, date)
             == vesk_err_success)
    *t = amiga_date(date);
  c.reset();
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

struct vesk_fs affs_fs = {
  nullptr, nullptr, "affs", affs_dir, affs_open, affs_read, affs_close,
  affs_label, nullptr, affs_mtime, nullptr, 0, 1,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_affs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&affs_fs);
}

extern "C" VESK_EXPORT void vesk_affs_fini(void)
{
  vesk_fs_unregister(&affs_fs);
}
