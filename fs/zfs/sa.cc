// File attributes: the znode of old file systems, and system attributes,
// whose places a dataset records in its attribute registry (name ->
// number and length) and its layouts (layout number -> attribute numbers
// in the order they are stored). A file's attributes sit after a header
// naming their layout, in its bonus area and, for what does not fit
// there, in its spill block (with a header and layout of its own).
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../../kern/corrupt.h"
#include "../fs_limits.h"
#include "zfs.h"

namespace vesk::zfs {
namespace {

// Compared with the first 32-bit word of every attribute area's header before anything else in
// that area is read.
constexpr uint32_t sa_magic = 0x2F505A;
// The magic takes 4 bytes and the layout word 2, so a variable attribute's 16-bit length begins at
// byte 6 + 2 × its position among the variable ones.
constexpr size_t sa_header_fixed = 6;  // magic, layout word; then the lengths
// A registry that lists more layouts than this is refused as corrupt rather than grown without
// end.
constexpr size_t max_layouts = 1024;
// Compared with bits 12 to 15 of the mode attribute.
constexpr uint64_t mode_type_file = 0x8;
constexpr uint64_t mode_type_link = 0xA;
// When this dnode flag is set, a znode link's target is read from the object's data blocks and not
// from its bonus after the znode.
constexpr uint8_t dnode_flag_target_in_data = 1;

// The registry's names of the attributes read here.
constexpr const char *attr_names[zpl_nattrs] = {"ZPL_MODE", "ZPL_SIZE", "ZPL_MTIME",
                                                "ZPL_SYMLINK"};

// Where the attributes lie in the standard layout of a dataset without a
// registry, after the header: mode, size, generation, owner, group,
// parent, flags, then the access time at 56 and the modification time at
// 72; a link's target at 160.
constexpr size_t standard_offset[zpl_nattrs] = {0, 8, 72, 160};

// Called once per registry entry. The value packs the attribute number in its low 16 bits and its
// length in bits 24 to 39. A number past sa_max_attrs is skipped, so any layout that uses it later
// fails in area_find as unregistered. Returning 0 keeps the iteration going.
int registry_entry(const char *name, uint64_t value, void *data)
{
  auto *t = (sa_table *) data;
  // Example: value (8 << 24) | 3 gives attribute 3 with length 8. A length of 0 marks the
  // attribute as variable, and its length is then taken from each area's header.
  const uint64_t attr = value & 0xFFFF, len = (value >> 24) & 0xFFFF;
  if (attr >= sa_max_attrs) {
    vesk_dprintf(debug_class, "attribute %s numbered %llu, beyond %u\n", name,
                 (unsigned long long) attr, (unsigned) sa_max_attrs);
    return 0;
  }
  t->known[attr] = 1;
  t->len[attr] = (uint16_t) len;
  // Only the four names in attr_names set num. If a name appears twice, its last entry wins. An
  // unmatched slot keeps the sa_none that sa_table_load put there.
  for (unsigned i = 0; i < zpl_nattrs; i++)
    if (vesk_strcmp(name, attr_names[i]) == 0)
      t->num[i] = (uint16_t) attr;
  return 0;
}

// Carries the table into the callback and carries the first error back out, since returning 1 only
// stops the iteration.
struct layout_fill {
  sa_table *t;
  int err;
};

// Each entry's name is a layout number in decimal. Its value is that layout's array of 16-bit
// attribute numbers. Entries with an empty or non-numeric name, another integer width, too many
// values or a number past the header's 10-bit field are passed over silently.
int layout_entry(const void *name, size_t namelen, const void *value, size_t nvalues,
                 size_t intsize, void *data)
{
  auto *lf = (layout_fill *) data;
  sa_table *t = lf->t;
  const char *text = (const char *) name;
  const char *end = nullptr;
  if (!namelen || intsize != 2 || nvalues > sa_max_attrs)
    return 0;
  unsigned long long number = vesk_strtoull(text, &end, 10);
  if (end == text || *end || number > 0x3FF)
    return 0;
  if (t->nlayouts == max_layouts) {
    lf->err = vesk_corrupt_value("layouts", max_layouts + 1, max_layouts, "attribute registry");
    return 1;
  }
  // The array starts at 8 slots and doubles each time it fills.
  if (t->nlayouts == t->room) {
    size_t room = t->room ? 2 * t->room : 8;
    auto *grown = (sa_layout *) vesk_realloc(t->layouts, room * sizeof(sa_layout));
    if (!grown) {
      lf->err = vesk_errno;
      return 1;
    }
    t->layouts = grown;
    t->room = room;
  }
  sa_layout &l = t->layouts[t->nlayouts];
  l.number = (uint16_t) number;
  l.count = (uint16_t) nvalues;
  // The extra byte keeps the request above zero when a layout lists no attributes.
  l.attrs = (uint16_t *) vesk_malloc(nvalues * sizeof(uint16_t) + 1);
  if (!l.attrs) {
    lf->err = vesk_errno;
    return 1;
  }
  // ZAP arrays are stored big-endian.
  for (size_t i = 0; i < nvalues; i++)
    l.attrs[i] = vesk_be16((const uint8_t *) value + 2 * i);
  // The count grows only once attrs is held, so sa_table_free frees exactly the entries that were
  // filled.
  t->nlayouts++;
  return 0;
}

// A linear search in which the first layout with the number wins if numbers repeat.
const sa_layout *find_layout(const sa_table &t, unsigned number)
{
  for (size_t i = 0; i < t.nlayouts; i++)
    if (t.layouts[i].number == number)
      return &t.layouts[i];
  return nullptr;
}

// The header of an attribute area: its length and layout number.
int sa_header(const uint8_t *area, size_t len, int little, size_t *hdr, unsigned *layout)
{
  if (len < 8)
    return vesk_corrupt("system attributes in %llu bytes, fewer than their 8-byte header",
                        (unsigned long long) len);
  if (get32(area, little) != sa_magic)
    return vesk_corrupt("system attribute header without its magic (%08x)",
                        (unsigned) get32(area, little));
  // The low 10 bits hold the layout number and the top 6 bits hold the header length in 8-byte
  // units. Example: info 0x0C05 gives layout 5 and a header of 3 × 8 = 24 bytes.
  const uint16_t info = get16(area + 4, little);
  *layout = info & 0x3FF;
  *hdr = (size_t) ((info >> 10) & 0x3F) * 8;
  // The header must cover at least its fixed part and lie inside the area, so later reads of its
  // length fields stay in bounds.
  if (*hdr < 8 || *hdr > len)
    return vesk_corrupt("system attribute header of %llu bytes in %llu", (unsigned long long) *hdr,
                        (unsigned long long) len);
  return vesk_err_success;
}

// On failed, vesk_errno already holds the reason, and the callers return it.
enum lookup { found, absent, failed };

// Finds attribute `attr` in one area through its layout: its place and
// length.
lookup area_find(const sa_table &t, const uint8_t *area, size_t len, int little, uint16_t attr,
                 size_t *at, size_t *alen)
{
  size_t hdr;
  unsigned number;
  if (sa_header(area, len, little, &hdr, &number))
    return failed;
  const sa_layout *l = find_layout(t, number);
  if (!l) {
    vesk_corrupt("system attribute layout %u is not registered", number);
    return failed;
  }
  // pos walks the attribute bodies, which begin right after the header. var counts the
  // variable-length attributes met so far, which picks their length slot.
  size_t pos = hdr, var = 0;
  for (unsigned i = 0; i < l->count; i++) {
    const uint16_t a = l->attrs[i];
    if (a >= sa_max_attrs || !t.known[a]) {
      vesk_corrupt("attribute %u of layout %u is not registered", (unsigned) a, number);
      return failed;
    }
    size_t n = t.len[a];
    if (n == 0) {
      // Variable lengths follow the header's fixed part, in layout order.
      const size_t field = sa_header_fixed + 2 * var++;
      // Example: with a 24-byte header, length slots exist at 6 to 20, so the tenth variable
      // attribute, at field 24, is refused.
      if (field + 2 > hdr) {
        vesk_corrupt("system attribute header of %llu bytes has no length for attribute %u",
                     (unsigned long long) hdr, (unsigned) a);
        return failed;
      }
      n = get16(area + field, little);
    }
    // The check is written so that pos + n cannot overflow.
    if (pos > len || n > len - pos) {
      vesk_corrupt("system attribute %u of %llu bytes at %llu beyond the %llu that hold it",
                   (unsigned) a, (unsigned long long) n, (unsigned long long) pos,
                   (unsigned long long) len);
      return failed;
    }
    if (a == attr) {
      *at = pos;
      *alen = n;
      return found;
    }
    // Each attribute starts on an 8-byte boundary.
    pos += (n + 7) & ~(size_t) 7;
  }
  return absent;
}

}  // namespace

// Zeroes the whole table, which clears loaded and standard as well, so a later sa_table_load
// starts from nothing. It may be called on a table that is already empty.
void sa_table_free(sa_table *t)
{
  for (size_t i = 0; i < t->nlayouts; i++)
    vesk_free(t->layouts[i].attrs);
  vesk_free(t->layouts);
  vesk_memset(t, 0, sizeof(*t));
}

// Follows the master node (object 1) to SA_ATTRS, and from there to REGISTRY and LAYOUTS. If any
// link in that chain is not found, the dataset uses the standard layout. loaded is set only on
// full success, so a failed load is tried again on the next call.
int sa_table_load(const zfs_object *mdn, zfs_pool *pool, sa_table *t)
{
  sa_table_free(t);
  for (unsigned i = 0; i < zpl_nattrs; i++)
    t->num[i] = sa_none;
  zfs_object master, sa_master, obj;
  uint64_t sa_obj = 0, registry = 0, layouts = 0;
  int err = zfs_object_get(mdn, 1, ot_master_node, &master, pool);
  if (!err)
    err = zfs_zap_lookup(&master, "SA_ATTRS", &sa_obj, pool, 0);
  if (!err)
    err = zfs_object_get(mdn, sa_obj, 0, &sa_master, pool);
  if (!err)
    err = zfs_zap_lookup(&sa_master, "REGISTRY", &registry, pool, 0);
  if (!err)
    err = zfs_zap_lookup(&sa_master, "LAYOUTS", &layouts, pool, 0);
  if (err == vesk_err_not_found) {
    // A dataset that does not say where its attributes lie keeps them in
    // the standard layout.
    vesk_dprintf(debug_class, "no attribute registry: the standard layout\n");
    // The not-found error is consumed here, so callers see success.
    vesk_errno = vesk_err_success;
    t->standard = 1;
    t->loaded = 1;
    return vesk_err_success;
  }
  if (err)
    return err;
  err = zfs_object_get(mdn, registry, 0, &obj, pool);
  if (err)
    return err;
  // The iteration reports its failures only through vesk_errno, so the stale value is cleared
  // first.
  vesk_errno = vesk_err_success;
  zfs_zap_iterate_u64(&obj, registry_entry, pool, t);
  if (vesk_errno)
    return vesk_errno;
  err = zfs_object_get(mdn, layouts, 0, &obj, pool);
  if (err)
    return err;
  layout_fill lf{t, 0};
  zfs_zap_iterate(&obj, 1, layout_entry, &lf, pool);
  // The callback's own error is checked first, because it is more precise than what the iteration
  // leaves in vesk_errno.
  if (lf.err)
    return lf.err;
  if (vesk_errno)
    return vesk_errno;
  t->loaded = 1;
  return vesk_err_success;
}

// Looks in the bonus area first and then in the spill block. out->data points into either the
// bonus or the spill buffer that out keeps, so it stays valid only as long as both the object and
// out do.
int sa_attr(const zfs_object *o, const sa_table &t, zpl_attr which, zfs_pool *pool,
            sa_value *out)
{
  const uint8_t *bonus;
  size_t blen;
  if (int err = dnode_bonus_area(o, &bonus, &blen))
    return err;
  const bool has_spill = o->dnode[dn_flags] & dnode_flag_spill;
  // The spill block, read into `out` (which keeps it).
  auto spill = [&](const uint8_t **area, size_t *len, int *little) -> int {
    uint8_t *buf;
    int err = zio_read(o->dnode + dn_spill, o->little, &buf, len, pool);
    if (err)
      return err;
    out->spill.reset(buf);
    *area = buf;
    *little = bp_little(o->dnode + dn_spill, o->little);
    return vesk_err_success;
  };
  if (t.standard) {
    // One area, the bonus or else the spill block, at fixed places.
    const uint8_t *area = bonus;
    size_t len = blen;
    int little = o->little;
    int err = vesk_err_success;
    if (!len)
      err = has_spill ? spill(&area, &len, &little)
                      : vesk_corrupt("filesystem is corrupt");
    size_t hdr;
    unsigned layout;
    if (!err)
      err = sa_header(area, len, little, &hdr, &layout);
    if (err)
      return err;
    // Example: a header of 8 bytes puts the modification time at 8 + 72 = 80.
    const size_t at = hdr + standard_offset[which];
    out->data = area + at;
    // An offset past the area yields length 0 instead of an error, so the caller must check
    // out->len, as zpl_u64 does.
    out->len = at <= len ? len - at : 0;
    out->little = little;
    return vesk_err_success;
  }
  const uint16_t attr = t.num[which];
  if (attr == sa_none)
    return vesk_corrupt("attribute %s is not registered", attr_names[which]);
  size_t at, n;
  if (blen) {
    lookup r = area_find(t, bonus, blen, o->little, attr, &at, &n);
    if (r == failed)
      return vesk_errno;
    if (r == found) {
      out->data = bonus + at;
      out->len = n;
      out->little = o->little;
      return vesk_err_success;
    }
  }
  if (!has_spill)
    return blen ? vesk_corrupt("attribute %s is missing", attr_names[which])
                : vesk_corrupt("filesystem is corrupt");
  const uint8_t *buf;
  size_t size;
  int little;
  int err = spill(&buf, &size, &little);
  if (err)
    return err;
  // The spill block has a header and layout of its own, so it is searched independently of the
  // bonus.
  lookup r = area_find(t, buf, size, little, attr, &at, &n);
  if (r == failed)
    return vesk_errno;
  if (r == absent)
    return vesk_corrupt("attribute %s is missing", attr_names[which]);
  out->data = buf + at;
  out->len = n;
  out->little = little;
  return vesk_err_success;
}

int zpl_u64(const zfs_object *o, sa_table *t, const zfs_object *mdn, zpl_attr which,
            zfs_pool *pool, uint64_t *value)
{
  const uint8_t bonus_type = o->dnode[dn_bonustype];
  // Old znode bonuses keep mode, size and mtime at fixed offsets and need no attribute table.
  if (bonus_type == bonus_znode) {
    static constexpr size_t znode_offset[] = {zp_mode, zp_size, zp_mtime};
    // The znode table must cover exactly the attributes numbered before zpl_symlink, since the
    // link target is not a number.
    static_assert(sizeof(znode_offset) / sizeof(znode_offset[0]) == zpl_symlink);
    if (which >= zpl_symlink)
      return vesk_error(vesk_err_internal, "attribute %u is no number", (unsigned) which);
    return bonus_u64(o, znode_offset[which], value);
  }
  if (bonus_type != bonus_sa)
    return vesk_corrupt("bad bonus type");
  // The table is loaded lazily, once per dataset, by the first attribute read that needs it.
  int err = t->loaded ? vesk_err_success : sa_table_load(mdn, pool, t);
  if (err)
    return err;
  sa_value v;
  err = sa_attr(o, *t, which, pool, &v);
  if (err)
    return err;
  if (v.len < 8)
    return vesk_corrupt("attribute %s of %llu bytes, fewer than 8", attr_names[which],
                        (unsigned long long) v.len);
  *value = get64(v.data, v.little);
  return vesk_err_success;
}

int zpl_is_regular(const zfs_object *o, sa_table *t, const zfs_object *mdn, zfs_pool *pool,
                   bool *regular)
{
  *regular = true;
  const uint8_t bonus_type = o->dnode[dn_bonustype];
  // Objects whose bonus is neither znode nor SA are counted as regular, without any read.
  if (bonus_type != bonus_sa && bonus_type != bonus_znode)
    return vesk_err_success;
  uint64_t mode;
  int err = zpl_u64(o, t, mdn, zpl_mode, pool, &mode);
  if (!err)
    *regular = ((mode >> 12) & 0xF) == mode_type_file;
  return err;
}

int zpl_link_target(const zfs_object *o, sa_table *t, const zfs_object *mdn, zfs_pool *pool,
                    char **target)
{
  *target = nullptr;
  const uint8_t bonus_type = o->dnode[dn_bonustype];
  // Returns success with a null target when the object is not a link or has no ZPL bonus.
  if (bonus_type != bonus_sa && bonus_type != bonus_znode)
    return vesk_err_success;
  uint64_t mode, size;
  int err = zpl_u64(o, t, mdn, zpl_mode, pool, &mode);
  if (err || ((mode >> 12) & 0xF) != mode_type_link)
    return err;
  err = zpl_u64(o, t, mdn, zpl_size, pool, &size);
  if (err)
    return err;
  if (size > vesk_fs_internal::max_symlink_size)
    return vesk_corrupt_value("size", size, vesk_fs_internal::max_symlink_size,
                              "symbolic link target");
  if (bonus_type == bonus_sa) {
    sa_value v;
    err = sa_attr(o, *t, zpl_symlink, pool, &v);
    if (err)
      return err;
    if (size > v.len)
      return vesk_corrupt("symbolic link target of %llu bytes beyond its %llu bytes of attributes",
                          (unsigned long long) size, (unsigned long long) v.len);
    *target = vesk_strndup((const char *) v.data, (size_t) size);
    return *target ? vesk_err_success : vesk_errno;
  }
  // One byte more than the target, for the terminator written below.
  vesk_unique_ptr<char> text((char *) vesk_malloc((size_t) size + 1));
  if (!text)
    return vesk_errno;
  text.get()[size] = '\0';
  if (o->dnode[dn_flags] & dnode_flag_target_in_data) {
    const uint64_t bs = dnode_block_size(o);
    if (bs == 0)
      return vesk_corrupt("0-sized block");
    // Copies block by block, taking the smallest of what remains, the block size and what the read
    // returned.
    for (uint64_t at = 0, blk = 0; at < size; blk++) {
      uint8_t *buf;
      size_t got;
      err = zfs_object_block_read(o, blk, &buf, nullptr, &got, pool);
      if (err)
        return err;
      size_t take = (size_t) (size - at < bs ? size - at : bs);
      if (take > got)
        take = got;
      vesk_memcpy(text.get() + at, buf, take);
      vesk_free(buf);
      // A read that yields nothing would otherwise keep the loop from advancing.
      if (!take)
        return vesk_corrupt("symbolic link target ends at %llu, before its %llu bytes",
                            (unsigned long long) at, (unsigned long long) size);
      at += take;
    }
  } else {
    const uint8_t *bonus;
    size_t len;
    if (int e = dnode_bonus_area(o, &bonus, &len))
      return e;
    // The target follows the znode in the bonus, so the bonus must hold znode_size + size bytes,
    // tested without overflow.
    if (len < znode_size || len - znode_size < size)
      return vesk_corrupt("symbolic link target of %llu bytes beyond its bonus of %llu",
                          (unsigned long long) size, (unsigned long long) len);
    vesk_memcpy(text.get(), bonus + znode_size, (size_t) size);
  }
  *target = text.release();
  return vesk_err_success;
}

}  // namespace vesk::zfs
