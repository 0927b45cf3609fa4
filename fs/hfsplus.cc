// HFS+ and HFSX, read only, also when wrapped in an HFS volume: the volume
// header, the catalog, extents-overflow and attributes B-trees, forks of
// eight extents continued in the extents-overflow tree, names in UTF-16.
// A path's names are looked up through the catalog B-tree (the record a
// listing of the folder would meet, read directly); a name the tree does
// not lead to is looked for record by record, from where the last lookup
// in the folder ended. The "hfspluscomp" module reads files stored
// compressed through two hooks. The operations are the driver shell's;
// every one mounts the volume afresh, an open file keeps its own.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/hfsplus.h>
#include <vesk/mm.h>
#include <vesk/print.h>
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

constexpr vesk_disk_addr_t header_sector = 2;
constexpr size_t header_size = 512;

// HFS wrapper: the master directory block of an HFS volume that holds an
// HFS+ volume in one of its extents.
constexpr size_t mdb_signature = 0;
constexpr size_t mdb_block_size = 20;
constexpr size_t mdb_first_sector = 28;
constexpr size_t mdb_embed_signature = 124;
constexpr size_t mdb_embed_start = 126;
constexpr uint16_t hfs_signature = 0x4244;      // "BD"
constexpr uint16_t hfsplus_signature = 0x482B;  // "H+"
constexpr uint16_t hfsx_signature = 0x4858;     // "HX"

// Volume header.
constexpr size_t vh_signature = 0;
constexpr size_t vh_mtime = 20;
constexpr size_t vh_block_size = 40;
constexpr size_t vh_finder_words_6_7 = 104;
constexpr size_t vh_extents_fork = 192;
constexpr size_t vh_catalog_fork = 272;
constexpr size_t vh_attributes_fork = 352;
constexpr size_t fork_data_size = 80;
static_assert(vh_attributes_fork + fork_data_size <= header_size);
// Fork data: logical size, clump size, total blocks, eight extents.
constexpr size_t fork_logical = 0;
constexpr size_t fork_extents = 16;
static_assert(fork_extents + VESK_HFSPLUS_EXTENTS_SIZE == fork_data_size);

// B-tree node descriptor.
constexpr size_t nd_next = 0;
constexpr size_t nd_kind = 8;
constexpr size_t nd_height = 9;
constexpr size_t nd_count = 10;
constexpr size_t nd_size = 14;
constexpr int8_t kind_leaf = -1;
constexpr int8_t kind_index = 0;
// Header record, at byte 14 of the tree file.
constexpr size_t hdr_offset = nd_size;
constexpr size_t hdr_size = 42;
constexpr size_t hdr_root = 2;
constexpr size_t hdr_node_size = 18;
constexpr size_t hdr_compare_type = 37;
constexpr uint8_t compare_binary = 0xBC;
// The format's node sizes: 512 bytes to 32 KiB.
constexpr uint32_t min_node_size = 512;
// Searches descend one level per step; B-trees are far lower than this.
constexpr unsigned max_height = 16;

// Keys.
constexpr size_t ck_parent = 2;
constexpr size_t ck_name_len = 6;
constexpr size_t ck_name = 8;
constexpr size_t ek_fork = 2;
constexpr size_t ek_file_id = 4;
constexpr size_t ek_start = 8;
constexpr size_t ek_size = 12;
constexpr size_t ak_file_id = 4;
constexpr size_t ak_name_len = 12;
constexpr size_t ak_name = 14;

// Catalog records.
constexpr uint16_t rec_folder = 1;
constexpr uint16_t rec_file = 2;
constexpr uint16_t rec_folder_thread = 3;
constexpr size_t cr_id = 8;
constexpr size_t cr_mtime = 16;
constexpr size_t folder_record = 20;
constexpr size_t file_mode = 42;
constexpr size_t file_special = 44;
constexpr size_t file_type = 48;
constexpr size_t file_creator = 52;
constexpr size_t file_data_fork = 88;
constexpr size_t file_resource_fork = 168;
constexpr size_t file_record = file_resource_fork + fork_data_size;
constexpr size_t thread_parent = 4;
constexpr size_t thread_record = thread_parent + 4;

constexpr uint16_t mode_type = 0xF000;
constexpr uint16_t mode_file = 0x8000;
constexpr uint16_t mode_symlink = 0xA000;

// Hard links: a file record of this type and creator stands for the file
// "iNode<number>" of the metadata folder, <number> in its special field.
constexpr uint32_t hardlink_type = 0x686C6E6B;     // "hlnk"
constexpr uint32_t hardlink_creator = 0x6866732B;  // "hfs+"
constexpr char16_t metadata_folder[] = u"\0\0\0\0HFS+ Private Data";
constexpr size_t metadata_folder_len = sizeof metadata_folder / 2 - 1;

// The most units a name has.
constexpr size_t max_name_units = 255;

struct vesk_dl *my_mod;

int key_beyond_node() { return vesk_corrupt("HFS+ key beyond end of node"); }

// What a comparison returns for a key too short for its fields.
int bad_key()
{
  key_beyond_node();
  return VESK_HFSPLUS_BAD_KEY;
}

typedef vesk_hfsplus_node node;
typedef vesk_hfsplus_volume volume;
typedef vesk_hfsplus_search_key search_key;

// The data fork's extents and size from fork data.
void take_fork(const uint8_t *fork, uint8_t *extents, uint64_t *size)
{
  vesk_memcpy(extents, fork + fork_extents, VESK_HFSPLUS_EXTENTS_SIZE);
  *size = vesk_be64(fork + fork_logical);
}

