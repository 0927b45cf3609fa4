// ReiserFS (keys of format 3.5 and 3.6), read only; the journal is never
// read. All metadata and small file data lie in one balanced tree of items
// ordered by key: every lookup walks it from the root. Paths are resolved
// by the shared path walk. Nothing is kept between operations.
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

#include "run_reader.h"

#include <cstdarg>
#include <cstddef>

namespace {

// Superblock, at byte 65536.
constexpr vesk_disk_addr_t sb_sector = 128;
constexpr size_t sb_size = 116;
constexpr size_t sb_root = 8;
constexpr size_t sb_blocksize = 44;
constexpr size_t sb_magic = 52;
constexpr size_t sb_uuid = 84;
constexpr size_t sb_label = 100;
constexpr size_t sb_label_len = 16;
static_assert(sb_label + sb_label_len == sb_size);

constexpr unsigned min_blocksize = 512;
constexpr unsigned max_blocksize = 65536;

// Tree blocks: a 24-byte head, then keys and child pointers (internal
// blocks) or item headers (leaves).
constexpr size_t blk_level = 0;
constexpr size_t blk_nitems = 2;
constexpr size_t blk_head = 24;
constexpr size_t key_size = 16;
constexpr size_t child_size = 8;
constexpr size_t ih_size = 24;
constexpr size_t ih_entries = 16;
constexpr size_t ih_item_len = 18;
constexpr size_t ih_location = 20;
constexpr size_t ih_version = 22;
// The format's trees are at most five levels high.
constexpr unsigned max_level = 5;

// Directory entry headers.
constexpr size_t deh_size = 16;
constexpr size_t deh_dir_id = 4;
constexpr size_t deh_obj_id = 8;
constexpr size_t deh_location = 12;
constexpr size_t deh_state = 14;
constexpr uint16_t deh_visible = 0x04;

// Stat data, old (32 bytes) and new (44 bytes).
constexpr size_t sd_mode = 0;
constexpr size_t sd_size = 8;
constexpr size_t sd_v1_mtime = 16;
constexpr size_t sd_v1_len = 32;
constexpr size_t sd_v2_mtime = 28;
constexpr size_t sd_v2_len = 44;

// Item types in the order keys compare.
enum item_type { type_stat, type_dir, type_direct, type_indirect, type_any, type_unknown };

constexpr uint64_t offset_mask = (1ull << 60) - 1;

// A link longer than the system's path limit is damage and must not size
// an allocation.
constexpr uint64_t max_symlink = 4096;

struct vesk_dl *my_mod;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond))                                                     \
      vesk_printf("Assertion failed at %s:%d\n", __FILE__, __LINE__); \
  } while (0)

struct volume {
  uint8_t sb[sb_size];
  struct vesk_disk *disk;
  uint32_t bs;
  uint8_t *scratch;  // the block the last lookup ended in
};

struct key {
  uint32_t dir_id, obj_id;
  uint64_t offset;
  int type;
};

