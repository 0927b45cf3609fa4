// The Amiga fast file system, read only. Every directory (the root block
// too) holds a hash table of chains of entry headers; a file's header and
// its chain of extension blocks list its data blocks, from the end of each
// table backwards. Names and link targets are Latin-1, handed out as
// UTF-8; dates count days, minutes and ticks from 1978-01-01. A name is
// looked up in the one chain its hash leads to, and in every chain when
// that one does not hold it (names compare without regard to ASCII case).
// Nothing is kept between operations but the lookup hints.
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

// Boot block: "DOS", the flags byte, and the root block's number.
constexpr size_t boot_size = 12;
constexpr size_t boot_flags = 3;
constexpr size_t boot_root = 8;
constexpr uint8_t flag_ffs = 0x01;
// Above the plain fast file system every variant (international, directory
// cache, long names) hashes names with Latin-1 letters folded.
constexpr uint8_t first_international = 2;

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

struct vesk_dl *my_mod;

struct volume;

struct node {
  volume *vol;
  uint32_t block;
  // The directory the node was listed in: a block number, never a pointer
  // to a node, which the path walk may have released since.
  uint32_t parent;
  bool has_parent;
  uint8_t tail[tail_size];
};

// The open file: its node (the one the shell keeps for the reads), and
// the blocks of its header and extension chain as far as read, over the
// disk as `chain_under` stamps it; the highest block of the chain so far,
// and the scout that walks it ahead where it does not climb.
struct open_file {
  const node *n;
  uint32_t *chain;
  uint32_t chain_capacity;
  uint32_t chain_last;
  uint32_t chain_max;
  vesk::disk_stamp chain_under;
  lazy_scout scout;
};

struct volume {
  uint8_t boot[boot_size];
  node root;
  uint32_t root_block;
  struct vesk_disk *disk;
  unsigned log;
  uint32_t table_size;
  bool international;
  open_file file;
};

uint32_t block_size(const volume *v) { return 512u << v->log; }

int read_tail(const volume *v, uint32_t block, uint8_t *tail)
{
  return vesk_disk_read(v->disk, (((uint64_t) block + 1) << v->log) - 1, 512 - tail_size,
                        tail_size, tail);
}

// Seconds since 1970 of a (days, minutes, ticks) date counted from 1978,
// whole: each field is an unsigned 32-bit count.
int64_t amiga_date(const uint8_t *d)
{
  return (int64_t) vesk_be32(d) * 86400 + (int64_t) vesk_be32(d + 4) * 60 + vesk_be32(d + 8) / 50
         + amiga_epoch_offset;
}

size_t name_length(const uint8_t *tail)
{
  size_t n = tail[tail_name_len];
  return n < max_name ? n : max_name;
}

// The entry's name as a listing shows it.
using name_text = char[utf8_room_latin1(max_name) + 1];
void entry_name(const uint8_t *tail, name_text &out)
{
  latin1_to_utf8(out, tail + tail_name, name_length(tail));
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

void make_root(volume *v, unsigned log, uint32_t root, const uint8_t *block)
{
  const uint32_t size = 512u << log;
  v->log = log;
  v->table_size = vesk_be32(block + hdr_table_size);
  v->international = v->boot[boot_flags] >= first_international;
  v->root_block = root;
  v->root.vol = v;
  v->root.block = root;
  vesk_memcpy(v->root.tail, block + size - tail_size, tail_size);
}

// Looks for the root block at each block size, for the boot block just
// read: 1 when found, 0 when not (try the other boot block), -1 when a
// read failed.
int find_root(volume *v, uint8_t *probe)
{
  uint32_t root = vesk_be32(v->boot + boot_root);
  for (unsigned log = 0; log <= max_log; log++) {
    uint32_t size = 512u << log;
    if (vesk_disk_read(v->disk, (uint64_t) root << log, 0, size, probe)) {
      if (vesk_errno != vesk_err_range)
        return -1;
      vesk_errno = vesk_err_success;
      return 0;
    }
    if (valid_root(probe, size)) {
      make_root(v, log, root, probe);
      return 1;
    }
  }
  return 0;
}

volume *mount_disk(struct vesk_disk *disk)
{
  vesk_unique_ptr<volume> v((volume *) vesk_zalloc(sizeof(volume)));
  if (!v)
    return nullptr;
  v->disk = disk;
  vesk_unique_ptr<uint8_t> probe;
  int found = 0;
  for (vesk_disk_addr_t s = 0; s < 2 && found == 0; s++) {
    if (vesk_disk_read(disk, s, 0, boot_size, v->boot)) {
      found = -1;
      break;
    }
    if (vesk_memcmp(v->boot, "DOS", 3) != 0 || !(v->boot[boot_flags] & flag_ffs))
      continue;
    if (!probe)
      probe.reset((uint8_t *) vesk_malloc(max_block_size));
    found = probe ? find_root(v.get(), probe.get()) : -1;
  }
  if (found > 0) {
    vesk_fs_recognised();
    return v.release();
  }
  if (vesk_errno == vesk_err_success || vesk_errno == vesk_err_range)
    vesk_corrupt("not an AFFS filesystem");
  return nullptr;
}

node *new_node(volume *v, uint32_t block, uint32_t parent, bool has_parent, const uint8_t *tail)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (!n)
    return nullptr;
  n->vol = v;
  n->block = block;
  n->parent = parent;
  n->has_parent = has_parent;
  vesk_memcpy(n->tail, tail, tail_size);
  return n;
}

