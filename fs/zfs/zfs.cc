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

struct pool_closer {
  void operator()(zfs_pool *p) const { zfs_pool_unmount(p); }
};
using pool_ptr = std::unique_ptr<zfs_pool, pool_closer>;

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

struct dir_ctx {
  zfs_pool *pool;
  vesk_fs_dir_hook_t hook;
  void *hook_data;
  const char *prefix;  // "@" before snapshot names
  uint8_t want_type;
};

int dataset_entry(const char *name, uint64_t value, void *data)
{
  auto *ctx = (dir_ctx *) data;
  zfs_object o;
  if (zfs_object_get(&ctx->pool->mos, value, 0, &o, ctx->pool)) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  if (!dnode_is(&o, ctx->want_type))
    return 0;
  struct vesk_dir_entry_info info;
  if (zfs_fs_info(&info, &o, ctx->pool)) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  if (!ctx->prefix)
    return ctx->hook(name, &info, ctx->hook_data);
  char *full = vesk_xasprintf("%s%s", ctx->prefix, name);
  if (!full)
    return 1;
  int r = ctx->hook(full, &info, ctx->hook_data);
  vesk_free(full);
  return r;
}

int file_entry(const char *name, uint64_t value, void *data)
{
  auto *ctx = (dir_ctx *) data;
  zfs_pool *pool = ctx->pool;
  zfs_object o;
  if (zfs_object_get(&pool->view.mdn, value & dirent_obj_mask, 0, &o, pool)) {
    // One entry that cannot be read does not hide the others.
    vesk_print_error();
    return 0;
  }
  struct vesk_dir_entry_info info = {};
  int64_t mtime;
  if (object_mtime(&o, &pool->view.sa, &pool->view.mdn, pool, &mtime) == 0) {
    info.has_mtime = 1;
    info.mtime = mtime;
  } else {
    vesk_print_error();
    return 0;
  }
  info.case_blind = pool->view.case_insensitive & 1;
  info.is_dir = dnode_type(&o) == ot_directory;
  vesk_dprintf(debug_class, "type=%d, name=%s\n", (int) dnode_type(&o), name);
  return ctx->hook(name, &info, ctx->hook_data);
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
  dir_ctx ctx{pool, hook, data, nullptr, ot_dsl_dir};
  if (zfs_zap_iterate_u64(&map, dataset_entry, pool, &ctx))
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
  ctx.prefix = "@";
  ctx.want_type = ot_dsl_dataset;
  zfs_zap_iterate_u64(&map, dataset_entry, pool, &ctx);
  return vesk_errno;
}

int zfs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook, void *data)
{
  vesk_dl_ref(my_mod);
  pool_ptr pool(zfs_pool_mount(device));
  if (pool) {
    int is_dataset = 0;
    zfs_object current;
    if (zfs_dataset_open(path, &pool->view, &current, &is_dataset, pool.get()) == 0) {
      if (is_dataset) {
        list_dataset(pool.get(), &current, hook, data);
      } else if (dnode_type(&current) != ot_directory) {
        vesk_error(vesk_err_wrong_type, "not a directory");
      } else {
        dir_ctx ctx{pool.get(), hook, data, nullptr, 0};
        zfs_zap_iterate_u64(&current, file_entry, pool.get(), &ctx);
      }
    }
  }
  pool.reset();
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int zfs_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  pool_ptr pool(zfs_pool_mount(file->device));
  int err = pool ? vesk_err_success : vesk_errno;
  int is_dataset = 0;
  if (!err)
    err = zfs_dataset_open(path, &pool->view, &pool->current, &is_dataset, pool.get());
  if (!err && is_dataset)
    err = vesk_error(vesk_err_wrong_type, "missing `%c' symbol", '@');
  if (!err && dnode_type(&pool->current) != ot_plain_file)
    err = vesk_error(vesk_err_wrong_type, "not a regular file");
  uint64_t size = 0;
  if (!err) {
    err = zpl_u64(&pool->current, &pool->view.sa, &pool->view.mdn, zpl_size, pool.get(), &size);
  }
  if (err) {
    pool.reset();
    vesk_dl_unref(my_mod);
    return err;
  }
  file->size = size;
  file->offset = 0;
  file->data = pool.release();
  return vesk_err_success;
}

