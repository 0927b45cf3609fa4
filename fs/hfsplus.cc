// HFS+ and HFSX, read only, also when wrapped in an HFS volume: the volume
// header, the catalog, extents-overflow and attributes B-trees, forks of
// eight extents continued in the extents-overflow tree, names in UTF-16.
// Paths are resolved by listing each directory from its thread record. The
// "hfspluscomp" module reads files stored compressed through two hooks.
// Every operation mounts the volume afresh; an open file keeps its own.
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

#include <cstdarg>
#include <cstddef>

namespace {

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

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint32_t mac_epoch = 2082844800u;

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

// A link longer than the system's path limit is damage and must not size
// an allocation.
constexpr uint64_t max_symlink = 4096;

struct vesk_dl *my_mod;

int corrupt(const char *fmt, ...) VESK_PRINTF(1, 2);
int corrupt(const char *fmt, ...)
{
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  vesk_vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return vesk_error(vesk_err_fs_invalid, "%s", msg);
}

int key_beyond_node() { return vesk_error(vesk_err_fs_invalid, "HFS+ key beyond end of node"); }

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

int compare_catalog(const uint8_t *key, size_t size, const search_key *k)
{
  if (size < ck_name)
    return bad_key();
  int c = compare_ids(vesk_be32(key + ck_parent), k->u.catalog.parent);
  if (c)
    return c;
  size_t n = vesk_be16(key + ck_name_len);
  if (ck_name + 2 * n > size)
    return bad_key();
  return compare_names(key + ck_name, n, k->u.catalog.name, k->u.catalog.name_len);
}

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
      vesk_error(vesk_err_fs_invalid, "attempted to read extent overflow tree before loading");
      return ~(vesk_disk_addr_t) 0;
    }
    // A record whose extents are all empty would be asked for again and
    // again: the fork must advance.
    if (!first && covered == 0) {
      corrupt("HFS+ extents record of file %u maps no blocks", nd->id);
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

extern "C" int vesk_hfsplus_btree_search(struct vesk_hfsplus_tree *tree,
                                         const struct vesk_hfsplus_search_key *k,
                                         vesk_hfsplus_compare_t compare, uint8_t **found,
                                         uint64_t *found_index)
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
  uint32_t remembered = current - 1;
  uint64_t passes = 0;
  unsigned height = 0;
  for (;;) {
    // Child links that come back to a node met before would descend for
    // ever; remembering one node at every power of two catches any loop.
    if (current == remembered)
      return vesk_error(vesk_err_fs_invalid, "HFS+ btree loop");
    if ((passes & (passes - 1)) == 0)
      remembered = current;
    bool top = passes++ == 0;
    if (vesk_hfsplus_read_file(&tree->file, nullptr, nullptr, (uint64_t) current * size, size,
                               (char *) nd.get())
        != (vesk_ssize_t) size)
      return vesk_error(vesk_err_fs_invalid, "couldn't read i-node");
    const uint8_t *b = nd.get();
    int8_t kind = (int8_t) b[nd_kind];
    unsigned h = b[nd_height];
    // Each step goes exactly one level down, so every search ends.
    if (!top && h + 1 != height)
      return corrupt("HFS+ B-tree node %u of height %u under height %u", current, h, height);
    if (kind == kind_index && (h < 2 || h > max_height))
      return corrupt("HFS+ B-tree index node %u of height %u", current, h);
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

namespace {

// The records of a leaf from `first` on, then of the leaves its next
// links lead to. hook(key, key size, data, data size, hook_data) returns
// non-zero to stop. Returns 1 when stopped (or a node could not be read),
// else 0; failures leave the error set.
typedef int (*record_hook)(const uint8_t *key, size_t key_size, const uint8_t *data,
                           size_t data_size, void *hook_data);

int walk_records(vesk_hfsplus_tree *tree, uint8_t *nd, uint64_t first, record_hook hook,
                 void *hook_data)
{
  const uint64_t size = tree->node_size;
  uint32_t remembered = 0;
  uint64_t read = 0;
  for (;;) {
    unsigned count = vesk_be16(nd + nd_count);
    for (uint64_t i = first; i < count; i++) {
      const uint8_t *key, *data;
      size_t key_size, data_size;
      if (vesk_hfsplus_record(tree, nd, i, &key, &key_size, &data, &data_size))
        return 1;
      if (hook(key, key_size, data, data_size, hook_data))
        return 1;
    }
    uint32_t next = vesk_be32(nd + nd_next);
    if (next == 0)
      return 0;
    if (read && next == remembered) {
      vesk_error(vesk_err_fs_invalid, "HFS+ btree loop");
      return 0;
    }
    if ((read & (read - 1)) == 0)
      remembered = next;
    read++;
    if (vesk_hfsplus_read_file(&tree->file, nullptr, nullptr, (uint64_t) next * size, size,
                               (char *) nd)
        != (vesk_ssize_t) size) {
      if (!vesk_errno)
        vesk_error(vesk_err_fs_invalid, "couldn't read i-node");
      return 1;
    }
    if ((int8_t) nd[nd_kind] != kind_leaf) {
      corrupt("HFS+ leaf chain reaches node %u of kind %d", next, (int8_t) nd[nd_kind]);
      return 1;
    }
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

volume *mount(struct vesk_disk *disk)
{
  auto *v = (volume *) vesk_zalloc(sizeof(volume));
  if (!v)
    return nullptr;
  v->disk = disk;
  if (vesk_disk_read(disk, header_sector, 0, header_size, v->header))
    goto fail;
  if (vesk_be16(v->header + mdb_signature) == hfs_signature) {
    if (vesk_be16(v->header + mdb_embed_signature) != hfsplus_signature) {
      vesk_error(vesk_err_fs_invalid, "not a HFS+ filesystem");
      goto fail;
    }
    v->embedded_offset = vesk_be16(v->header + mdb_first_sector)
                         + (uint64_t) vesk_be16(v->header + mdb_embed_start)
                               * (vesk_be32(v->header + mdb_block_size) >> 9);
    if (vesk_disk_read(disk, v->embedded_offset + header_sector, 0, header_size, v->header))
      goto fail;
  }
  {
    uint16_t sig = vesk_be16(v->header + vh_signature);
    uint32_t bs = vesk_be32(v->header + vh_block_size);
    if ((sig != hfsplus_signature && sig != hfsx_signature) || bs < 512 || (bs & (bs - 1))) {
      vesk_dprintf("hfsplus", "signature %04x, allocation blocks of %u bytes\n", sig, bs);
      vesk_error(vesk_err_fs_invalid, "not a HFS+ filesystem");
      goto fail;
    }
    while ((1u << v->log2_block_size) < bs)
      v->log2_block_size++;
    set_tree_file(v, &v->catalog, VESK_HFSPLUS_CATALOG_ID, vh_catalog_fork);
    set_tree_file(v, &v->attributes, VESK_HFSPLUS_ATTRIBUTES_ID, vh_attributes_fork);
    set_tree_file(v, &v->extents, VESK_HFSPLUS_EXTENTS_ID, vh_extents_fork);
    uint8_t header[hdr_size];
    uint8_t descriptor[nd_size];
    if (!read_tree_header(&v->catalog, header))
      goto bad;
    v->case_sensitive = sig == hfsx_signature && header[hdr_compare_type] == compare_binary;
    if (!read_tree_header(&v->extents, header)
        || vesk_hfsplus_read_file(&v->extents.file, nullptr, nullptr, 0, nd_size,
                                  (char *) descriptor)
               != (vesk_ssize_t) nd_size)
      goto bad;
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
  }
  return v;

bad:
  if (!vesk_errno)
    vesk_error(vesk_err_fs_invalid, "not a HFS+ filesystem");
fail:
  if (vesk_errno == vesk_err_range)
    vesk_error(vesk_err_fs_invalid, "not a HFS+ filesystem");
  vesk_free(v);
  return nullptr;
}

int32_t entry_time(uint32_t date) { return (int32_t) (date - mac_epoch); }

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
// case-folding order of HFS+ than in our comparison), once per mount.
struct metadata_search {
  uint32_t id;
};

int metadata_hook(const uint8_t *key, size_t key_size, const uint8_t *data, size_t data_size,
                  void *hook_data)
{
  auto *s = (metadata_search *) hook_data;
  if (vesk_be32(key + ck_parent) != VESK_HFSPLUS_ROOT_ID)
    return 1;
  size_t n = vesk_be16(key + ck_name_len);
  if (n != metadata_folder_len || ck_name + 2 * n > key_size || data_size < folder_record
      || vesk_be16(data) != rec_folder)
    return 0;
  for (size_t i = 0; i < n; i++)
    if (vesk_be16(key + ck_name + 2 * i) != (uint16_t) metadata_folder[i])
      return 0;
  s->id = vesk_be32(data + cr_id);
  return 1;
}

struct metadata_cache {
  bool looked;
  uint32_t id;
};

uint32_t metadata_folder_id(volume *v, metadata_cache *cache)
{
  if (cache->looked)
    return cache->id;
  cache->looked = true;
  search_key k{};
  k.u.catalog.parent = VESK_HFSPLUS_ROOT_ID;
  uint8_t *nd = nullptr;
  uint64_t index;
  metadata_search s{0};
  if (vesk_hfsplus_btree_search(&v->catalog, &k, compare_catalog, &nd, &index) == 0 && nd)
    walk_records(&v->catalog, nd, index, metadata_hook, &s);
  vesk_free(nd);
  vesk_errno = vesk_err_success;
  cache->id = s.id;
  return s.id;
}

// Fills n from the file a hard link stands for; its kind, or 0 when that
// file cannot be found.
int resolve_hard_link(volume *v, metadata_cache *cache, uint32_t number, node *n)
{
  uint32_t folder = metadata_folder_id(v, cache);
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

struct iterate_ctx {
  node *dir;
  vesk_fshelp_iterate_dir_hook_t hook;
  void *hook_data;
  int result;
  metadata_cache metadata;
};

int entry_step(const uint8_t *key, size_t key_size, const uint8_t *data, size_t data_size,
               void *hook_data)
{
  auto *ctx = (iterate_ctx *) hook_data;
  node *dir = ctx->dir;
  volume *v = dir->volume;
  if (key_size < ck_name || vesk_be32(key + ck_parent) != dir->id)
    return 1;
  if (data_size < 2)
    return 0;
  uint16_t type = vesk_be16(data);
  int kind;
  node *n = nullptr;
  if (type == rec_folder) {
    if (data_size < folder_record) {
      corrupt("HFS+ folder record of folder %u ends at its node", dir->id);
      return 1;
    }
    kind = vesk_fshelp_kind_dir;
  } else if (type == rec_file) {
    if (data_size < file_record) {
      corrupt("HFS+ file record in folder %u ends at its node", dir->id);
      return 1;
    }
    kind = kind_of_mode(vesk_be16(data + file_mode));
    if (vesk_be32(data + file_type) == hardlink_type
        && vesk_be32(data + file_creator) == hardlink_creator) {
      n = new_node(v);
      if (!n)
        return 1;
      kind = resolve_hard_link(v, &ctx->metadata, vesk_be32(data + file_special), n);
    }
  } else if (type == rec_folder_thread) {
    if (dir->id == VESK_HFSPLUS_ROOT_ID || data_size < thread_record)
      return 0;
    node *parent = new_node(v);
    if (!parent)
      return 1;
    parent->id = vesk_be32(data + thread_parent);
    ctx->result = ctx->hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) parent,
                            ctx->hook_data);
    return ctx->result;
  } else {
    return 0;
  }
  if (kind == vesk_fshelp_kind_skip) {
    vesk_free(n);
    return 0;
  }
  size_t units = vesk_be16(key + ck_name_len);
  if (ck_name + 2 * units > key_size) {
    vesk_free(n);
    key_beyond_node();
    return 1;
  }
  auto *name16 = (uint16_t *) vesk_malloc(units * 2 + 2);
  auto *name = (char *) vesk_malloc(units * 5 + 1);
  bool skip = !name16 || !name;
  for (size_t i = 0; i < units && !skip; i++) {
    uint16_t u = vesk_be16(key + ck_name + 2 * i);
    if (u == 0)
      skip = true;
    name16[i] = u == '/' ? ':' : u;
  }
  if (skip) {
    vesk_errno = vesk_err_success;
    vesk_free(name16);
    vesk_free(name);
    vesk_free(n);
    return 0;
  }
  *vesk_utf16_to_utf8((uint8_t *) name, name16, units) = '\0';
  vesk_free(name16);
  if (!v->case_sensitive)
    kind |= vesk_fshelp_case_blind;
  if (!n) {
    n = new_node(v);
    if (!n) {
      vesk_free(name);
      return 1;
    }
    if (type == rec_folder) {
      n->id = vesk_be32(data + cr_id);
      n->mtime = entry_time(vesk_be32(data + cr_mtime));
    } else {
      fill_file_node(n, data);
    }
  }
  ctx->result = ctx->hook(name, kind, (vesk_fshelp_node_t) n, ctx->hook_data);
  vesk_free(name);
  return ctx->result;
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
  search_key k{};
  k.u.catalog.parent = dir->id;
  uint8_t *nd = nullptr;
  uint64_t index;
  if (vesk_hfsplus_btree_search(&v->catalog, &k, compare_catalog, &nd, &index) || !nd)
    return 0;
  iterate_ctx ctx{dir, hook, hook_data, 0, {}};
  walk_records(&v->catalog, nd, index, entry_step, &ctx);
  vesk_free(nd);
  return ctx.result;
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (n->size > max_symlink) {
    corrupt("HFS+ symbolic link of %llu bytes", (unsigned long long) n->size);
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

struct dir_ctx {
  vesk_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_entry(const char *name, int kind, vesk_fshelp_node_t fnode, void *data)
{
  auto *ctx = (dir_ctx *) data;
  node *n = (node *) fnode;
  struct vesk_dir_entry_info info = {};
  info.is_dir = (kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
  info.case_blind = (kind & vesk_fshelp_case_blind) != 0;
  info.has_mtime = 1;
  info.mtime = n->mtime;
  info.has_inode = 1;
  info.inode = n->id;
  vesk_free(n);
  return ctx->hook(name, &info, ctx->hook_data);
}

void free_found(volume *v, vesk_fshelp_node_t found)
{
  if (found && found != (vesk_fshelp_node_t) &v->root)
    vesk_free(found);
}

int hfsplus_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  if (v) {
    vesk_fshelp_node_t found = nullptr;
    if (vesk_fshelp_find_file(path, (vesk_fshelp_node_t) &v->root, &found, iterate_dir,
                              read_symlink, vesk_fshelp_kind_dir)
        == vesk_err_success) {
      if (found == (vesk_fshelp_node_t) &v->root)
        read_root_time(v);
      dir_ctx ctx{hook, hook_data};
      iterate_dir(found, dir_entry, &ctx);
    }
    free_found(v, found);
    vesk_free(v);
  }
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int hfsplus_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(file->device->disk);
  if (!v) {
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  vesk_fshelp_node_t found = nullptr;
  if (vesk_fshelp_find_file(path, (vesk_fshelp_node_t) &v->root, &found, iterate_dir,
                            read_symlink, vesk_fshelp_kind_file)
      || (vesk_hfsplus_open_compressed && vesk_hfsplus_open_compressed((node *) found))) {
    free_found(v, found);
    vesk_free(v);
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  vesk_memcpy(&v->opened, found, sizeof(node));
  free_found(v, found);
  file->size = v->opened.size;
  file->offset = 0;
  file->data = v;
  return vesk_err_success;
}

vesk_ssize_t hfsplus_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *v = (volume *) file->data;
  v->opened.file = file;
  if (vesk_hfsplus_read_compressed && v->opened.compressed)
    return vesk_hfsplus_read_compressed(&v->opened, file->offset, len, buf);
  return vesk_hfsplus_read_file(&v->opened, file->read_notify, file->read_notify_data,
                                file->offset, len, buf);
}

int hfsplus_close(struct vesk_file *file)
{
  auto *v = (volume *) file->data;
  vesk_free(v->opened.decompressed);
  vesk_free(v->opened.chunk_index);
  vesk_free(v);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int hfsplus_label(struct vesk_device *device, char **label)
{
  *label = nullptr;
  volume *v = mount(device->disk);
  if (!v)
    return vesk_errno;
  search_key k{};
  k.u.catalog.parent = VESK_HFSPLUS_ROOT_PARENT_ID;
  uint8_t *nd = nullptr;
  uint64_t index;
  const uint8_t *key;
  size_t key_size, units = 0;
  uint16_t name16[255];
  // A missing root record means no label; a catalog that cannot be read
  // is an error, not a volume without one.
  if (vesk_hfsplus_btree_search(&v->catalog, &k, compare_parent, &nd, &index)) {
    vesk_free(v);
    return vesk_errno;
  }
  bool found = nd
               && vesk_hfsplus_record(&v->catalog, nd, index, &key, &key_size, nullptr,
                                      nullptr) == 0
               && key_size >= ck_name;
  if (found) {
    units = vesk_be16(key + ck_name_len);
    if (units > 255)
      units = 255;
    found = ck_name + 2 * units <= key_size;
    for (size_t i = 0; found && i < units; i++) {
      name16[i] = vesk_be16(key + ck_name + 2 * i);
      found = name16[i] != 0;
    }
  }
  vesk_free(nd);
  vesk_free(v);
  vesk_errno = vesk_err_success;
  if (!found)
    return vesk_err_success;
  *label = (char *) vesk_malloc(units * 5 + 1);
  if (*label)
    *vesk_utf16_to_utf8((uint8_t *) *label, name16, units) = '\0';
  return vesk_errno;
}

int hfsplus_uuid(struct vesk_device *device, char **uuid)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  *uuid = v ? vesk_xasprintf("%016llx",
                             (unsigned long long) vesk_be64(v->header + vh_finder_words_6_7))
            : nullptr;
  vesk_free(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int hfsplus_mtime(struct vesk_device *device, int64_t *tm)
{
  vesk_dl_ref(my_mod);
  volume *v = mount(device->disk);
  *tm = v ? (int64_t) (uint32_t) (vesk_be32(v->header + vh_mtime) - mac_epoch) : 0;
  vesk_free(v);
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

struct vesk_fs hfsplus_fs = {
  nullptr, nullptr, "hfsplus", hfsplus_dir, hfsplus_open, hfsplus_read, hfsplus_close,
  hfsplus_label, hfsplus_uuid, hfsplus_mtime, nullptr, 1, 1,
};

}  // namespace

extern "C" void vesk_hfsplus_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&hfsplus_fs);
}

extern "C" void vesk_hfsplus_fini(void)
{
  vesk_fs_unregister(&hfsplus_fs);
}