// The directory's "..": read again from its block number.
node *parent_node(node *dir)
{
  volume *v = dir->vol;
  uint8_t tail[tail_size];
  if (read_tail(v, dir->parent, tail))
    return nullptr;
  uint32_t grand = vesk_be32(tail + tail_parent);
  return new_node(v, dir->parent, grand, dir->parent != v->root_block && grand != 0, tail);
}

// The kind of the entry in n, following hard links to the entry they name
// (n then holds that entry's block and tail); skip for what is not listed,
// -1 when a read failed.
int resolve_kind(node *n)
{
  for (unsigned step = 0; step < max_hard_link_steps; step++) {
    switch (vesk_be32(n->tail + tail_sec_type)) {
    case st_file: return vesk_fshelp_kind_file;
    case st_dir: return vesk_fshelp_kind_dir;
    case st_softlink: return vesk_fshelp_kind_symlink;
    case st_hardlink_file:
      n->block = vesk_be32(n->tail + tail_real_entry);
      if (read_tail(n->vol, n->block, n->tail))
        return -1;
      break;
    default: return vesk_fshelp_kind_skip;
    }
  }
  return vesk_fshelp_kind_skip;
}

int chain_loops(uint32_t block) { return vesk_corrupt("AFFS hash chain loops at block %u", block); }

// The directory's hash table slots first to last, in order.
int read_slots(const node *dir, uint32_t first, uint32_t count, uint8_t *words)
{
  const volume *v = dir->vol;
  return vesk_disk_read(v->disk, (uint64_t) dir->block << v->log, hdr_table + (size_t) first * 4,
                        (size_t) count * 4, words);
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  volume *v = dir->vol;
  node *self = new_node(v, dir->block, dir->parent, dir->has_parent, dir->tail);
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
  const uint32_t h = v->table_size;
  vesk_unique_ptr<uint8_t> table((uint8_t *) vesk_malloc((size_t) h * 4));
  if (!table || read_slots(dir, 0, h, table.get()))
    return 0;
  for (uint32_t slot = 0; slot < h; slot++) {
    chain_guard guard;
    for (uint32_t block = vesk_be32(table.get() + 4 * slot); block;) {
      if (!guard.next(block)) {
        chain_loops(block);
        return 0;
      }
      uint8_t tail[tail_size];
      if (read_tail(v, block, tail))
        return 0;
      vesk_unique_ptr<node> n(new_node(v, block, dir->block, true, tail));
      if (!n)
        return 0;
      name_text name;
      entry_name(tail, name);
      int kind = resolve_kind(n.get());
      if (kind < 0)
        return 0;
      if (kind != vesk_fshelp_kind_skip
          && hook(name, kind | vesk_fshelp_case_blind, (vesk_fshelp_node_t) n.release(),
                  hook_data))
        return 1;
      // The entry's own link: a hard link's target belongs to another chain.
      block = vesk_be32(tail + tail_hash_next);
    }
  }
  return 0;
}

// The name in Latin-1, as it would be stored: false when no stored name
// can be it (a character beyond Latin-1, more than 30 of them, or text
// that is not UTF-8).
bool latin1_name(const char *utf8, uint8_t *out, size_t *len)
{
  size_t n = 0;
  for (const auto *p = (const uint8_t *) utf8; *p; p++) {
    if (n == max_name)
      return false;
    uint8_t c = *p;
    if (c >= 0x80) {
      if ((c & 0xFE) != 0xC2 || (p[1] & 0xC0) != 0x80)
        return false;
      c = (uint8_t) ((c & 0x03) << 6 | (p[1] & 0x3F));
      p++;
    }
    out[n++] = c;
  }
  *len = n;
  return true;
}

uint8_t hash_upper(uint8_t c, bool international)
{
  if ((c >= 'a' && c <= 'z') || (international && c >= 0xE0 && c <= 0xFE && c != 0xF7))
    return (uint8_t) (c - 32);
  return c;
}

