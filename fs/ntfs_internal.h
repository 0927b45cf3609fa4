// The NTFS driver's own interface between its files: the on-disk layout
// it reads, the volume and its nodes, and its layers from the bottom up:
//   fs/ntfs_record.cc  MFT records and their update sequences, attributes
//                      in a record or through its attribute list, run
//                      lists and the values they map
//   fs/ntfs_upcase.cc  the $UpCase table, which orders index names
//   fs/ntfs_index.cc   directory indexes: the listing, the B+tree search
//                      and the entry-by-entry lookup
//   fs/ntfs.cc         mount, links and the operations
// Compressed values are read by the "ntfscomp" module (fs/ntfscomp.cc)
// through vesk_ntfscomp_func. Not installed: the library keeps all of it
// hidden.
#ifndef VESK_FS_NTFS_INTERNAL_H
#define VESK_FS_NTFS_INTERNAL_H 1

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/fshelp.h>
#include <vesk/ntfs.h>
#include <vesk/types.h>

#include "text.h"

#include <cstddef>
#include <cstdint>

// One node of the volume: an MFT record and the cursor over its
// attributes. The record buffer lies in the same allocation, right after
// the node (or, for the volume's two nodes, after the volume), so the path
// walk can free a node with one vesk_free. Operations that fill the
// cursor's own buffers on a node the walk owns release them before they
// return.
struct vesk_ntfs_node {
  struct vesk_ntfs_volume *vol;
  uint8_t *record;
  uint64_t size;      // data size of the first $DATA attribute
  uint64_t init_size; // bytes of it that were ever written; zeros after
  uint64_t mtime;     // 100-ns units since 1601, from the index entry
  uint64_t mft_number;
  int loaded;
  struct vesk_ntfs_attr_cursor attrs;
};

