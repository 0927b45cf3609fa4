// NTFS, read only: MFT records with their update-sequence fixups,
// attributes found in a record or through its attribute list, run lists,
// resident and non-resident values, directory indexes, and symbolic links
// and junctions stored as reparse points. Compressed values are read by the
// "ntfscomp" module through vesk_ntfscomp_func. Each operation mounts the
// volume afresh; only the lookup hint (where the last lookup in a
// directory found its name) outlives it. Names are looked up through the
// directory's B+tree, and entry by entry when the tree misses.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/ntfs.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "lookup_hint.h"
#include "text.h"

#include <cstddef>

extern "C" {
VESK_EXPORT vesk_ntfscomp_func_t vesk_ntfscomp_func;
}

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

namespace {

using namespace vesk_fs_internal;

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

struct vesk_dl *my_mod;

struct upcase_table;
void upcase_free(upcase_table *t);

}  // namespace

struct vesk_ntfs_volume {
  vesk_ntfs_node root;  // the root directory; in an open file, the file
  vesk_ntfs_node mft;   // record 0
  struct vesk_disk *disk;
  uint64_t record_sectors;
  uint64_t index_sectors;
  int cluster_shift;
  uint64_t mft_start;
  uint64_t serial;
  uint64_t total_sectors;
  unsigned sector_bits;  // log2 of the bytes per sector
  upcase_table *upcase;  // read by the first lookup that needs it
  // Where every cluster of the MFT lies, gathered from all its fragments
  // at mount; records are read through it.
  mft_extent *mft_map;
  size_t mft_runs;
  uint64_t mft_size;
};

namespace {

using volume = vesk_ntfs_volume;
using node = vesk_ntfs_node;
using cursor = vesk_ntfs_attr_cursor;
using run_cursor = vesk_ntfs_run_cursor;

unsigned long long ull(uint64_t v) { return (unsigned long long) v; }

size_t record_bytes(const volume *v) { return (size_t) v->record_sectors << VESK_DISK_SECTOR_BITS; }
size_t index_bytes(const volume *v) { return (size_t) v->index_sectors << VESK_DISK_SECTOR_BITS; }
unsigned cluster_bits(const volume *v) { return (unsigned) v->cluster_shift + VESK_DISK_SECTOR_BITS; }
// Largest VCN or LCN (plus one) whose byte position fits.
uint64_t cluster_limit(unsigned cluster_shift)
{
  return 1ULL << (position_bits - VESK_DISK_SECTOR_BITS - cluster_shift);
}

node *new_node(volume *v)
{
  auto *n = (node *) vesk_zalloc(sizeof(node) + record_bytes(v));
  if (!n)
    return nullptr;
  n->vol = v;
  n->record = (uint8_t *) (n + 1);
  n->attrs.node = n;
  n->attrs.ext_number = no_record;
  n->attrs.block_pos = 1;
  return n;
}

// ---------------------------------------------------------------------
// Records

// Checks the update sequence of a record of `sectors` 512-byte sectors and
// puts the saved bytes back at the end of each sector.
int ntfs_record_fixup(uint8_t *buf, uint64_t sectors, const char *magic)
{
  if (vesk_memcmp(buf + rec::magic, magic, 4) != 0)
    return vesk_corrupt("%s label not found", magic);
  size_t usa = vesk_le16(buf + rec::usa_offset);
  size_t count = vesk_le16(buf + rec::usa_count);
  if (count == 0 || count - 1 != sectors)
    return vesk_corrupt("size not match");
  size_t size = (size_t) sectors << VESK_DISK_SECTOR_BITS;
  if (usa > size || count * 2 > size - usa)
    return vesk_corrupt("NTFS %s record: update sequence at 0x%x of %u entries past its %u bytes",
                        magic, (unsigned) usa, (unsigned) count, (unsigned) size);
  uint8_t value[2] = {buf[usa], buf[usa + 1]};
  for (size_t i = 1; i < count; i++) {
    uint8_t *end = buf + (i << VESK_DISK_SECTOR_BITS) - 2;
    if (end[0] != value[0] || end[1] != value[1])
      return vesk_corrupt("fixup signature not match");
    end[0] = buf[usa + 2 * i];
    end[1] = buf[usa + 2 * i + 1];
  }
  return vesk_err_success;
}

// The MFT extent holding `vcn`, or null.
const mft_extent *mft_extent_of(const volume *v, uint64_t vcn)
{
  size_t lo = 0, hi = v->mft_runs;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const mft_extent &e = v->mft_map[mid];
    if (vcn < e.vcn)
      hi = mid;
    else if (vcn - e.vcn >= e.length)
      lo = mid + 1;
    else
      return &e;
  }
  return nullptr;
}

// Reads MFT record `number` into buf through the map of the MFT's
// clusters (the part of it gathered so far, while the mount builds it).
int read_mft_bytes(volume *v, uint64_t number, uint8_t *buf)
{
  const size_t size = record_bytes(v);
  if (number >= v->mft_size / size)
    return 1;
  uint64_t pos = number * size;
  const unsigned bits = cluster_bits(v);
  size_t done = 0;
  while (done < size) {
    uint64_t vcn = pos >> bits;
    const mft_extent *e = mft_extent_of(v, vcn);
    if (!e)
      return 1;
    uint64_t within = pos - (vcn << bits);
    uint64_t room = ((e->vcn + e->length - vcn) << bits) - within;
    size_t chunk = size - done;
    if (chunk > room)
      chunk = (size_t) room;
    if (e->sparse) {
      vesk_memset(buf + done, 0, chunk);
    } else {
      uint64_t lcn = e->lcn + (vcn - e->vcn);
      if (vesk_disk_read(v->disk, lcn << v->cluster_shift, within, chunk, buf + done))
        return 1;
    }
    done += chunk;
    pos += chunk;
  }
  return 0;
}

int ntfs_record_read(volume *v, uint8_t *buf, uint64_t number)
{
  if (read_mft_bytes(v, number, buf))
    return vesk_corrupt("read MFT 0x%llx fails", ull(number));
  return ntfs_record_fixup(buf, v->record_sectors, "FILE");
}

// ---------------------------------------------------------------------
// Attributes

// Length of the attribute at `off` in a record: 0 for the end marker,
// -1 (error set) when it does not lie inside the record.
int64_t attr_length_at(const uint8_t *record, size_t size, size_t off, uint64_t number)
{
  if (off > size || size - off < 4) {
    vesk_corrupt("NTFS MFT 0x%llx: attributes run past the record without an end, at 0x%x of "
                 "%u bytes",
                 ull(number), (unsigned) off, (unsigned) size);
    return -1;
  }
  if (record[off + attr::type] == type::end)
    return 0;
  size_t room = size - off;
  unsigned len = room >= attr::common ? vesk_le16(record + off + attr::length) : 0;
  if (len < attr::common || len > room) {
    vesk_corrupt("NTFS MFT 0x%llx: attribute at 0x%x has length %u, room for %u", ull(number),
                 (unsigned) off, len, (unsigned) room);
    return -1;
  }
  return len;
}

unsigned attr_len(const uint8_t *a) { return vesk_le16(a + attr::length); }
bool is_resident(const uint8_t *a) { return a[attr::non_resident] == 0; }