// The hash table slot of a name. Names that differ in the case of ASCII
// letters only hash alike, so the slot holds every entry the walk's rule
// takes for the name.
uint32_t name_slot(const uint8_t *name, size_t len, const volume *v)
{
  uint32_t hash = (uint32_t) len;
  for (size_t i = 0; i < len; i++)
    hash = (hash * 13 + hash_upper(name[i], v->international)) & 0x7FF;
  return hash % v->table_size;
}

// Looks `want` up in the chains of slots first to last, from where the
// last lookup in the same chains found its name. A position is the slot
// and the index in its chain (slot << 32 | index); the hint's locator is
// the entry's block, so a resumed scan starts there and not at the
// chain's head.
class chain_lookup {
 public:
  chain_lookup(node *dir, const char *want) : dir_(dir), v_(dir->vol), want_(want) {}

  // One chain (the name's slot), or every chain.
  int run(uint32_t first, uint32_t last, uint64_t hint_key)
  {
    first_ = first;
    last_ = last;
    auto key = hint_dir_of("affs", v_->disk, v_->root_block, hint_key);
    return hinted_scan(key, [&](uint64_t from, uint64_t locator, hint_search &search) {
      return scan(from, locator, search);
    });
  }

  node *found = nullptr;
  int kind = 0;

 private:
  int scan(uint64_t from, uint64_t locator, hint_search &search)
  {
    uint32_t slot = from ? (uint32_t) (from >> 32) : first_;
    uint32_t index = from ? (uint32_t) from : 0;
    uint32_t block = (uint32_t) locator;
    for (; slot <= last_; slot++, index = 0) {
      if (!from || slot != (uint32_t) (from >> 32)) {
        uint8_t word[4];
        if (read_slots(dir_, slot, 1, word))
          return vesk_errno;
        block = vesk_be32(word);
      }
      chain_guard guard;
      for (; block; index++) {
        if (!guard.next(block))
          return chain_loops(block);
        uint8_t tail[tail_size];
        if (read_tail(v_, block, tail))
          return vesk_errno;
        uint64_t at = (uint64_t) slot << 32 | index;
        hint_entry e{at, at + 1, fingerprint(tail, tail_size, block), block};
        if (search.visit(e, [&] { return match(block, tail); }))
          return vesk_errno;
        block = vesk_be32(tail + tail_hash_next);
      }
    }
    return vesk_err_success;
  }

  int match(uint32_t block, const uint8_t *tail)
  {
    name_text name;
    entry_name(tail, name);
    if (!listing_name_matches(want_, name, vesk_fshelp_kind_file | vesk_fshelp_case_blind))
      return 0;
    vesk_unique_ptr<node> n(new_node(v_, block, dir_->block, true, tail));
    if (!n)
      return -1;
    int k = resolve_kind(n.get());
    if (k <= vesk_fshelp_kind_skip)
      return k < 0 ? -1 : 0;
    found = n.release();
    kind = k | vesk_fshelp_case_blind;
    return 1;
  }

  node *dir_;
  volume *v_;
  const char *want_;
  uint32_t first_ = 0, last_ = 0;
};

// The path walk's lookup: the chain the name hashes to, then, when that
// chain does not hold it (a table written by another rule, or damaged),
// every chain.
int lookup(vesk_fshelp_node_t fdir, const char *want, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  volume *v = dir->vol;
  uint8_t raw[max_name];
  size_t len;
  if (latin1_name(want, raw, &len)) {
    uint32_t slot = name_slot(raw, len, v);
    chain_lookup one(dir, want);
    // Each chain keeps a hint of its own, apart from the whole table's.
    int err = one.run(slot, slot, (uint64_t) (slot + 1) << 32 | dir->block);
    if (!err && one.found) {
      *found = (vesk_fshelp_node_t) one.found;
      *kind = one.kind;
      return vesk_err_success;
    }
    vesk_free(one.found);
    vesk_errno = vesk_err_success;
    vesk_dprintf("affs", "hash chain %u of directory %u does not lead to `%s'; reading all\n",
                 slot, dir->block, want);
  }
  chain_lookup all(dir, want);
  int err = all.run(0, v->table_size - 1, dir->block);
  if (err) {
    vesk_free(all.found);
    return err;
  }
  *found = (vesk_fshelp_node_t) all.found;
  *kind = all.kind;
  return vesk_err_success;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  volume *v = n->vol;
  const size_t room = block_size(v) - hdr_table;
  vesk_unique_ptr<uint8_t> raw((uint8_t *) vesk_malloc(room));
  if (!raw
      || vesk_disk_read(v->disk, (uint64_t) n->block << v->log, hdr_table, room, raw.get()))
    return nullptr;
  char *text = latin1_text(raw.get(), room, text_end::at_nul);
  if (!text)
    return nullptr;
  vesk_dprintf("affs", "Symlink: `%s'\n", text);
  // ":" names the volume's root.
  if (text[0] == ':')
    text[0] = '/';
  return text;
}