namespace vesk::ntfs {

// Boot sector: the first 84 bytes are read.
namespace boot {
constexpr size_t oem = 0x03;
constexpr size_t bytes_per_sector = 0x0B;
constexpr size_t sectors_per_cluster = 0x0D;
constexpr size_t total_sectors = 0x28;
constexpr size_t mft_cluster = 0x30;
constexpr size_t record_size = 0x40;
constexpr size_t index_size = 0x44;
constexpr size_t serial = 0x48;
constexpr size_t size = 84;
static_assert(serial + 8 <= size);
}  // namespace boot

// Header of MFT records; index records share the first three fields.
namespace rec {
constexpr size_t magic = 0x00;
constexpr size_t usa_offset = 0x04;
constexpr size_t usa_count = 0x06;
constexpr size_t first_attr = 0x14;
constexpr size_t flags = 0x16;
constexpr size_t header = 0x18;
static_assert(flags + 2 <= header);
constexpr uint16_t in_use = 0x1;
constexpr uint16_t directory = 0x2;
}  // namespace rec

// Attribute header: the common part, then the resident or the
// non-resident part.
namespace attr {
constexpr size_t type = 0x00;
constexpr size_t length = 0x04;
constexpr size_t non_resident = 0x08;
constexpr size_t name_length = 0x09;
constexpr size_t name_offset = 0x0A;
constexpr size_t flags = 0x0C;
constexpr size_t instance = 0x0E;
constexpr size_t common = 0x10;
static_assert(instance + 2 == common);
constexpr size_t value_length = 0x10;
constexpr size_t value_offset = 0x14;
constexpr size_t resident_header = 0x18;
static_assert(value_offset + 2 <= resident_header);
constexpr size_t first_vcn = 0x10;
constexpr size_t runs_offset = 0x20;
constexpr size_t allocated_size = 0x28;
constexpr size_t data_size = 0x30;
constexpr size_t initialized_size = 0x38;
constexpr size_t non_resident_header = 0x40;
static_assert(initialized_size + 8 == non_resident_header);
constexpr uint16_t compressed = 0x0001;
}  // namespace attr

namespace type {
constexpr uint8_t attribute_list = 0x20;
constexpr uint8_t volume_name = 0x60;
constexpr uint8_t data = 0x80;
constexpr uint8_t index_root = 0x90;
constexpr uint8_t index_allocation = 0xA0;
constexpr uint8_t bitmap = 0xB0;
constexpr uint8_t reparse_point = 0xC0;
constexpr uint8_t end = 0xFF;
}  // namespace type

// Attribute-list entry.
namespace list {
constexpr size_t type = 0x00;
constexpr size_t length = 0x04;
constexpr size_t name_length = 0x06;
constexpr size_t name_offset = 0x07;
constexpr size_t first_vcn = 0x08;
constexpr size_t reference = 0x10;
constexpr size_t instance = 0x18;
constexpr size_t min_size = 0x1A;
static_assert(instance + 2 == min_size);
// Windows never writes a longer list.
constexpr uint64_t max_bytes = 0x40000;
}  // namespace list

// Index root value, index records and index entries.
namespace index {
constexpr size_t root_type = 0x00;
constexpr size_t root_collation = 0x04;
constexpr size_t root_header = 0x10;
constexpr size_t block_vcn = 0x10;
constexpr size_t block_header = 0x18;
// Within an index header.
constexpr size_t first_entry = 0x00;
constexpr size_t header_flags = 0x0C;
constexpr size_t header_size = 0x10;
constexpr uint8_t has_children = 0x01;
constexpr uint32_t collation_file_name = 1;
constexpr size_t reference = 0x00;
constexpr size_t length = 0x08;
constexpr size_t flags = 0x0C;
constexpr size_t mtime = 0x20;
constexpr size_t file_flags = 0x48;
constexpr size_t name_length = 0x50;
constexpr size_t name_space = 0x51;
constexpr size_t name = 0x52;
constexpr size_t min_last = 0x10;
static_assert(flags + 2 <= min_last);
constexpr uint16_t sub_node = 0x1;  // a sub-node VCN ends the entry
constexpr uint16_t last_entry = 0x2;
constexpr uint32_t file_reparse = 0x400;
constexpr uint32_t file_directory = 0x10000000;
constexpr uint8_t space_posix = 0;
constexpr uint8_t space_dos = 2;
constexpr uint8_t indexes_file_names = 0x30;
}  // namespace index

// Reparse-point value.
namespace reparse {
constexpr size_t tag = 0x00;
constexpr size_t subst_offset = 0x08;
constexpr size_t subst_length = 0x0A;
constexpr size_t head = 16;
constexpr uint32_t tag_mount_point = 0xA0000003;
constexpr uint32_t tag_symlink = 0xA000000C;
constexpr size_t mount_point_names = 16;
constexpr size_t symlink_names = 20;
}  // namespace reparse

constexpr int list_mode = 1;
constexpr uint64_t no_record = ~0ULL;
constexpr uint64_t mft_record = 0;
constexpr uint64_t root_record = 5;
// Time from 1601 to 1970 in seconds.
constexpr uint64_t epoch_1601 = 11644473600ULL;
// Byte positions of clusters stay below 2^63; VCNs and LCNs are bounded so.
constexpr unsigned position_bits = 63;

constexpr uint16_t name_i30[4] = {'$', 'I', '3', '0'};

struct mft_extent {
  uint64_t vcn;
  uint64_t lcn;
  uint64_t length;
  bool sparse;
};

struct upcase_table;

}  // namespace vesk::ntfs

struct vesk_ntfs_volume {
  vesk_ntfs_node root;  // the root directory
  vesk_ntfs_node mft;   // record 0
  struct vesk_disk *disk;
  uint64_t record_sectors;
  uint64_t index_sectors;
  int cluster_shift;
  uint64_t mft_start;
  uint64_t serial;
  uint64_t total_sectors;
  unsigned sector_bits;  // log2 of the bytes per sector
  vesk::ntfs::upcase_table *upcase;  // read by the first lookup that needs it
  // Where every cluster of the MFT lies, gathered from all its fragments
  // at mount; records are read through it.
  vesk::ntfs::mft_extent *mft_map;
  size_t mft_runs;
  uint64_t mft_size;
};