// The item locator, also the path walk's node.
struct node {
  volume *vol;
  uint32_t block;  // 0: not found
  uint16_t pos;
  uint64_t next_offset;
  int32_t mtime;
  uint64_t size;
  int type;
  uint8_t ih[ih_size];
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

key read_key(const uint8_t *p)
{
  key k{vesk_le32(p), vesk_le32(p + 4), 0, type_unknown};
  uint32_t old_type = vesk_le32(p + 12);
  switch (old_type) {
  case 0: k.type = type_stat; break;
  case 500: k.type = type_dir; break;
  case 555: k.type = type_any; break;
  case 0x10000000: case 0xFFFFFFFE: k.type = type_indirect; break;
  case 0x20000000: case 0xFFFFFFFF: k.type = type_direct; break;
  default: {
    uint64_t v = vesk_le64(p + 8);
    k.offset = v & offset_mask;
    switch (v >> 60) {
    case 0: k.type = type_stat; break;
    case 1: k.type = type_indirect; break;
    case 2: k.type = type_direct; break;
    case 3: k.type = type_dir; break;
    case 15: k.type = type_any; break;
    default: k.type = type_unknown; break;
    }
    return k;
  }
  }
  k.offset = vesk_le32(p + 8);
  return k;
}

bool is_data(int type) { return type == type_direct || type == type_indirect; }

int compare(const key &a, const key &b)
{
  if (a.dir_id != b.dir_id)
    return a.dir_id < b.dir_id ? -1 : 1;
  if (a.obj_id != b.obj_id)
    return a.obj_id < b.obj_id ? -1 : 1;
  if (a.offset != b.offset)
    return a.offset < b.offset ? -1 : 1;
  if ((a.type == type_any && is_data(b.type)) || (b.type == type_any && is_data(a.type)))
    return 0;
  if (a.type != b.type)
    return a.type < b.type ? -1 : 1;
  return 0;
}

volume *mount(struct vesk_disk *disk)
{
  auto *v = (volume *) vesk_zalloc(sizeof(volume));
  if (!v)
    return nullptr;
  if (vesk_disk_read(disk, sb_sector, 0, sb_size, v->sb))
    goto fail;
  if (vesk_memcmp(v->sb + sb_magic, "ReIsEr", 6) != 0) {
    vesk_error(vesk_err_fs_invalid, "not a ReiserFS filesystem");
    goto fail;
  }
  v->bs = vesk_le16(v->sb + sb_blocksize);
  // Every block address and buffer depends on it.
  if (v->bs < min_blocksize || v->bs > max_blocksize || (v->bs & (v->bs - 1))) {
    corrupt("ReiserFS block size %u is invalid", v->bs);
    goto fail;
  }
  v->disk = disk;
  v->scratch = (uint8_t *) vesk_malloc(v->bs);
  if (!v->scratch)
    goto fail;
  return v;

fail:
  if (vesk_errno == vesk_err_range)
    vesk_error(vesk_err_fs_invalid, "not a ReiserFS filesystem");
  vesk_free(v);
  return nullptr;
}

void unmount(volume *v)
{
  if (v)
    vesk_free(v->scratch);
  vesk_free(v);
}

vesk_disk_addr_t block_sector(const volume *v, uint32_t block)
{
  return (vesk_disk_addr_t) block * (v->bs >> 9);
}

int read_block(volume *v, uint32_t block, uint8_t *buf)
{
  return vesk_disk_read(v->disk, block_sector(v, block), 0, v->bs, buf);
}

// Checks a tree block's head and, in a leaf, every item header against
// the block, so that nothing read from it afterwards leaves the buffer.
int check_block(const volume *v, uint32_t block, const uint8_t *b)
{
  unsigned level = vesk_le16(b + blk_level), n = vesk_le16(b + blk_nitems);
  if (level > max_level)
    return corrupt("ReiserFS block %u has level %u, at most %u", block, level, max_level);
  if (level > 1) {
    if (blk_head + (size_t) n * key_size + ((size_t) n + 1) * child_size > v->bs)
      return corrupt("ReiserFS block %u holds %u keys, more than fit", block, n);
    return vesk_err_success;
  }
  size_t heads = blk_head + (size_t) n * ih_size;
  if (heads > v->bs)
    return corrupt("ReiserFS block %u holds %u items, more than fit", block, n);
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *ih = b + blk_head + (size_t) i * ih_size;
    unsigned loc = vesk_le16(ih + ih_location), len = vesk_le16(ih + ih_item_len);
    if (loc < heads || loc + len > v->bs)
      return corrupt("ReiserFS block %u: item %u of %u bytes at %u outside the block", block, i,
                     len, loc);
  }
  return vesk_err_success;
}