// The fields an attribute of its kind needs lie inside it.
int check_attr(const uint8_t *a, uint64_t number)
{
  unsigned len = attr_len(a);
  unsigned t = a[attr::type];
  if (is_resident(a)) {
    if (len < attr::resident_header)
      return vesk_corrupt("NTFS MFT 0x%llx: attribute 0x%x of %u bytes is too short, at least %u",
                          ull(number), t, len, (unsigned) attr::resident_header);
    uint32_t vlen = vesk_le32(a + attr::value_length);
    unsigned voff = vesk_le16(a + attr::value_offset);
    if (voff > len || vlen > len - voff)
      return vesk_corrupt(
          "NTFS MFT 0x%llx: attribute 0x%x value of %u bytes at 0x%x past its length %u",
          ull(number), t, vlen, voff, len);
  } else {
    if (len < attr::non_resident_header)
      return vesk_corrupt("NTFS MFT 0x%llx: attribute 0x%x of %u bytes is too short, at least %u",
                          ull(number), t, len, (unsigned) attr::non_resident_header);
    unsigned roff = vesk_le16(a + attr::runs_offset);
    if (roff > len)
      return vesk_corrupt("NTFS MFT 0x%llx: attribute 0x%x run list at 0x%x past its length %u",
                          ull(number), t, roff, len);
  }
  unsigned nlen = a[attr::name_length], noff = vesk_le16(a + attr::name_offset);
  if (nlen && (noff > len || 2u * nlen > len - noff))
    return vesk_corrupt("NTFS MFT 0x%llx: attribute 0x%x name at 0x%x past its length %u",
                        ull(number), t, noff, len);
  return vesk_err_success;
}

const uint8_t *resident_value(const uint8_t *a) { return a + vesk_le16(a + attr::value_offset); }
uint32_t resident_length(const uint8_t *a) { return vesk_le32(a + attr::value_length); }

bool named_i30(const uint8_t *a, unsigned name_at)
{
  if (a[attr::name_length] != 4 || vesk_le16(a + attr::name_offset) != name_at)
    return false;
  for (unsigned i = 0; i < 4; i++)
    if (vesk_le16(a + name_at + 2 * i) != name_i30[i])
      return false;
  return true;
}

void cursor_release(cursor *c)
{
  vesk_free(c->list_data);
  c->list_data = nullptr;
  vesk_free(c->ext_record);
  c->ext_record = nullptr;
  c->ext_number = no_record;
}

void cursor_free(cursor *c)
{
  cursor_release(c);
  vesk_free(c->block_buf);
  c->block_buf = nullptr;
  c->block_pos = 1;
}

// Back to the first attribute of the node's record, list mode off.
void cursor_reset(cursor *c, node *n)
{
  cursor_release(c);
  c->node = n;
  c->mode = 0;
  size_t first = vesk_le16(n->record + rec::first_attr);
  // A start past the record is reported by the first step.
  c->next = first <= record_bytes(n->vol) ? n->record + first : n->record + record_bytes(n->vol);
  c->list_attr = nullptr;
  c->list_begin = c->list_end = c->current = c->list_next = nullptr;
  c->attr = nullptr;
}

int value_read(cursor *c, const uint8_t *a, uint8_t *dest, uint64_t offset, uint64_t length,
               bool allow_compressed, vesk_disk_read_hook_t notify, void *notify_data);

// The attribute a list entry names: in the node's own record, or in the
// extension record the entry points to.
const uint8_t *attr_of_entry(cursor *c, const uint8_t *e)
{
  node *n = c->node;
  volume *v = n->vol;
  uint64_t number = vesk_le64(e + list::reference) & 0xFFFFFFFFULL;
  const uint8_t *record = n->record;
  if (number != n->mft_number) {
    if (!c->ext_record) {
      c->ext_record = (uint8_t *) vesk_malloc(record_bytes(v));
      if (!c->ext_record)
        return nullptr;
    }
    if (c->ext_number != number) {
      c->ext_number = no_record;
      if (ntfs_record_read(v, c->ext_record, number))
        return nullptr;
      c->ext_number = number;
    }
    record = c->ext_record;
  }
  const size_t size = record_bytes(v);
  size_t off = vesk_le16(record + rec::first_attr);
  uint16_t instance = vesk_le16(e + list::instance);
  for (;;) {
    int64_t len = attr_length_at(record, size, off, number);
    if (len < 0)
      return nullptr;
    if (len == 0)
      break;
    const uint8_t *a = record + off;
    if (a[attr::type] == e[list::type] && vesk_le16(a + attr::instance) == instance) {
      if (check_attr(a, number))
        return nullptr;
      return a;
    }
    off += (size_t) len;
  }
  vesk_corrupt("can't find 0x%X in attribute list", e[list::type]);
  return nullptr;
}

// Length of the list entry at e: 0 at the end of the list, -1 (error set)
// when it does not lie inside the list.
int64_t list_entry_length(const cursor *c, const uint8_t *e)
{
  size_t left = (size_t) (c->list_end - e);
  if (left < list::min_size)
    return 0;
  unsigned len = vesk_le16(e + list::length);
  if (len < list::min_size || len > left) {
    vesk_corrupt("NTFS attribute list of MFT 0x%llx: entry at 0x%x has length %u, room for %u",
                 ull(c->node->mft_number), (unsigned) (e - c->list_begin), len, (unsigned) left);
    return -1;
  }
  return len;
}

// Entries of one attribute carry the same name.
bool same_name(const uint8_t *e, const uint8_t *f)
{
  unsigned len = e[list::name_length];
  if (f[list::name_length] != len)
    return false;
  size_t le = vesk_le16(e + list::length), lf = vesk_le16(f + list::length);
  size_t oe = e[list::name_offset], of = f[list::name_offset];
  if (oe > le || 2u * len > le - oe || of > lf || 2u * len > lf - of)
    return false;
  return vesk_memcmp(e + oe, f + of, 2u * len) == 0;
}

int enter_list_mode(cursor *c)
{
  node *n = c->node;
  const uint8_t *la = c->list_attr;
  if (check_attr(la, n->mft_number))
    return vesk_errno;
  if (is_resident(la)) {
    c->list_begin = resident_value(la);
    c->list_end = c->list_begin + resident_length(la);
  } else {
    uint64_t size = vesk_le64(la + attr::data_size);
    if (size > list::max_bytes)
      return vesk_corrupt("NTFS attribute list of MFT 0x%llx holds %llu bytes, at most %llu",
                          ull(n->mft_number), ull(size), ull(list::max_bytes));
    c->list_data = (uint8_t *) vesk_malloc(size ? (size_t) size : 1);
    if (!c->list_data)
      return vesk_errno;
    if (value_read(c, la, c->list_data, 0, size, false, nullptr, nullptr))
      return vesk_corrupt("fail to read non-resident attribute list");
    c->list_begin = c->list_data;
    c->list_end = c->list_data + size;
  }
  c->mode |= list_mode;
  c->list_next = c->list_begin;
  return vesk_err_success;
}

// The next attribute of that type (0: any), or null: at the end (error
// clear) or on damage (error set).
const uint8_t *ntfs_attr_next(cursor *c, unsigned wanted)
{
  node *n = c->node;
  const size_t size = record_bytes(n->vol);
  if (!(c->mode & list_mode)) {
    for (;;) {
      size_t off = (size_t) (c->next - n->record);
      int64_t len = attr_length_at(n->record, size, off, n->mft_number);
      if (len < 0)
        return nullptr;
      if (len == 0)
        break;
      const uint8_t *a = c->next;
      c->next += len;
      if (a[attr::type] == type::attribute_list && !c->list_attr)
        c->list_attr = a;
      if (wanted == 0 || a[attr::type] == wanted) {
        if (check_attr(a, n->mft_number))
          return nullptr;
        c->current = c->attr = a;
        return a;
      }
    }
    if (!c->list_attr || enter_list_mode(c))
      return nullptr;
  }
  for (;;) {
    const uint8_t *e = c->list_next;
    int64_t len = list_entry_length(c, e);
    if (len <= 0)
      return nullptr;
    c->list_next = e + len;
    if (wanted != 0 && e[list::type] != wanted)
      continue;
    c->current = e;
    const uint8_t *a = attr_of_entry(c, e);
    c->attr = a;
    return a;
  }
}

// The first attribute of the type, taken through the attribute list when
// the record has one (only then do later fragments follow it).
const uint8_t *ntfs_attr_first(cursor *c, node *n, unsigned wanted)
{
  cursor_reset(c, n);
  const uint8_t *a = ntfs_attr_next(c, wanted);
  if (!a || (c->mode & list_mode))
    return a;
  while ((a = ntfs_attr_next(c, wanted)))
    if (c->mode & list_mode)
      return a;
  vesk_errno = vesk_err_success;
  cursor_reset(c, n);
  return ntfs_attr_next(c, wanted);
}