// Compares two runs of big-endian units; the shorter name is the smaller
// when one begins the other.
int compare_names(const uint8_t *a, size_t na, const uint16_t *b, size_t nb)
{
  size_t common = na < nb ? na : nb;
  for (size_t i = 0; i < common; i++) {
    uint16_t x = vesk_be16(a + 2 * i), y = vesk_be16(b + i);
    if (x != y)
      return x < y ? -1 : 1;
  }
  return na == nb ? 0 : na < nb ? -1 : 1;
}

int compare_ids(uint32_t a, uint32_t b) { return a == b ? 0 : a < b ? -1 : 1; }

// The case folding of HFS+ names (a case-insensitive volume orders its
// catalog by it): the letters of the alphabets that have case are folded
// to lower case, the ones that decompose excepted (names are kept
// decomposed, so those never occur); a few formatting characters are
// passed over; 0 sorts after everything. A name this folds otherwise than
// the volume's writer did is still found, by the lookup's scan.
uint16_t fold(uint16_t c)
{
  if (c == 0)
    return 0xFFFF;
  if ((c >= 'A' && c <= 'Z') || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2)
      || (c >= 0x410 && c <= 0x42F && c != 0x419) || (c >= 0xFF21 && c <= 0xFF3A))
    return c + 0x20;
  switch (c) {
  case 0xC6: case 0xD0: case 0xD8: case 0xDE: return c + 0x20;
  case 0x110: case 0x126: case 0x132: case 0x13F: case 0x141: case 0x14A: case 0x152:
  case 0x166: return c + 1;
  case 0x402: case 0x404: case 0x405: case 0x406: case 0x408: case 0x409: case 0x40A:
  case 0x40B: case 0x40F: return c + 0x50;
  }
  if ((c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)
      || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF)
    return 0;
  return c;
}

// Two runs of big-endian units in the order of their folded units; the
// shorter name is the smaller when one begins the other.
int compare_folded(const uint8_t *a, size_t na, const uint16_t *b, size_t nb)
{
  size_t i = 0, j = 0;
  for (;;) {
    uint16_t x = 0, y = 0;
    while (x == 0 && i < na)
      x = fold(vesk_be16(a + 2 * i++));
    while (y == 0 && j < nb)
      y = fold(vesk_be16(b + j++));
    if (x != y)
      return x < y ? -1 : 1;
    if (x == 0)
      return 0;
  }
}

// The catalog comparison: parent id, then the names as `names` orders
// them.
template <int (*names)(const uint8_t *, size_t, const uint16_t *, size_t)>
int compare_catalog_by(const uint8_t *key, size_t size, const search_key *k)
{
  if (size < ck_name)
    return bad_key();
  int c = compare_ids(vesk_be32(key + ck_parent), k->u.catalog.parent);
  if (c)
    return c;
  size_t n = vesk_be16(key + ck_name_len);
  if (ck_name + 2 * n > size)
    return bad_key();
  return names(key + ck_name, n, k->u.catalog.name, k->u.catalog.name_len);
}

// Binary (the order the format's searches use, and HFSX's own when it
// says so), and case folded.
constexpr vesk_hfsplus_compare_t compare_catalog = compare_catalog_by<compare_names>;
constexpr vesk_hfsplus_compare_t compare_catalog_folded = compare_catalog_by<compare_folded>;

int compare_parent(const uint8_t *key, size_t size, const search_key *k)
{
  if (size < ck_name)
    return bad_key();
  return compare_ids(vesk_be32(key + ck_parent), k->u.catalog.parent);
}

int compare_extents(const uint8_t *key, size_t size, const search_key *k)
{
  if (size < ek_size)
    return bad_key();
  int c = compare_ids(vesk_be32(key + ek_file_id), k->u.extents.file_id);
  if (c)
    return c;
  if (key[ek_fork] != k->u.extents.fork_type)
    return key[ek_fork] < k->u.extents.fork_type ? -1 : 1;
  return compare_ids(vesk_be32(key + ek_start), k->u.extents.start_block);
}

}  // namespace

extern "C" {

int (*vesk_hfsplus_open_compressed)(struct vesk_hfsplus_node *node);
vesk_ssize_t (*vesk_hfsplus_read_compressed)(struct vesk_hfsplus_node *node, vesk_off_t pos,
                                             vesk_off_t len, char *buf);

int vesk_hfsplus_compare_attribute(const uint8_t *key, size_t size,
                                   const struct vesk_hfsplus_search_key *k)
{
  if (size < ak_name)
    return bad_key();
  int c = compare_ids(vesk_be32(key + ak_file_id), k->u.attribute.file_id);
  if (c)
    return c;
  size_t n = vesk_be16(key + ak_name_len);
  if (ak_name + 2 * n > size)
    return bad_key();
  return compare_names(key + ak_name, n, k->u.attribute.name, k->u.attribute.name_len);
}

int vesk_hfsplus_record(const struct vesk_hfsplus_tree *tree, const uint8_t *nd, uint64_t index,
                        const uint8_t **key, size_t *key_size, const uint8_t **data,
                        size_t *data_size)
{
  const size_t size = tree->node_size;
  const uint64_t count = vesk_be16(nd + nd_count);
  // Records end where the offset table begins.
  if (index >= count || nd_size + 2 * count > size)
    return key_beyond_node();
  const size_t end = size - 2 * count;
  size_t off = vesk_be16(nd + size - 2 - 2 * index);
  if (off < nd_size || off + 2 > end)
    return key_beyond_node();
  size_t klen = vesk_be16(nd + off);
  size_t at = off + 2 + ((klen + 1) & ~(size_t) 1);
  if (off + 2 + klen > end || at > end)
    return key_beyond_node();
  *key = nd + off;
  *key_size = 2 + klen;
  if (data) {
    *data = nd + at;
    *data_size = end - at;
  }
  return vesk_err_success;
}

}  // extern "C"

