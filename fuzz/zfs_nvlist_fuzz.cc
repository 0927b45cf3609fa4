// The name-value list reader of the ZFS labels: the input is one list
// buffer. Every lookup the pool discovery and the information commands
// make is asked, nested lists and array elements down to three levels,
// through both the extent-taking and the exported lookups.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../fs/zfs/zfs.h"

#include <cstdint>
#include <cstring>

namespace {

using namespace vesk::zfs;

int count_name(const char *, size_t len, void *data)
{
  *(size_t *) data += len;
  return 0;
}

// A list these lookups handed out: asked through the exported functions.
void walk(const char *list, int depth)
{
  uint64_t v;
  vesk_zfs_nvlist_lookup_uint64(list, "guid", &v);
  vesk_zfs_nvlist_lookup_uint64(list, "id", &v);
  vesk_free(vesk_zfs_nvlist_lookup_string(list, "type"));
  vesk_free(vesk_zfs_nvlist_lookup_string(list, "path"));
  size_t names = 0;
  nvlist_each_name(list, nvlist_size(list), count_name, &names);
  if (depth >= 3)
    return;
  if (char *tree = vesk_zfs_nvlist_lookup_nvlist(list, "vdev_tree")) {
    walk(tree, depth + 1);
    vesk_free(tree);
  }
  int n = vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(list, "children");
  for (int i = 0; i < n && i < 8; i++) {
    if (char *child = vesk_zfs_nvlist_lookup_nvlist_array(list, "children", (size_t) i)) {
      walk(child, depth + 1);
      vesk_free(child);
    }
  }
  vesk_errno = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Exactly the input: a sanitizer sees any read past it.
  char *list = (char *) vesk_malloc(size ? size : 1);
  if (!list)
    return 0;
  if (size)
    memcpy(list, data, size);
  uint64_t v;
  nvlist_lookup_uint64(list, size, "version", &v);
  nvlist_lookup_uint64(list, size, "txg", &v);
  vesk_free(nvlist_lookup_string(list, size, "name"));
  if (char *tree = nvlist_lookup_nvlist(list, size, "vdev_tree")) {
    walk(tree, 1);
    vesk_free(tree);
  }
  if (char *f = nvlist_lookup_nvlist(list, size, "features_for_read")) {
    size_t names = 0;
    nvlist_each_name(f, nvlist_size(f), count_name, &names);
    vesk_free(f);
  }
  int n = nvlist_array_nelm(list, size, "children");
  for (int i = 0; i < n && i < 8; i++)
    vesk_free(nvlist_lookup_nvlist_array(list, size, "children", (size_t) i));
  vesk_free(list);
  vesk_errno = 0;
  return 0;
}
