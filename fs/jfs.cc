// JFS, read only. Inodes are found through the fileset's inode map,
// directories through their B+trees of 32-byte slots (dtrees), file data
// through extent trees (xtrees). The path walk is the driver's own: it keeps
// one current inode in the mount context and finds ".." through the parent
// number each directory stores; the driver shell mounts around it. A name
// is looked up down the dtree, whose keys are the names in order, and read
// from the leaves in order when the tree does not lead to it. Nothing is
// kept between operations but those lookups' resume hints.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "fs_limits.h"
#include "lookup_hint.h"
#include "text.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Superblock, at byte 32768.
constexpr vesk_disk_addr_t sb_sector = 64;
constexpr size_t sb_size = 168;
constexpr size_t sb_magic = 0;
constexpr size_t sb_bsize = 16;
constexpr size_t sb_l2bsize = 20;
constexpr size_t sb_flags = 36;
constexpr size_t sb_old_label = 101;
constexpr size_t sb_old_label_len = 11;
constexpr size_t sb_uuid = 136;
constexpr size_t sb_label = 152;
constexpr size_t sb_label_len = 16;
static_assert(sb_label + sb_label_len == sb_size);

constexpr uint32_t flag_dir_index = 0x00200000;
constexpr uint32_t flag_case_blind = 0x40000000;
// JFS blocks are 512 to 4096 bytes.
constexpr unsigned min_l2bsize = 9;
constexpr unsigned max_l2bsize = 12;

// The first fileset's inode allocation map: inode 16 of the aggregate.
constexpr vesk_disk_addr_t map_inode_sector = 104;
// An inode allocation group is 4096 bytes; its inode extents' descriptors
// start at byte 3072.
constexpr uint64_t iag_size = 4096;
constexpr size_t iag_extents = 3072;
constexpr uint32_t inodes_per_iag = 4096;
constexpr uint32_t inodes_per_extent = 32;
constexpr uint32_t root_ino = 2;

// Inode.
constexpr size_t inode_size = 512;
constexpr size_t ino_number = 8;
constexpr size_t ino_size = 24;
constexpr size_t ino_mode = 52;
constexpr size_t ino_mtime = 72;
constexpr size_t ino_tree = 224;       // xtree header, or the dtree root's header slot
constexpr size_t ino_xtree_root = 256; // 16 extent entries; a short link's target
constexpr size_t ino_inline_len = inode_size - ino_xtree_root;
static_assert(ino_xtree_root + 16 * 16 == inode_size);

constexpr uint32_t mode_type = 0xF000;
constexpr uint32_t mode_dir = 0x4000;
constexpr uint32_t mode_file = 0x8000;
constexpr uint32_t mode_symlink = 0xA000;

// B+tree headers.
constexpr uint8_t bt_leaf = 0x02;
// Both trees are at most eight levels high; a deeper walk is a loop.
constexpr unsigned max_tree_depth = 8;

// xtree: 32-byte header, 16-byte entries; nodes are 4096 bytes.
constexpr size_t xt_header = 32;
constexpr size_t xt_flags = 16;
constexpr size_t xt_count = 18;
constexpr size_t xt_entry = 16;
constexpr size_t xt_node_size = 4096;
constexpr size_t xt_root_slots = 16;
constexpr size_t xt_node_slots = (xt_node_size - xt_header) / xt_entry;
static_assert(xt_node_slots == 254);

// dtree: 32-byte slots. The root is nine slots in the inode, its header
// slot first; a page is one block.
constexpr size_t dt_slot = 32;
constexpr size_t dt_root_slots = 9;
constexpr size_t dtr_flags = 16;
constexpr size_t dtr_count = 17;
constexpr size_t dtr_parent = 20;
constexpr size_t dtr_sorted = 24;
constexpr size_t dtp_next = 0;
constexpr size_t dtp_prev = 8;
constexpr size_t dtp_flags = 16;
constexpr size_t dtp_count = 17;
constexpr size_t dtp_sorted_slot = 21;
// Entries: a leaf's inode number, next slot, name length and first units;
// an internal entry's child page, next slot, key length and first units;
// a continuation slot's next slot and units.
constexpr size_t leaf_next = 4;
constexpr size_t leaf_length = 5;
constexpr size_t leaf_units = 6;
constexpr size_t key_next = 8;
constexpr size_t key_length = 9;
constexpr size_t key_units = 10;
constexpr unsigned key_slot_units = 11;
constexpr size_t cont_units_at = 2;
constexpr uint8_t no_slot = 255;
constexpr unsigned cont_units = 15;
constexpr unsigned max_name_units = 255;