// The extension block after `block` (a file's header or an extension
// block) in *next: 1, or 0 where the chain ends, -1 when the read failed.
int next_extension(const volume *v, uint64_t block, uint64_t *next)
{
  uint8_t tail[tail_size];
  if (read_tail(v, (uint32_t) block, tail))
    return -1;
  *next = vesk_be32(tail + tail_extension);
  return *next != 0;
}

// Block k of the open file: the table of the header or of the extension
// block it falls in, read from its end. The chain is followed once per
// open (and again after the disk was written), and refused before an
// extension block it passed comes back: a block above every one before it
// cannot have come before, any other is checked by the shared scout,
// which walks the chain ahead from the header. So a chain that climbs (as
// writers allocate one) costs one compare a block.
vesk_disk_addr_t get_block(vesk_fshelp_node_t fnode, vesk_disk_addr_t k)
{
  auto *f = (open_file *) fnode;
  volume *v = f->n->vol;
  const uint32_t h = v->table_size;
  if (!f->chain) {
    uint32_t entries = (vesk_be32(f->n->tail + tail_file_size) >> (v->log + 9)) / h + 2;
    f->chain = (uint32_t *) vesk_malloc((size_t) entries * sizeof(uint32_t));
    if (!f->chain)
      return 0;
    f->chain_capacity = entries;
    f->chain[0] = f->n->block;
    f->chain_last = 0;
    f->chain_max = f->n->block;
    f->scout.reset();
  }
  uint64_t list = k / h, r = k % h;
  if (list >= f->chain_capacity) {
    vesk_corrupt_value("block", k, (uint64_t) f->chain_capacity * h, "AFFS file at block %u",
                       f->n->block);
    return 0;
  }
  auto next_of = [v](uint64_t block, uint64_t *next) { return next_extension(v, block, next); };
  while (f->chain_last < list) {
    uint64_t next;
    int got = next_of(f->chain[f->chain_last], &next);
    if (got < 0)
      return 0;
    if (got == 0) {
      vesk_corrupt("AFFS file at block %u ends after %u extension blocks", f->n->block,
                   f->chain_last);
      return 0;
    }
    const uint64_t index = (uint64_t) f->chain_last + 1;
    if (int r = check_link(f->chain_max, f->scout, f->n->block, index, next, next_of)) {
      if (r > 0)
        chain_loops_back(f->scout.scout, "AFFS extension chain", "block");
      return 0;
    }
    f->chain[++f->chain_last] = (uint32_t) next;
  }
  uint8_t word[4];
  if (vesk_disk_read(v->disk, (uint64_t) f->chain[list] << v->log, hdr_table + (h - 1 - r) * 4,
                     sizeof word, word))
    return 0;
  return vesk_be32(word);
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "affs",
  .installer_flags = {0, 1},
  .row = {&my_mod, op_dir | op_open | op_label | op_mtime},
  .mount = [](struct vesk_device *device) { return mount_disk(device->disk); },
  .unmount = [](volume *v) {
    vesk_free(v->file.chain);
    vesk_free(v);
  },
  .root = [](volume *v) { return &v->root; },
  .lookup = ::lookup,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    info->has_mtime = 1;
    info->mtime = amiga_date(n->tail + tail_date);
  },
  .open_found = [](volume *v, node *found, struct vesk_file *file) -> int {
    v->file.n = found;
    file->size = vesk_be32(found->tail + tail_file_size);
    return vesk_err_success;
  },
  .read = [](volume *v, node *n, struct vesk_file *file, char *buf, size_t len) {
    // What the open file learnt of its chain holds while the disk is not
    // written.
    if (!v->file.chain_under.follow(v->disk) && v->file.chain) {
      vesk_free(v->file.chain);
      v->file.chain = nullptr;
    }
    return vesk_fshelp_read_file(v->disk, (vesk_fshelp_node_t) &v->file, file->read_notify,
                                 file->read_notify_data, file->offset, len, buf, get_block,
                                 vesk_be32(n->tail + tail_file_size), (int) v->log, 0);
  },
  .label = [](volume *v) -> char * {
    uint8_t tail[tail_size];
    if (read_tail(v, v->root_block, tail))
      return nullptr;
    return latin1_text(tail + tail_name, name_length(tail));
  },
  .mtime = [](volume *v) -> int64_t {
    uint8_t date[12];
    if (vesk_disk_read(v->disk, (((uint64_t) v->root_block + 1) << v->log) - 1,
                       volume_date_in_last_sector, sizeof date, date))
      return 0;
    return amiga_date(date);
  },
};
using affs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_affs_init(void) { affs::start(); }
extern "C" VESK_EXPORT void vesk_affs_fini(void) { affs::stop(); }