// Finds the item of `k` (exact), or the last item not above it. The tree
// block the walk ends in stays in v->scratch. Not found: node->block 0.
int lookup(volume *v, const key &k, bool exact, node *out)
{
  vesk_memset(out, 0, sizeof(node));
  out->vol = v;
  out->type = type_unknown;
  uint32_t block = vesk_le32(v->sb + sb_root);
  unsigned prev_level = 65535;
  uint8_t *b = v->scratch;
  for (;;) {
    if (read_block(v, block, b))
      return vesk_errno;
    unsigned level = vesk_le16(b + blk_level), n = vesk_le16(b + blk_nitems);
    vesk_dprintf("reiserfs_tree", " at level %d\n", level);
    if (level >= prev_level) {
      vesk_dprintf("reiserfs_tree", "level loop detected, aborting\n");
      return vesk_error(vesk_err_fs_invalid, "level loop");
    }
    prev_level = level;
    vesk_dprintf("reiserfs_tree", " number of contained items : %d\n", n);
    if (check_block(v, block, b))
      return vesk_errno;
    if (level > 1) {
      unsigned i = 0;
      while (i < n && compare(k, read_key(b + blk_head + (size_t) i * key_size)) >= 0)
        i++;
      if (i < n) {
        key right = read_key(b + blk_head + (size_t) i * key_size);
        if (right.dir_id == k.dir_id && right.obj_id == k.obj_id)
          out->next_offset = right.offset;
      }
      block = vesk_le32(b + blk_head + (size_t) n * key_size + (size_t) i * child_size);
      continue;
    }
    unsigned found = n;
    for (unsigned i = 0; i < n; i++) {
      int c = compare(k, read_key(b + blk_head + (size_t) i * ih_size));
      if (c == 0) {
        found = i;
        break;
      }
      if (c < 0) {
        if (exact)
          return vesk_err_success;
        if (i == 0)
          return vesk_error(vesk_err_read_failed, "unexpected btree node");
        found = i - 1;
        break;
      }
    }
    if (found == n) {
      if (exact)
        return vesk_err_success;
      if (n == 0)
        return vesk_error(vesk_err_read_failed, "unexpected btree node");
      found = n - 1;
    }
    const uint8_t *ih = b + blk_head + (size_t) found * ih_size;
    out->block = block;
    out->pos = (uint16_t) found;
    out->type = read_key(ih).type;
    vesk_memcpy(out->ih, ih, ih_size);
    return vesk_err_success;
  }
}

const uint8_t *item_body(const volume *v, const node *n)
{
  return v->scratch + vesk_le16(n->ih + ih_location);
}

unsigned item_len(const node *n) { return vesk_le16(n->ih + ih_item_len); }

// Mode, size and time from the stat item just found (still in scratch).
bool read_stat(volume *v, const node *st, unsigned *mode, node *into)
{
  const uint8_t *sd = item_body(v, st);
  bool old = vesk_le16(st->ih + ih_version) == 0;
  if (item_len(st) < (old ? sd_v1_len : sd_v2_len)) {
    corrupt("ReiserFS stat item of %u bytes", item_len(st));
    return false;
  }
  *mode = vesk_le16(sd + sd_mode);
  into->size = old ? vesk_le32(sd + sd_size) : vesk_le64(sd + sd_size);
  into->mtime = (int32_t) vesk_le32(sd + (old ? sd_v1_mtime : sd_v2_mtime));
  return true;
}

// The object (dir_id, obj_id): a directory when it has a directory item
// (the node is then its first one), otherwise what its stat item says.
// Size and time come from the stat item. Kind 0 when neither exists.
int find_object(volume *v, uint32_t dir_id, uint32_t obj_id, node *out, int *kind)
{
  *kind = vesk_fshelp_kind_skip;
  if (lookup(v, key{dir_id, obj_id, 1, type_dir}, true, out))
    return vesk_errno;
  node st;
  if (lookup(v, key{dir_id, obj_id, 0, type_stat}, true, &st))
    return vesk_errno;
  unsigned mode = 0;
  if (st.block && !read_stat(v, &st, &mode, &st))
    return vesk_errno;
  if (out->block) {
    *kind = vesk_fshelp_kind_dir;
  } else if (st.block) {
    *out = st;
    *kind = (mode & 0xA000) == 0xA000 ? vesk_fshelp_kind_symlink : vesk_fshelp_kind_file;
  }
  out->mtime = st.mtime;
  out->size = st.size;
  return vesk_err_success;
}