constexpr int max_links = 8;

struct vesk_dl *my_mod;

struct node {
  uint8_t inode[inode_size];  // the result of the last walk
};

struct volume {
  uint8_t sb[sb_size];
  struct vesk_disk *disk;
  uint8_t map_inode[inode_size];
  node current;
  bool case_blind;
  int links;
  unsigned leaf_units;
  unsigned l2bsize;
  uint32_t bsize;
};

// 40-bit block addresses and offsets: a high byte and a 32-bit word.
uint64_t pxd_address(const uint8_t *p) { return ((uint64_t) p[3] << 32) | vesk_le32(p + 4); }
uint32_t pxd_length(const uint8_t *p) { return vesk_le32(p) & 0xFFFFFF; }
uint64_t xad_offset(const uint8_t *e) { return ((uint64_t) e[3] << 32) | vesk_le32(e + 4); }

vesk_disk_addr_t block_sector(const volume *v, uint64_t block)
{
  return block << (v->l2bsize - 9);  // 40-bit blocks, shift at most 3
}

uint32_t inode_mode(const uint8_t *inode) { return vesk_le32(inode + ino_mode); }
uint64_t inode_file_size(const uint8_t *inode) { return vesk_le64(inode + ino_size); }
uint32_t inode_number(const uint8_t *inode) { return vesk_le32(inode + ino_number); }
bool is_dir(const uint8_t *inode) { return (inode_mode(inode) & mode_type) == mode_dir; }

int not_jfs() { return vesk_corrupt("not a JFS filesystem"); }

volume *mount(struct vesk_disk *disk)
{
  vesk_unique_ptr<volume> v((volume *) vesk_zalloc(sizeof(volume)));
  if (!v)
    return nullptr;
  if (vesk_disk_read(disk, sb_sector, 0, sb_size, v->sb)
      || vesk_disk_read(disk, map_inode_sector, 0, inode_size, v->map_inode)) {
    if (vesk_errno == vesk_err_range)
      vesk_corrupt_because("not a JFS filesystem");
    return nullptr;
  }
  uint32_t bsize = vesk_le32(v->sb + sb_bsize);
  unsigned l2 = vesk_le16(v->sb + sb_l2bsize);
  if (vesk_memcmp(v->sb + sb_magic, "JFS1", 4) != 0 || l2 < min_l2bsize || l2 > max_l2bsize
      || bsize != (1u << l2)) {
    vesk_dprintf("jfs", "magic, block size %u or its log %u refused\n", bsize, l2);
    not_jfs();
    return nullptr;
  }
  vesk_fs_recognised();
  v->disk = disk;
  v->bsize = bsize;
  v->l2bsize = l2;
  uint32_t flags = vesk_le32(v->sb + sb_flags);
  v->leaf_units = (flags & flag_dir_index) ? 11 : 13;
  v->case_blind = (flags & flag_case_blind) != 0;
  return v.release();
}

// ---- extent trees ----

// What a search of one extent-tree node found for file block n.
struct extent_step {
  bool leaf;
  size_t chosen;    // internal node: the entry to descend by (SIZE_MAX: none)
  uint64_t limit;   // the first offset beyond n of an entry passed by, so far
};

