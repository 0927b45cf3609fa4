// ReiserFS (keys of format 3.5 and 3.6), read only; the journal is never
// read. All metadata and small file data lie in one balanced tree of items
// ordered by key: every lookup walks it from the root. Paths are resolved
// by the shared path walk under the driver shell's operations. A name is
// looked up by the key its hash gives where the volume names its hash
// function, else (and when the hash leads nowhere) entry by entry from
// where the last lookup in the directory found its name. Nothing else is
// kept between operations.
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

#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "fs_limits.h"
#include "key_order.h"
#include "lookup_hint.h"
#include "run_reader.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Superblock, at byte 65536.
constexpr vesk_disk_addr_t sb_sector = 128;
constexpr size_t sb_size = 116;
constexpr size_t sb_root = 8;
constexpr size_t sb_blocksize = 44;
constexpr size_t sb_magic = 52;
constexpr size_t sb_hash = 64;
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
constexpr size_t deh_offset = 0;
constexpr size_t deh_dir_id = 4;
constexpr size_t deh_obj_id = 8;
constexpr size_t deh_location = 12;
constexpr size_t deh_state = 14;
constexpr uint16_t deh_visible = 0x04;

// An entry's key offset: the hash of its name in bits 7 to 30, and in the
// low 7 bits a generation number that tells apart names of equal hash.
constexpr uint32_t hash_mask = 0x7fffff80;
constexpr uint32_t max_generation = 127;

// The hash functions a superblock names.
constexpr uint32_t hash_tea = 1;
constexpr uint32_t hash_rupasov = 2;
constexpr uint32_t hash_r5 = 3;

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

struct vesk_dl *my_mod;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond))                                                     \
      vesk_printf("Assertion failed at %s:%d\n", __FILE__, __LINE__); \
  } while (0)

struct volume;

// The item locator, also the path walk's node.
struct node {
  volume *vol;
  uint32_t block;  // 0: not found
  uint16_t pos;
  uint64_t next_offset;
  uint32_t mtime;
  uint64_t size;
  int type;
  uint8_t ih[ih_size];
};

struct volume {
  uint8_t sb[sb_size];
  struct vesk_disk *disk;
  uint32_t bs;
  uint8_t *scratch;  // the block the last lookup ended in (after the volume)
  node root;         // the root directory, for the path walk
};

struct key {
  uint32_t dir_id, obj_id;
  uint64_t offset;
  int type;
};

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

// A read past the device's end while mounting: the device ends before the
// volume does.
volume *mount_failed()
{
  if (vesk_errno == vesk_err_range)
    vesk_corrupt_because("not a ReiserFS filesystem");
  return nullptr;
}

volume *mount(struct vesk_device *device)
{
  uint8_t sb[sb_size];
  if (vesk_disk_read(device->disk, sb_sector, 0, sb_size, sb))
    return mount_failed();
  if (vesk_memcmp(sb + sb_magic, "ReIsEr", 6) != 0) {
    vesk_corrupt("not a ReiserFS filesystem");
    return nullptr;
  }
  vesk_fs_recognised();
  uint32_t bs = vesk_le16(sb + sb_blocksize);
  // Every block address and buffer depends on it.
  if (bs < min_blocksize || bs > max_blocksize || (bs & (bs - 1))) {
    vesk_corrupt("ReiserFS block size %u is not a power of two from %u to %u", bs, min_blocksize,
                 max_blocksize);
    return nullptr;
  }
  auto *v = (volume *) vesk_zalloc(sizeof(volume) + bs);
  if (!v)
    return nullptr;
  vesk_memcpy(v->sb, sb, sb_size);
  v->disk = device->disk;
  v->bs = bs;
  v->scratch = (uint8_t *) (v + 1);
  return v;
}

vesk_disk_addr_t block_sector(const volume *v, uint32_t block)
{
  return (vesk_disk_addr_t) block * (v->bs >> 9);
}

int read_block(volume *v, uint32_t block, uint8_t *buf)
{
  return vesk_disk_read(v->disk, block_sector(v, block), 0, v->bs, buf);
}