namespace {

// Allocation block of fork block n of a node (fshelp's get_block).
// The disk block of fork block n; with run, also how many blocks from n
// on its extent continues.
vesk_disk_addr_t fork_block(vesk_fshelp_node_t fnode, vesk_disk_addr_t n, vesk_disk_addr_t *run)
{
  auto *nd = (node *) fnode;
  *run = 1;
  volume *v = nd->volume;
  const uint8_t fork_type = nd->compressed ? 0xFF : 0x00;
  uint8_t ext[VESK_HFSPLUS_EXTENTS_SIZE];
  vesk_memcpy(ext, nd->compressed ? nd->resource_extents : nd->extents, sizeof ext);
  uint64_t left = n;
  for (bool first = true;; first = false) {
    uint64_t covered = 0;
    for (size_t i = 0; i < sizeof ext; i += 8) {
      uint64_t start = vesk_be32(ext + i), count = vesk_be32(ext + i + 4);
      if (left < count) {
        // Block 0 reads as a hole, and only that one block of the extent.
        if (start + left != 0)
          *run = count - left;
        return start + left;
      }
      left -= count;
      covered += count;
    }
    if (nd->id == VESK_HFSPLUS_EXTENTS_ID) {
      vesk_error(vesk_err_read_failed, "extra extents found in an extend overflow file");
      return ~(vesk_disk_addr_t) 0;
    }
    if (!v->extents_ready) {
      vesk_corrupt("attempted to read extent overflow tree before loading");
      return ~(vesk_disk_addr_t) 0;
    }
    // A record whose extents are all empty would be asked for again and
    // again: the fork must advance.
    if (!first && covered == 0) {
      vesk_corrupt("HFS+ extents record of file %u maps no blocks", nd->id);
      return ~(vesk_disk_addr_t) 0;
    }
    search_key k{};
    k.u.extents.file_id = nd->id;
    k.u.extents.fork_type = fork_type;
    k.u.extents.start_block = (uint32_t) (n - left);
    uint8_t *found = nullptr;
    uint64_t index = 0;
    const uint8_t *key, *data;
    size_t key_size, data_size;
    bool ok = n - left <= UINT32_MAX
              && vesk_hfsplus_btree_search(&v->extents, &k, compare_extents, &found, &index) == 0
              && found
              && vesk_hfsplus_record(&v->extents, found, index, &key, &key_size, &data,
                                     &data_size) == 0
              && data_size >= sizeof ext;
    if (ok)
      vesk_memcpy(ext, data, sizeof ext);
    vesk_free(found);
    if (!ok) {
      vesk_error(vesk_err_read_failed,
                 "no block found for the file id 0x%x and the block offset 0x%lu", nd->id,
                 (unsigned long) n);
      return ~(vesk_disk_addr_t) 0;
    }
  }
}

}  // namespace

extern "C" vesk_ssize_t vesk_hfsplus_read_file(struct vesk_hfsplus_node *nd,
                                               vesk_disk_read_hook_t notify, void *notify_data,
                                               vesk_off_t pos, vesk_off_t len, char *buf)
{
  volume *v = nd->volume;
  return vesk_fshelp_read_file_runs(v->disk, (vesk_fshelp_node_t) nd, notify, notify_data, pos,
                                    len, buf, fork_block,
                                    nd->compressed ? nd->resource_size : nd->size,
                                    (int) v->log2_block_size - 9, v->embedded_offset);
}

namespace {

// The search of vesk_hfsplus_btree_search; *at is the number of the leaf
// node found.
int search_tree(vesk_hfsplus_tree *tree, const vesk_hfsplus_search_key *k,
                vesk_hfsplus_compare_t compare, uint8_t **found, uint64_t *found_index,
                uint32_t *at)
{
  *found = nullptr;
  *found_index = 0;
  const uint64_t size = tree->node_size;
  if (size == 0)
    return vesk_err_success;
  vesk_unique_ptr<uint8_t> nd((uint8_t *) vesk_malloc(size));
  if (!nd)
    return vesk_errno;
  uint32_t current = tree->root;
  // Child links that come back to a node met before would descend for
  // ever.
  chain_guard guard;
  unsigned height = 0;
  for (bool top = true;; top = false) {
    if (!guard.next(current))
      return vesk_corrupt("HFS+ btree loop");
    if (vesk_hfsplus_read_file(&tree->file, nullptr, nullptr, (uint64_t) current * size, size,
                               (char *) nd.get())
        != (vesk_ssize_t) size)
      return vesk_corrupt("couldn't read i-node");
    const uint8_t *b = nd.get();
    int8_t kind = (int8_t) b[nd_kind];
    unsigned h = b[nd_height];
    // Each step goes exactly one level down, so every search ends.
    if (!top && h + 1 != height)
      return vesk_corrupt("HFS+ B-tree node %u of height %u under height %u", current, h, height);
    if (kind == kind_index && (h < 2 || h > max_height))
      return vesk_corrupt("HFS+ B-tree index node %u of height %u, not from 2 to %u", current, h,
                          max_height);
    height = h;
    bool chose = false;
    unsigned count = vesk_be16(b + nd_count);
    for (unsigned i = 0; i < count && (kind == kind_leaf || kind == kind_index); i++) {
      const uint8_t *key;
      size_t key_size;
      if (vesk_hfsplus_record(tree, b, i, &key, &key_size, nullptr, nullptr))
        return vesk_errno;
      int c = compare(key, key_size, k);
      if (c == VESK_HFSPLUS_BAD_KEY)
        return vesk_errno;
      if (kind == kind_leaf) {
        if (c == 0) {
          *found = nd.release();
          *found_index = i;
          *at = current;
          return vesk_err_success;
        }
        if (c > 0)
          break;
        continue;
      }
      if (c > 0)
        break;
      if (key + key_size + 4 > b + size)
        return key_beyond_node();
      current = vesk_be32(key + key_size);
      chose = true;
    }
    if (!chose)
      return vesk_err_success;
  }
}

}  // namespace

