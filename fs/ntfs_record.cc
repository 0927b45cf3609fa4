// NTFS records, attributes and values: MFT records read through the map
// of the MFT's clusters and checked by their update sequences; the
// attributes of a node, in its record or through its attribute list and
// the extension records it names; and the values they hold, resident or
// mapped by run lists (compressed ones through vesk_ntfscomp_func).
#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/ntfs.h>
#include <vesk/str.h>

#include "../kern/corrupt.h"
#include "ntfs_internal.h"

#include <cstddef>

extern "C" {
VESK_EXPORT vesk_ntfscomp_func_t vesk_ntfscomp_func;
}

namespace vesk::ntfs {

namespace {

struct kept_buffer {
  void *p;
  size_t size;
};
constexpr size_t max_kept_buffers = 16;
kept_buffer kept_buffers[max_kept_buffers];
size_t kept_count;

}  // namespace

void *buffer_take(size_t size)
{
  for (size_t i = kept_count; i-- > 0;)
    if (kept_buffers[i].size == size) {
      void *p = kept_buffers[i].p;
      kept_buffers[i] = kept_buffers[--kept_count];
      return p;
    }
  return vesk_malloc(size);
}

void buffer_give(void *p, size_t size)
{
  if (!p)
    return;
  if (kept_count == max_kept_buffers) {
    vesk_free(p);
    return;
  }
  kept_buffers[kept_count++] = {p, size};
}

void buffers_drop()
{
  while (kept_count)
    vesk_free(kept_buffers[--kept_count].p);
}

size_t node_bytes(const volume *v) { return sizeof(node) + record_bytes(v); }

// The record buffer is left as it is: every load reads it whole.
node *new_node(volume *v)
{
  auto *n = (node *) buffer_take(node_bytes(v));
  if (!n)
    return nullptr;
  *n = node{};
  n->vol = v;
  n->record = (uint8_t *) (n + 1);
  n->attrs.node = n;
  n->attrs.ext_number = no_record;
  n->attrs.block_pos = 1;
  return n;
}

void free_node(node *n)
{
  if (!n)
    return;
  cursor_free(&n->attrs);
  buffer_give(n, node_bytes(n->vol));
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
  if (read_mft_bytes(v, number, buf)) {
    // Record buffers are not cleared when made: none keeps what an
    // earlier read left, or part of this one.
    vesk_memset(buf, 0, record_bytes(v));
    return vesk_corrupt("read MFT 0x%llx fails", ull(number));
  }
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
  // The cursor as it stands at the first one found: the record scan owns
  // no buffers, so it can be taken up again instead of scanning anew.
  const cursor at_first = *c;
  const uint8_t *first = a;
  while ((a = ntfs_attr_next(c, wanted)))
    if (c->mode & list_mode)
      return a;
  vesk_errno = vesk_err_success;
  cursor_release(c);
  *c = at_first;
  return first;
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

void start_runs(run_cursor *ctx, cursor *c, const uint8_t *a)
{
  const volume *v = c->node->vol;
  vesk_memset(ctx, 0, sizeof(*ctx));
  ctx->attrs = c;
  ctx->attr = a;
  ctx->comp.cluster_shift = v->cluster_shift;
  ctx->comp.disk = v->disk;
  ctx->run_ptr = a + vesk_le16(a + attr::runs_offset);
  ctx->run_end = a + attr_len(a);
  ctx->next_run_vcn = vesk_le64(a + attr::first_vcn);
  ctx->run_vcn = ctx->next_run_vcn;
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
  start_runs(&ctx, c, a);
  if (notify && notify == vesk_file_progress_hook)
    ctx.file = (struct vesk_file *) notify_data;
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
  if (!a) {
    if (vesk_errno)
      return vesk_errno;
    // A record that keeps an index and no data ($Extend's $Quota, $ObjId
    // and $Reparse) is no file to read, nor damage: a long listing shows
    // it without a size and goes on in silence.
    cursor_reset(&n->attrs, n);
    if (ntfs_attr_first(&n->attrs, n, type::index_root))
      return vesk_error(vesk_err_wrong_type, "no $DATA in MFT 0x%llx", ull(number));
    return vesk_errno ? vesk_errno : vesk_corrupt("no $DATA in MFT 0x%llx", ull(number));
  }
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

}  // namespace vesk::ntfs

using namespace vesk::ntfs;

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
