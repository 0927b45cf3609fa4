// ZFS pool mounting over one device: labels, uberblock ring, vdev tree,
// the meta object set, then an object-level walk: the object directory,
// the root dataset's object set, its master node and root directory, and
// the first blocks of every object the directory names. A corrupt pool
// may fail anywhere, but must not crash, hang or leak.
//
// Input: records of a little-endian u16 sector number and the 512 bytes
// of that sector on an 8 MiB memory disk; every other sector is zero. The
// seeds are the non-zero sectors of the generated pools
// (tests/fixtures/zfs/make_synthetic.py writes them). The labels'
// checksums are stamped before the mount (zfs_seal.h).
#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "../fs/zfs/zfs.h"
#include "hostdisk.h"
#include "zfs_seal.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace vesk::zfs;

constexpr size_t disk_size = 8u << 20;
constexpr size_t record = 2 + 512;

void silence(const char *) {}

struct walk_ctx {
  zfs_pool *pool;
  const zfs_object *mdn;
  int seen;
};

int visit(const char *, uint64_t value, void *data)
{
  auto *ctx = (walk_ctx *) data;
  if (ctx->seen++ >= 64)
    return 1;
  zfs_object o;
  if (zfs_object_get(ctx->mdn, value & ((1ull << 48) - 1), 0, &o, ctx->pool) == 0) {
    for (uint64_t b = 0; b < 3; b++) {
      uint8_t *buf = nullptr;
      if (zfs_object_block_read(&o, b, &buf, nullptr, nullptr, ctx->pool))
        break;
      vesk_free(buf);
    }
  }
  vesk_errno = 0;
  return 0;
}

void walk_dataset(zfs_pool *pool)
{
  zfs_object dir, ds, master, root;
  uint64_t obj;
  if (zfs_object_get(&pool->mos, 1, ot_object_directory, &dir, pool)
      || zfs_zap_lookup(&dir, "root_dataset", &obj, pool, 0))
    return;
  walk_ctx mos{pool, &pool->mos, 0};
  zfs_zap_iterate_u64(&dir, visit, pool, &mos);
  zfs_object dd;
  const uint8_t *bonus;
  size_t len;
  if (zfs_object_get(&pool->mos, obj, 0, &dd, pool) || !dnode_bonus(&dd, &bonus, &len) || len < 16)
    return;
  if (zfs_object_get(&pool->mos, get64(bonus + 8, dd.little), ot_dsl_dataset, &ds, pool)
      || !dnode_bonus(&ds, &bonus, &len) || len < 256)
    return;
  uint8_t *osp = nullptr;
  size_t size = 0;
  if (zio_read(bonus + 128, ds.little, &osp, &size, pool) || size < dnode_size) {
    vesk_free(osp);
    return;
  }
  zfs_object mdn;
  memcpy(mdn.dnode, osp, dnode_size);
  mdn.little = bp_little(bonus + 128, ds.little);
  vesk_free(osp);
  if (zfs_object_get(&mdn, 1, ot_master_node, &master, pool)
      || zfs_zap_lookup(&master, "ROOT", &obj, pool, 0)
      || zfs_object_get(&mdn, obj, ot_directory, &root, pool))
    return;
  walk_ctx ctx{pool, &mdn, 0};
  zfs_zap_iterate_u64(&root, visit, pool, &ctx);
  uint64_t v;
  zfs_zap_lookup(&root, "small", &v, pool, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  static vesk_memdisk *disk = vesk_memdisk_add("fz", disk_size);
  static std::vector<size_t> written;
  for (size_t sector : written)
    memset(disk->bytes.data() + sector * 512, 0, 512);
  written.clear();
  for (size_t at = 0; at + record <= size; at += record) {
    size_t sector = vesk_le16(data + at) % (disk_size / 512);
    memcpy(disk->bytes.data() + sector * 512, data + at + 2, 512);
    written.push_back(sector);
  }
  fuzz_zfs::seal_labels(disk->bytes);
  vesk_device *dev = vesk_device_open("fz");
  if (dev) {
    vesk_disk_cache_drop(dev->disk->dev->id, dev->disk->id);
    if (zfs_pool *pool = zfs_pool_mount(dev)) {
      walk_dataset(pool);
      zfs_pool_unmount(pool);
    }
    char *list = nullptr;
    vesk_zfs_fetch_nvlist(dev, &list);
    vesk_free(list);
    vesk_device_close(dev);
  }
  vesk_errno = 0;
  return 0;
}
