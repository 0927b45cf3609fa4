// JFS, read only. Inodes are found through the fileset's inode map,
// directories through their B+trees of 32-byte slots (dtrees), file data
// through extent trees (xtrees). The path walk is the driver's own: it keeps
// one current inode in the mount context and finds ".." through the parent
// number each directory stores. Nothing is kept between operations.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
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

#include <cstdarg>
#include <cstddef>

namespace {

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
constexpr uint8_t no_slot = 255;
constexpr unsigned cont_units = 15;
constexpr unsigned max_name_units = 255;

// Longest target a link may have (the system's path limit): a larger size
// is damage and must not size an allocation.
constexpr uint64_t max_symlink = 4096;
constexpr int max_links = 8;

struct vesk_dl *my_mod;

struct volume {
  uint8_t sb[sb_size];
  struct vesk_disk *disk;
  uint8_t map_inode[inode_size];
  uint8_t inode[inode_size];  // the result of the last walk
  bool case_blind;
  int links;
  unsigned leaf_units;
  unsigned l2bsize;
  uint32_t bsize;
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

volume *mount(struct vesk_disk *disk)
{
  auto *v = (volume *) vesk_zalloc(sizeof(volume));
  if (!v)
    return nullptr;
  if (vesk_disk_read(disk, sb_sector, 0, sb_size, v->sb))
    goto fail;
  {
    uint32_t bsize = vesk_le32(v->sb + sb_bsize);
    unsigned l2 = vesk_le16(v->sb + sb_l2bsize);
    if (vesk_memcmp(v->sb + sb_magic, "JFS1", 4) != 0 || l2 < min_l2bsize || l2 > max_l2bsize
        || bsize != (1u << l2)) {
      vesk_dprintf("jfs", "magic, block size %u or its log %u refused\n", bsize, l2);
      vesk_error(vesk_err_fs_invalid, "not a JFS filesystem");
      goto fail;
    }
    v->disk = disk;
    v->bsize = bsize;
    v->l2bsize = l2;
    uint32_t flags = vesk_le32(v->sb + sb_flags);
    v->leaf_units = (flags & flag_dir_index) ? 11 : 13;
    v->case_blind = (flags & flag_case_blind) != 0;
  }
  if (vesk_disk_read(disk, map_inode_sector, 0, inode_size, v->map_inode))
    goto fail;
  return v;

fail:
  if (vesk_errno == vesk_err_range)
    vesk_error(vesk_err_fs_invalid, "not a JFS filesystem");
  vesk_free(v);
  return nullptr;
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
  // The first offset beyond n of an entry the walk passed by, at any level.
  uint64_t limit = UINT64_MAX;
  if (run)
    *run = 1;
  const uint8_t *header = inode + ino_tree;
  const uint8_t *entries = inode + ino_xtree_root;
  size_t slots = xt_root_slots;
  vesk_unique_ptr<uint8_t> bufs[2];
  for (unsigned depth = 0;; depth++) {
    unsigned count = vesk_le16(header + xt_count);
    size_t used = count >= 2 ? count - 2u : 0;
    if (used > slots)
      used = slots;
    bool leaf = header[xt_flags] & bt_leaf;
    size_t chosen = SIZE_MAX;
    for (size_t i = 0; i < used; i++) {
      const uint8_t *e = entries + i * xt_entry;
      uint64_t off = xad_offset(e);
      if (off > n && off < limit)
        limit = off;
      if (leaf) {
        if (off <= n && n - off < pxd_length(e + 8)) {
          *block = pxd_address(e + 8) + (n - off);
          *mapped = true;
          if (run && *block != 0) {  // block 0 reads as a hole: that block alone
            uint64_t left = pxd_length(e + 8) - (n - off);
            *run = limit - n < left ? limit - n : left;
            // Entries after this one may start inside it only if damaged.
            for (size_t j = i + 1; j < used; j++) {
              uint64_t next = xad_offset(entries + j * xt_entry);
              if (next > n && next - n < *run)
                *run = next - n;
            }
          }
          return vesk_err_success;
        }
      } else if (n >= off) {
        chosen = i;
      }
    }
    if (leaf || chosen == SIZE_MAX) {
      // A hole, up to the next extent (none: to the end of the file).
      if (run)
        *run = limit == UINT64_MAX ? UINT64_MAX - n : limit - n;
      return vesk_err_success;
    }
    if (depth + 1 >= max_tree_depth)
      return corrupt("jfs: extent tree deeper than %u levels", max_tree_depth);
    vesk_unique_ptr<uint8_t> &buf = bufs[depth & 1];
    if (!buf) {
      buf.reset((uint8_t *) vesk_malloc(xt_node_size));
      if (!buf)
        return vesk_errno;
    }
    uint64_t child = pxd_address(entries + chosen * xt_entry + 8);
    if (vesk_disk_read(v->disk, block_sector(v, child), 0, xt_node_size, buf.get()))
      return vesk_errno;
    const uint8_t *b = buf.get();
    if (vesk_memcmp(b, header, xt_header) == 0
        && vesk_memcmp(b + xt_header, entries, slots * xt_entry) == 0)
      return corrupt("jfs: infinite recursion detected");
    header = b;
    entries = b + xt_header;
    slots = xt_node_slots;
  }
}

vesk_disk_addr_t get_run(vesk_fshelp_node_t node, vesk_disk_addr_t n, vesk_disk_addr_t *run)
{
  auto *v = (volume *) node;
  uint64_t block = 0;
  bool mapped = false;
  if (map_block(v, v->inode, n, &block, &mapped, run) || !mapped)
    return 0;
  return block;
}

// Reads from the current inode. Holes read as zeros.
vesk_ssize_t read_current(volume *v, vesk_disk_read_hook_t notify, void *notify_data,
                          uint64_t pos, uint64_t len, char *buf)
{
  return vesk_fshelp_read_file_runs(v->disk, (vesk_fshelp_node_t) v, notify, notify_data, pos,
                                    len, buf, get_run, inode_file_size(v->inode),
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
    return corrupt("jfs: inode %u lies outside the inode map", ino);
  uint8_t pxd[8];
  if (vesk_disk_read(v->disk, block_sector(v, block), pos & (v->bsize - 1), sizeof pxd, pxd))
    return vesk_errno;
  uint64_t extent = pxd_address(pxd);
  if (extent == 0)
    return corrupt("jfs: inode %u is not allocated", ino);
  if (vesk_disk_read(v->disk, block_sector(v, extent) + ino % inodes_per_extent, 0, inode_size,
                     out))
    return vesk_errno;
  if (vesk_le32(out + ino_number) != ino)
    return corrupt("jfs: inode %u holds inode %u", ino, vesk_le32(out + ino_number));
  return vesk_err_success;
}

// A directory being listed: the slots of the root in the inode, or of one
// leaf page after another.
struct dir_cursor {
  volume *v;
  uint8_t inode[inode_size];
  vesk_unique_ptr<uint8_t> page;
  uint64_t page_block;
  const uint8_t *slots;
  size_t nslots;
  const uint8_t *sorted;
  unsigned count;
  unsigned index;
  char name[max_name_units * 4 + 1];
  uint32_t ino;
};

int slot_at(const dir_cursor *c, unsigned s, const uint8_t **slot)
{
  if (s == 0 || s >= c->nslots)
    return corrupt("jfs: directory slot %u outside a page of %u slots", s,
                   (unsigned) c->nslots);
  *slot = c->slots + (size_t) s * dt_slot;
  return vesk_err_success;
}

// Reads a dtree page and checks that its sorted table lies inside it.
int read_page(dir_cursor *c, uint64_t block)
{
  volume *v = c->v;
  if (vesk_disk_read(v->disk, block_sector(v, block), 0, v->bsize, c->page.get()))
    return vesk_errno;
  const uint8_t *p = c->page.get();
  unsigned count = p[dtp_count], table = p[dtp_sorted_slot];
  size_t nslots = v->bsize / dt_slot;
  if (table == 0 || (size_t) table * dt_slot + count > v->bsize)
    return corrupt("jfs: directory page %llu: %u entries from slot %u, room for %u slots",
                   (unsigned long long) block, count, table, (unsigned) nslots);
  c->page_block = block;
  c->slots = p;
  c->nslots = nslots;
  c->sorted = p + (size_t) table * dt_slot;
  c->count = count;
  c->index = 0;
  return vesk_err_success;
}

// Opens the directory whose inode is given: the first leaf, reached by
// the leftmost child of each level.
int open_dir(volume *v, const uint8_t *inode, dir_cursor *c)
{
  c->v = v;
  vesk_memcpy(c->inode, inode, inode_size);
  if ((inode_mode(inode) & mode_type) != mode_dir)
    return vesk_error(vesk_err_wrong_type, "not a directory");
  const uint8_t *root = c->inode + ino_tree;
  c->slots = root;
  c->nslots = dt_root_slots;
  c->sorted = root + dtr_sorted;
  c->count = root[dtr_count];
  c->index = 0;
  if (c->count > dt_root_slots - 1)
    return corrupt("jfs: directory root holds %u entries, room for %u", c->count,
                   (unsigned) dt_root_slots - 1);
  if (root[dtr_flags] & bt_leaf)
    return vesk_err_success;
  if (c->count == 0)
    return vesk_err_success;
  c->page.reset((uint8_t *) vesk_malloc(v->bsize));
  if (!c->page)
    return vesk_errno;
  for (unsigned depth = 1;; depth++) {
    const uint8_t *entry = nullptr;
    if (slot_at(c, c->sorted[0], &entry))
      return vesk_errno;
    if (depth >= max_tree_depth)
      return corrupt("jfs: directory tree deeper than %u levels", max_tree_depth);
    if (read_page(c, pxd_address(entry)))
      return vesk_errno;
    if (c->page.get()[dtp_flags] & bt_leaf)
      return vesk_err_success;
    if (c->count == 0)
      return corrupt("jfs: empty directory page %llu", (unsigned long long) c->page_block);
  }
}

// The next entry's name and inode number; *end at the end.
int next_entry(dir_cursor *c, bool *end)
{
  volume *v = c->v;
  *end = false;
  for (;;) {
    if (c->index >= c->count) {
      if (!c->page) {
        *end = true;
        return vesk_err_success;
      }
      uint64_t next = vesk_le64(c->page.get() + dtp_next);
      if (next == 0) {
        *end = true;
        return vesk_err_success;
      }
      // The page after this one must name it as its predecessor: each page
      // is then entered from one page only, and the first leaf (which has
      // none) never again, so the chain cannot return to a page once left.
      uint64_t left = c->page_block;
      if (read_page(c, next))
        return vesk_errno;
      if (vesk_le64(c->page.get() + dtp_prev) != left)
        return corrupt("jfs: directory page %llu does not follow page %llu",
                       (unsigned long long) next, (unsigned long long) left);
      if (!(c->page.get()[dtp_flags] & bt_leaf))
        return corrupt("jfs: directory page %llu is not a leaf", (unsigned long long) next);
      continue;
    }
    const uint8_t *leaf = nullptr;
    if (slot_at(c, c->sorted[c->index], &leaf))
      return vesk_errno;
    unsigned length = leaf[5];
    if (length == 0) {
      c->index++;
      continue;
    }
    uint16_t units[max_name_units];
    unsigned got = length < v->leaf_units ? length : v->leaf_units;
    for (unsigned i = 0; i < got; i++)
      units[i] = vesk_le16(leaf + 6 + 2 * i);
    c->ino = vesk_le32(leaf);
    unsigned slot = leaf[4];
    // Each continuation slot takes 15 more units, so this ends.
    while (slot != no_slot && got < length) {
      const uint8_t *cont = nullptr;
      if (slot_at(c, slot, &cont))
        return vesk_errno;
      unsigned take = length - got < cont_units ? length - got : cont_units;
      for (unsigned i = 0; i < take; i++)
        units[got + i] = vesk_le16(cont + 2 + 2 * i);
      got += take;
      slot = cont[0];
    }
    c->index++;
    *vesk_utf16_to_utf8((uint8_t *) c->name, units, got) = '\0';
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

int walk(volume *v, const char *path, const char *whole, uint32_t start);

int follow_link(volume *v, const char *whole, uint32_t dir_ino)
{
  if (++v->links > max_links)
    return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
  uint64_t size = inode_file_size(v->inode);
  if (size > max_symlink)
    return corrupt("jfs: symbolic link of %llu bytes", (unsigned long long) size);
  vesk_unique_ptr<char> target((char *) vesk_malloc((size_t) size + 1));
  if (!target)
    return vesk_errno;
  // A target shorter than the inode's data area lies there (with its
  // terminator); a longer one is stored in blocks.
  if (size < ino_inline_len) {
    vesk_memcpy(target.get(), v->inode + ino_xtree_root, (size_t) size);
  } else if (read_current(v, nullptr, nullptr, 0, size, target.get()) != (vesk_ssize_t) size) {
    return vesk_errno ? vesk_errno : corrupt("jfs: short symbolic link");
  }
  target.get()[size] = '\0';
  return walk(v, target.get(), whole, target.get()[0] == '/' ? root_ino : dir_ino);
}

// Walks `path` from inode `start`; the inode reached is left in v->inode.
// `whole` is the path the caller gave, for messages.
int walk(volume *v, const char *path, const char *whole, uint32_t start)
{
  if (read_inode(v, start, v->inode))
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
    size_t len = (size_t) (end - p);
    if (len == 1 && p[0] == '.') {
      if ((inode_mode(v->inode) & mode_type) != mode_dir)
        return vesk_error(vesk_err_wrong_type, "not a directory");
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      if ((inode_mode(v->inode) & mode_type) != mode_dir)
        return vesk_error(vesk_err_wrong_type, "not a directory");
      if (read_inode(v, vesk_le32(v->inode + ino_tree + dtr_parent), v->inode))
        return vesk_errno;
    } else {
      uint32_t dir_ino, ino;
      {
        dir_cursor c{};
        if (open_dir(v, v->inode, &c))
          return vesk_errno;
        for (;;) {
          bool last = false;
          if (next_entry(&c, &last))
            return vesk_errno;
          if (last)
            return vesk_error(vesk_err_not_found, "file `%s' not found", whole);
          if (same_name(v, p, len, c.name))
            break;
        }
        dir_ino = vesk_le32(c.inode + ino_number);
        ino = c.ino;
      }
      if (read_inode(v, ino, v->inode))
        return vesk_errno;
      if ((inode_mode(v->inode) & mode_type) == mode_symlink && follow_link(v, whole, dir_ino))
        return vesk_errno;
    }
    p = end;
  }
}

int jfs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
            void *hook_data)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  if (v && !walk(v, path, path, root_ino)) {
    dir_cursor c{};
    if (!open_dir(v, v->inode, &c)) {
      for (;;) {
        bool end = false;
        if (next_entry(&c, &end) || end)
          break;
        uint8_t child[inode_size];
        if (read_inode(v, c.ino, child))
          break;
        struct vesk_dir_entry_info info = {};
        info.is_dir = (inode_mode(child) & mode_type) == mode_dir;
        info.has_mtime = 1;
        info.mtime = (int64_t) vesk_le32(child + ino_mtime);
        if (hook(c.name, &info, hook_data))
          break;
      }
    }
  }
  vesk_free(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int jfs_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(file->device->disk);
  if (v && !walk(v, path, path, root_ino)) {
    if ((inode_mode(v->inode) & mode_type) == mode_file) {
      file->data = v;
      file->size = inode_file_size(v->inode);
      file->offset = 0;
      return vesk_err_success;
    }
    vesk_error(vesk_err_wrong_type, "not a regular file");
  }
  vesk_free(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

vesk_ssize_t jfs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *v = (volume *) file->data;
  return read_current(v, file->read_notify, file->read_notify_data, file->offset, len, buf);
}

int jfs_close(struct vesk_file *file)
{
  vesk_free(file->data);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int jfs_label(struct vesk_device *device, char **label)
{
  volume *v = mount(device->disk);
  *label = nullptr;
  if (v) {
    if (v->sb[sb_label] >= 0x20) {
      *label = vesk_strndup((const char *) v->sb + sb_label, sb_label_len);
    } else {
      size_t n = 0;
      while (n < sb_old_label_len && v->sb[sb_old_label + n])
        n++;
      while (n > 0 && v->sb[sb_old_label + n - 1] == ' ')
        n--;
      *label = vesk_strndup((const char *) v->sb + sb_old_label, n);
    }
  }
  vesk_free(v);
  return vesk_errno;
}

int jfs_uuid(struct vesk_device *device, char **uuid)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  *uuid = v ? vesk_fshelp_uuid_text(v->sb + sb_uuid) : nullptr;
  vesk_free(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

struct vesk_fs jfs_fs = {
  nullptr, nullptr, "jfs", jfs_dir, jfs_open, jfs_read, jfs_close,
  jfs_label, jfs_uuid, nullptr, nullptr, 1, 1,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_jfs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&jfs_fs);
}

extern "C" VESK_EXPORT void vesk_jfs_fini(void)
{
  vesk_fs_unregister(&jfs_fs);
}
