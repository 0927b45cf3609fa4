// Classic HFS (Mac OS Standard), read only: the master directory block, the
// catalog B-tree searched by (parent folder, name) keys that compare through
// the format's weight table, file blocks mapped through three extents per
// record and the extents-overflow B-tree, names in Mac OS Roman. Only data
// forks are read. HFS+ volumes, wrapped in HFS or not, belong to "hfsplus".
// Every operation mounts the volume afresh; an open file keeps its own.
// A name is looked up through the catalog B-tree; when the search misses,
// the folder's records are read in order (from where the last lookup in
// the folder found its name), so damage to the index hides no entry.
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

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "fs_limits.h"
#include "lookup_hint.h"
#include "run_reader.h"

#include <cstddef>

#include "hfs_roman.h"

namespace {

using namespace vesk_fs_internal;

// Master directory block (big-endian), at 512-byte sector 2.
constexpr vesk_disk_addr_t mdb_sector = 2;
constexpr size_t mdb_size = 162;
constexpr size_t mdb_signature = 0;
constexpr size_t mdb_ctime = 2;
constexpr size_t mdb_mtime = 6;
constexpr size_t mdb_block_size = 20;
constexpr size_t mdb_first_sector = 28;
constexpr size_t mdb_name_len = 36;
constexpr size_t mdb_name = 37;
constexpr size_t mdb_name_max = 27;
constexpr size_t mdb_finder_words_6_7 = 116;
constexpr size_t mdb_embed_signature = 124;
constexpr size_t mdb_ext_extents = 134;
constexpr size_t mdb_cat_extents = 150;
static_assert(mdb_name + mdb_name_max <= mdb_finder_words_6_7);
static_assert(mdb_cat_extents + 12 == mdb_size);

constexpr uint16_t hfs_signature = 0x4244;      // "BD"
constexpr uint16_t hfsplus_signature = 0x482B;  // "H+"
constexpr uint32_t max_block_size = 1u << 30;

// B-tree nodes: always 512 bytes in this format.
constexpr size_t node_size = 512;
constexpr size_t nd_flink = 0;
constexpr size_t nd_kind = 8;
constexpr size_t nd_height = 9;
constexpr size_t nd_count = 10;
constexpr size_t nd_size = 14;
constexpr uint8_t kind_index = 0;
constexpr uint8_t kind_leaf = 0xFF;
constexpr unsigned max_records = (node_size - nd_size) / 2;
// The header node (node 0) as the mount reads it.
constexpr size_t header_read = 120;
constexpr size_t hdr_root = 16;
constexpr size_t hdr_node_size = 32;
static_assert(hdr_node_size + 2 <= header_read);

constexpr uint32_t ext_file_id = 3;
constexpr uint32_t cat_file_id = 4;

// Catalog key (from its length byte): reserved byte, parent ID, name
// length, name.
constexpr size_t ck_parent = 2;
constexpr size_t ck_name_len = 6;
constexpr size_t ck_name = 7;
constexpr size_t max_name = 31;
// Extents key: fork type, file ID, first allocation block of the record.
constexpr size_t ek_fork = 1;
constexpr size_t ek_file_id = 2;
constexpr size_t ek_start = 6;
constexpr size_t ek_len = 7;

// Catalog records.
constexpr uint8_t rec_folder = 1;
constexpr uint8_t rec_file = 2;
constexpr size_t folder_id = 6;
constexpr size_t folder_mtime = 14;
constexpr size_t folder_size = folder_mtime + 4;
constexpr size_t file_id = 20;
constexpr size_t file_data_len = 26;
constexpr size_t file_mtime = 48;
constexpr size_t file_extents = 74;
constexpr size_t record_copy = 86;
static_assert(file_extents + 12 == record_copy);

// An extent record: three (first block, block count) pairs of u16.
constexpr size_t extent_record = 12;

// B-trees of this format stay far below this height; a search descends
// one level per step, so it ends.
constexpr unsigned max_height = 16;

// Sort weights of the name bytes (one row per high nibble): catalog keys
// order by these, so ASCII letters compare without case and accented
// letters beside their base.
constexpr uint8_t hfs_sort_weights[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x20, 0x21, 0x22, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
    0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x51, 0x52, 0x54, 0x55, 0x5a, 0x5b, 0x5c, 0x5d, 0x62, 0x63, 0x64, 0x65, 0x66, 0x68,
    0x71, 0x72, 0x73, 0x74, 0x76, 0x77, 0x7c, 0x7d, 0x7e, 0x7f, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x4d, 0x47, 0x51, 0x52, 0x54, 0x55, 0x5a, 0x5b, 0x5c, 0x5d, 0x62, 0x63, 0x64, 0x65, 0x66, 0x68,
    0x71, 0x72, 0x73, 0x74, 0x76, 0x77, 0x7c, 0x7d, 0x7e, 0x7f, 0x81, 0x87, 0x88, 0x89, 0x8a, 0x8b,
    0x49, 0x4b, 0x53, 0x56, 0x67, 0x69, 0x78, 0x4e, 0x48, 0x4f, 0x49, 0x4a, 0x4b, 0x53, 0x56, 0x57,
    0x58, 0x59, 0x5e, 0x5f, 0x60, 0x61, 0x67, 0x6d, 0x6e, 0x6f, 0x69, 0x6a, 0x79, 0x7a, 0x7b, 0x78,
    0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92, 0x75, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x4c, 0x6b,
    0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0xa0, 0xa1, 0xa2, 0xa3, 0x50, 0x70, 0xa4, 0x4c, 0x6b,
    0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0x25, 0x26, 0xac, 0x20, 0x48, 0x4a, 0x6a, 0x6c, 0x6c,
    0xad, 0xae, 0x23, 0x24, 0x2c, 0x2d, 0xaf, 0xb0, 0x80, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
    0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
    0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
};

struct vesk_dl *my_mod;

struct vesk_hfs_volume;

struct vesk_hfs_node {
  vesk_hfs_volume *volume;
  uint8_t record[record_copy];
  uint32_t id;
};

// The position in allocation blocks where an extent record of the
// overflow tree starts, kept so that a file read in order looks each
// record up once. Per mount: two volumes never share it.
struct hfs_extent_cache {
  bool valid;
  uint32_t file_id;
  uint32_t pos;
  uint8_t record[extent_record];
};

struct vesk_hfs_volume {
  uint8_t mdb[mdb_size];
  struct vesk_disk *disk;
  uint32_t ext_root;
  uint32_t ext_node_size;
  uint32_t cat_root;
  uint32_t cat_node_size;
  uint32_t block_size;
  uint32_t root_dir_id;
  hfs_extent_cache cache;
  vesk_hfs_node root;
};

enum tree_kind { tree_extents, tree_catalog };

uint64_t block_sector(const vesk_hfs_volume *v, uint64_t block)
{
  return block * (v->block_size / 512) + vesk_be16(v->mdb + mdb_first_sector);
}

// A search key: catalog (parent, Mac OS Roman name) or extents (fork 0,
// file ID, first block).
struct search_key {
  uint32_t id;
  const uint8_t *name;
  size_t name_len;
  uint16_t start;
};

// Checks a record's key (at its length byte, inside the node) against its
// tree's layout.
int check_key(tree_kind tree, const uint8_t *key, uint32_t n, unsigned i)
{
  const unsigned least = tree == tree_extents ? ek_len : ck_name - 1;
  if (key[0] < least)
    return vesk_corrupt("HFS B-tree node %u record %u: key of %u bytes, at least %u", n, i,
                        key[0], least);
  if (tree == tree_catalog) {
    const unsigned room = key[0] - (ck_name - 1);
    const unsigned len = key[ck_name_len];
    if (len > max_name || len > room)
      return vesk_corrupt_value("name length", len, room < max_name ? room : max_name,
                                "HFS catalog node %u record %u", n, i);
  }
  return vesk_err_success;
}

int hfs_catalog_compare(const uint8_t *key, const search_key &k)
{
  uint32_t parent = vesk_be32(key + ck_parent);
  if (parent != k.id)
    return parent < k.id ? -1 : 1;
  size_t n = key[ck_name_len];
  size_t common = n < k.name_len ? n : k.name_len;
  for (size_t i = 0; i < common; i++) {
    uint8_t a = hfs_sort_weights[key[ck_name + i]], b = hfs_sort_weights[k.name[i]];
    if (a != b)
      return a < b ? -1 : 1;
  }
  return n == k.name_len ? 0 : n < k.name_len ? -1 : 1;
}

int hfs_extent_compare(const uint8_t *key, const search_key &k)
{
  if (key[ek_fork] != 0)
    return 1;  // resource forks sort after the data fork, the only one searched
  uint32_t id = vesk_be32(key + ek_file_id);
  if (id != k.id)
    return id < k.id ? -1 : 1;
  uint16_t start = vesk_be16(key + ek_start);
  return start == k.start ? 0 : start < k.start ? -1 : 1;
}

int compare(tree_kind tree, const uint8_t *key, const search_key &k)
{
  return tree == tree_extents ? hfs_extent_compare(key, k) : hfs_catalog_compare(key, k);
}

int hfs_find_record(vesk_hfs_volume *v, tree_kind tree, const search_key &k, uint8_t *dest,
                    size_t len, size_t *copied);

// The 512-byte sector of allocation block `block` of a file whose first
// extent record is `first`; the overflow tree supplies the records after
// it. With use_cache the volume's cache may start the walk and keeps the
// overflow record that mapped the block.
int hfs_map_block(vesk_hfs_volume *v, const uint8_t *first, uint32_t file, uint32_t block,
                  bool use_cache, uint64_t *sector)
{
  uint8_t rec[extent_record];
  vesk_memcpy(rec, first, extent_record);
  uint64_t start = 0;
  bool from_tree = false;
  if (use_cache && v->cache.valid && v->cache.file_id == file && v->cache.pos <= block) {
    start = v->cache.pos;
    vesk_memcpy(rec, v->cache.record, extent_record);
    from_tree = true;
  }
  for (;;) {
    uint64_t pos = start;
    for (size_t i = 0; i < extent_record; i += 4) {
      uint32_t first_block = vesk_be16(rec + i), count = vesk_be16(rec + i + 2);
      if (block - pos < count) {
        if (from_tree && use_cache) {
          v->cache.valid = true;
          v->cache.file_id = file;
          v->cache.pos = (uint32_t) start;
          vesk_memcpy(v->cache.record, rec, extent_record);
        }
        *sector = block_sector(v, first_block + (block - pos));
        return vesk_err_success;
      }
      pos += count;
    }
    // The overflow tree cannot hold the records of its own file.
    if (file == ext_file_id)
      return vesk_corrupt_value("block", block, pos, "HFS extents-overflow file");
    // Each record must cover blocks, or the next lookup asks for the same
    // key again.
    if (from_tree && pos == start)
      return vesk_corrupt("HFS extents record of file %u at block %llu maps no blocks", file,
                          (unsigned long long) start);
    if (pos > 0xFFFF)
      return vesk_corrupt("HFS file %u has no extent for block %u", file, block);
    search_key k{file, nullptr, 0, (uint16_t) pos};
    size_t got = 0;
    int r = hfs_find_record(v, tree_extents, k, rec, extent_record, &got);
    if (r < 0)
      return vesk_errno;
    if (r == 0 || got < extent_record)
      return vesk_corrupt("HFS file %u has no extent for block %u", file, block);
    start = pos;
    from_tree = true;
  }
}

int read_node(vesk_hfs_volume *v, tree_kind tree, uint32_t n, uint8_t *buf)
{
  const uint32_t per_block = v->block_size / node_size;
  const uint32_t file = tree == tree_extents ? ext_file_id : cat_file_id;
  const uint8_t *ext = v->mdb + (tree == tree_extents ? mdb_ext_extents : mdb_cat_extents);
  uint64_t sector;
  if (hfs_map_block(v, ext, file, n / per_block, false, &sector))
    return vesk_errno;
  return vesk_disk_read(v->disk, sector + (uint64_t) (n % per_block) * (node_size / 512), 0,
                        node_size, buf);
}

// Record i of a node: its key (from the length byte) and data, both
// inside the node.
struct record {
  const uint8_t *key = nullptr;
  const uint8_t *data = nullptr;
  size_t data_len = 0;
};

int get_record(tree_kind tree, const uint8_t *nd, uint32_t n, unsigned i, record *r)
{
  size_t off = vesk_be16(nd + node_size - 2 - 2 * i);
  if (off < nd_size || off >= node_size - 2)
    return vesk_corrupt("HFS B-tree node %u record %u at offset %u, outside %u to %u", n, i,
                        (unsigned) off, (unsigned) nd_size, (unsigned) node_size - 3);
  size_t key_end = off + 1 + nd[off];
  if (key_end > node_size)
    return vesk_corrupt_value("key end", key_end, node_size, "HFS B-tree node %u record %u", n,
                              i);
  if (check_key(tree, nd + off, n, i))
    return vesk_errno;
  size_t data = (key_end + 1) & ~(size_t) 1;
  r->key = nd + off;
  r->data = nd + data;
  r->data_len = node_size - data;
  return vesk_err_success;
}

unsigned record_count(const uint8_t *nd)
{
  unsigned count = vesk_be16(nd + nd_count);
  return count < max_records ? count : max_records;
}

// Descends from the root to the leaf where `k` belongs: each step takes
// the last record whose key is not above k and must go exactly one level
// down. *leaf 0 when k sorts before every key.
int find_leaf(vesk_hfs_volume *v, tree_kind tree, const search_key &k, uint8_t *nd, uint32_t *leaf)
{
  uint32_t current = tree == tree_extents ? v->ext_root : v->cat_root;
  unsigned height = 0;
  *leaf = 0;
  for (bool top = true;; top = false) {
    if (read_node(v, tree, current, nd))
      return vesk_errno;
    unsigned h = nd[nd_height];
    if (!top && h + 1 != height)
      return vesk_corrupt("HFS B-tree node %u of height %u under height %u", current, h, height);
    if (nd[nd_kind] == kind_leaf) {
      *leaf = current;
      return vesk_err_success;
    }
    if (nd[nd_kind] != kind_index)
      return vesk_corrupt("HFS B-tree node %u of kind %u in a search", current, nd[nd_kind]);
    // An index node stands above the leaves (height 1); the bound on the
    // height bounds the descent.
    if (h < 2)
      return vesk_corrupt("HFS B-tree index node %u of height %u, at least 2", current, h);
    if (h > max_height)
      return vesk_corrupt_value("height", h, max_height, "HFS B-tree node %u", current);
    height = h;
    bool have_child = false;
    uint32_t child = 0;
    for (unsigned i = 0, count = record_count(nd); i < count; i++) {
      record r;
      if (get_record(tree, nd, current, i, &r))
        return vesk_errno;
      if (compare(tree, r.key, k) > 0)
        break;
      if (r.data_len < 4)
        return vesk_corrupt("HFS B-tree node %u record %u has %u bytes for its child link, "
                            "needs 4",
                            current, i, (unsigned) r.data_len);
      child = vesk_be32(r.data);
      have_child = true;
    }
    if (!have_child)
      return vesk_err_success;
    current = child;
  }
}

// 1 and up to len bytes of the record's data in dest (*copied says how
// many) when a record with key k exists; 0 when not; -1 on failure.
int hfs_find_record(vesk_hfs_volume *v, tree_kind tree, const search_key &k, uint8_t *dest,
                    size_t len, size_t *copied)
{
  vesk_unique_ptr<uint8_t> nd((uint8_t *) vesk_malloc(node_size));
  if (!nd)
    return -1;
  uint32_t leaf;
  if (find_leaf(v, tree, k, nd.get(), &leaf))
    return -1;
  if (!leaf)
    return 0;
  for (unsigned i = 0, count = record_count(nd.get()); i < count; i++) {
    record r;
    if (get_record(tree, nd.get(), leaf, i, &r))
      return -1;
    int c = compare(tree, r.key, k);
    if (c > 0)
      break;
    if (c == 0) {
      *copied = r.data_len < len ? r.data_len : len;
      vesk_memcpy(dest, r.data, *copied);
      return 1;
    }
  }
  return 0;
}

// Mac OS Roman to UTF-8, up to len bytes or the first zero byte; "/"
// becomes ":" when map_slash is set (":" is the format's separator, "/"
// ours). dest holds 3 bytes per source byte and a NUL.
void hfs_name_from_roman(char *dest, const uint8_t *src, size_t len, bool map_slash)
{
  for (size_t i = 0; i < len && src[i]; i++) {
    uint8_t c = src[i];
    if (c >= 0x80) {
      for (size_t j = 0; j < 4 && hfs_roman_utf8[c - 0x80][j]; j++)
        *dest++ = (char) hfs_roman_utf8[c - 0x80][j];
    } else {
      *dest++ = (char) (map_slash && c == '/' ? ':' : c);
    }
  }
  *dest = '\0';
}

// UTF-8 to Mac OS Roman, ":" to "/"; false when a character has no Mac OS
// Roman form or the name is longer than the format allows.
bool hfs_name_to_roman(const char *name, uint8_t *out, size_t *len)
{
  size_t n = 0;
  for (const uint8_t *p = (const uint8_t *) name; *p;) {
    if (n == max_name)
      return false;
    if (*p < 0x80) {
      out[n++] = *p == ':' ? '/' : *p;
      p++;
      continue;
    }
    size_t seq = (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : 0;
    if (!seq)
      return false;
    int found = -1;
    for (int i = 0; i < 128 && found < 0; i++) {
      const uint8_t *u = hfs_roman_utf8[i];
      size_t ulen = u[2] ? 3 : 2;
      if (ulen == seq && vesk_memcmp(u, p, seq) == 0)
        found = i;
    }
    if (found < 0)
      return false;
    out[n++] = (uint8_t) (0x80 + found);
    p += seq;
  }
  *len = n;
  return true;
}

// Reads the master directory block and the trees' header nodes, and finds
// the root folder.
int read_volume(vesk_hfs_volume *v)
{
  if (vesk_disk_read(v->disk, mdb_sector, 0, mdb_size, v->mdb))
    return vesk_errno;
  v->block_size = vesk_be32(v->mdb + mdb_block_size);
  if (vesk_be16(v->mdb + mdb_signature) != hfs_signature || v->block_size == 0
      || v->block_size % 512 || v->block_size >= max_block_size) {
    vesk_dprintf("hfs", "no signature, or allocation blocks of %u bytes\n", v->block_size);
    return vesk_corrupt("not an HFS filesystem");
  }
  if (vesk_be16(v->mdb + mdb_embed_signature) == hfsplus_signature)
    return vesk_corrupt("embedded HFS+ filesystem");
  vesk_fs_recognised();
  uint8_t header[header_read];
  for (tree_kind tree : {tree_extents, tree_catalog}) {
    const uint8_t *ext = v->mdb + (tree == tree_extents ? mdb_ext_extents : mdb_cat_extents);
    if (vesk_disk_read(v->disk, block_sector(v, vesk_be16(ext)), 0, header_read, header))
      return vesk_errno;
    (tree == tree_extents ? v->ext_root : v->cat_root) = vesk_be32(header + hdr_root);
    (tree == tree_extents ? v->ext_node_size : v->cat_node_size) =
        vesk_be16(header + hdr_node_size);
  }
  // Nodes are 512 bytes in this format; the node addressing depends on it.
  if (v->cat_node_size != node_size || v->ext_node_size != node_size
      || v->block_size < node_size) {
    vesk_dprintf("hfs", "B-tree nodes of %u and %u bytes\n", v->ext_node_size, v->cat_node_size);
    return vesk_corrupt("not an HFS filesystem");
  }
  size_t name_len = v->mdb[mdb_name_len];
  if (name_len > mdb_name_max)
    name_len = mdb_name_max;
  search_key k{1, v->mdb + mdb_name, name_len, 0};
  uint8_t rec[folder_size];
  size_t got = 0;
  int r = hfs_find_record(v, tree_catalog, k, rec, sizeof rec, &got);
  if (r < 0)
    return vesk_errno;
  if (r == 0 || got < sizeof rec || rec[0] != rec_folder)
    return vesk_corrupt("cannot find the HFS root directory");
  v->root_dir_id = vesk_be32(rec + folder_id);
  vesk_memcpy(v->root.record, rec, sizeof rec);
  v->root.id = v->root_dir_id;
  return vesk_err_success;
}

vesk_hfs_volume *hfs_volume_open(struct vesk_disk *disk)
{
  vesk_unique_ptr<vesk_hfs_volume> v((vesk_hfs_volume *) vesk_zalloc(sizeof(vesk_hfs_volume)));
  if (!v)
    return nullptr;
  v->disk = disk;
  v->root.volume = v.get();
  if (read_volume(v.get())) {
    // A tree that points past the disk is no HFS volume either.
    if (vesk_errno == vesk_err_range)
      vesk_corrupt_because("not a HFS filesystem");
    return nullptr;
  }
  return v.release();
}

// Catalog records of one folder, in key order: from record `first` of
// leaf `leaf` (read into nd) along the leaves' forward links, up to the
// first record of another folder. visit(record, leaf, index) answers 0 to
// go on, 1 to stop, -1 on a failure (error state set).
template <typename Visit>
int walk_folder(vesk_hfs_volume *v, uint32_t folder, uint32_t leaf, unsigned first, uint8_t *nd,
                Visit &&visit)
{
  const search_key lowest{folder, nullptr, 0, 0};
  chain_guard guard;
  for (uint32_t current = leaf;;) {
    for (unsigned i = first, count = record_count(nd); i < count; i++) {
      record r;
      if (get_record(tree_catalog, nd, current, i, &r))
        return vesk_errno;
      if (hfs_catalog_compare(r.key, lowest) < 0)
        continue;
      if (vesk_be32(r.key + ck_parent) != folder)
        return vesk_err_success;
      int step = visit(r, current, i);
      if (step)
        return step < 0 ? vesk_errno : vesk_err_success;
    }
    first = 0;
    uint32_t next = vesk_be32(nd + nd_flink);
    if (next == 0)
      return vesk_err_success;
    if (!guard.next(next))
      return vesk_corrupt("HFS B-tree leaf chain loops at node %u", next);
    current = next;
    if (read_node(v, tree_catalog, current, nd))
      return vesk_errno;
    if (nd[nd_kind] != kind_leaf)
      return vesk_corrupt("HFS B-tree leaf chain reaches node %u of kind %u", current,
                          nd[nd_kind]);
  }
}

// The type of a folder or file record, with the bytes it must hold; 0
// for other records (threads).
uint8_t entry_type(const record &r, size_t *need)
{
  uint8_t type = r.data_len ? r.data[0] : 0;
  *need = type == rec_folder ? folder_size : record_copy;
  return type == rec_folder || type == rec_file ? type : 0;
}

int short_record(uint32_t n, unsigned i, size_t got, size_t need)
{
  return vesk_corrupt("HFS catalog node %u record %u holds %u of its %u bytes", n, i,
                      (unsigned) got, (unsigned) need);
}

// Calls hook(name, info, data) for every folder and file whose parent is
// `folder`, in catalog order; a non-zero result stops the listing.
int hfs_list_dir(vesk_hfs_volume *v, uint32_t folder, vesk_fs_dir_hook_t hook, void *hook_data)
{
  vesk_unique_ptr<uint8_t> nd((uint8_t *) vesk_malloc(node_size));
  if (!nd)
    return vesk_errno;
  uint32_t leaf;
  if (find_leaf(v, tree_catalog, search_key{folder, nullptr, 0, 0}, nd.get(), &leaf) || !leaf)
    return vesk_errno;
  return walk_folder(v, folder, leaf, 0, nd.get(), [&](const record &r, uint32_t n, unsigned i) {
    size_t need;
    uint8_t type = entry_type(r, &need);
    if (!type)
      return 0;
    if (r.data_len < need)
      return short_record(n, i, r.data_len, need), -1;
    char name[max_name * 3 + 1];
    hfs_name_from_roman(name, r.key + ck_name, r.key[ck_name_len], true);
    struct vesk_dir_entry_info info = {};
    info.is_dir = type == rec_folder;
    info.has_mtime = 1;
    info.case_blind = 1;
    info.has_inode = 1;
    info.mtime = mac_time(vesk_be32(r.data + (type == rec_folder ? folder_mtime : file_mtime)));
    info.inode = vesk_be32(r.data + (type == rec_folder ? folder_id : file_id));
    return hook(name, &info, hook_data) ? 1 : 0;
  });
}

// What tells this volume's folders from another's for the lookup hint.
uint64_t volume_serial(const vesk_hfs_volume *v)
{
  return fingerprint(v->mdb + mdb_name, mdb_name_max, fingerprint(v->mdb + mdb_ctime, 4));
}

// Looks k up record by record through its folder's leaves, from where the
// last lookup in the folder found its name: the records in the order a
// listing shows them, so a search the index misses still finds what a
// listing shows. A record's position is its place in that order, its
// locator the leaf and index that hold it. Up to record_copy bytes of the
// record found go to rec; *got says how many (0: none found).
int scan_folder(vesk_hfs_volume *v, const search_key &k, uint8_t *rec, size_t *got)
{
  *got = 0;
  vesk_unique_ptr<uint8_t> nd((uint8_t *) vesk_malloc(node_size));
  if (!nd)
    return vesk_errno;
  auto dir = hint_dir_of("hfs", v->disk, volume_serial(v), k.id);
  return hinted_scan(dir, [&](uint64_t from, uint64_t locator, hint_search &search) {
    uint32_t leaf = (uint32_t) (locator >> 8);
    unsigned first = (unsigned) (locator & 0xFF);
    if (from == 0) {
      first = 0;
      if (find_leaf(v, tree_catalog, search_key{k.id, nullptr, 0, 0}, nd.get(), &leaf) || !leaf)
        return vesk_errno;
    } else if (read_node(v, tree_catalog, leaf, nd.get())) {
      return vesk_errno;
    } else if (nd.get()[nd_kind] != kind_leaf) {
      return vesk_corrupt("HFS B-tree leaf chain reaches node %u of kind %u", leaf,
                          nd.get()[nd_kind]);
    }
    uint64_t position = from;
    return walk_folder(v, k.id, leaf, first, nd.get(), [&](const record &r, uint32_t n,
                                                           unsigned i) {
      size_t kept = r.data_len < record_copy ? r.data_len : record_copy;
      uint64_t fp = fingerprint(r.data, kept, fingerprint(r.key, (size_t) r.key[0] + 1));
      hint_entry e{position, position + 1, fp, ((uint64_t) n << 8) | i};
      position++;
      return search.visit(e, [&] {
        size_t need;
        if (!entry_type(r, &need) || hfs_catalog_compare(r.key, k) != 0)
          return 0;
        if (r.data_len < need)
          return short_record(n, i, r.data_len, need), -1;
        vesk_memcpy(rec, r.data, kept);
        *got = kept;
        return 1;
      }) ? 1 : 0;
    });
  });
}

int hfs_dir_lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  auto *dir = (vesk_hfs_node *) fdir;
  vesk_hfs_volume *v = dir->volume;
  uint8_t roman[max_name];
  size_t len;
  // A name that has no Mac OS Roman form is in no catalog.
  if (!hfs_name_to_roman(name, roman, &len))
    return vesk_err_success;
  search_key k{dir->id, roman, len, 0};
  uint8_t rec[record_copy];
  size_t got = 0;
  int r = hfs_find_record(v, tree_catalog, k, rec, sizeof rec, &got);
  if (r <= 0 || (rec[0] != rec_folder && rec[0] != rec_file)) {
    vesk_dprintf("hfs", "catalog search misses `%s' in folder %u%s%s; reading the folder\n", name,
                 dir->id, r < 0 ? ": " : "", r < 0 ? vesk_errmsg : "");
    vesk_errno = vesk_err_success;
    if (scan_folder(v, k, rec, &got) || !got)
      return vesk_errno;
  }
  if (got < (rec[0] == rec_folder ? folder_size : record_copy))
    return vesk_corrupt("HFS catalog record of `%s' holds %u of its %u bytes", name,
                        (unsigned) got,
                        (unsigned) (rec[0] == rec_folder ? folder_size : record_copy));
  auto *n = (vesk_hfs_node *) vesk_zalloc(sizeof(vesk_hfs_node));
  if (!n)
    return vesk_errno;
  n->volume = v;
  vesk_memcpy(n->record, rec, got);
  n->id = vesk_be32(rec + folder_id);
  *found = (vesk_fshelp_node_t) n;
  *kind = rec[0] == rec_folder ? vesk_fshelp_kind_dir : vesk_fshelp_kind_file;
  return vesk_err_success;
}

// Reads len bytes at pos of the data fork of file node n.
vesk_ssize_t hfs_read_range(vesk_hfs_volume *v, const vesk_hfs_node *n, vesk_disk_read_hook_t notify,
                            void *notify_data, uint32_t pos, size_t len, char *buf)
{
  const uint32_t id = vesk_be32(n->record + file_id);
  if (len == 0)
    return 0;
  const uint64_t bs = v->block_size;
  const uint64_t end = (uint64_t) pos + len;
  // Blocks that follow each other on disk are read together.
  run_reader runs(v->disk, notify, notify_data);
  for (uint64_t b = pos / bs; b <= (end - 1) / bs; b++) {
    uint64_t sector;
    if (hfs_map_block(v, n->record + file_extents, id, (uint32_t) b, true, &sector))
      return runs.fail();
    uint64_t from = b == pos / bs ? pos % bs : 0;
    uint64_t to = b == (end - 1) / bs ? end - b * bs : bs;
    if (!runs.add(sector, from, (size_t) (to - from), buf))
      return -1;
    buf += to - from;
  }
  if (!runs.flush())
    return -1;
  return (vesk_ssize_t) len;
}

constexpr shell_hooks<vesk_hfs_volume, vesk_hfs_node> hooks = {
  .name = "hfs",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_uuid},
  .mount = [](struct vesk_device *device) { return hfs_volume_open(device->disk); },
  .root = [](vesk_hfs_volume *v) { return &v->root; },
  .lookup = hfs_dir_lookup,
  .list = [](vesk_hfs_volume *v, vesk_hfs_node *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    hfs_list_dir(v, dir->id, hook, hook_data);
  },
  // Only data forks are read.
  .open_found = [](vesk_hfs_volume *, vesk_hfs_node *found, struct vesk_file *file) -> int {
    file->size = vesk_be32(found->record + file_data_len);
    return vesk_err_success;
  },
  .read = [](vesk_hfs_volume *v, vesk_hfs_node *n, struct vesk_file *file, char *buf, size_t len) {
    return hfs_read_range(v, n, file->read_notify, file->read_notify_data,
                          (uint32_t) file->offset, len, buf);
  },
  // The volume name, "/" kept as it is.
  .label = [](vesk_hfs_volume *v) {
    size_t len = v->mdb[mdb_name_len];
    if (len > mdb_name_max)
      len = mdb_name_max;
    auto *text = (char *) vesk_malloc(mdb_name_max * 3 + 1);
    if (text)
      hfs_name_from_roman(text, v->mdb + mdb_name, len, false);
    return text;
  },
  // Finder words 6 and 7; none when zero.
  .uuid = [](vesk_hfs_volume *v) -> char * {
    uint64_t id = vesk_be64(v->mdb + mdb_finder_words_6_7);
    return id ? vesk_xasprintf("%016llx", (unsigned long long) id) : nullptr;
  },
  .mtime = [](vesk_hfs_volume *v) { return mac_time(vesk_be32(v->mdb + mdb_mtime)); },
};
using hfs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_hfs_init(void) { hfs::start(); }
extern "C" VESK_EXPORT void vesk_hfs_fini(void) { hfs::stop(); }