// Searches the `used` entries of one node. A leaf that maps n stores the
// block and, with run, how many blocks from n on continue the mapping (to
// the end of the extent, or to the next extent the walk saw).
bool search_extents(const uint8_t *entries, size_t used, uint64_t n, extent_step &step,
                    uint64_t *block, uint64_t *run)
{
  for (size_t i = 0; i < used; i++) {
    const uint8_t *e = entries + i * xt_entry;
    uint64_t off = xad_offset(e);
    if (off > n && off < step.limit)
      step.limit = off;
    if (!step.leaf) {
      if (n >= off)
        step.chosen = i;
      continue;
    }
    if (off > n || n - off >= pxd_length(e + 8))
      continue;
    *block = pxd_address(e + 8) + (n - off);
    if (run && *block != 0) {  // block 0 reads as a hole: that block alone
      uint64_t left = pxd_length(e + 8) - (n - off);
      *run = step.limit - n < left ? step.limit - n : left;
      // Entries after this one may start inside it only if damaged.
      for (size_t j = i + 1; j < used; j++) {
        uint64_t next = xad_offset(entries + j * xt_entry);
        if (next > n && next - n < *run)
          *run = next - n;
      }
    }
    return true;
  }
  return false;
}

// The disk block of file block n of an inode, through its extent tree;
// *mapped false for a hole. Every step goes one level down and no deeper
// than the format allows, so a pointer back up the tree cannot loop.
// With run, also how many blocks from n on continue the mapping: to the end
// of the extent, or of the hole up to the next extent the walk saw.
int map_block(const volume *v, const uint8_t *inode, uint64_t n, uint64_t *block, bool *mapped,
              uint64_t *run = nullptr)
{
  *mapped = false;
  if (run)
    *run = 1;
  const uint8_t *header = inode + ino_tree;
  const uint8_t *entries = inode + ino_xtree_root;
  size_t slots = xt_root_slots;
  vesk_unique_ptr<uint8_t> bufs[2];
  extent_step step{false, SIZE_MAX, UINT64_MAX};
  for (unsigned depth = 0;; depth++) {
    unsigned count = vesk_le16(header + xt_count);
    size_t used = count >= 2 ? count - 2u : 0;
    if (used > slots)
      used = slots;
    step.leaf = header[xt_flags] & bt_leaf;
    step.chosen = SIZE_MAX;
    if (search_extents(entries, used, n, step, block, run)) {
      *mapped = true;
      return vesk_err_success;
    }
    if (step.leaf || step.chosen == SIZE_MAX) {
      // A hole, up to the next extent (none: to the end of the file).
      if (run)
        *run = step.limit == UINT64_MAX ? UINT64_MAX - n : step.limit - n;
      return vesk_err_success;
    }
    if (depth + 1 >= max_tree_depth)
      return vesk_corrupt("jfs: extent tree deeper than %u levels", max_tree_depth);
    vesk_unique_ptr<uint8_t> &buf = bufs[depth & 1];
    if (!buf && !(buf = vesk_unique_ptr<uint8_t>((uint8_t *) vesk_malloc(xt_node_size))))
      return vesk_errno;
    uint64_t child = pxd_address(entries + step.chosen * xt_entry + 8);
    if (vesk_disk_read(v->disk, block_sector(v, child), 0, xt_node_size, buf.get()))
      return vesk_errno;
    const uint8_t *b = buf.get();
    if (vesk_memcmp(b, header, xt_header) == 0
        && vesk_memcmp(b + xt_header, entries, slots * xt_entry) == 0)
      return vesk_corrupt("jfs: infinite recursion detected");
    header = b;
    entries = b + xt_header;
    slots = xt_node_slots;
  }
}

vesk_disk_addr_t get_run(vesk_fshelp_node_t fnode, vesk_disk_addr_t n, vesk_disk_addr_t *run)
{
  auto *v = (volume *) fnode;
  uint64_t block = 0;
  bool mapped = false;
  if (map_block(v, v->current.inode, n, &block, &mapped, run) || !mapped)
    return 0;
  return block;
}

// Reads from the current inode. Holes read as zeros.
vesk_ssize_t read_current(volume *v, vesk_disk_read_hook_t notify, void *notify_data,
                          uint64_t pos, uint64_t len, char *buf)
{
  return vesk_fshelp_read_file_runs(v->disk, (vesk_fshelp_node_t) v, notify, notify_data, pos,
                                    len, buf, get_run, inode_file_size(v->current.inode),
                                    (int) v->l2bsize - 9, 0);
}