// Hands the directory's visible entries to the hook in stored order; with
// `want`, only those of that name (the others cost no lookup).
int walk_dir(node *dir, const char *want, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  volume *v = dir->vol;
  if (dir->type != type_dir) {
    vesk_error(vesk_err_wrong_type, "not a directory");
    return 0;
  }
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->bs + 1));
  if (!buf)
    return 0;
  vesk_dprintf("reiserfs", "Iterating directory...\n");
  uint32_t block = dir->block;
  unsigned pos = dir->pos;
  uint64_t next_offset = dir->next_offset;
  key item_key = read_key(dir->ih);
  int result = 0;
  for (;;) {
    uint8_t *b = buf.get();
    if (read_block(v, block, b) || check_block(v, block, b))
      break;
    b[v->bs] = 0;
    if (pos >= vesk_le16(b + blk_nitems) || vesk_le16(b + blk_level) > 1) {
      corrupt("ReiserFS directory item %u not in block %u", pos, block);
      break;
    }
    const uint8_t *ih = b + blk_head + (size_t) pos * ih_size;
    unsigned len = vesk_le16(ih + ih_item_len), count = vesk_le16(ih + ih_entries);
    const uint8_t *body = b + vesk_le16(ih + ih_location);
    if ((size_t) count * deh_size > len) {
      corrupt("ReiserFS directory item of %u bytes holds %u entries", len, count);
      break;
    }
    bool failed = false;
    unsigned name_end = len;
    for (unsigned i = 0; i < count && !failed; i++) {
      const uint8_t *deh = body + (size_t) i * deh_size;
      unsigned loc = vesk_le16(deh + deh_location);
      unsigned end = name_end;
      name_end = loc;
      // Names lie after the headers, each before the one of the entry
      // ahead of it (hidden entries too: their names bound the next).
      if (loc < (size_t) count * deh_size || loc > end) {
        corrupt("ReiserFS directory entry %u: name at %u, before %u or after %u", i, loc,
                (unsigned) (count * deh_size), end);
        failed = true;
        break;
      }
      if (!(vesk_le16(deh + deh_state) & deh_visible))
        continue;
      // Names may be padded with zeros: they end at the first.
      uint8_t *name = (uint8_t *) body + loc;
      uint8_t saved = name[end - loc];
      name[end - loc] = 0;
      if (want && vesk_strcmp((const char *) name, want) != 0) {
        name[end - loc] = saved;
        continue;
      }
      uint32_t dir_id = vesk_le32(deh + deh_dir_id), obj_id = vesk_le32(deh + deh_obj_id);
      auto *entry = (node *) vesk_malloc(sizeof(node));
      int kind = vesk_fshelp_kind_skip;
      if (!entry || find_object(v, dir_id, obj_id, entry, &kind)) {
        name[end - loc] = saved;
        vesk_free(entry);
        failed = true;
        break;
      }
      if (kind == vesk_fshelp_kind_skip) {
        if (end - loc == 2 && vesk_strcmp((const char *) name, "..") != 0)
          vesk_dprintf("reiserfs", "Warning : %s has no stat block !\n", (const char *) name);
        name[end - loc] = saved;
        vesk_free(entry);
        continue;
      }
      int stop = hook((const char *) name, kind, (vesk_fshelp_node_t) entry, hook_data);
      if (stop)
        vesk_dprintf("reiserfs", "Found : %s, type=%d\n", (const char *) name, kind);
      name[end - loc] = saved;
      if (stop) {
        result = 1;
        break;
      }
    }
    if (failed || result || next_offset == 0)
      break;
    // The directory goes on in an item further right: its key must lie
    // past this one, so the walk ends.
    if (next_offset <= item_key.offset) {
      corrupt("ReiserFS directory continues at %llu, not after %llu",
              (unsigned long long) next_offset, (unsigned long long) item_key.offset);
      break;
    }
    node more;
    item_key.offset = next_offset;
    item_key.type = type_dir;
    if (lookup(v, item_key, true, &more) || !more.block)
      break;
    block = more.block;
    pos = more.pos;
    next_offset = more.next_offset;
  }
  return result;
}

int iterate_dir(vesk_fshelp_node_t dir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  return walk_dir((node *) dir, nullptr, hook, hook_data);
}

struct found_entry {
  vesk_fshelp_node_t node;
  int kind;
};

int take_entry(const char *, int kind, vesk_fshelp_node_t node, void *data)
{
  auto *f = (found_entry *) data;
  f->node = node;
  f->kind = kind;
  return 1;
}

// The path walk's lookup: the first visible entry of the name, in the
// listing's order, as a listing search would find it, without finding the
// objects of the entries passed over.
int lookup_name(vesk_fshelp_node_t dir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  found_entry f{nullptr, 0};
  walk_dir((node *) dir, name, take_entry, &f);
  if (!f.node && vesk_errno)
    return vesk_errno;
  *found = f.node;
  *kind = f.kind;
  return vesk_err_success;
}

