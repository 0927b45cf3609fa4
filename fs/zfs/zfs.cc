// The ZFS file system as the file layer sees it (module "zfs"): listings
// of datasets and directories, files read through a one-block cache, the
// pool's name, GUID and time, and the embedding area. Every operation
// mounts the pool from its device and releases it at its end; an open
// file keeps its mount until it is closed.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "../driver_shell.h"
#include "zfs.h"

namespace vesk::zfs {
namespace {

constexpr size_t dd_head_dataset = 8;
constexpr size_t dd_child_dir_zap = 32;
constexpr size_t ds_snapnames_zap = 32;
constexpr uint64_t dirent_obj_mask = (1ull << 48) - 1;

// The area between the front labels and the allocatable space.
constexpr unsigned embed_start = 1024;
constexpr unsigned embed_sectors = 7168;

struct vesk_dl *my_mod;

// The modification time of a file or directory object of the object set
// `mdn` (whose attribute table is `t`).
int object_mtime(const zfs_object *o, sa_table *t, const zfs_object *mdn, zfs_pool *pool,
                 int64_t *mtime)
{
  uint64_t value;
  int err = zpl_u64(o, t, mdn, zpl_mtime, pool, &value);
  if (!err)
    *mtime = (int64_t) value;
  return err;
}

}  // namespace

int zfs_fs_info(struct vesk_dir_entry_info *info, const zfs_object *dsl, zfs_pool *pool)
{
  vesk_memset(info, 0, sizeof(*info));
  info->is_dir = 1;
  zfs_object ds = *dsl, master, root;
  uint64_t obj;
  int err = vesk_err_success;
  if (dnode_is(dsl, ot_dsl_dir)) {
    err = bonus_u64(dsl, dd_head_dataset, &obj);
    if (!err)
      err = zfs_object_get(&pool->mos, obj, 0, &ds, pool);
    if (err) {
      vesk_dprintf(debug_class, "failed here\n");
      return err;
    }
  }
  err = zfs_objset_open(&ds, pool);
  if (err)
    return err;
  err = zfs_object_get(&ds, 1, ot_master_node, &master, pool);
  if (!err)
    err = zfs_zap_lookup(&master, "ROOT", &obj, pool, 0);
  if (!err)
    err = zfs_object_get(&ds, obj, 0, &root, pool);
  int64_t mtime = 0;
  sa_table table{};
  if (!err)
    err = object_mtime(&root, &table, &ds, pool, &mtime);
  sa_table_free(&table);
  if (err) {
    vesk_dprintf(debug_class, "failed here\n");
    return err;
  }
  info->has_mtime = 1;
  info->mtime = mtime;
  return vesk_err_success;
}

namespace {

// Each child dataset (want: DSL directory) or snapshot (want: DSL
// dataset, named "@NAME") of a listing: objects that cannot be read or
// described are passed over.
int dataset_entries(zfs_pool *pool, const zfs_object *map, uint8_t want, const char *prefix,
                    vesk_fs_dir_hook_t hook, void *hook_data)
{
  return zap_each_u64(map, pool, [&](const char *name, uint64_t value) {
    zfs_object o;
    struct vesk_dir_entry_info info;
    if (zfs_object_get(&pool->mos, value, 0, &o, pool) || !dnode_is(&o, want)
        || zfs_fs_info(&info, &o, pool)) {
      vesk_errno = vesk_err_success;
      return 0;
    }
    if (!prefix)
      return hook(name, &info, hook_data);
    vesk_unique_ptr<char> full(vesk_xasprintf("%s%s", prefix, name));
    return full ? hook(full.get(), &info, hook_data) : 1;
  });
}

int list_dataset(zfs_pool *pool, const zfs_object *dir, vesk_fs_dir_hook_t hook, void *data)
{
  struct vesk_dir_entry_info info;
  int err = zfs_fs_info(&info, dir, pool);
  if (err)
    return err;
  if (hook("@", &info, data))
    return vesk_err_success;
  uint64_t obj;
  zfs_object map, head;
  err = bonus_u64(dir, dd_child_dir_zap, &obj);
  if (!err)
    err = zfs_object_get(&pool->mos, obj, ot_dsl_dir_child_map, &map, pool);
  if (err)
    return err;
  if (dataset_entries(pool, &map, ot_dsl_dir, nullptr, hook, data))
    return vesk_err_success;
  err = bonus_u64(dir, dd_head_dataset, &obj);
  if (!err)
    err = zfs_object_get(&pool->mos, obj, ot_dsl_dataset, &head, pool);
  if (!err)
    err = bonus_u64(&head, ds_snapnames_zap, &obj);
  if (!err)
    err = zfs_object_get(&pool->mos, obj, ot_dsl_ds_snap_map, &map, pool);
  if (err)
    return err;
  dataset_entries(pool, &map, ot_dsl_dataset, "@", hook, data);
  return vesk_errno;
}

// The entries of a directory of the dataset in use, each with its time.
void list_directory(zfs_pool *pool, const zfs_object *dir, vesk_fs_dir_hook_t hook, void *data)
{
  zap_each_u64(dir, pool, [&](const char *name, uint64_t value) {
    zfs_object o;
    int64_t mtime;
    if (zfs_object_get(&pool->view.mdn, value & dirent_obj_mask, 0, &o, pool)
        || object_mtime(&o, &pool->view.sa, &pool->view.mdn, pool, &mtime)) {
      // One entry that cannot be read does not hide the others.
      vesk_print_error();
      return 0;
    }
    struct vesk_dir_entry_info info = {};
    info.has_mtime = 1;
    info.mtime = mtime;
    info.case_blind = pool->view.case_insensitive & 1;
    info.is_dir = dnode_type(&o) == ot_directory;
    vesk_dprintf(debug_class, "type=%d, name=%s\n", (int) dnode_type(&o), name);
    return hook(name, &info, data);
  });
}

vesk_ssize_t zfs_read(zfs_pool *pool, zfs_object *, struct vesk_file *file, char *buf, size_t len);
int zfs_embed(struct vesk_device *, unsigned *nsectors, unsigned max_nsectors,
              enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors);

// The operations around the mount. A path leads to the pool's current
// object: a dataset's DSL directory, or a file or directory in it.
constexpr vesk_fs_internal::shell_hooks<zfs_pool, zfs_object> hooks = {
  .name = "zfs",
  .installer_flags = {1, 0},
  .row = {&my_mod, vesk_fs_internal::op_dir | vesk_fs_internal::op_open
                       | vesk_fs_internal::op_label | vesk_fs_internal::op_uuid
                       | vesk_fs_internal::op_mtime},
  .mount = zfs_pool_mount,
  .unmount = zfs_pool_unmount,
  .find = [](zfs_pool *pool, const char *path, int kind, zfs_object **found) -> int {
    *found = &pool->current;
    int is_dataset = 0;
    int err = zfs_dataset_open(path, &pool->view, &pool->current, &is_dataset, pool);
    if (err == vesk_err_not_found && vesk_strcmp(vesk_errmsg, "can't resolve ..") != 0)
      // The lookups name only the dataset, snapshot or file name they
      // missed; the message names the whole path, as the other drivers'.
      return vesk_error(vesk_err_not_found, "file `%s' not found", path);
    if (err)
      return err;
    pool->current_is_dataset = is_dataset;
    if (kind == vesk_fshelp_kind_dir && !is_dataset && dnode_type(&pool->current) != ot_directory)
      return vesk_error(vesk_err_wrong_type, "not a directory");
    if (kind == vesk_fshelp_kind_file && !is_dataset) {
      bool regular = dnode_type(&pool->current) == ot_plain_file;
      if (regular && (err = zpl_is_regular(&pool->current, &pool->view.sa, &pool->view.mdn, pool,
                                           &regular)))
        return err;
      if (!regular)
        return vesk_not_regular_file(path);
    }
    return vesk_err_success;
  },
  .free_node = vesk_fs_internal::node_in_volume,
  .list = [](zfs_pool *pool, zfs_object *dir, vesk_fs_dir_hook_t hook, void *data) {
    if (pool->current_is_dataset)
      list_dataset(pool, dir, hook, data);
    else
      list_directory(pool, dir, hook, data);
  },
  .open_found = [](zfs_pool *pool, zfs_object *found, struct vesk_file *file) -> int {
    if (pool->current_is_dataset)
      return vesk_error(vesk_err_wrong_type, "missing `%c' symbol", '@');
    uint64_t size = 0;
    int err = zpl_u64(found, &pool->view.sa, &pool->view.mdn, zpl_size, pool, &size);
    if (err)
      return err;
    file->size = size;
    return vesk_err_success;
  },
  .read = zfs_read,
  // The pool's name, from the label of the device the caller named.
  .label = [](zfs_pool *pool) -> char * {
    char *list = nullptr;
    if (zfs_label_list_read(pool->named.device, pool->named.list_sector, &list))
      return nullptr;
    char *name = nvlist_lookup_string(list, label_list_size, "name");
    vesk_free(list);
    return name;
  },
  .uuid = [](zfs_pool *pool) { return vesk_xasprintf("%016llx", (unsigned long long) pool->guid); },
  .mtime = [](zfs_pool *pool) {
    const uint8_t *ub = pool->uberblock;
    int little = vesk_le64(ub + ub_magic) == uberblock_magic;
    return (int64_t) get64(ub + ub_timestamp, little);
  },
  .embed = zfs_embed,
};
using zfs_driver = vesk_fs_internal::shell<hooks>;

// The pool's current object, the file the open found.
vesk_ssize_t zfs_read(zfs_pool *pool, zfs_object *, struct vesk_file *file, char *buf, size_t len)
{
  const uint64_t offset = file->offset;
  if (pool->file_buf && pool->file_start <= offset && offset + len <= pool->file_end) {
    vesk_memcpy(buf, pool->file_buf + (offset - pool->file_start), len);
    return (vesk_ssize_t) len;
  }
  const uint64_t bs = dnode_block_size(&pool->current);
  if (bs == 0) {
    vesk_corrupt("0-sized block");
    return -1;
  }
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t blk = at / bs;
    vesk_free(pool->file_buf);
    pool->file_buf = nullptr;
    uint8_t *block;
    size_t got;
    if (zfs_object_block_read(&pool->current, blk, &block, nullptr, &got, pool)) {
      pool->file_start = pool->file_end = 0;
      return -1;
    }
    // A block shorter than the object's block size would leave bytes we
    // never read: they read as zeros, never as memory of another block.
    if (got < bs) {
      auto *whole = (uint8_t *) vesk_zalloc((size_t) bs);
      if (!whole) {
        vesk_free(block);
        pool->file_start = pool->file_end = 0;
        return -1;
      }
      vesk_memcpy(whole, block, got);
      vesk_free(block);
      block = whole;
    }
    pool->file_buf = block;
    pool->file_start = blk * bs;
    pool->file_end = pool->file_start + bs;
    size_t take = (size_t) (pool->file_end - at);
    if (take > len - done)
      take = len - done;
    vesk_memcpy(buf + done, block + (at - pool->file_start), take);
    done += take;
  }
  return (vesk_ssize_t) len;
}

int zfs_embed(struct vesk_device *, unsigned *nsectors, unsigned max_nsectors,
              enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors)
{
  if (embed_type != VESK_EMBED_PCBIOS)
    return vesk_error(vesk_err_unsupported, "ZFS currently supports only PC-BIOS embedding");
  if (*nsectors > embed_sectors)
    return vesk_error(vesk_err_range, "your core.img is unusually large.  "
                                      "It won't fit in the embedding area");
  *nsectors = max_nsectors < embed_sectors ? max_nsectors : embed_sectors;
  *sectors = (vesk_disk_addr_t *) vesk_calloc(*nsectors ? *nsectors : 1, sizeof(vesk_disk_addr_t));
  if (!*sectors)
    return vesk_errno;
  for (unsigned i = 0; i < *nsectors; i++)
    (*sectors)[i] = embed_start + i;
  return vesk_err_success;
}

}  // namespace
}  // namespace vesk::zfs

using namespace vesk::zfs;

extern "C" {

int vesk_zfs_getmdnobj(struct vesk_device *device, const char *fsname, uint64_t *mdnobj)
{
  // The dataset chosen so far, also when the path fails after it.
  return zfs_driver::field(vesk_fs_internal::op_dir, device, mdnobj, [&](zfs_pool *pool) {
    int is_dataset = 0;
    zfs_object current;
    zfs_dataset_open(fsname, &pool->view, &current, &is_dataset, pool);
    return pool->view.dsobj;
  });
}

VESK_EXPORT void vesk_zfs_init(void) { zfs_driver::start(); }

VESK_EXPORT void vesk_zfs_fini(void)
{
  zfs_driver::stop();
  zfs_forget_verified();
  zfs_forget_decoded();
}

}