// In list mode: the fragment of the same attribute that directly follows
// the current entry, or null.
const uint8_t *next_fragment(cursor *c)
{
  const uint8_t *e = c->current;
  const uint8_t *f = c->list_next;
  int64_t len = list_entry_length(c, f);
  if (len <= 0 || f[list::type] != e[list::type] || !same_name(e, f))
    return nullptr;
  c->list_next = f + len;
  c->current = f;
  const uint8_t *a = attr_of_entry(c, f);
  c->attr = a;
  return a;
}

// ---------------------------------------------------------------------
// Run lists and values

uint64_t mft_number_of(const run_cursor *ctx) { return ctx->attrs->node->mft_number; }

// Reads [offset, offset + length) of a non-resident value whose current
// run holds the first byte: one disk read per run, zeros for sparse runs.
// (A block map would read cluster 0, where $Boot lives, as a hole.)
int read_runs(run_cursor *ctx, uint8_t *dest, uint64_t offset, uint64_t length,
              vesk_disk_read_hook_t notify, void *notify_data)
{
  struct vesk_disk *disk = ctx->comp.disk;
  const unsigned bits = (unsigned) ctx->comp.cluster_shift + VESK_DISK_SECTOR_BITS;
  const uint64_t end = offset + length;
  while (offset < end) {
    uint64_t vcn = offset >> bits;
    while (vcn >= ctx->next_run_vcn)
      if (vesk_ntfs_read_run_list(ctx))
        return vesk_errno;
    if (vcn < ctx->run_vcn)
      return vesk_corrupt("NTFS MFT 0x%llx: VCN 0x%llx lies before its run",
                          ull(mft_number_of(ctx)), ull(vcn));
    uint64_t run_end = ctx->next_run_vcn << bits;
    size_t n = (size_t) ((run_end < end ? run_end : end) - offset);
    if (ctx->flags & VESK_NTFS_RUN_SPARSE) {
      vesk_memset(dest, 0, n);
    } else {
      uint64_t sector = (vcn - ctx->run_vcn + ctx->run_lcn) << ctx->comp.cluster_shift;
      disk->read_notify = notify;
      disk->read_notify_data = notify_data;
      vesk_disk_read(disk, sector, offset - (vcn << bits), n, dest);
      disk->read_notify = nullptr;
      if (vesk_errno)
        return vesk_errno;
    }
    dest += n;
    offset += n;
  }
  return vesk_err_success;
}

// Reads part of one attribute's value.
int value_read(cursor *c, const uint8_t *a, uint8_t *dest, uint64_t offset, uint64_t length,
               bool allow_compressed, vesk_disk_read_hook_t notify, void *notify_data)
{
  if (length == 0)
    return vesk_err_success;
  node *n = c->node;
  volume *v = n->vol;
  if (is_resident(a)) {
    uint32_t vlen = resident_length(a);
    if (offset > vlen || length > vlen - offset)
      return vesk_corrupt("read out of range");
    vesk_memcpy(dest, resident_value(a) + offset, (size_t) length);
    return vesk_err_success;
  }
  run_cursor ctx;
  vesk_memset(&ctx, 0, sizeof(ctx));
  ctx.attrs = c;
  ctx.attr = a;
  ctx.comp.cluster_shift = v->cluster_shift;
  ctx.comp.disk = v->disk;
  if (notify && notify == vesk_file_progress_hook)
    ctx.file = (struct vesk_file *) notify_data;
  ctx.run_ptr = a + vesk_le16(a + attr::runs_offset);
  ctx.run_end = a + attr_len(a);
  ctx.next_run_vcn = vesk_le64(a + attr::first_vcn);
  ctx.run_vcn = ctx.next_run_vcn;
  ctx.run_lcn = 0;
  const uint64_t limit = 1ULL << position_bits;
  if (offset >= limit || length > limit - offset)
    return vesk_corrupt("NTFS MFT 0x%llx: read of %llu bytes at %llu out of range, limit %llu",
                        ull(n->mft_number), ull(length), ull(offset), ull(limit));
  if (ctx.next_run_vcn >= cluster_limit((unsigned) v->cluster_shift))
    return vesk_corrupt_value("first VCN", ctx.next_run_vcn,
                              cluster_limit((unsigned) v->cluster_shift) - 1,
                              "NTFS MFT 0x%llx: attribute 0x%x", ull(n->mft_number),
                              a[attr::type]);

  if (vesk_le16(a + attr::flags) & attr::compressed) {
    if (!allow_compressed)
      return vesk_corrupt("attribute can't be compressed");
    if (!vesk_ntfscomp_func)
      // Not damage: the reader of compressed values is missing.
      return vesk_error(vesk_err_fs_invalid, "module `%s' isn't loaded", "ntfscomp");
    return vesk_ntfscomp_func(dest, offset, (size_t) length, &ctx);
  }

  ctx.wanted_vcn = offset >> cluster_bits(v);
  if (ctx.wanted_vcn < ctx.next_run_vcn)
    return vesk_corrupt("NTFS MFT 0x%llx: VCN 0x%llx lies before the attribute's first VCN 0x%llx",
                        ull(n->mft_number), ull(ctx.wanted_vcn), ull(ctx.next_run_vcn));
  return read_runs(&ctx, dest, offset, length, notify, notify_data);
}

// Reads part of the value of the cursor's current attribute; in list mode
// from the fragment that holds the offset (for compressed values, the
// fragment that holds the start of its compression unit).
int ntfs_attr_fetch(cursor *c, uint8_t *dest, uint64_t offset, uint64_t length,
                    bool allow_compressed, vesk_disk_read_hook_t notify, void *notify_data)
{
  if (!(c->mode & list_mode)) {
    if (!c->attr)
      return vesk_corrupt("attribute not found");
    return value_read(c, c->attr, dest, offset, length, allow_compressed, notify, notify_data);
  }
  const volume *v = c->node->vol;
  uint64_t vcn = v->cluster_shift <= 3
                     ? ((offset >> 12) << (3 - v->cluster_shift)) & ~(uint64_t) 15
                     : offset >> cluster_bits(v);
  const uint8_t *saved_current = c->current, *saved_next = c->list_next;
  const uint8_t *e = c->current;
  for (;;) {
    const uint8_t *f = e + vesk_le16(e + list::length);
    int64_t len = list_entry_length(c, f);
    if (len < 0)
      return vesk_errno;
    if (len == 0 || f[list::type] != e[list::type] || !same_name(e, f)
        || vesk_le64(f + list::first_vcn) > vcn)
      break;
    e = f;
  }
  c->list_next = e;
  const uint8_t *a = ntfs_attr_next(c, e[list::type]);
  int err;
  if (!a)
    err = vesk_errno ? vesk_errno : vesk_corrupt("attribute not found");
  else
    err = value_read(c, a, dest, offset, length, allow_compressed, notify, notify_data);
  c->current = saved_current;
  c->list_next = saved_next;
  return err;
}

// ---------------------------------------------------------------------
// Mount