// The keys of a tree block, `width` bytes apart from its head on, rise
// strictly: the searches stop at the first key above the one sought
// (fs/key_order.h). Out of order, a file's data items would be passed
// over and read as a hole.
int check_key_order(uint32_t block, const uint8_t *b, unsigned n, size_t width)
{
  auto key_at = [&](size_t i) { return read_key(b + blk_head + i * width); };
  const size_t i = first_key_out_of_order(
      n, [&](size_t j) { return compare(key_at(j - 1), key_at(j)) < 0; });
  if (i == n)
    return vesk_err_success;
  const key k = key_at(i), before = key_at(i - 1);
  return vesk_corrupt("ReiserFS block %u: key %u (%u %u %llu) does not follow (%u %u %llu)",
                      block, (unsigned) i, k.dir_id, k.obj_id, (unsigned long long) k.offset,
                      before.dir_id, before.obj_id, (unsigned long long) before.offset);
}

// Checks a tree block's head, the order of its keys and, in a leaf, every
// item header against the block, so that nothing read from it afterwards
// leaves the buffer.
int check_block(const volume *v, uint32_t block, const uint8_t *b)
{
  unsigned level = vesk_le16(b + blk_level), n = vesk_le16(b + blk_nitems);
  if (level > max_level)
    return vesk_corrupt("ReiserFS block %u has level %u, at most %u", block, level, max_level);
  if (level > 1) {
    unsigned room = (unsigned) ((v->bs - blk_head - child_size) / (key_size + child_size));
    if (n > room)
      return vesk_corrupt("ReiserFS block %u holds %u keys, room for %u", block, n, room);
    return check_key_order(block, b, n, key_size);
  }
  size_t heads = blk_head + (size_t) n * ih_size;
  if (heads > v->bs)
    return vesk_corrupt("ReiserFS block %u holds %u items, room for %u", block, n,
                        (unsigned) ((v->bs - blk_head) / ih_size));
  if (check_key_order(block, b, n, ih_size))
    return vesk_errno;
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *ih = b + blk_head + (size_t) i * ih_size;
    unsigned loc = vesk_le16(ih + ih_location), len = vesk_le16(ih + ih_item_len);
    if (loc < heads || loc + len > v->bs)
      return vesk_corrupt("ReiserFS block %u: item %u of %u bytes at %u, outside bytes %u to %u",
                          block, i, len, loc, (unsigned) heads, v->bs);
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
      return vesk_corrupt("level loop");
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
        // The code the format's documentation gives this refusal.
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
    vesk_corrupt("ReiserFS stat item of %u bytes, at least %u", item_len(st),
                 (unsigned) (old ? sd_v1_len : sd_v2_len));
    return false;
  }
  *mode = vesk_le16(sd + sd_mode);
  into->size = old ? vesk_le32(sd + sd_size) : vesk_le64(sd + sd_size);
  // Unsigned 32-bit seconds, 1970 to 2106, as Linux reads them.
  into->mtime = vesk_le32(sd + (old ? sd_v1_mtime : sd_v2_mtime));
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
    *kind = unix_mode::is_special(mode)       ? vesk_fshelp_kind_special
            : (mode & 0xA000) == 0xA000 ? vesk_fshelp_kind_symlink
                                        : vesk_fshelp_kind_file;
  }
  out->mtime = st.mtime;
  out->size = st.size;
  return vesk_err_success;
}

// A new node for the object an entry names, and its kind (skip when it
// has neither a directory item nor a stat item); null on a failure.
node *entry_object(volume *v, const uint8_t *deh, int *kind)
{
  vesk_unique_ptr<node> n((node *) vesk_malloc(sizeof(node)));
  if (!n || find_object(v, vesk_le32(deh + deh_dir_id), vesk_le32(deh + deh_obj_id), n.get(), kind))
    return nullptr;
  return n.release();
}

// The same for a lookup: 1 with the node when the object has items, 0
// when it has none (a lookup passes the entry over), -1 on a failure.
int entry_target(volume *v, const uint8_t *deh, node **out, int *kind)
{
  *out = entry_object(v, deh, kind);
  if (!*out)
    return -1;
  if (*kind != vesk_fshelp_kind_skip)
    return 1;
  vesk_free(*out);
  *out = nullptr;
  return 0;
}

// One entry of a directory item, as a walk meets it.
struct dir_entry {
  const uint8_t *deh;  // its header
  const char *name;    // its name, up to the first NUL of its name area
  size_t area;         // bytes of its name area
  bool visible;
  uint64_t item_offset;  // the key offset of its item
  unsigned index;        // its place in the item
};

