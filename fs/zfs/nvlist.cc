// Name-value lists of the vdev labels: XDR-encoded pairs (every integer
// big-endian), looked up by name and type. Every walk is bounded by the
// extent of the buffer that holds the list.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "zfs.h"

namespace vesk::zfs {
namespace {

constexpr size_t list_header = 12;  // encoding, byte order, reserved, version, flags
constexpr size_t stamp_at = 4;      // our copies keep their extent in the version

enum data_type : uint32_t {
  type_uint64 = 8,
  type_string = 9,
  type_nvlist = 19,
  type_nvlist_array = 20,
};

uint64_t pad4(uint64_t n)
{
  return (n + 3) & ~(uint64_t) 3;
}

int bad_list()
{
  return vesk_corrupt("incorrect nvlist");
}

bool header_ok(const char *list, size_t size)
{
  if (!list || size < 2 || list[0] != 1 || ((unsigned char) list[1] > 1)) {
    vesk_dprintf(debug_class, "incorrect nvlist header\n");
    bad_list();
    return false;
  }
  return true;
}

// Steps to the pair after `cur` (or the first when cur is SIZE_MAX).
// 1 with *next set, 0 at the end of the list, -1 with the error set.
int next_pair(const char *list, size_t size, size_t cur, size_t *next)
{
  uint64_t pos;
  if (cur == SIZE_MAX) {
    pos = list_header;
  } else {
    int32_t encoded = (int32_t) vesk_be32(list + cur);
    if (encoded <= 0) {
      vesk_dprintf(debug_class, "nvpair with size <= 0\n");
      bad_list();
      return -1;
    }
    pos = cur + (uint64_t) encoded;
  }
  if (pos + 8 <= size) {
    static const char zero[8] = {};
    if (vesk_memcmp(list + pos, zero, 8) == 0)
      return 0;
  }
  // The head, the name, the type and the element count lie inside the
  // buffer, and so does the pair as its encoded size gives it. (Measuring
  // that size from after the type field instead would refuse the last
  // pair of every array element, whose copy ends with its end mark.)
  bool fits = pos + 12 <= size;
  if (fits) {
    uint64_t after_type = pos + 16 + pad4(vesk_be32(list + pos + 8));
    int32_t encoded = (int32_t) vesk_be32(list + pos);
    fits = after_type + 4 <= size && encoded >= 0 && pos + (uint64_t) encoded <= size;
  }
  if (!fits) {
    vesk_dprintf(debug_class, "nvlist overflow\n");
    bad_list();
    return -1;
  }
  *next = (size_t) pos;
  return 1;
}

struct found_pair {
  size_t value;    // offset of the value
  size_t encoded;  // the pair's encoded size
  int32_t nelm;
};

// 1 when found, 0 when not, -1 with the error set.
int find_pair(const char *list, size_t size, const char *name, uint32_t type, found_pair *out)
{
  if (!header_ok(list, size))
    return -1;
  size_t want = vesk_strlen(name);
  size_t pair = SIZE_MAX;
  for (;;) {
    int r = next_pair(list, size, pair, &pair);
    if (r <= 0)
      return r;
    uint32_t stored = vesk_be32(list + pair + 8);
    size_t after_name = pair + 12 + (size_t) pad4(stored);
    // next_pair checked that the type field lies inside the buffer.
    if (vesk_be32(list + after_name) != type || stored < want)
      continue;
    const char *n = list + pair + 12;
    if (vesk_memcmp(n, name, want) != 0 || (stored > want && n[want] != '\0'))
      continue;
    int32_t nelm = (int32_t) vesk_be32(list + after_name + 4);
    if (nelm < 1) {
      vesk_corrupt("empty nvpair");
      return -1;
    }
    out->value = after_name + 8;
    out->encoded = (size_t) (int32_t) vesk_be32(list + pair);
    out->nelm = nelm;
    return 1;
  }
}

// A new list: the first four bytes of `list`, then `len` bytes at `from`
// (as far as the buffer reaches), zero-filled to `total`, with its extent
// stamped in.
char *copy_list(const char *list, size_t size, size_t from, size_t len, size_t total)
{
  auto *copy = (char *) vesk_zalloc(total);
  if (!copy)
    return nullptr;
  vesk_memcpy(copy, list, 4);
  if (from < size) {
    size_t avail = size - from;
    vesk_memcpy(copy + 4, list + from, len < avail ? len : avail);
  }
  nvlist_stamp(copy, total);
  return copy;
}

}  // namespace

void nvlist_stamp(char *list, size_t size)
{
  vesk_put_be32(list + stamp_at, (uint32_t) size);
}

size_t nvlist_size(const char *list)
{
  return list ? vesk_be32(list + stamp_at) : 0;
}

int nvlist_lookup_uint64(const char *list, size_t size, const char *name, uint64_t *value)
{
  found_pair p;
  if (find_pair(list, size, name, type_uint64, &p) <= 0)
    return 0;
  if (p.encoded < 8 || p.value + 8 > size) {
    vesk_corrupt("invalid uint64");
    return 0;
  }
  *value = vesk_be64(list + p.value);
  return 1;
}

char *nvlist_lookup_string(const char *list, size_t size, const char *name)
{
  found_pair p;
  if (find_pair(list, size, name, type_string, &p) <= 0)
    return nullptr;
  if (p.encoded < 4 || p.value + 4 > size) {
    vesk_corrupt("invalid string");
    return nullptr;
  }
  size_t len = vesk_be32(list + p.value);
  if (len > p.encoded - 4)
    len = p.encoded - 4;
  if (len > size - p.value - 4)
    len = size - p.value - 4;
  auto *text = (char *) vesk_malloc(len + 1);
  if (!text)
    return nullptr;
  vesk_memcpy(text, list + p.value + 4, len);
  text[len] = '\0';
  return text;
}

char *nvlist_lookup_nvlist(const char *list, size_t size, const char *name)
{
  found_pair p;
  if (find_pair(list, size, name, type_nvlist, &p) <= 0)
    return nullptr;
  return copy_list(list, size, p.value, p.encoded, p.encoded + 12);
}

int nvlist_array_nelm(const char *list, size_t size, const char *name)
{
  found_pair p;
  if (find_pair(list, size, name, type_nvlist_array, &p) <= 0)
    return -1;
  return p.nelm;
}

char *nvlist_lookup_nvlist_array(const char *list, size_t size, const char *name, size_t index)
{
  found_pair p;
  if (find_pair(list, size, name, type_nvlist_array, &p) <= 0)
    return nullptr;
  if (index >= (size_t) p.nelm) {
    vesk_error(vesk_err_range, "trying to lookup past nvlist array");
    return nullptr;
  }
  uint64_t limit = (uint64_t) p.value + p.encoded;
  if (limit > size)
    limit = size;
  uint64_t start = p.value;
  uint64_t elem_size = 0;
  for (size_t i = 0; i <= index; i++) {
    // Past version and flags, pair by pair to the eight zero bytes.
    uint64_t at = start + 8;
    while (at + 4 <= limit && vesk_be32(list + at) != 0)
      at += vesk_be32(list + at);
    if (at + 8 > limit) {
      vesk_corrupt("incorrect nvlist array");
      return nullptr;
    }
    elem_size = at + 8 - start;
    if (i < index)
      start = at + 8;
  }
  return copy_list(list, size, (size_t) start, (size_t) elem_size, (size_t) elem_size + 4);
}

int nvlist_each_name(const char *list, size_t size,
                     int (*hook)(const char *name, size_t len, void *data), void *data)
{
  if (!header_ok(list, size))
    return -1;
  size_t pair = SIZE_MAX;
  for (;;) {
    int r = next_pair(list, size, pair, &pair);
    if (r < 0)
      return -1;
    if (r == 0)
      return 0;
    size_t len = vesk_be32(list + pair + 8);
    // The name ends before the type field, which lies inside the buffer.
    if (hook(list + pair + 12, len, data))
      return 1;
  }
}

}  // namespace vesk::zfs

using namespace vesk::zfs;

extern "C" {

int vesk_zfs_nvlist_lookup_uint64(const char *nvlist, const char *name, uint64_t *value)
{
  return nvlist_lookup_uint64(nvlist, nvlist_size(nvlist), name, value);
}

char *vesk_zfs_nvlist_lookup_string(const char *nvlist, const char *name)
{
  return nvlist_lookup_string(nvlist, nvlist_size(nvlist), name);
}

char *vesk_zfs_nvlist_lookup_nvlist(const char *nvlist, const char *name)
{
  return nvlist_lookup_nvlist(nvlist, nvlist_size(nvlist), name);
}

int vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(const char *nvlist, const char *name)
{
  return nvlist_array_nelm(nvlist, nvlist_size(nvlist), name);
}

char *vesk_zfs_nvlist_lookup_nvlist_array(const char *nvlist, const char *name, size_t index)
{
  return nvlist_lookup_nvlist_array(nvlist, nvlist_size(nvlist), name, index);
}

}