// The map of the MFT's clusters: the run lists of every fragment of its
// $DATA, in order. Each extension record that holds a later fragment is
// read through the part of the map already gathered, so a fragment can
// only lie in clusters that earlier fragments describe.
int build_mft_map(volume *v)
{
  cursor *c = &v->mft.attrs;
  const uint8_t *a = ntfs_attr_first(c, &v->mft, type::data);
  if (!a)
    return vesk_errno ? vesk_errno : vesk_corrupt("no $DATA in MFT 0x0");
  if (is_resident(a))
    return vesk_corrupt("$DATA should be non-resident");
  if (vesk_le16(a + attr::flags) & attr::compressed)
    return vesk_corrupt("attribute can't be compressed");
  if (vesk_le64(a + attr::first_vcn) != 0)
    return vesk_corrupt("NTFS $MFT data starts at VCN 0x%llx, not at 0",
                        ull(vesk_le64(a + attr::first_vcn)));
  const uint64_t limit = cluster_limit((unsigned) v->cluster_shift);
  const unsigned bits = cluster_bits(v);
  uint64_t size = vesk_le64(a + attr::data_size);
  if (size < record_bytes(v))
    return vesk_corrupt("NTFS $MFT of %llu bytes, less than its %u-byte record 0", ull(size),
                        (unsigned) record_bytes(v));
  if ((size >> bits) >= limit)
    return vesk_corrupt_value("clusters", size >> bits, limit - 1, "NTFS $MFT");
  const uint64_t clusters = (size + (1ULL << bits) - 1) >> bits;
  v->mft_size = size;

  run_cursor ctx;
  vesk_memset(&ctx, 0, sizeof(ctx));
  ctx.attrs = c;
  ctx.attr = a;
  ctx.comp.cluster_shift = v->cluster_shift;
  ctx.comp.disk = v->disk;
  ctx.run_ptr = a + vesk_le16(a + attr::runs_offset);
  ctx.run_end = a + attr_len(a);
  size_t room = 0;
  while (ctx.next_run_vcn < clusters) {
    if (vesk_ntfs_read_run_list(&ctx))
      return vesk_errno;
    uint64_t length = ctx.next_run_vcn - ctx.run_vcn;
    if (length == 0)
      continue;
    if (v->mft_runs == room) {
      // Every run covers at least one of the MFT's clusters.
      size_t grown = room ? room * 2 : 16;
      auto *map = (mft_extent *) vesk_realloc(v->mft_map, grown * sizeof(mft_extent));
      if (!map)
        return vesk_errno;
      v->mft_map = map;
      room = grown;
    }
    v->mft_map[v->mft_runs++] = {ctx.run_vcn, ctx.run_lcn, length,
                                 (ctx.flags & VESK_NTFS_RUN_SPARSE) != 0};
  }
  cursor_release(c);
  return vesk_err_success;
}

int ntfs_node_load(node *n, uint64_t number)
{
  n->loaded = 1;
  n->mft_number = number;
  cursor_release(&n->attrs);
  if (ntfs_record_read(n->vol, n->record, number))
    return vesk_errno;
  uint16_t flags = vesk_le16(n->record + rec::flags);
  if (!(flags & rec::in_use))
    return vesk_corrupt("MFT 0x%llx is not in use", ull(number));
  cursor_reset(&n->attrs, n);
  if (flags & rec::directory)
    return vesk_err_success;
  const uint8_t *a = ntfs_attr_first(&n->attrs, n, type::data);
  if (!a)
    return vesk_errno ? vesk_errno : vesk_corrupt("no $DATA in MFT 0x%llx", ull(number));
  if (is_resident(a)) {
    n->size = n->init_size = resident_length(a);
  } else {
    n->size = vesk_le64(a + attr::data_size);
    n->init_size = vesk_le64(a + attr::initialized_size);
    if (n->init_size > n->size)
      n->init_size = n->size;
  }
  if (!(n->attrs.mode & list_mode))
    n->attrs.list_attr = nullptr;
  return vesk_err_success;
}

void volume_free(volume *v)
{
  if (!v)
    return;
  cursor_free(&v->root.attrs);
  cursor_free(&v->mft.attrs);
  upcase_free(v->upcase);
  vesk_free(v->mft_map);
  vesk_free(v);
}

// Sectors of a record-size byte: n > 0 counts clusters, n <= 0 is a
// power of two in bytes.
bool record_size_sectors(int8_t n, int cluster_shift, uint64_t *sectors)
{
  if (n > 0) {
    *sectors = (uint64_t) n << cluster_shift;
    return true;
  }
  if (-n < 9 || -n > 30)
    return false;
  *sectors = 1ULL << (-n - 9);
  return true;
}

bool power_of_two(unsigned x) { return x && !(x & (x - 1)); }

volume *mount_volume(struct vesk_disk *disk)
{
  uint8_t bs[boot::size];
  if (vesk_disk_read(disk, 0, 0, sizeof(bs), bs))
    return nullptr;
  if (vesk_memcmp(bs + boot::oem, "NTFS", 4) != 0) {
    vesk_corrupt("no NTFS name in the boot sector");
    return nullptr;
  }
  unsigned bps = vesk_le16(bs + boot::bytes_per_sector);
  unsigned spc = bs[boot::sectors_per_cluster];
  if (!power_of_two(bps) || !power_of_two(spc) || (bps * spc) / 512 == 0) {
    vesk_corrupt("NTFS cluster of %u sectors of %u bytes", spc, bps);
    return nullptr;
  }
  int cluster_shift = 0;
  while ((1u << cluster_shift) < (bps * spc) / 512)
    cluster_shift++;
  uint64_t record_sectors, index_sectors;
  if (!record_size_sectors((int8_t) bs[boot::record_size], cluster_shift, &record_sectors)
      || !record_size_sectors((int8_t) bs[boot::index_size], cluster_shift, &index_sectors)
      || record_sectors > 8 || index_sectors > 32) {
    vesk_corrupt("NTFS record size byte 0x%02x, index record size byte 0x%02x",
                 bs[boot::record_size], bs[boot::index_size]);
    return nullptr;
  }
  uint64_t mft_cluster = vesk_le64(bs + boot::mft_cluster);
  if (mft_cluster >= cluster_limit((unsigned) cluster_shift)) {
    vesk_corrupt_value("cluster", mft_cluster, cluster_limit((unsigned) cluster_shift) - 1,
                       "NTFS MFT");
    return nullptr;
  }

  const size_t record = (size_t) record_sectors << VESK_DISK_SECTOR_BITS;
  auto *v = (volume *) vesk_zalloc(sizeof(volume) + 2 * record);
  if (!v)
    return nullptr;
  v->disk = disk;
  v->cluster_shift = cluster_shift;
  v->record_sectors = record_sectors;
  v->index_sectors = index_sectors;
  v->mft_start = mft_cluster << cluster_shift;
  v->serial = vesk_le64(bs + boot::serial);
  v->total_sectors = vesk_le64(bs + boot::total_sectors);
  while ((1u << v->sector_bits) < bps)
    v->sector_bits++;
  for (node *n : {&v->root, &v->mft}) {
    n->vol = v;
    n->attrs.node = n;
    n->attrs.ext_number = no_record;
    n->attrs.block_pos = 1;
  }
  v->root.record = (uint8_t *) (v + 1);
  v->mft.record = v->root.record + record;
  v->mft.mft_number = mft_record;
  v->mft.loaded = 1;
  if (vesk_disk_read(disk, v->mft_start, 0, record, v->mft.record)
      || ntfs_record_fixup(v->mft.record, record_sectors, "FILE") || build_mft_map(v)
      || ntfs_node_load(&v->root, root_record)) {
    volume_free(v);
    return nullptr;
  }
  return v;
}

// Every mount failure reads "not an ntfs filesystem"; the reason goes to
// the debug class.
volume *mount(struct vesk_disk *disk)
{
  volume *v = mount_volume(disk);
  if (!v) {
    vesk_dprintf("ntfs", "mount failed: %s\n", vesk_errmsg);
    vesk_corrupt("not an ntfs filesystem");
  }
  return v;
}

// ---------------------------------------------------------------------
// Names

char *ntfs_name_utf8(const uint8_t *units, size_t count)
{
  return utf16_text(units, count, utf16_order::little);
}

// The $UpCase table (record 10): the upper case of every UTF-16 unit, by
// which the names of a directory index are sorted. Read a page at a time,
// as the names compared need it; kept with the volume.
constexpr uint64_t upcase_record = 10;
constexpr size_t upcase_page_units = 2048;
constexpr size_t upcase_pages = 0x10000 / upcase_page_units;

struct upcase_table {
  node *file;
  bool usable;
  char why[VESK_MAX_ERRMSG];  // why not, for every lookup that asks again
  uint64_t units;  // the table maps units below this; the others stay
  uint16_t *pages[upcase_pages];
};

