// Pool discovery: the vdev labels of a device, the vdev tree they describe,
// the best uberblock of a label's ring, the meta object set it leads to, and
// the scan that joins the pool's other devices on demand. Every operation
// mounts afresh and releases everything at its end.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "../kept.h"
#include "zfs.h"

namespace vesk::zfs {

bool version_supported(uint64_t version)
{
  return (version >= 1 && version <= 33) || version == 5000;
}

bool read_feature_supported(const char *name, size_t len)
{
  static const char *const known[] = {
    "org.illumos:lz4_compress",        "com.delphix:hole_birth",
    "com.delphix:embedded_data",       "com.delphix:extensible_dataset",
    "org.open-zfs:large_blocks",
  };
  for (const char *k : known)
    if (vesk_strlen(k) == len && vesk_memcmp(k, name, len) == 0)
      return true;
  return false;
}

namespace {

constexpr uint64_t max_version_text = 33;
constexpr uint64_t pool_state_destroyed = 2;
constexpr size_t feature_name_max = 50;
// Vdev trees nest top-level vdev, mirror or RAID-Z, leaf.
constexpr int max_vdev_depth = 4;

// The names of the features a pool needs that this driver does not read,
// as a list for the user; an encrypted pool is called so.
struct unsupported_features {
  size_t count = 0;
  char text[200] = {};