extern "C" int vesk_hfsplus_btree_search(struct vesk_hfsplus_tree *tree,
                                         const struct vesk_hfsplus_search_key *k,
                                         vesk_hfsplus_compare_t compare, uint8_t **found,
                                         uint64_t *found_index)
{
  uint32_t at;
  return search_tree(tree, k, compare, found, found_index, &at);
}

namespace {

// One record of a leaf, as a walk meets it.
struct leaf_record {
  const uint8_t *key;
  size_t key_size;
  const uint8_t *data;
  size_t data_size;
  uint32_t node;  // the leaf's number
  uint64_t index;
};

// The records of the leaf `nd` (number `node_no`) from `first` on, then of
// the leaves its next links lead to. hook(leaf_record) returns non-zero to
// stop. Returns 1 when stopped (or a node could not be read), else 0;
// failures leave the error set.
template <typename Hook>
int walk_records(vesk_hfsplus_tree *tree, uint8_t *nd, uint32_t node_no, uint64_t first,
                 Hook &&hook)
{
  const uint64_t size = tree->node_size;
  // A chain of next links that comes back to a leaf met before would be
  // walked for ever.
  chain_guard guard;
  guard.next(node_no);
  for (;;) {
    unsigned count = vesk_be16(nd + nd_count);
    for (uint64_t i = first; i < count; i++) {
      leaf_record r{nullptr, 0, nullptr, 0, node_no, i};
      if (vesk_hfsplus_record(tree, nd, i, &r.key, &r.key_size, &r.data, &r.data_size))
        return 1;
      if (hook(r))
        return 1;
    }
    uint32_t next = vesk_be32(nd + nd_next);
    if (next == 0)
      return 0;
    if (!guard.next(next)) {
      vesk_corrupt("HFS+ btree loop");
      return 0;
    }
    if (vesk_hfsplus_read_file(&tree->file, nullptr, nullptr, (uint64_t) next * size, size,
                               (char *) nd)
        != (vesk_ssize_t) size) {
      if (!vesk_errno)
        vesk_corrupt("couldn't read i-node");
      return 1;
    }
    if ((int8_t) nd[nd_kind] != kind_leaf) {
      vesk_corrupt("HFS+ leaf chain reaches node %u of kind %d", next, (int8_t) nd[nd_kind]);
      return 1;
    }
    node_no = next;
    first = 0;
  }
}

void set_tree_file(volume *v, vesk_hfsplus_tree *tree, uint32_t id, size_t fork)
{
  tree->file.volume = v;
  tree->file.id = id;
  take_fork(v->header + fork, tree->file.extents, &tree->file.size);
}

// Reads a tree's header record; false when it cannot be read or gives a
// node size the format does not have.
bool read_tree_header(vesk_hfsplus_tree *tree, uint8_t *header)
{
  if (vesk_hfsplus_read_file(&tree->file, nullptr, nullptr, hdr_offset, hdr_size,
                             (char *) header)
      != (vesk_ssize_t) hdr_size)
    return false;
  tree->root = vesk_be32(header + hdr_root);
  tree->node_size = vesk_be16(header + hdr_node_size);
  if (tree->node_size < min_node_size) {
    vesk_dprintf("hfsplus", "B-tree of file %u has nodes of %llu bytes\n", tree->file.id,
                 (unsigned long long) tree->node_size);
    return false;
  }
  return true;
}

// Reads the volume header (through an HFS wrapper) and the trees' headers
// into v. Returns an error code; a volume that is no HFS+ one gives "not a
// HFS+ filesystem".
int read_volume(volume *v)
{
  if (vesk_disk_read(v->disk, header_sector, 0, header_size, v->header))
    return vesk_errno;
  if (vesk_be16(v->header + mdb_signature) == hfs_signature) {
    if (vesk_be16(v->header + mdb_embed_signature) != hfsplus_signature)
      return vesk_corrupt("not a HFS+ filesystem");
    v->embedded_offset = vesk_be16(v->header + mdb_first_sector)
                         + (uint64_t) vesk_be16(v->header + mdb_embed_start)
                               * (vesk_be32(v->header + mdb_block_size) >> 9);
    if (vesk_disk_read(v->disk, v->embedded_offset + header_sector, 0, header_size, v->header))
      return vesk_errno;
  }
  uint16_t sig = vesk_be16(v->header + vh_signature);
  uint32_t bs = vesk_be32(v->header + vh_block_size);
  if ((sig != hfsplus_signature && sig != hfsx_signature) || bs < 512 || (bs & (bs - 1))) {
    vesk_dprintf("hfsplus", "signature %04x, allocation blocks of %u bytes\n", sig, bs);
    return vesk_corrupt("not a HFS+ filesystem");
  }
  vesk_fs_recognised();
  while ((1u << v->log2_block_size) < bs)
    v->log2_block_size++;
  set_tree_file(v, &v->catalog, VESK_HFSPLUS_CATALOG_ID, vh_catalog_fork);
  set_tree_file(v, &v->attributes, VESK_HFSPLUS_ATTRIBUTES_ID, vh_attributes_fork);
  set_tree_file(v, &v->extents, VESK_HFSPLUS_EXTENTS_ID, vh_extents_fork);
  uint8_t header[hdr_size];
  uint8_t descriptor[nd_size];
  bool ok = read_tree_header(&v->catalog, header);
  v->case_sensitive = sig == hfsx_signature && header[hdr_compare_type] == compare_binary;
  ok = ok && read_tree_header(&v->extents, header)
       && vesk_hfsplus_read_file(&v->extents.file, nullptr, nullptr, 0, nd_size,
                                 (char *) descriptor)
              == (vesk_ssize_t) nd_size;
  if (!ok)
    return vesk_errno ? vesk_errno : vesk_corrupt("not a HFS+ filesystem");
  v->extents_ready = 1;
  if (!read_tree_header(&v->attributes, header)) {
    // A volume without an attributes file has no compressed files; one
    // whose attributes file cannot be read may have.
    if (v->attributes.file.size)
      v->attributes_error = vesk_errno;
    vesk_errno = vesk_err_success;
    v->attributes.root = 0;
    v->attributes.node_size = 0;
  }
  v->root.volume = v;
  v->root.id = VESK_HFSPLUS_ROOT_ID;
  return vesk_err_success;
}

// A mount context, and what one operation learns on the way.
struct mounted {
  volume v;
  uint32_t metadata_id;  // of the folder of hard links' files; 0: none
  bool metadata_looked;
};

mounted *mounted_of(volume *v) { return (mounted *) v; }

volume *mount(struct vesk_disk *disk)
{
  vesk_unique_ptr<mounted> m((mounted *) vesk_zalloc(sizeof(mounted)));
  if (!m)
    return nullptr;
  m->v.disk = disk;
  if (read_volume(&m->v)) {
    // A read past the partition's end: no HFS+ volume here.
    if (vesk_errno == vesk_err_range)
      vesk_corrupt_because("not a HFS+ filesystem");
    return nullptr;
  }
  return &m.release()->v;
}

bool hard_link(const uint8_t *file)
{
  return vesk_be32(file + file_type) == hardlink_type
         && vesk_be32(file + file_creator) == hardlink_creator;
}

// The node's time: the date less the epoch, modulo 2^32 (its field has 32
// bits); mac_time(node_date(t)) gives the date's time back whole.
int32_t entry_time(uint32_t date) { return (int32_t) (date - mac_epoch_offset); }
uint32_t node_date(int32_t t) { return (uint32_t) t + mac_epoch_offset; }

node *new_node(volume *v)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (n)
    n->volume = v;
  return n;
}