int read_inode(volume *v, uint32_t ino, uint8_t *out)
{
  // The extent descriptor of the inode's group of 32, inside the map file.
  uint64_t pos = ((uint64_t) (ino / inodes_per_iag) + 1) * iag_size + iag_extents
                 + (uint64_t) ((ino % inodes_per_iag) / inodes_per_extent) * 8;
  uint64_t block = 0;
  bool mapped = false;
  if (map_block(v, v->map_inode, pos >> v->l2bsize, &block, &mapped))
    return vesk_errno;
  if (!mapped)
    return vesk_corrupt("jfs: inode %u lies outside the inode map: its block %llu there is a hole",
                        ino, (unsigned long long) (pos >> v->l2bsize));
  uint8_t pxd[8];
  if (vesk_disk_read(v->disk, block_sector(v, block), pos & (v->bsize - 1), sizeof pxd, pxd))
    return vesk_errno;
  uint64_t extent = pxd_address(pxd);
  if (extent == 0)
    return vesk_corrupt("jfs: inode %u is not allocated", ino);
  if (vesk_disk_read(v->disk, block_sector(v, extent) + ino % inodes_per_extent, 0, inode_size,
                     out))
    return vesk_errno;
  if (inode_number(out) != ino)
    return vesk_corrupt("jfs: inode %u holds inode %u", ino, inode_number(out));
  return vesk_err_success;
}

// ---- directories ----

// The slots of one dtree node: the nine of the root in the inode, or those
// of one page, with its sorted table.
struct dt_node {
  const uint8_t *slots;
  size_t nslots;
  const uint8_t *sorted;
  unsigned count;
  bool leaf;
  uint64_t block;  // the page's, 0 for the root

  int slot(unsigned s, const uint8_t **out) const
  {
    if (s == 0 || s >= nslots)
      return vesk_corrupt("jfs: directory slot %u outside a page of %u slots", s,
                          (unsigned) nslots);
    *out = slots + (size_t) s * dt_slot;
    return vesk_err_success;
  }
};

// The root of a directory's tree, in its inode.
int root_node(const uint8_t *inode, dt_node *n)
{
  const uint8_t *root = inode + ino_tree;
  *n = dt_node{root, dt_root_slots, root + dtr_sorted, root[dtr_count],
               (root[dtr_flags] & bt_leaf) != 0, 0};
  if (n->count > dt_root_slots - 1)
    return vesk_corrupt("jfs: directory root holds %u entries, room for %u", n->count,
                        (unsigned) dt_root_slots - 1);
  return vesk_err_success;
}

// Reads the dtree page at `block` into buf and checks that its sorted
// table lies inside it.
int read_page(const volume *v, uint64_t block, uint8_t *buf, dt_node *n)
{
  if (vesk_disk_read(v->disk, block_sector(v, block), 0, v->bsize, buf))
    return vesk_errno;
  unsigned count = buf[dtp_count], table = buf[dtp_sorted_slot];
  size_t nslots = v->bsize / dt_slot;
  if (table == 0 || (size_t) table * dt_slot + count > v->bsize)
    return vesk_corrupt("jfs: directory page %llu: %u entries from slot %u, room for %u slots",
                        (unsigned long long) block, count, table, (unsigned) nslots);
  *n = dt_node{buf, nslots, buf + (size_t) table * dt_slot, count,
               (buf[dtp_flags] & bt_leaf) != 0, block};
  return vesk_err_success;
}

// The `length` name units of an entry of node n into raw: up to `first`
// of them at `at` in its own slot, then up to 15 from each continuation
// slot, from the one `next` names on (each takes more, so this ends).
// Stores the count found in *got.
int entry_units(const dt_node &n, const uint8_t *entry, size_t at, unsigned first, unsigned length,
                uint8_t next, uint8_t *raw, unsigned *got)
{
  unsigned take = length < first ? length : first;
  vesk_memcpy(raw, entry + at, 2 * (size_t) take);
  unsigned have = take;
  for (unsigned slot = next; slot != no_slot && have < length;) {
    const uint8_t *cont = nullptr;
    if (int err = n.slot(slot, &cont))
      return err;
    take = length - have < cont_units ? length - have : cont_units;
    vesk_memcpy(raw + 2 * (size_t) have, cont + cont_units_at, 2 * (size_t) take);
    have += take;
    slot = cont[0];
  }
  *got = have;
  return vesk_err_success;
}