// Where a walk of a directory's items starts: the item and what the
// lookup that found it collected.
struct item_at {
  uint32_t block;
  unsigned pos;
  uint64_t next_offset;
  key item_key;
};

// The entries of the directory item at `at` (read into buf, bs + 1 bytes),
// in stored order, to fn; see for_each_entry. The name areas are checked
// against each other: names lie after the headers, each before the one of
// the entry ahead of it (hidden entries too: their names bound the next).
template <class Fn> int item_entries(volume *v, const item_at &at, uint8_t *buf, Fn &fn)
{
  if (read_block(v, at.block, buf) || check_block(v, at.block, buf))
    return -1;
  buf[v->bs] = 0;
  unsigned items = vesk_le16(buf + blk_nitems), level = vesk_le16(buf + blk_level);
  if (at.pos >= items || level > 1) {
    vesk_corrupt("ReiserFS directory item %u not in block %u of %u items at level %u", at.pos,
                 at.block, items, level);
    return -1;
  }
  const uint8_t *ih = buf + blk_head + (size_t) at.pos * ih_size;
  unsigned len = vesk_le16(ih + ih_item_len), count = vesk_le16(ih + ih_entries);
  uint8_t *body = buf + vesk_le16(ih + ih_location);
  if ((size_t) count * deh_size > len) {
    vesk_corrupt("ReiserFS directory item of %u bytes holds %u entries, room for %u", len, count,
                 (unsigned) (len / deh_size));
    return -1;
  }
  unsigned name_end = len;
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *deh = body + (size_t) i * deh_size;
    unsigned loc = vesk_le16(deh + deh_location);
    unsigned end = name_end;
    name_end = loc;
    if (loc < (size_t) count * deh_size || loc > end) {
      vesk_corrupt("ReiserFS directory entry %u: name at %u, before %u or after %u", i, loc,
                   (unsigned) (count * deh_size), end);
      return -1;
    }
    // Names may be padded with zeros: they end at the first. The byte
    // after the area is cut for the call and put back.
    uint8_t saved = body[end];
    body[end] = 0;
    int stop = fn(dir_entry{deh, (const char *) body + loc, end - loc,
                            (vesk_le16(deh + deh_state) & deh_visible) != 0, at.item_key.offset,
                            i});
    body[end] = saved;
    if (stop)
      return stop;
  }
  return 0;
}

// Calls fn(entry) for the entries of directory `dir`, hidden ones too, in
// stored order from its item of key offset `item` (0: the first item),
// until fn returns 1 (stop) or -1 (a failure, error set). Returns fn's 1
// or -1, -1 on a failure of the walk, 0 at the directory's end (or when it
// has no item of that offset).
template <class Fn> int for_each_entry(node *dir, uint64_t item, Fn fn)
{
  volume *v = dir->vol;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->bs + 1));
  if (!buf)
    return -1;
  item_at at{dir->block, dir->pos, dir->next_offset, read_key(dir->ih)};
  // Moves the walk to the directory's item of key offset `offset`: 1, or
  // 0 when there is none, -1 on a failure.
  auto go_to = [&](uint64_t offset) {
    node it;
    at.item_key.offset = offset;
    at.item_key.type = type_dir;
    if (lookup(v, at.item_key, true, &it))
      return -1;
    if (!it.block)
      return 0;
    at = item_at{it.block, it.pos, it.next_offset, at.item_key};
    return 1;
  };
  if (item != 0) {
    if (int moved = go_to(item); moved <= 0)
      return moved;
  }
  for (;;) {
    if (int stop = item_entries(v, at, buf.get(), fn))
      return stop;
    if (at.next_offset == 0)
      return 0;
    // The directory goes on in an item further right: its key must lie
    // past this one, so the walk ends.
    if (at.next_offset <= at.item_key.offset) {
      vesk_corrupt("ReiserFS directory continues at %llu, not after %llu",
                   (unsigned long long) at.next_offset, (unsigned long long) at.item_key.offset);
      return -1;
    }
    if (int moved = go_to(at.next_offset); moved <= 0)
      return moved;
  }
}

int not_a_directory() { return vesk_error(vesk_err_wrong_type, "not a directory"); }