void upcase_free(upcase_table *t)
{
  if (!t)
    return;
  if (t->file) {
    cursor_free(&t->file->attrs);
    vesk_free(t->file);
  }
  for (uint16_t *page : t->pages)
    vesk_free(page);
  vesk_free(t);
}

// The upper case of unit u.
int upcase_unit(upcase_table *t, uint16_t u, uint16_t *up)
{
  *up = u;
  if (u >= t->units)
    return vesk_err_success;
  uint16_t *&page = t->pages[u / upcase_page_units];
  if (!page) {
    const uint64_t first = u - u % upcase_page_units;
    const uint64_t n = t->units - first < upcase_page_units ? t->units - first : upcase_page_units;
    vesk_unique_ptr<uint16_t> units((uint16_t *) vesk_malloc(upcase_page_units * 2));
    if (!units
        || ntfs_attr_fetch(&t->file->attrs, (uint8_t *) units.get(), first * 2, n * 2, false,
                           nullptr, nullptr))
      return vesk_errno;
    for (size_t i = 0; i < n; i++)
      units.get()[i] = vesk_le16(units.get() + i);
    page = units.release();
  }
  *up = page[u % upcase_page_units];
  return vesk_err_success;
}

// The volume's table, read when a lookup first needs it. A table that
// does not map the ASCII letters as the path walk compares them (and as
// every writer's does) orders no index this driver could search.
int upcase_check(upcase_table *t)
{
  if (!t->file || ntfs_node_load(t->file, upcase_record))
    return vesk_errno;
  t->units = t->file->init_size / 2 < 0x10000 ? t->file->init_size / 2 : 0x10000;
  for (uint16_t u = 0; u < 0x80; u++) {
    uint16_t up;
    if (upcase_unit(t, u, &up))
      return vesk_errno;
    uint16_t want = u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u;
    if (up != want)
      return vesk_corrupt("NTFS $UpCase maps 0x%x to 0x%x", u, up);
  }
  t->usable = true;
  return vesk_err_success;
}

int upcase_open(volume *v, upcase_table **out)
{
  if (!v->upcase) {
    auto *t = (upcase_table *) vesk_zalloc(sizeof(upcase_table));
    if (!t)
      return vesk_errno;
    v->upcase = t;
    t->file = new_node(v);
    if (upcase_check(t)) {
      vesk_strncpy(t->why, vesk_errmsg, sizeof t->why - 1);
      return vesk_errno;
    }
  }
  if (!v->upcase->usable)
    return vesk_corrupt("%s", v->upcase->why);
  *out = v->upcase;
  return vesk_err_success;
}

// ---------------------------------------------------------------------
// Directory indexes
//
// A directory's names are the entries of its $I30 index: the entries of
// the index root (in its record), and for a larger directory those of the
// index blocks (of its $I30 allocation attribute) that its $I30 bitmap
// marks in use. A listing shows the root's entries, then each block's in
// block order. The entries form a B+tree sorted by upcased name: an
// entry's sub-node holds the names that sort below it (the last entry's,
// those above every name of its node); a lookup descends it.

// Steps through the entries from pos up to the last one, which carries no
// name: visit(entry, length, last) answers 0 to go on, 1 to stop, -1 on a
// failure (error state set); the last entry's length is as stored. Returns
// 1 when visit stopped, 0 after the last entry, -1 on damage or failure.
template <typename Visit>
int index_entries(node *dir, const uint8_t *pos, const uint8_t *end, Visit &&visit)
{
  const uint8_t *start = pos;
  for (;;) {
    size_t left = (size_t) (end - pos);
    if (left < index::min_last) {
      vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x runs past its block",
                   ull(dir->mft_number), (unsigned) (pos - start));
      return -1;
    }
    unsigned len = vesk_le16(pos + index::length);
    if (vesk_le16(pos + index::flags) & index::last_entry)
      return visit(pos, len, true) < 0 ? -1 : 0;
    if (len < index::name || len > left) {
      vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x has length %u, room for %u",
                   ull(dir->mft_number), (unsigned) (pos - start), len, (unsigned) left);
      return -1;
    }
    unsigned name_len = pos[index::name_length];
    if (2u * name_len > len - index::name) {
      vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x holds a name of %u units in %u bytes",
                   ull(dir->mft_number), (unsigned) (pos - start), name_len, len);
      return -1;
    }
    int r = visit(pos, len, false);
    if (r)
      return r;
    pos += len;
  }
}

// Entries a listing shows: named, and not a DOS name (the long name of
// the same file is listed).
bool listed(const uint8_t *e)
{
  return e[index::name_length] != 0 && e[index::name_space] != index::space_dos;
}

int entry_kind(const uint8_t *e)
{
  uint32_t file_flags = vesk_le32(e + index::file_flags);
  int kind = (file_flags & index::file_reparse)     ? vesk_fshelp_kind_symlink
             : (file_flags & index::file_directory) ? vesk_fshelp_kind_dir
                                                    : vesk_fshelp_kind_file;
  // POSIX names compare exactly, the others without regard to case.
  if (e[index::name_space] != index::space_posix)
    kind |= vesk_fshelp_case_blind;
  return kind;
}

node *entry_node(node *dir, const uint8_t *e)
{
  node *n = new_node(dir->vol);
  if (n) {
    n->mft_number = vesk_le64(e + index::reference) & 0xFFFFFFFFFFFFULL;
    n->mtime = vesk_le64(e + index::mtime);
  }
  return n;
}

// The directory's $I30 index root (its value indexes file names), or
// null: with "no $INDEX_ROOT", or the error of the attribute walk.
const uint8_t *find_index_root(node *dir)
{
  cursor *c = &dir->attrs;
  cursor_reset(c, dir);
  const uint8_t *a;
  while ((a = ntfs_attr_next(c, type::index_root))) {
    if (!is_resident(a) || !named_i30(a, attr::resident_header))
      continue;
    uint32_t len = resident_length(a);
    const uint8_t *value = resident_value(a);
    if (len >= index::root_header + index::header_size
        && value[index::root_type] == index::indexes_file_names)
      return a;
  }
  if (!vesk_errno)
    vesk_corrupt("no $INDEX_ROOT");
  return nullptr;
}

// Where the entries of the index root's value (of len bytes) begin.
int root_entries(node *dir, const uint8_t *value, size_t len, size_t *first)
{
  *first = index::root_header
           + (vesk_le32(value + index::root_header + index::first_entry) & 0xFFFF);
  if (*first > len)
    return vesk_corrupt("NTFS index root of MFT 0x%llx: first entry at 0x%x past its %u bytes",
                        ull(dir->mft_number), (unsigned) *first, (unsigned) len);
  return vesk_err_success;
}

// The directory's $I30 bitmap, or none (bits 0).
int read_index_bitmap(node *dir, vesk_unique_ptr<uint8_t> &bits, uint64_t *bytes)
{
  cursor *c = &dir->attrs;
  volume *v = dir->vol;
  *bytes = 0;
  cursor_reset(c, dir);
  const uint8_t *a;
  while ((a = ntfs_attr_next(c, type::bitmap)))
    if (named_i30(a, vesk_le16(a + attr::name_offset)))
      break;
  if (!a)
    return vesk_errno;
  if (is_resident(a)) {
    uint32_t len = resident_length(a);
    bits.reset((uint8_t *) vesk_malloc(len ? len : 1));
    if (!bits)
      return vesk_errno;
    vesk_memcpy(bits.get(), resident_value(a), len);
    *bytes = len;
    return vesk_err_success;
  }
  uint64_t allocated = vesk_le64(a + attr::allocated_size);
  uint64_t size = vesk_le64(a + attr::data_size);
  // One bit per index record the volume could hold, rounded to 8 bytes.
  uint64_t most = ((v->total_sectors / v->index_sectors) / 8 + 8) & ~7ULL;
  if (size > allocated || allocated > most)
    return vesk_corrupt(
        "NTFS index bitmap of MFT 0x%llx of %llu bytes (%llu allocated), at most %llu",
        ull(dir->mft_number), ull(size), ull(allocated), ull(most));
  bits.reset((uint8_t *) vesk_malloc(allocated ? (size_t) allocated : 1));
  if (!bits)
    return vesk_errno;
  if (value_read(c, a, bits.get(), 0, allocated, false, nullptr, nullptr))
    return vesk_corrupt("fails to read non-resident $BITMAP");
  *bytes = size;
  return vesk_err_success;
}