// A directory being listed: the root in the inode, or one leaf page after
// another.
struct dir_cursor {
  volume *v;
  uint8_t inode[inode_size];
  vesk_unique_ptr<uint8_t> page;
  dt_node node;
  uint64_t seq;      // leaf pages taken before this one
  unsigned index;    // into the sorted table
  chain_guard guard;
  // The entry taken last.
  const uint8_t *leaf;
  char name[utf8_room_utf16(max_name_units) + 1];
  uint32_t ino;
};

int page_buffer(dir_cursor *c)
{
  if (!c->page)
    c->page.reset((uint8_t *) vesk_malloc(c->v->bsize));
  return c->page ? vesk_err_success : vesk_errno;
}

// A cursor on the root of the directory whose inode is given.
int open_root(volume *v, const uint8_t *inode, dir_cursor *c)
{
  c->v = v;
  vesk_memcpy(c->inode, inode, inode_size);
  if (!is_dir(inode))
    return vesk_error(vesk_err_wrong_type, "not a directory");
  return root_node(c->inode, &c->node);
}

// Opens the directory whose inode is given: the first leaf, reached by
// the leftmost child of each level.
int open_dir(volume *v, const uint8_t *inode, dir_cursor *c)
{
  if (open_root(v, inode, c))
    return vesk_errno;
  if (c->node.leaf || c->node.count == 0)
    return vesk_err_success;
  if (page_buffer(c))
    return vesk_errno;
  for (unsigned depth = 1;; depth++) {
    const uint8_t *entry = nullptr;
    if (c->node.slot(c->node.sorted[0], &entry))
      return vesk_errno;
    if (depth >= max_tree_depth)
      return vesk_corrupt("jfs: directory tree deeper than %u levels", max_tree_depth);
    if (read_page(v, pxd_address(entry), c->page.get(), &c->node))
      return vesk_errno;
    if (c->node.leaf)
      return vesk_err_success;
    if (c->node.count == 0)
      return vesk_corrupt("jfs: empty directory page %llu", (unsigned long long) c->node.block);
  }
}

// Goes on to the leaf page after the cursor's; *end when there is none.
int next_page(dir_cursor *c, bool *end)
{
  uint64_t next = c->page ? vesk_le64(c->page.get() + dtp_next) : 0;
  if (next == 0) {
    *end = true;
    return vesk_err_success;
  }
  // The page after this one must name it as its predecessor, and the chain
  // must not come back to a page it left.
  uint64_t left = c->node.block;
  if (!c->guard.next(next))
    return vesk_corrupt("jfs: directory page %llu leads back to page %llu",
                        (unsigned long long) left, (unsigned long long) next);
  if (read_page(c->v, next, c->page.get(), &c->node))
    return vesk_errno;
  if (vesk_le64(c->page.get() + dtp_prev) != left)
    return vesk_corrupt("jfs: directory page %llu does not follow page %llu",
                        (unsigned long long) next, (unsigned long long) left);
  if (!c->node.leaf)
    return vesk_corrupt("jfs: directory page %llu is not a leaf", (unsigned long long) next);
  c->seq++;
  c->index = 0;
  return vesk_err_success;
}

// The next entry's name and inode number; *end at the end.
int next_entry(dir_cursor *c, bool *end)
{
  *end = false;
  for (;;) {
    if (c->index >= c->node.count) {
      if (next_page(c, end) || *end)
        return vesk_errno;
      continue;
    }
    const uint8_t *leaf = nullptr;
    if (c->node.slot(c->node.sorted[c->index], &leaf))
      return vesk_errno;
    unsigned length = leaf[leaf_length];
    if (length == 0) {
      c->index++;
      continue;
    }
    uint8_t raw[2 * max_name_units];
    unsigned got = 0;
    if (entry_units(c->node, leaf, leaf_units, c->v->leaf_units, length, leaf[leaf_next], raw, &got))
      return vesk_errno;
    c->leaf = leaf;
    c->ino = vesk_le32(leaf);
    c->index++;
    utf16_to_utf8(c->name, raw, got, utf16_order::little);
    return vesk_err_success;
  }
}