// Hands the directory's visible entries to the hook in stored order. An
// entry whose object has no items is passed over.
int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  if (dir->type != type_dir) {
    not_a_directory();
    return 0;
  }
  vesk_dprintf("reiserfs", "Iterating directory...\n");
  return for_each_entry(dir, 0, [&](const dir_entry &e) {
           if (!e.visible)
             return 0;
           int kind = vesk_fshelp_kind_skip;
           node *n = entry_object(dir->vol, e.deh, &kind);
           if (!n)
             return -1;
           if (kind == vesk_fshelp_kind_skip) {
             if (e.area == 2 && vesk_strcmp(e.name, "..") != 0)
               vesk_dprintf("reiserfs", "Warning : %s has no stat block !\n", e.name);
             vesk_free(n);
             return 0;
           }
           if (!hook(e.name, kind, (vesk_fshelp_node_t) n, hook_data))
             return 0;
           vesk_dprintf("reiserfs", "Found : %s, type=%d\n", e.name, kind);
           return 1;
         }) == 1;
}

// The name hashes, over the name's bytes taken as signed chars.
int32_t signed_char(uint8_t c) { return (int8_t) c; }

uint32_t r5_hash(const uint8_t *name, size_t len)
{
  uint32_t a = 0;
  for (size_t i = 0; i < len && name[i]; i++) {
    int32_t c = signed_char(name[i]);
    a += (uint32_t) c << 4;
    a += (uint32_t) (c >> 4);
    a *= 11;
  }
  return a;
}

uint32_t tea_hash(const uint8_t *name, size_t len)
{
  constexpr uint32_t delta = 0x9E3779B9;
  uint32_t h0 = 0x9464a485, h1 = 0x542e1a94;
  auto rounds = [&](const uint32_t (&w)[4], int n) {
    uint32_t sum = 0, b0 = h0, b1 = h1;
    do {
      sum += delta;
      b0 += ((b1 << 4) + w[0]) ^ (b1 + sum) ^ ((b1 >> 5) + w[1]);
      b1 += ((b0 << 4) + w[2]) ^ (b0 + sum) ^ ((b0 >> 5) + w[3]);
    } while (--n);
    h0 += b0;
    h1 += b1;
  };
  auto ch = [&](size_t i) { return (uint32_t) signed_char(name[i]); };
  auto word = [&](size_t i) { return ch(i) | ch(i + 1) << 8 | ch(i + 2) << 16 | ch(i + 3) << 24; };
  size_t at = 0;
  for (; len - at >= 16; at += 16) {
    const uint32_t w[4] = {word(at), word(at + 4), word(at + 8), word(at + 12)};
    rounds(w, 6);
  }
  // The last words: whole ones, then the bytes left shifted into the
  // next over the padding (the length in every byte).
  uint32_t pad = (uint32_t) len | (uint32_t) len << 8;
  pad |= pad << 16;
  uint32_t w[4] = {pad, pad, pad, pad};
  size_t whole = (len - at) / 4;
  for (size_t k = 0; k < whole; k++)
    w[k] = word(at + 4 * k);
  for (size_t i = at + 4 * whole; i < len; i++)
    w[whole] = w[whole] << 8 | ch(i);
  rounds(w, 10);
  return h0 ^ h1;
}

uint32_t rupasov_hash(const uint8_t *name, size_t len)
{
  // The name as a decimal number of its characters less '0', each
  // weighted by ten to the power of the places after it, plus the numbers
  // from the length (at least 40) to 255.
  uint32_t a = 0, weight = 1;
  for (size_t i = len; i-- > 0; weight *= 10)
    a += (uint32_t) (signed_char(name[i]) - 48) * weight;
  for (uint32_t i = len > 40 ? (uint32_t) len : 40; i < 256; i++)
    a += i;
  return a << 7;
}

// The hash value (generation 0) of a name on a volume whose directories
// are keyed by hash `code`; false for a code the driver does not know.
bool name_hash(uint32_t code, const char *name, uint32_t *value)
{
  const auto *bytes = (const uint8_t *) name;
  size_t len = vesk_strlen(name);
  uint32_t h;
  switch (code) {
  case hash_tea: h = tea_hash(bytes, len); break;
  case hash_rupasov: h = rupasov_hash(bytes, len); break;
  case hash_r5: h = r5_hash(bytes, len); break;
  default: return false;
  }
  // Hash value 0 would sort names before "." and "..".
  h &= hash_mask;
  *value = h ? h : max_generation + 1;
  return true;
}

