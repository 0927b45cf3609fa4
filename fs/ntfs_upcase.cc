// The NTFS $UpCase table, read as the B+tree search of a directory index
// needs it.
#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../kern/corrupt.h"
#include "ntfs_internal.h"

#include <cstddef>
#include <cstring>

namespace vesk::ntfs {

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
  free_node(t->file);
  for (uint16_t *page : t->pages)
    if (page)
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

// The ASCII part of every writer's table, as stored (little-endian).
constexpr struct ascii_table {
  uint8_t bytes[2 * 0x80] = {};
  constexpr ascii_table()
  {
    for (unsigned u = 0; u < 0x80; u++)
      bytes[2 * u] = (uint8_t) (u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u);
  }
} ascii_upcase;

// The volume's table, read when a lookup first needs it. A table that
// does not map the ASCII letters as the path walk compares them (and as
// every writer's does) orders no index this driver could search.
int upcase_check(upcase_table *t)
{
  if (!t->file || ntfs_node_load(t->file, upcase_record))
    return vesk_errno;
  t->units = t->file->init_size / 2 < 0x10000 ? t->file->init_size / 2 : 0x10000;
  // The ASCII units alone are read for this: a page is read when a name
  // compared holds a unit beyond them.
  uint8_t ascii[2 * 0x80];
  const size_t held = t->units < 0x80 ? (size_t) t->units : 0x80;
  if (held && ntfs_attr_fetch(&t->file->attrs, ascii, 0, 2 * held, false, nullptr, nullptr))
    return vesk_errno;
  if (held < 0x80 || std::memcmp(ascii, ascii_upcase.bytes, sizeof ascii) != 0)
    for (uint16_t u = 0; u < 0x80; u++) {
      // Units past the table's end stay as they are.
      uint16_t up = u < held ? vesk_le16(ascii + 2 * u) : u;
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

}  // namespace vesk::ntfs