bool same_name(const volume *v, const char *a, size_t alen, const char *b)
{
  for (size_t i = 0; i < alen; i++, b++) {
    if (!*b)
      return false;
    unsigned char x = (unsigned char) a[i], y = (unsigned char) *b;
    if (v->case_blind) {
      if (x >= 'A' && x <= 'Z')
        x = (unsigned char) (x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z')
        y = (unsigned char) (y - 'A' + 'a');
    }
    if (x != y)
      return false;
  }
  return *b == '\0';
}

// ---- lookups ----

// A name as the dtree orders it: UTF-16 units, compared unit by unit and
// then by length; on a case-blind volume with ASCII letters folded to
// upper case, as the keys of its internal pages are stored.
struct tree_key {
  uint16_t units[max_name_units];
  unsigned length;
};

uint16_t fold(const volume *v, uint16_t u)
{
  return v->case_blind && u >= 'a' && u <= 'z' ? (uint16_t) (u - 'a' + 'A') : u;
}

// The key of a path component; false when it cannot be one (too long).
bool key_of(const volume *v, const char *name, size_t len, tree_key *key)
{
  uint32_t code[max_name_units + 1];
  size_t n = vesk_utf8_to_ucs4(code, max_name_units + 1, (const uint8_t *) name, len, nullptr);
  key->length = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = code[i];
    if (key->length + (c > 0xFFFF ? 2 : 1) > max_name_units)
      return false;
    if (c > 0xFFFF) {
      key->units[key->length++] = (uint16_t) (0xD800 + ((c - 0x10000) >> 10));
      key->units[key->length++] = (uint16_t) (0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      key->units[key->length++] = fold(v, (uint16_t) c);
    }
  }
  return true;
}

// Whether the key of an internal entry lies at or below `want`.
int key_not_above(const volume *v, const dt_node &n, const uint8_t *entry, const tree_key &want,
                  bool *below)
{
  uint8_t raw[2 * max_name_units];
  unsigned got = 0;
  if (int err = entry_units(n, entry, key_units, key_slot_units, entry[key_length], entry[key_next],
                            raw, &got))
    return err;
  for (unsigned i = 0; i < got && i < want.length; i++) {
    uint16_t u = fold(v, vesk_le16(raw + 2 * i));
    if (u != want.units[i]) {
      *below = u < want.units[i];
      return vesk_err_success;
    }
  }
  *below = got <= want.length;
  return vesk_err_success;
}

// Finds a name down the dtree: in each internal node the last entry whose
// key is not above the name leads to the child that holds it, and the leaf
// there is searched whole. Answers no when the tree does not lead to it
// (damaged, or ordered by a case folding beyond ASCII): the caller then
// reads the leaves in order.
bool tree_find(volume *v, const uint8_t *inode, const char *name, size_t len, uint32_t *ino)
{
  dt_node n;
  tree_key want;
  if (root_node(inode, &n) || n.leaf || !key_of(v, name, len, &want))
    return false;
  vesk_unique_ptr<uint8_t> page((uint8_t *) vesk_malloc(v->bsize));
  if (!page)
    return false;
  for (unsigned depth = 1; depth < max_tree_depth; depth++) {
    const uint8_t *child = nullptr;
    for (unsigned i = 0; i < n.count; i++) {
      const uint8_t *entry = nullptr;
      bool below = false;
      if (n.slot(n.sorted[i], &entry) || key_not_above(v, n, entry, want, &below))
        return false;
      if (!below && child)
        break;
      child = entry;
    }
    if (!child || read_page(v, pxd_address(child), page.get(), &n))
      return false;
    if (!n.leaf)
      continue;
    // The page's entries alone: a cursor without a page of its own ends
    // with it.
    dir_cursor c{};
    c.v = v;
    c.node = n;
    for (bool end = false; !next_entry(&c, &end) && !end;)
      if (same_name(v, name, len, c.name)) {
        *ino = c.ino;
        return true;
      }
    return false;
  }
  return false;
}

// Opens a directory at an entry a scan reported before: in the leaf page
// at `block` (0: the root in the inode), at `index` of its sorted table,
// after `seq` pages.
int open_dir_at(volume *v, const uint8_t *inode, dir_cursor *c, uint64_t block, uint64_t seq,
                unsigned index)
{
  if (open_root(v, inode, c))
    return vesk_errno;
  if (block) {
    if (page_buffer(c) || read_page(v, block, c->page.get(), &c->node))
      return vesk_errno;
    if (!c->node.leaf)
      return vesk_corrupt("jfs: directory page %llu is not a leaf", (unsigned long long) block);
  }
  c->seq = seq;
  c->index = index;
  return vesk_err_success;
}

// Looks a name up leaf by leaf, from where the last lookup in the
// directory found its name (the shared resume hint). An entry's position
// counts the leaf pages before its own (in the high bits) and its place in
// that page's sorted table; its page's block comes with it, to resume
// there.
int scan_find(volume *v, const uint8_t *inode, const char *name, size_t len, uint32_t *ino,
              bool *found)
{
  *found = false;
  uint64_t serial = vesk_le64(v->sb + sb_uuid) ^ vesk_le64(v->sb + sb_uuid + 8);
  auto key = hint_dir_of("jfs", v->disk, serial, inode_number(inode));
  return hinted_scan(key, [&](uint64_t from, uint64_t locator, hint_search &search) -> int {
    dir_cursor c{};
    if (from ? open_dir_at(v, inode, &c, locator, from >> 8, (unsigned) (from & 0xFF))
             : open_dir(v, inode, &c))
      return vesk_errno;
    for (;;) {
      bool end;
      if (int err = next_entry(&c, &end))
        return err;
      if (end)
        return vesk_err_success;
      uint64_t position = (c.seq << 8) | (c.index - 1);
      uint64_t fp = fingerprint(c.leaf, dt_slot, c.node.block);
      fp = fingerprint(c.name, vesk_strlen(c.name), fp);
      hint_entry at{position, position + 1, fp, c.node.block};
      bool stop = search.visit(at, [&] {
        if (!same_name(v, name, len, c.name))
          return 0;
        *ino = c.ino;
        *found = true;
        return 1;
      });
      if (stop)
        return vesk_err_success;
    }
  });
}

// The entry named by the component in the current inode's directory:
// down its tree, else through its leaves.
int find_entry(volume *v, const char *name, size_t len, uint32_t *ino, bool *found)
{
  const uint8_t *dir = v->current.inode;
  dt_node root;
  if (!is_dir(dir))
    return vesk_error(vesk_err_wrong_type, "not a directory");
  if (root_node(dir, &root))
    return vesk_errno;
  if (!root.leaf) {
    if (tree_find(v, dir, name, len, ino)) {
      *found = true;
      return vesk_err_success;
    }
    // The name is a piece of the path, not NUL-terminated where it ends;
    // the formatter takes no precision from an argument.
    char shown[64];
    const size_t n = len < sizeof shown - 1 ? len : sizeof shown - 1;
    vesk_memcpy(shown, name, n);
    shown[n] = '\0';
    vesk_dprintf("jfs", "the tree of directory %u does not lead to `%s'%s%s%s; reading its leaves\n",
                 inode_number(dir), shown, n < len ? "..." : "", vesk_errno ? ": " : "",
                 vesk_errno ? vesk_errmsg : "");
    vesk_errno = vesk_err_success;
  }
  return scan_find(v, dir, name, len, ino, found);
}

// ---- the path walk ----

int walk(volume *v, const char *path, const char *whole, uint32_t start);

int follow_link(volume *v, const char *whole, uint32_t dir_ino)
{
  if (++v->links > max_links)
    return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
  const uint8_t *inode = v->current.inode;
  uint64_t size = inode_file_size(inode);
  if (size > max_symlink_size)
    return vesk_corrupt_value("size", size, max_symlink_size, "jfs: symbolic link inode %u",
                              inode_number(inode));
  vesk_unique_ptr<char> target((char *) vesk_malloc((size_t) size + 1));
  if (!target)
    return vesk_errno;
  // A target shorter than the inode's data area lies there (with its
  // terminator); a longer one is stored in blocks.
  if (size < ino_inline_len) {
    vesk_memcpy(target.get(), inode + ino_xtree_root, (size_t) size);
  } else if (read_current(v, nullptr, nullptr, 0, size, target.get()) != (vesk_ssize_t) size) {
    return vesk_errno ? vesk_errno : vesk_corrupt("jfs: short symbolic link");
  }
  target.get()[size] = '\0';
  return walk(v, target.get(), whole, target.get()[0] == '/' ? root_ino : dir_ino);
}

// One component of a walk, from the current inode.
int walk_step(volume *v, const char *p, size_t len, const char *whole)
{
  bool dot = len == 1 && p[0] == '.';
  bool dotdot = len == 2 && p[0] == '.' && p[1] == '.';
  if ((dot || dotdot) && !is_dir(v->current.inode))
    return vesk_error(vesk_err_wrong_type, "not a directory");
  if (dot)
    return vesk_err_success;
  if (dotdot)
    return read_inode(v, vesk_le32(v->current.inode + ino_tree + dtr_parent), v->current.inode);
  uint32_t dir_ino = inode_number(v->current.inode), ino = 0;
  bool found = false;
  if (find_entry(v, p, len, &ino, &found))
    return vesk_errno;
  if (!found)
    return vesk_error(vesk_err_not_found, "file `%s' not found", whole);
  if (read_inode(v, ino, v->current.inode))
    return vesk_errno;
  if ((inode_mode(v->current.inode) & mode_type) == mode_symlink)
    return follow_link(v, whole, dir_ino);
  return vesk_err_success;
}

// Walks `path` from inode `start`; the inode reached is left in
// v->current. `whole` is the path the caller gave, for messages.
int walk(volume *v, const char *path, const char *whole, uint32_t start)
{
  if (read_inode(v, start, v->current.inode))
    return vesk_errno;
  const char *p = path;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      return vesk_err_success;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    if (int err = walk_step(v, p, (size_t) (end - p), whole))
      return err;
    p = end;
  }
}