namespace vesk::ntfs {

using volume = vesk_ntfs_volume;
using node = vesk_ntfs_node;
using cursor = vesk_ntfs_attr_cursor;
using run_cursor = vesk_ntfs_run_cursor;

inline unsigned long long ull(uint64_t v) { return (unsigned long long) v; }

inline size_t record_bytes(const volume *v) { return (size_t) v->record_sectors << VESK_DISK_SECTOR_BITS; }
inline size_t index_bytes(const volume *v) { return (size_t) v->index_sectors << VESK_DISK_SECTOR_BITS; }
inline unsigned cluster_bits(const volume *v) { return (unsigned) v->cluster_shift + VESK_DISK_SECTOR_BITS; }
// Largest VCN or LCN (plus one) whose byte position fits.
inline uint64_t cluster_limit(unsigned cluster_shift)
{
  return 1ULL << (position_bits - VESK_DISK_SECTOR_BITS - cluster_shift);
}

inline unsigned attr_len(const uint8_t *a) { return vesk_le16(a + attr::length); }
inline bool is_resident(const uint8_t *a) { return a[attr::non_resident] == 0; }
inline const uint8_t *resident_value(const uint8_t *a)
{
  return a + vesk_le16(a + attr::value_offset);
}
inline uint32_t resident_length(const uint8_t *a) { return vesk_le32(a + attr::value_length); }

inline char *ntfs_name_utf8(const uint8_t *units, size_t count)
{
  return vesk_fs_internal::utf16_text(units, count, vesk_fs_internal::utf16_order::little);
}

// fs/ntfs_record.cc

// Buffers of the sizes each operation asks for again (volumes, nodes,
// index blocks): every operation mounts afresh, so the ones given back
// are handed to the next rather than freed. Their bytes are as the last
// user left them. buffer_take answers null (error set) when memory is
// short; buffers_drop frees the ones kept (at the module's fini).
void *buffer_take(size_t size);
void buffer_give(void *p, size_t size);
void buffers_drop();

// A node of the volume, its record buffer in the same allocation (from
// buffer_take; free_node gives it back).
node *new_node(volume *v);
void free_node(node *n);
int ntfs_record_fixup(uint8_t *buf, uint64_t sectors, const char *magic);
int ntfs_record_read(volume *v, uint8_t *buf, uint64_t number);
// Loads MFT record `number` into the node: its size from the first $DATA.
int ntfs_node_load(node *n, uint64_t number);
void cursor_release(cursor *c);
void cursor_free(cursor *c);
void cursor_reset(cursor *c, node *n);
const uint8_t *ntfs_attr_next(cursor *c, unsigned wanted);
const uint8_t *ntfs_attr_first(cursor *c, node *n, unsigned wanted);
// A read of the non-resident attribute a (found through c) at its first run.
void start_runs(run_cursor *ctx, cursor *c, const uint8_t *a);
int value_read(cursor *c, const uint8_t *a, uint8_t *dest, uint64_t offset, uint64_t length,
               bool allow_compressed, vesk_disk_read_hook_t notify, void *notify_data);
int ntfs_attr_fetch(cursor *c, uint8_t *dest, uint64_t offset, uint64_t length,
                    bool allow_compressed, vesk_disk_read_hook_t notify, void *notify_data);

// fs/ntfs_upcase.cc

void upcase_free(upcase_table *t);
int upcase_unit(upcase_table *t, uint16_t u, uint16_t *up);
int upcase_open(volume *v, upcase_table **out);

// fs/ntfs_index.cc: the path walk's iterate and lookup.

int ntfs_index_walk(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data);
int ntfs_lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind);
// Forgets the index blocks kept across mounts (at the module's fini).
void forget_index_blocks();

}  // namespace vesk::ntfs

#endif