bool bit_set(const uint8_t *bits, uint64_t i) { return bits[i / 8] & (1u << (i % 8)); }

// Finds the $I30 allocation attribute and keeps it in the directory's
// cursor for read_index_block. Null when there is none (error clear) or
// on damage (error set).
const uint8_t *find_index_allocation(node *dir)
{
  cursor *c = &dir->attrs;
  const uint8_t *a = ntfs_attr_first(c, dir, type::index_allocation);
  while (a && (is_resident(a) || !named_i30(a, attr::non_resident_header)))
    a = ntfs_attr_next(c, type::index_allocation);
  return a;
}

// Reads index block i (after find_index_allocation) and finds where its
// entries begin.
int read_index_block(node *dir, uint64_t i, uint8_t *buf, size_t *first)
{
  volume *v = dir->vol;
  const size_t block = index_bytes(v);
  if (ntfs_attr_fetch(&dir->attrs, buf, i * block, block, false, nullptr, nullptr)
      || ntfs_record_fixup(buf, v->index_sectors, "INDX"))
    return vesk_errno;
  *first = index::block_header
           + (vesk_le32(buf + index::block_header + index::first_entry) & 0xFFFF);
  if (*first > block)
    return vesk_corrupt(
        "NTFS index record %llu of MFT 0x%llx: first entry at 0x%x past its %u bytes", ull(i),
        ull(dir->mft_number), (unsigned) *first, (unsigned) block);
  return vesk_err_success;
}

// The named entries of a directory in listing order, from block `from`
// on (0: the root's entries, then every block; b: index block b - 1 and
// the ones after it): visit(entry, length, block, offset) with the block
// (0 for the root, i + 1 for index block i) and the entry's offset in it,
// answering as for index_entries. Returns 1 when visit stopped, 0 at the
// end, -1 on damage or failure (error state set).
template <typename Visit>
int walk_index(node *dir, uint64_t from, Visit &&visit)
{
  if (!dir->loaded && ntfs_node_load(dir, dir->mft_number))
    return -1;
  if (from == 0) {
    const uint8_t *a = find_index_root(dir);
    size_t first;
    if (!a || root_entries(dir, resident_value(a), resident_length(a), &first))
      return -1;
    const uint8_t *value = resident_value(a);
    int r = index_entries(dir, value + first, value + resident_length(a),
                          [&](const uint8_t *e, unsigned len, bool last) {
                            return last ? 0 : visit(e, len, 0, (size_t) (e - value));
                          });
    if (r)
      return r;
  }
  vesk_unique_ptr<uint8_t> bits;
  uint64_t bitmap_bytes = 0;
  if (read_index_bitmap(dir, bits, &bitmap_bytes))
    return -1;
  if (!find_index_allocation(dir)) {
    if (bits && !vesk_errno)
      vesk_corrupt("$BITMAP without $INDEX_ALLOCATION");
    return vesk_errno ? -1 : 0;
  }
  const size_t block = index_bytes(dir->vol);
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(block));
  if (!buf)
    return -1;
  for (uint64_t i = from ? from - 1 : 0; i < bitmap_bytes * 8; i++) {
    size_t first;
    if (!bit_set(bits.get(), i))
      continue;
    if (read_index_block(dir, i, buf.get(), &first))
      return -1;
    int r = index_entries(dir, buf.get() + first, buf.get() + block,
                          [&](const uint8_t *e, unsigned len, bool last) {
                            return last ? 0 : visit(e, len, i + 1, (size_t) (e - buf.get()));
                          });
    if (r)
      return r;
  }
  return 0;
}

// The iterate callback of the path walk (and of listings). The
// directory's cursor buffers are released before it returns: the walk
// may free the node.
int ntfs_index_walk(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  int r = walk_index(dir, 0, [&](const uint8_t *e, unsigned, uint64_t, size_t) {
    if (!listed(e))
      return 0;
    node *n = entry_node(dir, e);
    char *name = n ? ntfs_name_utf8(e + index::name, e[index::name_length]) : nullptr;
    if (!name) {
      vesk_free(n);
      return -1;
    }
    int stop = hook(name, entry_kind(e), (vesk_fshelp_node_t) n, hook_data);
    vesk_free(name);
    return stop ? 1 : 0;
  });
  cursor_release(&dir->attrs);
  return r > 0 ? 1 : 0;
}

// Looks a name up entry by entry in listing order, from where the last
// lookup in the directory found its name. A position is the start of the
// block holding the entry (a resumed scan reads that block's entries as
// they stand now), the block number in the upper bits.
int scan_index(node *dir, const char *want, node **found, int *kind)
{
  volume *v = dir->vol;
  auto key = hint_dir_of("ntfs", v->disk, v->serial, dir->mft_number);
  return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
    int r = walk_index(dir, from >> 16, [&](const uint8_t *e, unsigned len, uint64_t block,
                                            size_t offset) {
      hint_entry at{block << 16, (block << 16) + offset + len, fingerprint(e, len), 0};
      return search.visit(at, [&] {
        if (!listed(e))
          return 0;
        vesk_unique_ptr<char> name(ntfs_name_utf8(e + index::name, e[index::name_length]));
        if (!name)
          return -1;
        if (!listing_name_matches(want, name.get(), entry_kind(e)))
          return 0;
        *found = entry_node(dir, e);
        *kind = entry_kind(e);
        return *found ? 1 : -1;
      }) ? 1 : 0;
    });
    return r < 0 ? vesk_errno : vesk_err_success;
  });
}

// Index blocks a lookup reads at most: a B+tree of names is a few levels
// deep, and a run of names equal but for case spans a few nodes more.
constexpr uint64_t max_search_blocks = 64;

// One lookup through a directory's B+tree. The tree is searched for every
// entry whose upcased name equals the upcased name sought: a listing's
// search takes, of those the path walk's name rule accepts, the one it
// meets first, and so does this one.
class index_search {
 public:
  index_search(node *dir, const char *name) : dir_(dir), v_(dir->vol), name_(name) {}

  // 1: found (*found, *kind); 0: the index holds no such name (or, when
  // searched() is false, the directory's entries all stand in its index
  // root: there is no tree to search); -1: the index cannot be searched
  // (the error state says why).
  int run(node **found, int *kind)
  {
    const uint8_t *a = find_index_root(dir_);
    if (!a)
      return -1;
    const uint32_t len = resident_length(a);
    const uint8_t *value = resident_value(a);
    if (vesk_le32(value + index::root_collation) != index::collation_file_name
        || !(value[index::root_header + index::header_flags] & index::has_children))
      return 0;
    searched_ = true;
    size_t first;
    if (root_entries(dir_, value, len, &first))
      return -1;
    // The cursor goes on to other attributes: keep the root's value.
    vesk_unique_ptr<uint8_t> root((uint8_t *) vesk_malloc(len));
    if (!root)
      return -1;
    vesk_memcpy(root.get(), value, len);
    upcase_table *t = nullptr;
    if (read_index_bitmap(dir_, bits_, &bitmap_bytes_) || upcase_open(v_, &t))
      return -1;
    up_ = t;
    if (!find_index_allocation(dir_)) {
      if (!vesk_errno)
        vesk_corrupt("sub-nodes without $INDEX_ALLOCATION");
      return -1;
    }
    want_len_ = utf8_to_utf16(want_, max_name, name_);
    if (want_len_ > max_name)
      return 0;
    for (size_t i = 0; i < want_len_; i++)
      if (upcase_unit(up_, want_[i], &want_[i]))
        return -1;
    if (search(root.get() + first, root.get() + len, 0, root.get()) < 0)
      return -1;
    if (!best_)
      return 0;
    *found = entry_node(dir_, best_entry_);
    *kind = entry_kind(best_entry_);
    return *found ? 1 : -1;
  }