void fill_file_node(node *n, const uint8_t *rec)
{
  n->id = vesk_be32(rec + cr_id);
  n->mtime = entry_time(vesk_be32(rec + cr_mtime));
  take_fork(rec + file_data_fork, n->extents, &n->size);
  take_fork(rec + file_resource_fork, n->resource_extents, &n->resource_size);
}

// A file record whose mode has no type bits had its permissions never set
// (classic Mac OS and writers that leave the BSD fields zero store every
// file that way): it is an ordinary file. Devices, sockets and FIFOs have
// no contents to read and stay hidden.
int kind_of_mode(uint16_t mode)
{
  switch (mode & mode_type) {
  case 0:
  case mode_file: return vesk_fshelp_kind_file;
  case mode_symlink: return vesk_fshelp_kind_symlink;
  default: return vesk_fshelp_kind_skip;
  }
}

// The catalog id of the metadata folder that holds the files of hard
// links: found by listing the root (its name sorts differently in the
// case-folding order of HFS+ than in our comparison), once per operation.
uint32_t metadata_folder_id(volume *v)
{
  mounted *m = mounted_of(v);
  if (m->metadata_looked)
    return m->metadata_id;
  m->metadata_looked = true;
  search_key k{};
  k.u.catalog.parent = VESK_HFSPLUS_ROOT_ID;
  uint8_t *nd = nullptr;
  uint64_t index;
  uint32_t at;
  uint32_t id = 0;
  if (search_tree(&v->catalog, &k, compare_catalog, &nd, &index, &at) == 0 && nd)
    walk_records(&v->catalog, nd, at, index, [&](const leaf_record &r) {
      if (vesk_be32(r.key + ck_parent) != VESK_HFSPLUS_ROOT_ID)
        return 1;
      size_t n = vesk_be16(r.key + ck_name_len);
      if (n != metadata_folder_len || ck_name + 2 * n > r.key_size || r.data_size < folder_record
          || vesk_be16(r.data) != rec_folder)
        return 0;
      for (size_t i = 0; i < n; i++)
        if (vesk_be16(r.key + ck_name + 2 * i) != (uint16_t) metadata_folder[i])
          return 0;
      id = vesk_be32(r.data + cr_id);
      return 1;
    });
  vesk_free(nd);
  vesk_errno = vesk_err_success;
  m->metadata_id = id;
  return id;
}