vesk_ssize_t zfs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *pool = (zfs_pool *) file->data;
  const uint64_t offset = file->offset;
  if (pool->file_buf && pool->file_start <= offset && offset + len <= pool->file_end) {
    vesk_memcpy(buf, pool->file_buf + (offset - pool->file_start), len);
    return (vesk_ssize_t) len;
  }
  const uint64_t bs = dnode_block_size(&pool->current);
  if (bs == 0) {
    vesk_error(vesk_err_fs_invalid, "0-sized block");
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

int zfs_close(struct vesk_file *file)
{
  zfs_pool_unmount((zfs_pool *) file->data);
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_err_success;
}

int zfs_label(struct vesk_device *device, char **label)
{
  *label = nullptr;
  vesk_dl_ref(my_mod);
  pool_ptr pool(zfs_pool_mount(device));
  int err = pool ? vesk_err_success : vesk_errno;
  if (!err) {
    char *list = nullptr;
    err = zfs_label_list_read(pool->named.device, pool->named.list_sector, &list);
    if (!err) {
      *label = nvlist_lookup_string(list, label_list_size, "name");
      err = vesk_errno;
      vesk_free(list);
    }
  }
  pool.reset();
  vesk_dl_unref(my_mod);
  return err;
}

int zfs_uuid(struct vesk_device *device, char **uuid)
{
  *uuid = nullptr;
  vesk_dl_ref(my_mod);
  pool_ptr pool(zfs_pool_mount(device));
  int err = pool ? vesk_err_success : vesk_errno;
  if (!err) {
    *uuid = vesk_xasprintf("%016llx", (unsigned long long) pool->guid);
    if (!*uuid)
      err = vesk_errno;
  }
  pool.reset();
  vesk_dl_unref(my_mod);
  return err;
}

int zfs_mtime(struct vesk_device *device, int64_t *mtime)
{
  *mtime = 0;
  vesk_dl_ref(my_mod);
  pool_ptr pool(zfs_pool_mount(device));
  int err = pool ? vesk_err_success : vesk_errno;
  if (!err) {
    const uint8_t *ub = pool->uberblock;
    int little = vesk_le64(ub + ub_magic) == uberblock_magic;
    *mtime = (int64_t) get64(ub + ub_timestamp, little);
  }
  pool.reset();
  vesk_dl_unref(my_mod);
  return err;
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

struct vesk_fs zfs_fs = {
  nullptr, nullptr, "zfs", zfs_dir, zfs_open, zfs_read, zfs_close,
  zfs_label, zfs_uuid, zfs_mtime, zfs_embed, 1, 0,
};

}  // namespace
}  // namespace vesk::zfs

using namespace vesk::zfs;

extern "C" {

int vesk_zfs_getmdnobj(struct vesk_device *device, const char *fsname, uint64_t *mdnobj)
{
  vesk_dl_ref(my_mod);
  zfs_pool *pool = zfs_pool_mount(device);
  int err = pool ? vesk_err_success : vesk_errno;
  if (pool) {
    int is_dataset = 0;
    zfs_object current;
    err = zfs_dataset_open(fsname, &pool->view, &current, &is_dataset, pool);
    *mdnobj = pool->view.dsobj;
    zfs_pool_unmount(pool);
  } else {
    *mdnobj = 0;
  }
  vesk_dl_unref(my_mod);
  return err;
}

VESK_EXPORT void vesk_zfs_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&zfs_fs);
}

VESK_EXPORT void vesk_zfs_fini(void)
{
  vesk_fs_unregister(&zfs_fs);
}

}