// ---- operations ----

constexpr shell_hooks<volume, node> hooks = {
  .name = "jfs",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_uuid},
  .mount = [](struct vesk_device *device) { return ::mount(device->disk); },
  // The driver's own walk, from inode 2, leaves what it reached in
  // v->current.
  .find = [](volume *v, const char *path, int kind, node **found) -> int {
    *found = &v->current;
    if (int err = walk(v, path, path, root_ino))
      return err;
    // A directory, a device node, a FIFO or a socket has no bytes to read.
    if (kind == vesk_fshelp_kind_file && (inode_mode(v->current.inode) & mode_type) != mode_file)
      return vesk_not_regular_file(path);
    return vesk_err_success;
  },
  .free_node = node_in_volume,
  .list = [](volume *v, node *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    dir_cursor c{};
    if (open_dir(v, dir->inode, &c))
      return;
    for (;;) {
      bool end = false;
      if (next_entry(&c, &end) || end)
        return;
      uint8_t child[inode_size];
      if (read_inode(v, c.ino, child))
        return;
      struct vesk_dir_entry_info info = {};
      info.is_dir = is_dir(child);
      info.has_mtime = 1;
      info.mtime = (int64_t) vesk_le32(child + ino_mtime);
      if (hook(c.name, &info, hook_data))
        return;
    }
  },
  .open_found = [](volume *, node *found, struct vesk_file *file) -> int {
    file->size = inode_file_size(found->inode);
    return vesk_err_success;
  },
  .read = [](volume *v, node *, struct vesk_file *file, char *buf, size_t len) {
    return read_current(v, file->read_notify, file->read_notify_data, file->offset, len, buf);
  },
  .label = [](volume *v) {
    if (v->sb[sb_label] >= 0x20)
      return vesk_strndup((const char *) v->sb + sb_label, sb_label_len);
    size_t n = 0;
    while (n < sb_old_label_len && v->sb[sb_old_label + n])
      n++;
    while (n > 0 && v->sb[sb_old_label + n - 1] == ' ')
      n--;
    return vesk_strndup((const char *) v->sb + sb_old_label, n);
  },
  .uuid = [](volume *v) { return vesk_fshelp_uuid_text(v->sb + sb_uuid); },
};
using jfs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_jfs_init(void) { jfs::start(); }
extern "C" VESK_EXPORT void vesk_jfs_fini(void) { jfs::stop(); }