// Fills n from the file a hard link stands for; its kind, or 0 when that
// file cannot be found.
int resolve_hard_link(volume *v, uint32_t number, node *n)
{
  uint32_t folder = metadata_folder_id(v);
  if (!folder)
    return vesk_fshelp_kind_skip;
  char text[24];
  int len = vesk_snprintf(text, sizeof text, "iNode%u", number);
  uint16_t name[24];
  for (int i = 0; i < len; i++)
    vesk_put_be16(&name[i], (uint16_t) text[i]);
  search_key k{};
  k.u.catalog.parent = folder;
  k.u.catalog.name = name;
  k.u.catalog.name_len = (size_t) len;
  uint8_t *nd = nullptr;
  uint64_t index;
  const uint8_t *key, *data;
  size_t key_size, data_size;
  int kind = vesk_fshelp_kind_skip;
  if (vesk_hfsplus_btree_search(&v->catalog, &k, compare_catalog, &nd, &index) == 0 && nd
      && vesk_hfsplus_record(&v->catalog, nd, index, &key, &key_size, &data, &data_size) == 0
      && data_size >= file_record && vesk_be16(data) == rec_file) {
    fill_file_node(n, data);
    kind = kind_of_mode(vesk_be16(data + file_mode));
  }
  vesk_free(nd);
  if (kind == vesk_fshelp_kind_skip)
    vesk_dprintf("hfsplus", "hard link to %s: no such file\n", text);
  vesk_errno = vesk_err_success;
  return kind;
}

// A catalog record of directory `dir` as an entry: its name and kind (the
// node is made by make_node, only for the entries wanted).
struct catalog_entry {
  uint16_t type;
  int kind;
  vesk_unique_ptr<char> name;
};

// What a record of dir is: 1 an entry (in *e), 0 none to list (a record of
// another type, a thread, a file that is no file, a name holding a unit 0
// or whose room cannot be had), -1 the end of the directory or a failure
// (error state set).
int read_entry(const node *dir, const leaf_record &r, catalog_entry *e)
{
  if (r.key_size < ck_name || vesk_be32(r.key + ck_parent) != dir->id)
    return -1;
  if (r.data_size < 2)
    return 0;
  e->type = vesk_be16(r.data);
  if (e->type == rec_folder) {
    if (r.data_size < folder_record) {
      vesk_corrupt_value("record size", r.data_size, folder_record,
                         "HFS+ folder record of folder %u ends at its node", dir->id);
      return -1;
    }
    e->kind = vesk_fshelp_kind_dir;
  } else if (e->type == rec_file) {
    if (r.data_size < file_record) {
      vesk_corrupt_value("record size", r.data_size, file_record,
                         "HFS+ file record in folder %u ends at its node", dir->id);
      return -1;
    }
    e->kind = kind_of_mode(vesk_be16(r.data + file_mode));
    if (hard_link(r.data))
      e->kind = vesk_fshelp_kind_file;  // decided when the node is made
  } else {
    return 0;
  }
  if (e->kind == vesk_fshelp_kind_skip)
    return 0;
  size_t units = vesk_be16(r.key + ck_name_len);
  if (ck_name + 2 * units > r.key_size) {
    key_beyond_node();
    return -1;
  }
  const uint8_t *raw = r.key + ck_name;
  for (size_t i = 0; i < units; i++)
    if (vesk_be16(raw + 2 * i) == 0)
      return 0;
  // The path separator is shown as the Finder shows it.
  vesk_unique_ptr<uint8_t> shown((uint8_t *) vesk_malloc(2 * units + 2));
  e->name.reset(text_room(units, utf8_room_utf16(1)));
  if (!shown || !e->name) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  for (size_t i = 0; i < units; i++) {
    uint16_t u = vesk_be16(raw + 2 * i);
    vesk_put_be16(shown.get() + 2 * i, u == '/' ? ':' : u);
  }
  utf16_to_utf8(e->name.get(), shown.get(), units, utf16_order::big);
  if (!dir->volume->case_sensitive)
    e->kind |= vesk_fshelp_case_blind;
  return 1;
}

// The node of an entry read_entry took, with its kind in *kind (a hard
// link's is that of the file it stands for). Null when it cannot be had:
// *kind 0 when a hard link leads nowhere (the entry is left out), else
// with the error state set.
node *make_node(volume *v, const leaf_record &r, const catalog_entry &e, int *kind)
{
  *kind = e.kind;
  node *n = new_node(v);
  if (!n)
    return nullptr;
  if (e.type == rec_folder) {
    n->id = vesk_be32(r.data + cr_id);
    n->mtime = entry_time(vesk_be32(r.data + cr_mtime));
    return n;
  }
  if (!hard_link(r.data)) {
    fill_file_node(n, r.data);
    return n;
  }
  int k = resolve_hard_link(v, vesk_be32(r.data + file_special), n);
  if (k == vesk_fshelp_kind_skip) {
    vesk_free(n);
    *kind = 0;
    return nullptr;
  }
  *kind = k | (e.kind & vesk_fshelp_case_blind);
  return n;
}