// Whether a name area (the name, padded with zeros) holds `want`.
bool area_holds(const uint8_t *area, size_t len, const char *want, size_t want_len)
{
  return len >= want_len && vesk_memcmp(area, want, want_len) == 0
         && (len == want_len || area[want_len] == 0);
}

// Finds a name by its hash: the entries of one hash value lie together,
// in generations 0 to 127, in the last directory item whose key is not
// above the value's generation 127 and, when that item begins inside the
// run, in items before it. Of several visible entries of the name the one
// a listing meets first. Null when the hash leads to no such entry, for
// whatever reason: the caller then reads the directory whole, so damage
// hides nothing.
node *hash_find(node *dir, uint32_t value, const char *want, int *kind)
{
  volume *v = dir->vol;
  const size_t want_len = vesk_strlen(want);
  vesk_unique_ptr<uint8_t> item((uint8_t *) vesk_malloc(v->bs));
  if (!item)
    return nullptr;
  key k = read_key(dir->ih);
  k.offset = value + max_generation;
  k.type = type_dir;
  vesk_unique_ptr<node> best;
  // Each step goes to an earlier item of the run, a generation lower.
  while (k.offset >= value) {
    node it;
    if (lookup(v, k, false, &it))
      return nullptr;
    key ik = read_key(it.ih);
    unsigned len = item_len(&it), count = vesk_le16(it.ih + ih_entries);
    if (!it.block || ik.dir_id != k.dir_id || ik.obj_id != k.obj_id || ik.type != type_dir
        || (size_t) count * deh_size > len || count == 0)
      return best.release();
    // Objects are looked up below: the item leaves the scratch block.
    vesk_memcpy(item.get(), item_body(v, &it), len);
    uint32_t first = 0;
    for (unsigned i = count; i-- > 0;) {
      const uint8_t *deh = item.get() + (size_t) i * deh_size;
      uint32_t off = vesk_le32(deh + deh_offset);
      unsigned loc = vesk_le16(deh + deh_location);
      unsigned end = i == 0 ? len : vesk_le16(deh - deh_size + deh_location);
      first = off;
      if (off > k.offset)
        continue;
      if ((off & hash_mask) != (value & hash_mask))
        return best.release();
      if (!(vesk_le16(deh + deh_state) & deh_visible) || loc < (size_t) count * deh_size
          || loc > end || !area_holds(item.get() + loc, end - loc, want, want_len))
        continue;
      node *n;
      int k;
      int got = entry_target(v, deh, &n, &k);
      if (got < 0)
        return nullptr;
      if (got) {
        best.reset(n);
        *kind = k;
      }
    }
    if (first <= value || first > k.offset)
      return best.release();
    k.offset = first - 1;
  }
  return best.release();
}

// An entry's position for the resume hint: its item's key offset, which
// grows along the directory (a walk refuses an item that does not lie
// past the one before), and its place in the item. A resumed walk starts
// at that item; an entry deleted since shifts the entries after it, so
// the hinted one is not met where it was. Positions are made to grow along
// every walk even where damage gives items offsets too large to hold, so a
// search round the directory covers it whole.
constexpr unsigned index_bits = 16;  // an item holds fewer entries than this
constexpr uint64_t max_item_offset = (1ull << (63 - index_bits)) - 1;

uint64_t entry_position(const dir_entry &e, uint64_t last)
{
  uint64_t at = e.item_offset <= max_item_offset ? e.item_offset << index_bits | e.index : 0;
  return at > last ? at : last + 1;
}

// Looks a name up entry by entry, from where the last lookup in the
// directory found its name (the shared resume hint).
int scan_find(node *dir, const char *want, node **found, int *kind)
{
  volume *v = dir->vol;
  key own = read_key(dir->ih);
  hint_dir where = hint_dir_of("reiserfs", v->disk,
                               vesk_le64(v->sb + sb_uuid) ^ vesk_le64(v->sb + sb_uuid + 8),
                               (uint64_t) own.dir_id << 32 | own.obj_id);
  return hinted_scan(where, [&](uint64_t from, uint64_t, hint_search &search) {
    uint64_t last = 0;
    int r = for_each_entry(dir, from >> index_bits, [&](const dir_entry &e) {
      uint64_t position = last = entry_position(e, last);
      uint64_t print = fingerprint(e.name, vesk_strlen(e.name), fingerprint(e.deh, deh_size));
      return search.visit(hint_entry{position, position + 1, print, 0}, [&] {
        if (!e.visible || vesk_strcmp(e.name, want) != 0)
          return 0;
        return entry_target(v, e.deh, found, kind);
      }) ? 1 : 0;
    });
    return r < 0 ? vesk_errno : vesk_err_success;
  });
}