  bool searched() const { return searched_; }

 private:
  static constexpr size_t max_name = 255;

  // Compares the name sought with an entry's, both upcased.
  int compare(const uint8_t *e, int *order)
  {
    const unsigned n = e[index::name_length];
    const uint8_t *units = e + index::name;
    for (size_t i = 0; i < n && i < want_len_; i++) {
      uint16_t u;
      if (upcase_unit(up_, vesk_le16(units + 2 * i), &u))
        return vesk_errno;
      if (want_[i] != u) {
        *order = want_[i] < u ? -1 : 1;
        return vesk_err_success;
      }
    }
    *order = want_len_ < n ? -1 : want_len_ > n ? 1 : 0;
    return vesk_err_success;
  }

  // An entry whose upcased name is the one sought: taken when the path
  // walk's rule accepts its name and no other accepted entry comes before
  // it in listing order.
  int consider(const uint8_t *e, uint64_t position)
  {
    if (!listed(e) || (best_ && position >= best_position_))
      return vesk_err_success;
    vesk_unique_ptr<char> name(ntfs_name_utf8(e + index::name, e[index::name_length]));
    if (!name)
      return vesk_errno;
    if (listing_name_matches(name_, name.get(), entry_kind(e))) {
      vesk_memcpy(best_buf_, e, index::name);
      best_entry_ = best_buf_;
      best_ = true;
      best_position_ = position;
    }
    return vesk_err_success;
  }

  // The entries of one node (block 0: the root; i + 1: index block i):
  // each entry's sub-node holds names below it, so the search goes down
  // every sub-node that may hold the name and stops at the first entry
  // above it.
  int search(const uint8_t *pos, const uint8_t *end, uint64_t block, const uint8_t *base)
  {
    return index_entries(dir_, pos, end, [&](const uint8_t *e, unsigned len, bool last) {
      int order = -1;
      if (!last && compare(e, &order))
        return -1;
      if (order <= 0 && (vesk_le16(e + index::flags) & index::sub_node)) {
        if (len < index::min_last + 8 || len > (size_t) (end - e))
          return vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x of %u bytes has no "
                              "room for its sub-node",
                              ull(dir_->mft_number), (unsigned) (e - base), len),
                 -1;
        if (descend(vesk_le64(e + len - 8)))
          return -1;
      }
      if (order == 0 && consider(e, (block << 16) + (size_t) (e - base)))
        return -1;
      return order < 0 ? 1 : 0;
    }) < 0 ? -1 : 0;
  }

  // Reads the index block a sub-node link names and searches it. The
  // block must be one a listing reads (in use in the bitmap) and say it is
  // the block linked.
  int descend(uint64_t vcn)
  {
    const size_t block = index_bytes(v_);
    const unsigned unit_bits = block >= ((size_t) 1 << cluster_bits(v_)) ? cluster_bits(v_)
                                                                          : v_->sector_bits;
    const uint64_t limit = bitmap_bytes_ * 8;
    const uint64_t i = vcn < (limit * block) >> unit_bits ? (vcn << unit_bits) / block : limit;
    if (i >= limit || ((vcn << unit_bits) % block) || !bit_set(bits_.get(), i))
      return vesk_corrupt("NTFS index of MFT 0x%llx: sub-node at VCN 0x%llx is no index block "
                          "in use",
                          ull(dir_->mft_number), ull(vcn));
    if (!guard_.next(i))
      return guard_.over_cap()
                 ? vesk_corrupt_value("blocks", guard_.taken, max_search_blocks,
                                      "NTFS index of MFT 0x%llx: search for `%s'",
                                      ull(dir_->mft_number), name_)
                 : vesk_corrupt("NTFS index of MFT 0x%llx: sub-node links loop at VCN 0x%llx",
                                ull(dir_->mft_number), ull(vcn));
    vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(block));
    size_t first;
    if (!buf || read_index_block(dir_, i, buf.get(), &first))
      return vesk_errno;
    if (vesk_le64(buf.get() + index::block_vcn) != vcn)
      return vesk_corrupt("NTFS index of MFT 0x%llx: block at VCN 0x%llx says it is at 0x%llx",
                          ull(dir_->mft_number), ull(vcn),
                          ull(vesk_le64(buf.get() + index::block_vcn)));
    return search(buf.get() + first, buf.get() + block, i + 1, buf.get()) < 0 ? vesk_errno
                                                                           : vesk_err_success;
  }

  node *dir_;
  volume *v_;
  const char *name_;
  bool searched_ = false;
  upcase_table *up_ = nullptr;
  vesk_unique_ptr<uint8_t> bits_;
  uint64_t bitmap_bytes_ = 0;
  uint16_t want_[max_name + 1];
  size_t want_len_ = 0;
  chain_guard guard_{max_search_blocks};
  bool best_ = false;
  uint64_t best_position_ = 0;
  const uint8_t *best_entry_ = nullptr;
  uint8_t best_buf_[index::name];
};

// The path walk's lookup: through the directory's B+tree, and when that
// does not lead to the name (or cannot be searched), entry by entry, so a
// damaged index hides nothing a listing shows.
int lookup_name(node *dir, const char *name, node **found, int *kind)
{
  if (!dir->loaded && ntfs_node_load(dir, dir->mft_number))
    return vesk_errno;
  index_search search(dir, name);
  int r = search.run(found, kind);
  if (r > 0)
    return vesk_err_success;
  if (r < 0) {
    vesk_dprintf("ntfs", "index of MFT 0x%llx does not lead to `%s' (%s); reading it whole\n",
                 ull(dir->mft_number), name, vesk_errmsg);
    vesk_errno = vesk_err_success;
  } else if (search.searched()) {
    vesk_dprintf("ntfs", "index of MFT 0x%llx has no `%s'; reading it whole\n",
                 ull(dir->mft_number), name);
  }
  return scan_index(dir, name, found, kind);
}

int ntfs_lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  node *n = nullptr;
  int err = lookup_name(dir, name, &n, kind);
  cursor_release(&dir->attrs);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

// ---------------------------------------------------------------------
// Links

char *link_target(node *n)
{
  volume *v = n->vol;
  if (ntfs_record_read(v, n->record, n->mft_number))
    return nullptr;
  cursor *c = &n->attrs;
  if (!ntfs_attr_first(c, n, type::reparse_point)) {
    if (!vesk_errno)
      vesk_corrupt("no $SYMLINK in MFT 0x%llx", ull(n->mft_number));
    return nullptr;
  }
  uint8_t head[reparse::head];
  if (ntfs_attr_fetch(c, head, 0, sizeof(head), true, nullptr, nullptr))
    return nullptr;
  uint32_t tag = vesk_le32(head + reparse::tag);
  size_t names;
  if (tag == reparse::tag_mount_point)
    names = reparse::mount_point_names;
  else if (tag == reparse::tag_symlink)
    names = reparse::symlink_names;
  else
    return vesk_corrupt("symlink type invalid (%x)", tag), nullptr;
  size_t len = vesk_le16(head + reparse::subst_length);
  size_t at = names + vesk_le16(head + reparse::subst_offset);
  vesk_unique_ptr<uint8_t> raw((uint8_t *) vesk_malloc(len ? len : 1));
  if (!raw || ntfs_attr_fetch(c, raw.get(), at, len, true, nullptr, nullptr))
    return nullptr;
  char *target = ntfs_name_utf8(raw.get(), len / 2);
  if (!target)
    return nullptr;
  for (char *p = target; *p; p++)
    if (*p == '\\')
      *p = '/';
  // "\??\C:\path" names a path on a drive: take it from this volume's root.
  if (vesk_strncmp(target, "/?\?/", 4) == 0
      && ((target[4] >= 'A' && target[4] <= 'Z') || (target[4] >= 'a' && target[4] <= 'z'))
      && target[5] == ':' && target[6] == '/')
    vesk_memmove(target, target + 6, vesk_strlen(target + 6) + 1);
  return target;
}