// A directory's records from its thread record on, or from the record at
// `locator` (leaf node << 16 | index, as hint_locator gives it). Calls
// hook(leaf_record) for each until it returns non-zero; returns as
// walk_records does (1 also when the start cannot be found: error set).
template <typename Hook>
int walk_dir(const node *dir, uint64_t locator, Hook &&hook)
{
  volume *v = dir->volume;
  uint8_t *nd = nullptr;
  uint64_t index = locator & 0xFFFF;
  uint32_t at = (uint32_t) (locator >> 16);
  if (locator == 0) {
    search_key k{};
    k.u.catalog.parent = dir->id;
    if (search_tree(&v->catalog, &k, compare_catalog, &nd, &index, &at))
      return 1;
    if (!nd)
      return 0;
  } else {
    nd = (uint8_t *) vesk_malloc(v->catalog.node_size);
    if (!nd)
      return 1;
    // A leaf no longer there ends the walk: the hint was stale.
    if (vesk_hfsplus_read_file(&v->catalog.file, nullptr, nullptr,
                               (uint64_t) at * v->catalog.node_size, v->catalog.node_size,
                               (char *) nd)
            != (vesk_ssize_t) v->catalog.node_size
        || (int8_t) nd[nd_kind] != kind_leaf) {
      vesk_free(nd);
      return 1;
    }
  }
  int r = walk_records(&v->catalog, nd, at, index, hook);
  vesk_free(nd);
  return r;
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  volume *v = dir->volume;
  node *self = new_node(v);
  if (!self)
    return 1;
  vesk_memcpy(self, dir, sizeof(node));
  if (hook(".", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) self, hook_data))
    return 1;
  int result = 0;
  walk_dir(dir, 0, [&](const leaf_record &r) {
    if (r.data_size >= thread_record && vesk_be16(r.data) == rec_folder_thread
        && r.key_size >= ck_name && vesk_be32(r.key + ck_parent) == dir->id) {
      if (dir->id == VESK_HFSPLUS_ROOT_ID)
        return 0;
      node *parent = new_node(v);
      if (!parent)
        return 1;
      parent->id = vesk_be32(r.data + thread_parent);
      return result = hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) parent, hook_data);
    }
    catalog_entry e;
    int got = read_entry(dir, r, &e);
    if (got <= 0)
      return got < 0 ? 1 : 0;
    int kind;
    node *n = make_node(v, r, e, &kind);
    if (!n)
      return kind == 0 && !vesk_errno ? 0 : 1;
    return result = hook(e.name.get(), kind, (vesk_fshelp_node_t) n, hook_data);
  });
  return result;
}

// The name a path gives, as the units of a catalog key: '/' stands for
// ':' (the other way round from the listing). False when it is no valid
// UTF-8 or needs more than 255 units.
bool name_units(const char *name, uint16_t *units, size_t *n)
{
  size_t len = vesk_strlen(name);
  if (len > 4 * max_name_units || !vesk_is_valid_utf8((const uint8_t *) name, len))
    return false;
  uint32_t points[4 * max_name_units];
  size_t count = vesk_utf8_to_ucs4(points, len, (const uint8_t *) name, len, nullptr);
  *n = 0;
  for (size_t i = 0; i < count; i++) {
    uint32_t c = points[i] == ':' ? '/' : points[i];
    size_t need = c >= 0x10000 ? 2 : 1;
    if (*n + need > max_name_units || c == 0 || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      vesk_put_be16(&units[(*n)++], (uint16_t) (0xD800 | (c >> 10)));
      c = 0xDC00 | (c & 0x3FF);
    }
    vesk_put_be16(&units[(*n)++], (uint16_t) c);
  }
  return true;
}

// Looks the name up through the catalog B-tree, keyed by the folder and
// the name in the order the volume compares names (case folded, or binary
// on an HFSX volume that says so). The record found must be the entry a
// listing's search would take (the path walk matches names ignoring ASCII
// case only). Null when the tree does not lead to it.
node *index_find(node *dir, const char *want, int *kind)
{
  volume *v = dir->volume;
  uint16_t units[max_name_units];
  search_key k{};
  k.u.catalog.parent = dir->id;
  k.u.catalog.name = units;
  if (!name_units(want, units, &k.u.catalog.name_len))
    return nullptr;
  uint8_t *nd = nullptr;
  node *found = nullptr;
  leaf_record r{nullptr, 0, nullptr, 0, 0, 0};
  catalog_entry e;
  if (search_tree(&v->catalog, &k, v->case_sensitive ? compare_catalog : compare_catalog_folded,
                  &nd, &r.index, &r.node)
          == vesk_err_success
      && nd
      && vesk_hfsplus_record(&v->catalog, nd, r.index, &r.key, &r.key_size, &r.data, &r.data_size)
             == vesk_err_success
      && read_entry(dir, r, &e) == 1 && listing_name_matches(want, e.name.get(), e.kind))
    found = make_node(v, r, e, kind);
  vesk_free(nd);
  vesk_errno = vesk_err_success;
  return found;
}

uint64_t hint_locator(const leaf_record &r) { return (uint64_t) r.node << 16 | r.index; }

// Looks a name up record by record, from where the last lookup in the
// directory found its name (the shared resume hint). A position counts
// the records from the directory's thread record; its locator is where
// the record lies.
int scan_find(node *dir, const char *want, node **found, int *kind)
{
  volume *v = dir->volume;
  auto key = hint_dir_of("hfsplus", v->disk, vesk_be64(v->header + vh_finder_words_6_7), dir->id);
  return hinted_scan(key, [&](uint64_t from, uint64_t locator, hint_search &search) {
    uint64_t position = from;
    walk_dir(dir, from ? locator : 0, [&](const leaf_record &r) {
      // The folder's records are over.
      if (r.key_size < ck_name || vesk_be32(r.key + ck_parent) != dir->id)
        return 1;
      uint64_t fp = fingerprint(r.key, r.key_size);
      fp = fingerprint(r.data, r.data_size < file_record ? r.data_size : file_record, fp);
      hint_entry at{position, position + 1, fp, hint_locator(r)};
      position++;
      return search.visit(at, [&] {
        catalog_entry e;
        int got = read_entry(dir, r, &e);
        if (got <= 0)
          return got;
        if (!listing_name_matches(want, e.name.get(), e.kind))
          return 0;
        *found = make_node(v, r, e, kind);
        return *found ? 1 : *kind == 0 && !vesk_errno ? 0 : -1;
      }) ? 1 : 0;
    });
    return vesk_errno;
  });
}