// File data from `pos`: direct items (bytes in the tree) and indirect ones
// (block lists). Holes, whether block numbers 0 or no item past the last,
// read as zeros.
vesk_ssize_t read_node(node *n, uint64_t pos, uint64_t len, char *buf,
                       vesk_disk_read_hook_t notify, void *notify_data)
{
  volume *v = n->vol;
  key self = read_key(n->ih);
  uint64_t final = pos + len;
  if (final < pos || final > n->size)
    final = n->size;
  vesk_dprintf("reiserfs", "Reading from %lld to %lld (%lld instead of requested %ld)\n",
               (long long) pos, (long long) final, (long long) (final - pos), (long) len);
  if (pos >= final)
    return 0;
  node it;
  if (lookup(v, key{self.dir_id, self.obj_id, pos + 1, type_any}, false, &it))
    return -1;
  if (!it.block) {
    vesk_error(vesk_err_read_failed, "offset %lld not found", (long long) pos);
    return -1;
  }
  key found = read_key(it.ih);
  uint64_t current = found.offset - 1;
  bool have = found.dir_id == self.dir_id && found.obj_id == self.obj_id && is_data(found.type)
              && found.offset >= 1 && current <= pos;
  if (!have)
    current = pos;
  char *out = buf;
  auto put_zeros = [&](uint64_t upto) {
    if (current < pos)
      current = pos;
    vesk_memset(out, 0, upto - current);
    out += upto - current;
    current = upto;
  };
  while (current < final) {
    if (!have) {
      // No item here: the rest is a hole unless data follows further on,
      // which the format never leaves a gap before.
      node last;
      if (lookup(v, key{self.dir_id, self.obj_id, final, type_any}, false, &last))
        return -1;
      key lk = read_key(last.ih);
      if (last.block && lk.dir_id == self.dir_id && lk.obj_id == self.obj_id
          && is_data(lk.type) && lk.offset - 1 > current) {
        corrupt("ReiserFS file data missing at %llu", (unsigned long long) current);
        return -1;
      }
      put_zeros(final);
      break;
    }
    const uint8_t *body = item_body(v, &it);
    unsigned size = item_len(&it);
    // Each item must take the read further, or the next lookup finds it
    // again.
    if (size < (it.type == type_indirect ? 4u : 1u)) {
      corrupt("ReiserFS file item of %u bytes at %llu", size, (unsigned long long) current);
      return -1;
    }
    if (it.type == type_direct) {
      vesk_dprintf("reiserfs_blocktype", "D: %u\n", (unsigned) block_sector(v, it.block));
      uint64_t start = pos > current ? pos - current : 0;
      if (start < size) {
        uint64_t length = (size < final - current ? size : final - current) - start;
        vesk_dprintf("reiserfs", "Reading direct block %u from %u to %u...\n",
                     (unsigned) block_sector(v, it.block), (unsigned) start,
                     (unsigned) (start + length));
        v->disk->read_notify = notify;
        v->disk->read_notify_data = notify_data;
        vesk_disk_read(v->disk, block_sector(v, it.block),
                       vesk_le16(it.ih + ih_location) + start, (size_t) length, out);
        v->disk->read_notify = nullptr;
        if (vesk_errno)
          return -1;
        out += length;
        current += start + length;
      } else {
        current += size;
      }
    } else if (it.type == type_indirect) {
      unsigned count = size / 4;
      // The block list leaves the scratch buffer at the next lookup.
      vesk_unique_ptr<uint8_t> list((uint8_t *) vesk_malloc(count * 4 + 1));
      if (!list)
        return -1;
      vesk_memcpy(list.get(), body, count * 4);
      // Blocks that follow each other on disk are read in one disk read.
      vesk_fs_internal::run_reader runs(v->disk, notify, notify_data);
      for (unsigned i = 0; i < count && current < final; i++) {
        uint32_t blk = vesk_le32(list.get() + 4 * i);
        vesk_dprintf("reiserfs_blocktype", "I: %u\n", (unsigned) block_sector(v, blk));
        if (current + v->bs <= pos) {
          current += v->bs;
          continue;
        }
        uint64_t start = pos > current ? pos - current : 0;
        uint64_t length = (v->bs < final - current ? v->bs : final - current) - start;
        if (blk == 0) {
          if (!runs.flush())
            return -1;
          vesk_memset(out, 0, (size_t) length);
        } else {
          vesk_dprintf("reiserfs", "Reading indirect block %u from %u to %u...\n",
                       (unsigned) block_sector(v, blk), (unsigned) start,
                       (unsigned) (start + length));
          if (!runs.add(block_sector(v, blk), start, (size_t) length, out))
            return -1;
        }
        out += length;
        current += start + length;
      }
      if (!runs.flush())
        return -1;
    } else {
      corrupt("ReiserFS item of type %d in file data", it.type);
      return -1;
    }
    if (current >= final)
      break;
    if (lookup(v, key{self.dir_id, self.obj_id, current + 1, type_any}, true, &it))
      return -1;
    have = it.block != 0;
  }
  vesk_dprintf("reiserfs", "Have successfully read %lld bytes (%ld requested)\n",
               (long long) (current - pos), (long) len);
  return (vesk_ssize_t) (final - pos);
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (n->size > max_symlink) {
    corrupt("ReiserFS symbolic link of %llu bytes", (unsigned long long) n->size);
    return nullptr;
  }
  auto *text = (char *) vesk_malloc((size_t) n->size + 1);
  if (!text)
    return nullptr;
  vesk_ssize_t got = read_node(n, 0, n->size, text, nullptr, nullptr);
  if (got < 0) {
    vesk_free(text);
    return nullptr;
  }
  text[got] = '\0';
  return text;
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
  info.is_dir = kind == vesk_fshelp_kind_dir;
  info.has_mtime = 1;
  info.mtime = n->mtime;
  vesk_free(n);
  return ctx->hook(name, &info, ctx->hook_data);
}