char *ntfs_link_target(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  char *target = link_target(n);
  cursor_release(&n->attrs);
  return target;
}

// ---------------------------------------------------------------------
// Operations

int64_t unix_time(uint64_t ntfs_time)
{
  return (int64_t) (ntfs_time / 10000000) - (int64_t) epoch_1601;
}

void free_node(node *n)
{
  cursor_free(&n->attrs);
  vesk_free(n);
}

struct ntfs : driver_shell<ntfs> {
  using volume = ::volume;
  using node = ::node;
  static constexpr shell_row row = {&my_mod, op_dir | op_open | op_label | op_uuid};

  static volume *mount(struct vesk_device *device) { return ::mount(device->disk); }
  static void unmount(volume *v) { volume_free(v); }
  static node *root(volume *v) { return &v->root; }
  static void free_node(node *n) { ::free_node(n); }
  static constexpr vesk_fshelp_iterate_dir_t iterate = ntfs_index_walk;
  static constexpr vesk_fshelp_lookup_t lookup = ntfs_lookup;
  static constexpr vesk_fshelp_read_symlink_t symlink = ntfs_link_target;

  static void describe(node *n, int, struct vesk_dir_entry_info *info)
  {
    info->has_mtime = 1;
    info->mtime = unix_time(n->mtime);
  }

  // The file found becomes the volume's own node, its record loaded.
  static int open_found(volume *v, node *f, struct vesk_file *file)
  {
    if (f != &v->root) {
      cursor_free(&v->root.attrs);
      v->root.mft_number = f->mft_number;
      v->root.mtime = f->mtime;
      v->root.loaded = 0;
    }
    if (!v->root.loaded && ntfs_node_load(&v->root, v->root.mft_number))
      return vesk_errno;
    file->size = v->root.size;
    return vesk_err_success;
  }

  // The volume name of /$Volume; none when it is empty.
  static char *volume_label(volume *v)
  {
    vesk_fshelp_node_t found = nullptr;
    char *label = nullptr;
    if (vesk_fshelp_find_file_lookup("/$Volume", (vesk_fshelp_node_t) &v->root, &found,
                                     ntfs_lookup, nullptr, vesk_fshelp_kind_file)
        == vesk_err_success) {
      node *n = (node *) found;
      if (n->loaded || ntfs_node_load(n, n->mft_number) == vesk_err_success) {
        const uint8_t *a = ntfs_attr_first(&n->attrs, n, type::volume_name);
        if (a && is_resident(a) && resident_length(a))
          label = ntfs_name_utf8(resident_value(a), resident_length(a) / 2);
      }
    }
    if (found && found != (vesk_fshelp_node_t) &v->root)
      ::free_node((node *) found);
    return label;
  }

  // The serial number in upper-case hexadecimal.
  static char *volume_uuid(volume *v)
  {
    char *uuid = vesk_xasprintf("%016llx", ull(v->serial));
    if (uuid)
      for (char *p = uuid; *p; p++)
        if (*p >= 'a' && *p <= 'f')
          *p = (char) (*p - 'a' + 'A');
    return uuid;
  }
};

vesk_ssize_t ntfs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *v = (volume *) file->data;
  node *n = &v->root;
  if (file->read_notify)
    n->attrs.block_pos = 1;
  // Past the initialized size the value was never written: zeros,
  // whatever its clusters hold.
  uint64_t pos = file->offset;
  size_t stored = len;
  if (pos >= n->init_size)
    stored = 0;
  else if (len > n->init_size - pos)
    stored = (size_t) (n->init_size - pos);
  if (stored
      && ntfs_attr_fetch(&n->attrs, (uint8_t *) buf, pos, stored, true, file->read_notify,
                         file->read_notify_data))
    return -1;
  vesk_memset(buf + stored, 0, len - stored);
  return (vesk_ssize_t) len;
}

struct vesk_fs ntfs_fs = {
  nullptr, nullptr, "ntfs", ntfs::dir, ntfs::open, ntfs_read, ntfs::close,
  ntfs::label, ntfs::uuid, nullptr, nullptr, 1, 1,
};

}  // namespace

extern "C" int vesk_ntfs_read_run_list(struct vesk_ntfs_run_cursor *ctx)
{
  const unsigned shift = (unsigned) ctx->comp.cluster_shift;
  for (;;) {
    const uint8_t *p = ctx->run_ptr;
    size_t left = p < ctx->run_end ? (size_t) (ctx->run_end - p) : 0;
    unsigned header = left ? p[0] : 0;
    unsigned len_bytes = header & 7, off_bytes = (header >> 4) & 7;
    if (len_bytes && 1 + len_bytes + off_bytes <= left) {
      uint64_t length = 0;
      for (unsigned i = 0; i < len_bytes; i++)
        length |= (uint64_t) p[1 + i] << (8 * i);
      int64_t offset = 0;
      if (off_bytes) {
        uint64_t raw = 0;
        for (unsigned i = 0; i < off_bytes; i++)
          raw |= (uint64_t) p[1 + len_bytes + i] << (8 * i);
        if (p[len_bytes + off_bytes] & 0x80)
          raw |= ~0ULL << (8 * off_bytes);
        offset = (int64_t) raw;
      }
      const uint64_t limit = cluster_limit(shift);
      if (length > limit - ctx->next_run_vcn)
        return vesk_corrupt("NTFS run list of MFT 0x%llx: run of %llu clusters at VCN 0x%llx, "
                            "limit %llu",
                            ull(mft_number_of(ctx)), ull(length), ull(ctx->next_run_vcn),
                            ull(limit));
      // Only a run without an offset field is sparse: an offset of 0
      // keeps the previous cluster (mkntfs maps $Boot so, at cluster 0).
      if (off_bytes) {
        // The previous start is below the limit, the offset of at most
        // seven bytes below 2^55 in size: no overflow.
        int64_t lcn = (int64_t) ctx->run_lcn + offset;
        if (lcn < 0 || (uint64_t) lcn >= limit || length > limit - (uint64_t) lcn)
          return vesk_corrupt("NTFS run list of MFT 0x%llx: run of %llu clusters at cluster %lld, "
                              "limit %llu",
                              ull(mft_number_of(ctx)), ull(length), (long long) lcn, ull(limit));
        ctx->run_lcn = (uint64_t) lcn;
        ctx->flags &= ~VESK_NTFS_RUN_SPARSE;
      } else {
        ctx->flags |= VESK_NTFS_RUN_SPARSE;
      }
      ctx->run_vcn = ctx->next_run_vcn;
      ctx->next_run_vcn += length;
      ctx->run_ptr = p + 1 + len_bytes + off_bytes;
      return vesk_err_success;
    }
    // The end of this fragment's runs: its end byte, or the end of the
    // attribute when the end byte is missing.
    vesk_ntfs_attr_cursor *c = ctx->attrs;
    if (!(c->mode & list_mode))
      return vesk_corrupt("run list overflown");
    struct vesk_disk *disk = ctx->comp.disk;
    vesk_disk_read_hook_t saved = disk->read_notify;
    disk->read_notify = nullptr;
    const uint8_t *a = next_fragment(c);
    disk->read_notify = saved;
    if (!a)
      return vesk_errno ? vesk_errno : vesk_corrupt("run list overflown");
    if (is_resident(a))
      return vesk_corrupt("$DATA should be non-resident");
    ctx->attr = a;
    ctx->run_ptr = a + vesk_le16(a + attr::runs_offset);
    ctx->run_end = a + attr_len(a);
    ctx->run_lcn = 0;
  }
}

extern "C" VESK_EXPORT void vesk_ntfs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&ntfs_fs);
}

extern "C" VESK_EXPORT void vesk_ntfs_fini(void)
{
  vesk_fs_unregister(&ntfs_fs);
  forget_hints("ntfs");
}