// The path walk's lookup: through the catalog B-tree, else (or when the
// tree does not lead to the name) record by record. Reading the entry's
// own record through the tree gives the node a listing of the folder
// would give, without the listing.
int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  *found = nullptr;
  if (node *n = index_find(dir, name, kind)) {
    *found = (vesk_fshelp_node_t) n;
    return vesk_err_success;
  }
  vesk_dprintf("hfsplus", "catalog of folder %u does not lead to `%s'; reading it whole\n",
               dir->id, name);
  node *n = nullptr;
  int err = scan_find(dir, name, &n, kind);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (n->size > max_symlink_size) {
    vesk_corrupt_value("size", n->size, max_symlink_size, "HFS+ symbolic link %u", n->id);
    return nullptr;
  }
  auto *text = (char *) vesk_malloc(n->size + 1);
  if (!text)
    return nullptr;
  if (vesk_hfsplus_read_file(n, nullptr, nullptr, 0, n->size, text) != (vesk_ssize_t) n->size) {
    vesk_free(text);
    return nullptr;
  }
  text[n->size] = '\0';
  return text;
}

// The root folder's own time, from its record (parent 1).
void read_root_time(volume *v)
{
  search_key k{};
  k.u.catalog.parent = VESK_HFSPLUS_ROOT_PARENT_ID;
  uint8_t *nd = nullptr;
  uint64_t index;
  const uint8_t *key, *data;
  size_t key_size, data_size;
  if (vesk_hfsplus_btree_search(&v->catalog, &k, compare_parent, &nd, &index) == 0 && nd
      && vesk_hfsplus_record(&v->catalog, nd, index, &key, &key_size, &data, &data_size) == 0
      && data_size >= folder_record && vesk_be16(data) == rec_folder)
    v->root.mtime = entry_time(vesk_be32(data + cr_mtime));
  vesk_free(nd);
  vesk_errno = vesk_err_success;
}

// The volume name: the name of the root folder's own record, at most 255
// units; none when a unit is 0 or the record is missing.
char *volume_name(volume *v)
{
  search_key k{};
  k.u.catalog.parent = VESK_HFSPLUS_ROOT_PARENT_ID;
  uint8_t *nd = nullptr;
  uint64_t index;
  const uint8_t *key;
  size_t key_size;
  // A missing root record means no label; a catalog that cannot be read
  // is an error, not a volume without one.
  if (vesk_hfsplus_btree_search(&v->catalog, &k, compare_parent, &nd, &index))
    return nullptr;
  vesk_unique_ptr<uint8_t> owner(nd);
  if (!nd || vesk_hfsplus_record(&v->catalog, nd, index, &key, &key_size, nullptr, nullptr)
      || key_size < ck_name) {
    vesk_errno = vesk_err_success;
    return nullptr;
  }
  size_t units = vesk_be16(key + ck_name_len);
  if (units > max_name_units)
    units = max_name_units;
  if (ck_name + 2 * units > key_size || utf16_units(key + ck_name, units, text_end::at_nul) < units) {
    vesk_errno = vesk_err_success;
    return nullptr;
  }
  return utf16_text(key + ck_name, units, utf16_order::big);
}

void describe(node *n, int kind, struct vesk_dir_entry_info *info)
{
  info->case_blind = (kind & vesk_fshelp_case_blind) != 0;
  info->has_mtime = 1;
  info->mtime = mac_time(node_date(n->mtime));
  info->has_inode = 1;
  info->inode = n->id;
}

// A node and what the compression module read into it.
void free_node(node *n)
{
  vesk_free(n->decompressed);
  vesk_free(n->chunk_index);
  vesk_free(n);
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "hfsplus",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_uuid | op_mtime},
  .mount = [](struct vesk_device *device) { return ::mount(device->disk); },
  .root = [](volume *v) { return &v->root; },
  .lookup = ::lookup,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  .free_node = free_node,
  // "." of the root has the root folder's own time.
  .list = [](volume *v, node *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    if (dir == &v->root)
      read_root_time(v);
    list_nodes(dir, iterate_dir, describe, free_node, hook, hook_data);
  },
  // The compression module may take the file over; the size is read after.
  .open_found = [](volume *, node *found, struct vesk_file *file) -> int {
    if (vesk_hfsplus_open_compressed && vesk_hfsplus_open_compressed(found))
      return vesk_errno;
    file->size = found->size;
    return vesk_err_success;
  },
  .read = [](volume *, node *n, struct vesk_file *file, char *buf, size_t len) {
    n->file = file;
    if (vesk_hfsplus_read_compressed && n->compressed)
      return vesk_hfsplus_read_compressed(n, file->offset, len, buf);
    return vesk_hfsplus_read_file(n, file->read_notify, file->read_notify_data, file->offset, len,
                                  buf);
  },
  .label = volume_name,
  .uuid = [](volume *v) {
    return vesk_xasprintf("%016llx", (unsigned long long) vesk_be64(v->header + vh_finder_words_6_7));
  },
  .mtime = [](volume *v) { return mac_time(vesk_be32(v->header + vh_mtime)); },
};
using hfsplus = shell<hooks>;

}  // namespace

extern "C" void vesk_hfsplus_init(void) { hfsplus::start(); }
extern "C" void vesk_hfsplus_fini(void) { hfsplus::stop(); }