  void add(const char *name)
  {
    const bool encryption = vesk_strcmp(name, "com.datto:encryption") == 0;
    size_t used = vesk_strlen(text);
    vesk_snprintf(text + used, sizeof(text) - used, "%s%s%s", count ? ", " : "", name,
                  encryption ? " (the pool is encrypted)" : "");
    count++;
  }
};

// A device under examination: the label being judged on it and, once a
// leaf has taken it, that leaf.
struct scan_desc {
  struct vesk_device *device;
  uint64_t list_sector;
  uint64_t guid;
  uint32_t ashift;
  uint64_t version;  // of the pool, as the label says
  int first;
  zfs_vdev *adopted_by;
  uint8_t uberblock[uberblock_keep];
  char refusal[200];  // the features a label needs that are not read here
};

// The leaf that took the device gives it back (its label was not usable
// after all), so that another label may offer it again.
void unadopt(scan_desc *desc)
{
  if (desc->adopted_by) {
    desc->adopted_by->device = nullptr;
    desc->adopted_by->first = 0;
    desc->adopted_by = nullptr;
  }
}

int fill_vdev(zfs_vdev *node, const char *list, size_t size, uint32_t parent_ashift, int depth,
              scan_desc *desc)
{
  if (depth > max_vdev_depth)
    return vesk_corrupt_value("depth", (uint64_t) depth, max_vdev_depth, "vdev tree");
  vesk_unique_ptr<char> type(nvlist_lookup_string(list, size, "type"));
  if (!type)
    return vesk_errno ? vesk_errno : vesk_corrupt("couldn't find vdev type");
  uint64_t id, guid;
  if (!nvlist_lookup_uint64(list, size, "id", &id) || !nvlist_lookup_uint64(list, size, "guid", &guid))
    return vesk_corrupt("couldn't find vdev id");
  uint64_t ashift;
  if (nvlist_lookup_uint64(list, size, "ashift", &ashift)) {
    if (ashift < min_ashift || ashift > max_ashift)
      return vesk_corrupt("vdev %llu has ashift %llu, outside %u to %u", (unsigned long long) id,
                          (unsigned long long) ashift, min_ashift, max_ashift);
  } else if (vesk_errno) {
    return vesk_errno;
  } else if (parent_ashift) {
    ashift = parent_ashift;
  } else {
    return vesk_corrupt("couldn't find ashift");
  }

  vdev_kind kind;
  if (vesk_strcmp(type.get(), "disk") == 0 || vesk_strcmp(type.get(), "file") == 0)
    kind = vdev_leaf;
  else if (vesk_strcmp(type.get(), "mirror") == 0)
    kind = vdev_mirror;
  else if (vesk_strcmp(type.get(), "raidz") == 0)
    kind = vdev_raidz;
  else
    return vesk_error(vesk_err_unsupported, "vdev %s isn't supported", type.get());
  if (node->filled && node->kind != kind)
    return vesk_corrupt("vdev %llu is a %s in one label and not in another",
                        (unsigned long long) id, type.get());
  node->kind = kind;
  node->id = id;
  node->guid = guid;
  node->ashift = (uint32_t) ashift;
  node->max_child_ashift = 0;
  node->filled = 1;

  if (kind == vdev_leaf) {
    if (!node->device && node->guid == desc->guid && !desc->adopted_by) {
      node->device = desc->device;
      node->list_sector = desc->list_sector;
      node->first = desc->first;
      desc->ashift = node->ashift;
      desc->adopted_by = node;
    }
    return vesk_err_success;
  }

  if (kind == vdev_raidz) {
    uint64_t nparity;
    if (!nvlist_lookup_uint64(list, size, "nparity", &nparity)) {
      // Labels name the parity since double parity came (version 3);
      // before, every RAID-Z had one parity column.
      if (vesk_errno)
        return vesk_errno;
      if (desc->version >= 3)
        return vesk_corrupt("couldn't find raidz parity");
      nparity = 1;
    }
    // Checked against the child count when the node is read.
    node->nparity = nparity > 255 ? 255 : (uint32_t) nparity;
  }
  int count = nvlist_array_nelm(list, size, "children");
  if (count < 1)
    return vesk_corrupt("incorrect mirror VDEV");
  // Every element takes at least its version, flags and end mark.
  if ((size_t) count > size / 16)
    return vesk_corrupt("vdev %llu claims %d children, room for %llu", (unsigned long long) id,
                        count, (unsigned long long) (size / 16));
  if (!node->children) {
    node->children = (zfs_vdev *) vesk_calloc((size_t) count, sizeof(zfs_vdev));
    if (!node->children)
      return vesk_errno;
    node->nchildren = (uint32_t) count;
  }
  // The first label that described the node fixed its child count.
  uint32_t fill = (uint32_t) count < node->nchildren ? (uint32_t) count : node->nchildren;
  for (uint32_t i = 0; i < fill; i++) {
    vesk_unique_ptr<char> child(nvlist_lookup_nvlist_array(list, size, "children", i));
    if (!child)
      return vesk_errno ? vesk_errno : vesk_corrupt("incorrect mirror VDEV");
    int err = fill_vdev(&node->children[i], child.get(), nvlist_size(child.get()), node->ashift,
                        depth + 1, desc);
    if (err)
      return err;
  }
  for (uint32_t i = 0; i < node->nchildren; i++)
    if (node->children[i].ashift > node->max_child_ashift)
      node->max_child_ashift = node->children[i].ashift;
  return vesk_err_success;
}

int fill_top_vdev(zfs_pool *pool, const char *list, size_t size, scan_desc *desc)
{
  uint64_t id;
  if (!nvlist_lookup_uint64(list, size, "id", &id))
    return vesk_corrupt("couldn't find vdev id");
  zfs_vdev *node = nullptr;
  for (uint32_t i = 0; i < pool->nvdevs; i++)
    if (pool->vdevs[i].id == id)
      node = &pool->vdevs[i];
  if (!node) {
    if (pool->nvdevs == pool->vdev_room) {
      uint64_t room = 2 * (uint64_t) pool->nvdevs + 1;
      if (room > UINT32_MAX / sizeof(zfs_vdev))
        return vesk_error(vesk_err_range, "%s", "");
      auto *grown = (zfs_vdev *) vesk_realloc(pool->vdevs, (size_t) room * sizeof(zfs_vdev));
      if (!grown)
        return vesk_errno;
      pool->vdevs = grown;
      pool->vdev_room = (uint32_t) room;
    }
    node = &pool->vdevs[pool->nvdevs++];
    vesk_memset(node, 0, sizeof(*node));
  }
  return fill_vdev(node, list, size, 0, 0, desc);
}

// Label lists and uberblocks found intact, kept across mounts (see
// fs/kept.h): each mount would hash the same 112 KiB and more with SHA-256.
vesk_fs_internal::kept_results<32> verified(16 * label_list_size);

// Checks an area of a label (its list, an uberblock slot) with the label
// checksum; the verifier is the area's place on the device.
int verify_label_area(uint64_t offset, int little, uint8_t *area, size_t size)
{
  uint8_t verifier[32] = {};
  if (little)
    vesk_put_le64(verifier, offset);
  else
    vesk_put_be64(verifier, offset);
  const uint8_t key[] = {verifier[0], verifier[1], verifier[2], verifier[3], verifier[4],
                         verifier[5], verifier[6], verifier[7], (uint8_t) little};
  if (verified.find(key, sizeof key, area, size) >= 0)
    return vesk_err_success;
  int err = zfs_checksum_verify(verifier, 3, little, area, size);
  if (!err)
    verified.keep(key, sizeof key, area, size, nullptr, 0);
  return err;
}

struct feature_check {
  const char *missing;
  char name[feature_name_max + 1];
  unsupported_features *all;
};

int check_label_feature(const char *name, size_t len, void *data)
{
  auto *fc = (feature_check *) data;
  if (len > feature_name_max)
    len = feature_name_max;
  for (size_t i = 0; i < len; i++)
    if (name[i] == '\0') {
      len = i;
      break;
    }
  char text[feature_name_max + 1];
  vesk_memcpy(text, name, len);
  text[len] = '\0';
  vesk_dprintf(debug_class, "str=%s\n", text);
  if (len == 0 || read_feature_supported(name, len))
    return 0;
  if (!fc->missing) {
    vesk_memcpy(fc->name, text, len + 1);
    fc->missing = fc->name;
  }
  fc->all->add(text);
  return 0;
}

int check_pool_label(zfs_pool *pool, scan_desc *desc, int first)
{
  char *raw = nullptr;
  int err = zfs_label_list_read(desc->device, desc->list_sector, &raw);
  if (err)
    return err;
  vesk_unique_ptr<char> owner(raw);
  const char *list = raw;
  const size_t size = label_list_size;
  int little;
  const char *tmagic = list + size - trailer_size;
  if (vesk_le64(tmagic) == trailer_magic)
    little = 1;
  else if (vesk_be64(tmagic) == trailer_magic)
    little = 0;
  else
    return vesk_corrupt("bad vdev_phys_t.vp_zbt.zec_magic number");
  vesk_dprintf(debug_class, "check 2 passed\n");
  err = verify_label_area(desc->list_sector << 9, little, (uint8_t *) raw, size);
  if (err)
    return err;
  vesk_dprintf(debug_class, "check 3 passed\n");

  uint64_t value;
  if (!nvlist_lookup_uint64(list, size, "state", &value))
    return vesk_errno ? vesk_errno : vesk_corrupt("state not found");
  if (value == pool_state_destroyed)
    return vesk_corrupt("zpool is marked as destroyed");
  vesk_dprintf(debug_class, "check 4 passed\n");
  if (!nvlist_lookup_uint64(list, size, "txg", &value))
    return vesk_errno ? vesk_errno : vesk_corrupt("txg not found");
  if (value == 0)
    return vesk_corrupt("zpool isn't active");
  vesk_dprintf(debug_class, "check 6 passed\n");
  if (!nvlist_lookup_uint64(list, size, "version", &value))
    return vesk_errno ? vesk_errno : vesk_corrupt("version not found");
  if (!version_supported(value))
    return vesk_error(vesk_err_unsupported, "too new version %llu > %llu",
                      (unsigned long long) value, (unsigned long long) max_version_text);
  desc->version = value;
  vesk_dprintf(debug_class, "check 8 passed\n");
  if (!nvlist_lookup_uint64(list, size, "guid", &desc->guid))
    return vesk_errno ? vesk_errno : vesk_corrupt("guid not found");
  vesk_dprintf(debug_class, "check 9 passed\n");
  uint64_t pool_guid;
  if (!nvlist_lookup_uint64(list, size, "pool_guid", &pool_guid))
    return vesk_errno ? vesk_errno : vesk_corrupt("pool_guid not found");
  vesk_dprintf(debug_class, "check 10 passed\n");
  if (first)
    pool->guid = pool_guid;
  else if (pool_guid != pool->guid)
    return vesk_corrupt("another zpool");
  vesk_dprintf(debug_class, "check 11 passed\n");

  vesk_unique_ptr<char> tree(nvlist_lookup_nvlist(list, size, "vdev_tree"));
  if (!tree)
    return vesk_errno ? vesk_errno : vesk_corrupt("couldn't find vdev tree");
  err = fill_top_vdev(pool, tree.get(), nvlist_size(tree.get()), desc);
  if (err)
    return err;
  vesk_dprintf(debug_class, "check 12 passed\n");

  vesk_unique_ptr<char> features(nvlist_lookup_nvlist(list, size, "features_for_read"));
  if (features) {
    unsupported_features all;
    feature_check fc{nullptr, {}, &all};
    int r = nvlist_each_name(features.get(), nvlist_size(features.get()), check_label_feature, &fc);
    if (r < 0)
      return vesk_errno;
    if (fc.missing) {
      vesk_dprintf(debug_class, "feature missing in check_pool_label:%s\n", fc.missing);
      vesk_error(vesk_err_unsupported, " check_pool_label missing feature '%s' for read",
                 fc.missing);
      // What the device's refusal will say, should no label pass.
      vesk_memcpy(desc->refusal, all.text, sizeof(all.text));
      return vesk_err_unsupported;
    }
  } else if (vesk_errno) {
    return vesk_errno;
  }
  vesk_dprintf(debug_class, "check 12 passed (feature flags)\n");
  return vesk_err_success;
}

// 1 when the slot holds a valid uberblock, with its byte order.
bool uberblock_valid(uint8_t *slot, size_t slot_size, uint64_t device_offset, int *little)
{
  if (vesk_le64(slot + ub_magic) == uberblock_magic && version_supported(vesk_le64(slot + ub_version)))
    *little = 1;
  else if (vesk_be64(slot + ub_magic) == uberblock_magic
           && version_supported(vesk_be64(slot + ub_version)))
    *little = 0;
  else
    return vesk_corrupt("invalid uberblock magic"), false;
  return verify_label_area(device_offset, *little, slot, slot_size) == vesk_err_success;
}

// The best uberblock of the ring read at the label's list sector: the
// valid slot with the largest txg, then the latest time, then the lowest
// slot. Candidates are checked best first, so a ring full of valid slots
// costs one checksum.
bool best_uberblock(uint8_t *ring, uint32_t ashift, uint64_t list_sector, uint8_t *best)
{
  const unsigned shift = ashift > 10 ? ashift : 10;
  const size_t slot_size = (size_t) 1 << shift;
  const size_t slots = ring_size >> shift;
  bool tried[ring_size >> 10] = {};
  for (;;) {
    size_t pick = SIZE_MAX;
    uint64_t pick_txg = 0, pick_time = 0;
    for (size_t i = 0; i < slots; i++) {
      const uint8_t *slot = ring + (i << shift);
      int little;
      if (tried[i])
        continue;
      if (vesk_le64(slot + ub_magic) == uberblock_magic
          && version_supported(vesk_le64(slot + ub_version)))
        little = 1;
      else if (vesk_be64(slot + ub_magic) == uberblock_magic
               && version_supported(vesk_be64(slot + ub_version)))
        little = 0;
      else
        continue;
      uint64_t txg = get64(slot + ub_txg, little), time = get64(slot + ub_timestamp, little);
      if (pick == SIZE_MAX || txg > pick_txg || (txg == pick_txg && time > pick_time)) {
        pick = i;
        pick_txg = txg;
        pick_time = time;
      }
    }
    if (pick == SIZE_MAX) {
      if (!vesk_errno)
        vesk_corrupt("invalid uberblock magic");
      return false;
    }
    tried[pick] = true;
    uint8_t *slot = ring + (pick << shift);
    uint64_t at = (list_sector << 9) + label_list_size + (pick << shift);
    int little;
    vesk_errno = vesk_err_success;
    if (uberblock_valid(slot, slot_size, at, &little)) {
      vesk_memcpy(best, slot, uberblock_keep);
      return true;
    }
  }
}

void release_vdev(zfs_vdev *v)
{
  if (v->kind == vdev_leaf) {
    if (v->device && !v->first)
      vesk_device_close(v->device);
    v->device = nullptr;
    return;
  }
  for (uint32_t i = 0; i < v->nchildren && v->children; i++)
    release_vdev(&v->children[i]);
  vesk_free(v->children);
  v->children = nullptr;
}

// Features of the MOS that a reader must know: every active one must be
// among those this driver reads. Those that are not are named.
int check_mos_feature(const char *name, uint64_t value, void *data)
{
  if (value != 0 && name[0] && !read_feature_supported(name, vesk_strlen(name))) {
    vesk_dprintf(debug_class, "feature missing in check_mos_features:%s\n", name);
    ((unsupported_features *) data)->add(name);
  }
  return 0;
}

int check_mos_features(zfs_pool *pool, unsupported_features *missing)
{
  zfs_object dir, features;
  int err = zfs_object_get(&pool->mos, 1, ot_object_directory, &dir, pool);
  uint64_t obj = 0;
  if (!err)
    err = zfs_zap_lookup(&dir, "features_for_read", &obj, pool, 0);
  if (!err)
    err = zfs_object_get(&pool->mos, obj, ot_zap_metadata, &features, pool);
  if (err)
    return err;
  vesk_errno = vesk_err_success;
  // The list is a micro ZAP while it is short; a fat one is read as well.
  zfs_zap_iterate_u64(&features, check_mos_feature, pool, missing);
  if (vesk_errno)
    return vesk_errno;
  return missing->count ? vesk_err_unsupported : vesk_err_success;
}

struct scan_ctx {
  zfs_pool *pool;
};

bool same_device(const struct vesk_disk *a, const struct vesk_disk *b)
{
  const uint64_t sa = a->partition ? vesk_partition_get_start(a->partition) : 0;
  const uint64_t sb = b->partition ? vesk_partition_get_start(b->partition) : 0;
  return a->dev->id == b->dev->id && a->id == b->id && !a->partition == !b->partition
         && sa == sb;
}

// Whether a leaf of the tree already holds the device.
bool in_tree(const zfs_vdev *v, const struct vesk_disk *disk)
{
  if (v->kind == vdev_leaf)
    return v->device && v->device->disk && same_device(v->device->disk, disk);
  for (uint32_t i = 0; i < v->nchildren && v->children; i++)
    if (in_tree(&v->children[i], disk))
      return true;
  return false;
}

int scan_device(const char *name, void *data)
{
  auto *ctx = (scan_ctx *) data;
  struct vesk_device *dev = vesk_device_open(name);
  if (!dev) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  if (!dev->disk) {
    vesk_device_close(dev);
    return 0;
  }
  // A member already joined (the named device among them) is not read
  // again: its labels would cost four checksums for nothing.
  for (uint32_t i = 0; i < ctx->pool->nvdevs; i++)
    if (in_tree(&ctx->pool->vdevs[i], dev->disk)) {
      vesk_device_close(dev);
      return 0;
    }
  int adopted = 0;
  int err = zfs_label_scan(dev, ctx->pool, 0, &adopted);
  if (err == vesk_err_fs_invalid) {
    vesk_device_close(dev);
    vesk_errno = vesk_err_success;
  } else if (err) {
    vesk_device_close(dev);
    vesk_print_error();
  } else if (!adopted) {
    vesk_device_close(dev);
  }
  return 0;
}

}  // namespace

int zfs_label_list_read(struct vesk_device *device, uint64_t list_sector, char **list)
{
  *list = nullptr;
  if (!device || !device->disk)
    return vesk_error(vesk_err_internal, "member drive unknown");
  auto *buf = (char *) vesk_malloc(label_list_size);
  if (!buf)
    return vesk_errno;
  int err = vesk_disk_read(device->disk, list_sector, 0, label_list_size, buf);
  if (err) {
    vesk_free(buf);
    return err;
  }
  *list = buf;
  return vesk_err_success;
}

namespace {

// The first sector of label k's name-value list; false when the device is
// too small for label k, or its size is unknown and k is one of the two at
// the end.
bool label_list_at(uint64_t sectors, int k, uint64_t *list_sector)
{
  // A device of no sectors is no disk (the pseudo disk of generated
  // files): it holds no label, and a scan passes over it unread.
  if (sectors == 0)
    return false;
  uint64_t start;
  if (k < 2) {
    start = label_sectors * (uint64_t) k;
  } else {
    const uint64_t whole = sectors & ~(label_sectors - 1);
    if (sectors == VESK_DISK_SIZE_UNKNOWN || whole < 4 * label_sectors)
      return false;
    start = whole - (uint64_t) (4 - k) * label_sectors;
  }
  *list_sector = start + list_sector_offset;
  return true;
}

// Whether label k's list ends in the trailer's magic: one small read the
// cache serves. Says why not to "debug=zfs".
bool has_trailer(struct vesk_disk *disk, int k, uint64_t list_sector)
{
  uint8_t trailer[8];
  if (vesk_disk_read(disk, list_sector, label_list_size - trailer_size, sizeof trailer, trailer)) {
    vesk_dprintf(debug_class, "label %d: %s\n", k, vesk_errmsg);
    vesk_errno = vesk_err_success;
    return false;
  }
  if (vesk_le64(trailer) != trailer_magic && vesk_be64(trailer) != trailer_magic) {
    vesk_dprintf(debug_class, "label %d: bad vdev_phys_t.vp_zbt.zec_magic number\n", k);
    return false;
  }
  return true;
}

}  // namespace

int zfs_label_scan(struct vesk_device *device, zfs_pool *pool, int first, int *adopted)
{
  *adopted = 0;
  vesk_unique_ptr<uint8_t> ring;  // made for the first label found
  char refusal[sizeof(scan_desc::refusal)] = {};
  const uint64_t sectors = vesk_disk_native_sectors(device->disk);
  for (int k = 0; k < 4; k++) {
    scan_desc desc{};
    desc.device = device;
    if (!label_list_at(sectors, k, &desc.list_sector))
      break;
    desc.first = first;
    // A list without its trailer is not read further (the 240 KiB of list
    // and ring).
    if (!has_trailer(device->disk, k, desc.list_sector))
      continue;
    if (!ring) {
      ring.reset((uint8_t *) vesk_malloc(ring_size));
      if (!ring)
        return vesk_errno;
    }
    if (vesk_disk_read(device->disk, desc.list_sector + ring_from_list, 0, ring_size, ring.get())) {
      vesk_dprintf(debug_class, "label %d: %s\n", k, vesk_errmsg);
      vesk_errno = vesk_err_success;
      continue;
    }
    vesk_dprintf(debug_class, "label ok %d\n", k);
    int err = check_pool_label(pool, &desc, first);
    if (err || !desc.adopted_by) {
      // The reason stays visible to "debug=zfs"; the device's verdict
      // names only the outcome.
      vesk_dprintf(debug_class, "label %d: %s\n", k,
                   err ? vesk_errmsg : "no vdev of the tree is this device");
      if (desc.refusal[0] && !refusal[0])
        vesk_memcpy(refusal, desc.refusal, sizeof(refusal));
      unadopt(&desc);
      vesk_errno = vesk_err_success;
      continue;
    }
    if (!best_uberblock(ring.get(), desc.ashift, desc.list_sector, desc.uberblock)) {
      vesk_dprintf(debug_class, "No uberblock found\n");
      vesk_dprintf(debug_class, "label %d: %s\n", k, vesk_errmsg);
      unadopt(&desc);
      vesk_errno = vesk_err_success;
      continue;
    }
    vesk_memcpy(desc.adopted_by->uberblock, desc.uberblock, uberblock_keep);
    if (first)
      vesk_memcpy(pool->uberblock, desc.uberblock, uberblock_keep);
    if (!pool->has_named) {
      pool->has_named = 1;
      pool->named.device = device;
      pool->named.list_sector = desc.list_sector;
    }
    *adopted = 1;
    return vesk_err_success;
  }
  // The device the caller named is a pool of features not read here: say
  // which (the probe shows it to "debug=fs"). A refusal, not damage, but
  // with the code the probe passes over: a disk that once was a member of
  // such a pool keeps its last two labels when another file system is made
  // on it, and that file system must still be found. A device met during a
  // scan is only passed over.
  if (first && refusal[0])
    return vesk_error(vesk_err_fs_invalid, "Unsupported features in pool: %s", refusal);
  return vesk_corrupt("couldn't find a valid label");
}

void zfs_forget_verified()
{
  verified.clear();
}

int zfs_devices_scan(zfs_pool *pool)
{
  scan_ctx ctx{pool};
  pool->scanned = 1;
  vesk_device_iterate(scan_device, &ctx);
  return vesk_err_success;
}

namespace {

// A mount refused for a part of the pool not read here (a compression, a
// checksum, a block pointer kind its metadata uses) is refused with the
// code the probe passes over, its message kept: the labels that led here
// may be stale ones at the end of a disk that now holds another file
// system.
zfs_pool *refused(int err)
{
  if (err == vesk_err_unsupported)
    vesk_errno = vesk_err_fs_invalid;
  return nullptr;
}

}  // namespace

zfs_pool *zfs_pool_mount(struct vesk_device *device)
{
  if (!device || !device->disk) {
    vesk_error(vesk_err_device_unusable, "not a disk");
    return nullptr;
  }
  // A device with no label trailer (every other file system, probed on
  // each file opened) is refused before anything is made for it.
  const uint64_t sectors = vesk_disk_native_sectors(device->disk);
  bool labelled = false;
  uint64_t list_sector;
  for (int k = 0; k < 4 && !labelled && label_list_at(sectors, k, &list_sector); k++)
    labelled = has_trailer(device->disk, k, list_sector);
  if (!labelled) {
    vesk_corrupt("couldn't find a valid label");
    return nullptr;
  }
  vesk_fs_recognised();
  auto *pool = (zfs_pool *) vesk_zalloc(sizeof(zfs_pool));
  if (!pool)
    return nullptr;
  pool->vdev_room = 16;
  pool->vdevs = (zfs_vdev *) vesk_calloc(pool->vdev_room, sizeof(zfs_vdev));
  int adopted = 0;
  if (!pool->vdevs || zfs_label_scan(device, pool, 1, &adopted)) {
    zfs_pool_unmount(pool);
    return nullptr;
  }
  const uint8_t *ub = pool->uberblock;
  const int little = vesk_le64(ub + ub_magic) == uberblock_magic;
  uint8_t *osp = nullptr;
  size_t size = 0;
  int err = zio_read(ub + ub_rootbp, little, &osp, &size, pool);
  if (!err && size < 1024)
    err = vesk_corrupt("OSP too small");
  if (err) {
    vesk_free(osp);
    zfs_pool_unmount(pool);
    return refused(err);
  }
  pool->mos_read = 1;
  vesk_memcpy(pool->mos.dnode, osp, dnode_size);
  pool->mos.little = bp_little(ub + ub_rootbp, little);
  vesk_free(osp);
  if (get64(ub + ub_version, little) >= 5000) {
    unsupported_features missing;
    err = check_mos_features(pool, &missing);
    if (err == vesk_err_unsupported) {
      // A pool this driver cannot read says which of its features it
      // would need, so that the user need not guess (see zfs_label_scan
      // for the code).
      vesk_error(vesk_err_fs_invalid, "Unsupported features in pool: %s", missing.text);
    } else if (err) {
      vesk_dprintf(debug_class, "MOS features: %s\n", vesk_errmsg);
      vesk_corrupt("Unsupported features in pool");
    }
    if (err) {
      zfs_pool_unmount(pool);
      return nullptr;
    }
  }
  return pool;
}

void zfs_pool_unmount(zfs_pool *pool)
{
  if (!pool)
    return;
  for (uint32_t i = 0; i < pool->nvdevs; i++)
    release_vdev(&pool->vdevs[i]);
  vesk_free(pool->vdevs);
  held_release(&pool->dnode_block);
  vesk_free(pool->dnode_mdn);
  vesk_free(pool->file_buf);
  for (indirect_entry &e : pool->indirect)
    held_release(&e.block);
  for (size_t i = 0; i < pool->view.nkeys; i++)
    vesk_free(pool->view.keys[i].cipher);
  vesk_free(pool->view.keys);
  sa_table_free(&pool->view.sa);
  vesk_free(pool);
}

}  // namespace vesk::zfs

using namespace vesk::zfs;

extern "C" int vesk_zfs_fetch_nvlist(struct vesk_device *device, char **nvlist)
{
  *nvlist = nullptr;
  if (!device)
    return vesk_error(vesk_err_internal, "member drive unknown");
  zfs_pool *pool = zfs_pool_mount(device);
  if (!pool)
    return vesk_errno;
  char *list = nullptr;
  int err = zfs_label_list_read(pool->named.device, pool->named.list_sector, &list);
  zfs_pool_unmount(pool);
  if (!err) {
    nvlist_stamp(list, label_list_size);
    *nvlist = list;
  }
  return err;
}