// The path walk's lookup: the first visible entry of the name, in the
// listing's order, as a listing search would find it, without finding the
// objects of the entries passed over. By the name's hash where the volume
// names its hash function; where that leads nowhere, entry by entry.
int lookup_name(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  *found = nullptr;
  if (dir->type != type_dir)
    return not_a_directory();
  uint32_t value;
  if (name_hash(vesk_le32(dir->vol->sb + sb_hash), name, &value)) {
    if (node *n = hash_find(dir, value, name, kind)) {
      *found = (vesk_fshelp_node_t) n;
      return vesk_err_success;
    }
    vesk_errno = vesk_err_success;
    key own = read_key(dir->ih);
    vesk_dprintf("reiserfs", "hash of `%s' leads to no entry of directory %u/%u; reading it whole\n",
                 name, own.dir_id, own.obj_id);
  }
  node *n = nullptr;
  int err = scan_find(dir, name, &n, kind);
  *found = (vesk_fshelp_node_t) n;
  return err;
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
        vesk_corrupt("ReiserFS file data missing at %llu, items go on at %llu",
                     (unsigned long long) current, (unsigned long long) (lk.offset - 1));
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
      vesk_corrupt("ReiserFS file item of %u bytes at %llu, at least %u", size,
                   (unsigned long long) current, it.type == type_indirect ? 4u : 1u);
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
      vesk_corrupt("ReiserFS item of type %d in file data", it.type);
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
  if (n->size > max_symlink_size) {
    key self = read_key(n->ih);
    vesk_corrupt_value("size", n->size, max_symlink_size, "ReiserFS symbolic link %u/%u",
                       self.dir_id, self.obj_id);
    return nullptr;
  }
  vesk_unique_ptr<char> text((char *) vesk_malloc((size_t) n->size + 1));
  if (!text)
    return nullptr;
  vesk_ssize_t got = read_node(n, 0, n->size, text.get(), nullptr, nullptr);
  if (got < 0)
    return nullptr;
  text.get()[got] = '\0';
  return text.release();
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "reiserfs",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid},
  .mount = [](struct vesk_device *device) { return ::mount(device); },
  .root = [](volume *v) { return &v->root; },
  .iterate = iterate_dir,
  // The root directory first, then the shared path walk from it. Each
  // operation names a missing root its own way.
  .find = [](volume *v, const char *path, int kind, node **found) -> int {
    int root_kind;
    if (find_object(v, 1, 2, &v->root, &root_kind))
      return vesk_errno;
    if (root_kind != vesk_fshelp_kind_dir)
      return vesk_corrupt("%s", kind == vesk_fshelp_kind_dir ? "root not found"
                                                            : "unable to find root item");
    int err = walk(&v->root, path, kind, found, lookup_name, read_symlink);
    if (kind == vesk_fshelp_kind_file)
      CHECK(!err || vesk_errno != vesk_err_success);
    return err;
  },
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    info->has_mtime = 1;
    info->mtime = n->mtime;
  },
  .open_found = [](volume *, node *found, struct vesk_file *file) -> int {
    vesk_dprintf("reiserfs", "file size : %d (%08x%08x)\n", (int) found->size,
                 (unsigned) (found->size >> 32), (unsigned) found->size);
    file->size = found->size;
    return vesk_err_success;
  },
  .read = [](volume *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_node(n, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](volume *v) { return vesk_strndup((const char *) v->sb + sb_label, sb_label_len); },
  // None (and no error) when the UUID is all zero.
  .uuid = [](volume *v) -> char * {
    for (size_t i = 0; i < 16; i++)
      if (v->sb[sb_uuid + i])
        return vesk_fshelp_uuid_text(v->sb + sb_uuid);
    return nullptr;
  },
};
using reiserfs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_reiserfs_init(void) { reiserfs::start(); }
extern "C" VESK_EXPORT void vesk_reiserfs_fini(void) { reiserfs::stop(); }