// The root directory's node, or none with the error set.
node *find_root(volume *v, const char *missing)
{
  auto *root = (node *) vesk_malloc(sizeof(node));
  if (!root)
    return nullptr;
  int kind;
  if (find_object(v, 1, 2, root, &kind) == vesk_err_success && kind != vesk_fshelp_kind_dir)
    vesk_error(vesk_err_fs_invalid, "%s", missing);
  if (vesk_errno) {
    vesk_free(root);
    return nullptr;
  }
  return root;
}

int reiserfs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  node *root = v ? find_root(v, "root not found") : nullptr;
  int err = vesk_errno;
  if (root) {
    vesk_fshelp_node_t found = nullptr;
    err = vesk_fshelp_find_file_lookup(path, (vesk_fshelp_node_t) root, &found, lookup_name,
                                       read_symlink, vesk_fshelp_kind_dir);
    if (err == vesk_err_success) {
      // A failure while listing stays in the error state only: the entries
      // before it have been handed on.
      dir_ctx ctx{hook, hook_data};
      iterate_dir(found, dir_entry, &ctx);
    }
    if (found != (vesk_fshelp_node_t) root)
      vesk_free(found);
    vesk_free(root);
  }
  unmount(v);
  vesk_dl_unref(my_mod);
  return err;
}

int reiserfs_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(file->device->disk);
  node *root = v ? find_root(v, "unable to find root item") : nullptr;
  if (root) {
    vesk_fshelp_node_t found = nullptr;
    if (vesk_fshelp_find_file_lookup(path, (vesk_fshelp_node_t) root, &found, lookup_name,
                                     read_symlink, vesk_fshelp_kind_file)
        == vesk_err_success) {
      node *n = (node *) found;
      vesk_dprintf("reiserfs", "file size : %d (%08x%08x)\n", (int) n->size,
                   (unsigned) (n->size >> 32), (unsigned) n->size);
      file->size = n->size;
      file->offset = 0;
      file->data = n;
      vesk_free(root);
      return vesk_err_success;
    }
    CHECK(vesk_errno != vesk_err_success);
    if (found != (vesk_fshelp_node_t) root)
      vesk_free(found);
    vesk_free(root);
  }
  unmount(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

vesk_ssize_t reiserfs_read(struct vesk_file *file, char *buf, size_t len)
{
  return read_node((node *) file->data, file->offset, len, buf, file->read_notify,
                   file->read_notify_data);
}

int reiserfs_close(struct vesk_file *file)
{
  node *n = (node *) file->data;
  unmount(n->vol);
  vesk_free(n);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int reiserfs_label(struct vesk_device *device, char **label)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  *label = v ? vesk_strndup((const char *) v->sb + sb_label, sb_label_len) : nullptr;
  unmount(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int reiserfs_uuid(struct vesk_device *device, char **uuid)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  *uuid = nullptr;
  if (v) {
    bool zero = true;
    for (size_t i = 0; i < 16; i++)
      zero = zero && v->sb[sb_uuid + i] == 0;
    if (!zero)
      *uuid = vesk_fshelp_uuid_text(v->sb + sb_uuid);
  }
  unmount(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

struct vesk_fs reiserfs_fs = {
  nullptr, nullptr, "reiserfs", reiserfs_dir, reiserfs_open, reiserfs_read, reiserfs_close,
  reiserfs_label, reiserfs_uuid, nullptr, nullptr, 1, 1,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_reiserfs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&reiserfs_fs);
}

extern "C" VESK_EXPORT void vesk_reiserfs_fini(void)
{
  vesk_fs_unregister(&reiserfs_fs);
}
