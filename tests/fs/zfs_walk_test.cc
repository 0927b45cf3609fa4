// The bounds of every walk over pool structures, each named by its
// message: one field of a real structure changed at a time (a fat ZAP
// directory, dnodes, the object sets and datasets of pools that OpenZFS
// and zfs-fuse made; the gang block of a generated pool, as no tool here
// writes one on purpose). A changed block is written uncompressed, without
// a checksum, to a scratch device that the test adds to the mounted pool
// as one more top-level vdev, and the block pointers leading to it are
// rewritten there the same way: the driver meets the change where the
// real pool has the original.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../fixtures/fixture.h"
#include "hostdisk.h"
#include "zfs_test.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vesk::zfs;
using bytes = std::vector<uint8_t>;
using block_pointer = std::array<uint8_t, bp_size>;

constexpr uint64_t scratch_vdev = 77;
constexpr size_t scratch_size = 16u << 20;

using device_ptr = vesk_test_device_ptr;
using pool_ptr = vesk_test_pool_ptr;

// "error N: message", or "ok".
std::string result(int err)
{
  if (!err)
    return "ok";
  return "error " + std::to_string(err) + ": " + vesk_errmsg;
}

class ZfsWalk : public ::testing::Test {
 public:
  void TearDown() override
  {
    pool.reset();  // closes the scratch device too
    dev.reset();
    if (scratch)
      vesk_memdisk_remove(scratch);
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }

  // Mounts the pool and adds the scratch device as top-level vdev 77.
  void mount(const char *image)
  {
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(image).c_str()), 0);
    dev.reset(vesk_device_open("hd0"));
    pool.reset(zfs_pool_mount(dev.get()));
    ASSERT_TRUE(pool) << vesk_errmsg;
    ASSERT_TRUE(pool->mos.little);
    scratch = vesk_memdisk_add("zfs-scratch", scratch_size);
    ASSERT_LT(pool->nvdevs, pool->vdev_room);
    zfs_vdev &v = pool->vdevs[pool->nvdevs++];
    v = zfs_vdev{};
    v.kind = vdev_leaf;
    v.id = scratch_vdev;
    v.ashift = 9;
    v.filled = 1;
    v.device = vesk_device_open("zfs-scratch");
    ASSERT_NE(v.device, nullptr);
    mos = pool->mos;
  }

  // The dnode a path leads to; the dataset's view stays in the pool.
  zfs_object object(const char *path)
  {
    zfs_object o{};
    int is_dataset = 0;
    EXPECT_EQ(zfs_dataset_open(path, &pool->view, &o, &is_dataset, pool.get()), 0)
        << path << ": " << vesk_errmsg;
    return o;
  }
  zfs_object mos_object(uint64_t obj)
  {
    zfs_object o{};
    EXPECT_EQ(zfs_object_get(&mos, obj, 0, &o, pool.get()), 0) << vesk_errmsg;
    return o;
  }
  bytes block(const zfs_object &o, uint64_t blkid)
  {
    uint8_t *buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(zfs_object_block_read(&o, blkid, &buf, nullptr, &size, pool.get()), 0)
        << vesk_errmsg;
    bytes out(buf, buf + (buf ? size : 0));
    vesk_free(buf);
    return out;
  }

  // Room on the scratch device: the byte offset of a DVA. Each block
  // starts a piece of the disk cache of its own: it is written before any
  // read can have cached its sectors.
  uint64_t reserve(size_t n)
  {
    uint64_t at = next;
    next += (n + VESK_DISK_CACHE_SIZE - 1) & ~(size_t) (VESK_DISK_CACHE_SIZE - 1);
    EXPECT_LE(front_bytes + next, scratch_size);
    return at;
  }
  // A little-endian block pointer to `data` written at `at` on the scratch
  // device: uncompressed, checksum "off".
  block_pointer place_at(uint64_t at, bytes data)
  {
    data.resize((data.size() + 511) & ~(size_t) 511);
    vesk_memdisk_put(scratch, front_bytes + at, data.data(), data.size());
    const uint64_t sectors = data.size() >> 9;
    block_pointer bp{};
    vesk_put_le64(bp.data(), scratch_vdev << 32 | sectors);
    vesk_put_le64(bp.data() + 8, at >> 9);
    vesk_put_le64(bp.data() + bp_prop,
                  (sectors - 1) | (sectors - 1) << 16 | 2ull << 32 | 2ull << 40 | 1ull << 63);
    vesk_put_le64(bp.data() + bp_birth, 1);
    return bp;
  }
  block_pointer place(const bytes &data) { return place_at(reserve(data.size()), data); }

  // A copy of `o` whose block `blkid` is the one `bp` points to: every
  // indirect block on the way is placed again, pointing to the next.
  zfs_object redirect(const zfs_object &o, uint64_t blkid, block_pointer bp)
  {
    const unsigned levels = o.dnode[dn_nlevels], e = o.dnode[dn_indblkshift] - 7;
    std::vector<bytes> indirect(levels);
    std::vector<size_t> index(levels);
    const uint8_t *array = o.dnode + dn_blkptr;
    for (unsigned level = levels; level-- > 0;) {
      uint64_t i = blkid >> (e * level);
      if (level + 1 < levels)
        i &= ((uint64_t) 1 << e) - 1;
      index[level] = (size_t) i;
      if (level == 0)
        break;
      uint8_t *buf = nullptr;
      size_t size = 0;
      EXPECT_EQ(zio_read(array + bp_size * i, 1, &buf, &size, pool.get()), 0) << vesk_errmsg;
      indirect[level].assign(buf, buf + size);
      vesk_free(buf);
      array = indirect[level].data();
    }
    for (unsigned level = 1; level < levels; level++) {
      memcpy(indirect[level].data() + bp_size * index[level - 1], bp.data(), bp_size);
      bp = place(indirect[level]);
    }
    zfs_object copy = o;
    memcpy(copy.dnode + dn_blkptr + bp_size * index[levels - 1], bp.data(), bp_size);
    return copy;
  }
  zfs_object redirect(const zfs_object &o, uint64_t blkid, const bytes &data)
  {
    return redirect(o, blkid, place(data));
  }
  // A copy of the object set's meta-dnode whose object `obj` is `dnode`.
  zfs_object with_object(const zfs_object &mdn, uint64_t obj, const zfs_object &dnode)
  {
    const unsigned e = __builtin_ctzll(dnode_block_size(&mdn)) - 9;
    bytes b = block(mdn, obj >> e);
    memcpy(b.data() + (obj & ((1u << e) - 1)) * dnode_size, dnode.dnode, dnode_size);
    return redirect(mdn, obj >> e, b);
  }

  device_ptr dev;
  pool_ptr pool;
  vesk_memdisk *scratch = nullptr;
  uint64_t next = 0;
  zfs_object mos{};  // the real MOS
};

// A row: the change and the call that meets it, and what it must say.
template <class T> struct walk_case {
  const char *what;
  std::function<int(T &)> run;
  int code;
  const char *message;
};

template <class T> void run_cases(T &t, const std::vector<walk_case<T>> &cases)
{
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vesk_errno = 0;
    int err = c.run(t);
    EXPECT_EQ(result(err), "error " + std::to_string(c.code) + ": " + c.message);
    EXPECT_EQ(vesk_errno, c.code);
    t.pool->mos = t.mos;
  }
}

// ---------------------------------------------------------------- fat ZAP

// The 3,000 entries of /many in the pool OpenZFS made: a fat ZAP of
// 16 KiB blocks. Each row changes block 0, a leaf, or the dnode, and
// looks up one name.
class ZfsWalkFatZap : public ZfsWalk {
 public:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(mount("zfs/openzfs-main-0.img.zst"));
    zap = object("/@/many");
    ASSERT_EQ(dnode_block_size(&zap), 16384u);
    block0 = block(zap, 0);
    ASSERT_EQ(vesk_le64(block0.data()), 0x8000000000000001ull);
    const uint64_t salt = vesk_le64(block0.data() + 80);
    hash = zap_hash(salt, name, 0);
    leaf_blkid = leaf_of(hash);
    leaf = block(zap, leaf_blkid);
    const unsigned used = 9 + vesk_le16(leaf.data() + 32);
    bucket = 48 + 2 * ((hash >> (64 - used)) & 511);
    // The entry chunk of the name, along its hash chain.
    for (uint16_t at = vesk_le16(leaf.data() + bucket); at != 0xFFFF && !entry;
         at = vesk_le16(leaf.data() + chunk(at) + 2))
      if (vesk_le64(leaf.data() + chunk(at) + 16) == hash)
        entry = chunk(at);
    ASSERT_NE(entry, 0u);
    // A name not there whose lookup walks the same chain.
    for (unsigned i = 0; absent.empty(); i++) {
      std::string n = "absent-" + std::to_string(i);
      uint64_t h = zap_hash(salt, n.c_str(), 0);
      if (leaf_of(h) == leaf_blkid && (h >> (64 - used)) == (hash >> (64 - used)))
        absent = n;
    }
  }
  uint64_t leaf_of(uint64_t h)
  {
    const uint64_t shift = vesk_le64(block0.data() + 32);
    return vesk_le64(block0.data() + 8192 + 8 * (h >> (64 - shift)));
  }
  static size_t chunk(size_t n) { return 48 + 2 * 512 + 24 * n; }
  int lookup(const zfs_object &z, const char *n = name)
  {
    uint64_t value;
    return zfs_zap_lookup(&z, n, &value, pool.get(), 0);
  }
  int with_block0(size_t field, uint64_t value)
  {
    bytes b = block0;
    vesk_put_le64(b.data() + field, value);
    return lookup(redirect(zap, 0, b));
  }
  int with_leaf(const std::function<void(bytes &)> &change)
  {
    bytes l = leaf;
    change(l);
    return lookup(redirect(zap, leaf_blkid, l));
  }
  int with_dnode_blocks(uint16_t sectors)
  {
    zfs_object z = zap;
    vesk_put_le16(z.dnode + dn_datablkszsec, sectors);
    return lookup(z);
  }

  static constexpr const char *name = "entry-0123";
  zfs_object zap{};
  bytes block0, leaf;
  uint64_t hash = 0, leaf_blkid = 0;
  size_t bucket = 0, entry = 0;
  std::string absent;
};

TEST_F(ZfsWalkFatZap, OneFieldChanged)
{
  ASSERT_EQ(lookup(zap), 0) << vesk_errmsg;
  const size_t nchunks = (16384 - 2 * 512) / 24 - 2;
  run_cases<ZfsWalkFatZap>(*this, {
    {"header magic", [](auto &t) { return t.with_block0(8, 0x2F52AB2AC); }, 9, "bad ZAP magic"},
    {"salt 0", [](auto &t) { return t.with_block0(80, 0); }, 9, "bad ZAP salt"},
    {"pointer table in blocks of its own", [](auto &t) { return t.with_block0(24, 1); }, 24,
     "external pointer tables not supported"},
    {"pointer table larger than half a block", [](auto &t) { return t.with_block0(32, 11); }, 9,
     "fat ZAP of 16384-byte blocks: pointer table shift 11, limit 10"},
    {"no data block size", [](auto &t) { return t.with_dnode_blocks(0); }, 9,
     "ZAP leaf is too small"},
    {"data block size beyond block 0", [](auto &t) { return t.with_dnode_blocks(64); }, 9,
     "ZAP header block of 16384 bytes, block size 32768"},
    {"leaf shorter than a block",
     [](auto &t) {
       bytes half(t.leaf.begin(), t.leaf.begin() + 8192);
       return t.lookup(t.redirect(t.zap, t.leaf_blkid, half));
     },
     9, "ZAP leaf of 8192 bytes, block size 16384"},
    {"leaf block type", [](auto &t) { return t.with_leaf([](bytes &l) { l[0] ^= 1; }); }, 9,
     "invalid leaf type"},
    {"leaf magic", [](auto &t) { return t.with_leaf([](bytes &l) { l[24] ^= 1; }); }, 9,
     "invalid leaf magic"},
    {"prefix longer than the hash",
     [](auto &t) { return t.with_leaf([](bytes &l) { vesk_put_le16(l.data() + 32, 56); }); }, 9,
     "ZAP leaf: prefix length 56, limit 55"},
    {"bucket names a chunk past the leaf",
     [&](auto &t) {
       return t.with_leaf(
           [&](bytes &l) { vesk_put_le16(l.data() + t.bucket, (uint16_t) nchunks); });
     },
     9, "invalid chunk number"},
    {"chain reaches an array chunk",
     [](auto &t) {
       return t.with_leaf([&](bytes &l) { l[chunk(vesk_le16(l.data() + t.bucket))] = 251; });
     },
     9, "invalid chunk entry"},
    {"entry holds 4-byte integers",
     [](auto &t) { return t.with_leaf([&](bytes &l) { l[t.entry + 1] = 4; }); }, 9,
     "invalid leaf chunk entry"},
    {"chain loops",
     [](auto &t) {
       bytes l = t.leaf;
       const uint16_t first = vesk_le16(l.data() + t.bucket);
       vesk_put_le16(l.data() + chunk(first) + 2, first);
       return t.lookup(t.redirect(t.zap, t.leaf_blkid, l), t.absent.c_str());
     },
     9, "invalid chunk number"},
  });
}

// ---------------------------------------------------------------- dnodes

// Dnodes, object sets and datasets, in the pools OpenZFS and zfs-fuse made.
class ZfsWalkObjects : public ZfsWalk, public ::testing::WithParamInterface<const char *> {
 public:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(mount(GetParam()));
    // A file of several records reaches its data through indirect blocks.
    file = object("/@/big");
    ASSERT_EQ(file.dnode[dn_nlevels], 2);
    // The root dataset's object set (the view opened for /big) and its
    // master node; the root DSL directory and its head dataset.
    view_mdn = pool->view.mdn;
    ASSERT_EQ(zfs_object_get(&view_mdn, 1, ot_master_node, &master, pool.get()), 0);
    zfs_object objdir = mos_object(1);
    ASSERT_EQ(zfs_zap_lookup(&objdir, "root_dataset", &root_dir, pool.get(), 0), 0);
    zfs_object dir = mos_object(root_dir);
    ASSERT_EQ(bonus_u64(&dir, 8, &head), 0);
  }
  int read_file(const zfs_object &f)
  {
    uint8_t *buf = nullptr;
    size_t size;
    int err = zfs_object_block_read(&f, 3, &buf, nullptr, &size, pool.get());
    vesk_free(buf);
    return err;
  }
  int dnode_field(size_t at, uint8_t value)
  {
    zfs_object f = file;
    f.dnode[at] = value;
    return read_file(f);
  }
  // The master node with the type word of its micro ZAP block changed.
  zfs_object master_of_type(uint64_t flip)
  {
    bytes b = block(master, 0);
    vesk_put_le64(b.data(), vesk_le64(b.data()) ^ flip);
    return redirect(master, 0, b);
  }
  static int any_entry(const void *, size_t, const void *, size_t, size_t, void *) { return 0; }
  int open_dataset(const std::function<void(zfs_object &)> &change)
  {
    zfs_object ds = mos_object(head);
    change(ds);
    return zfs_objset_open(&ds, pool.get());
  }

  zfs_object file{}, master{}, view_mdn{};
  uint64_t root_dir = 0, head = 0;
};

TEST_P(ZfsWalkObjects, OneFieldChanged)
{
  ASSERT_EQ(read_file(file), 0) << vesk_errmsg;
  run_cases<ZfsWalkObjects>(*this, {
    {"17 levels", [](auto &t) { return t.dnode_field(dn_nlevels, 17); }, 9,
     "dnode levels 17 outside 1 to 16"},
    {"no level", [](auto &t) { return t.dnode_field(dn_nlevels, 0); }, 9,
     "dnode levels 0 outside 1 to 16"},
    {"4 block pointers", [](auto &t) { return t.dnode_field(dn_nblkptr, 4); }, 9,
     "dnode block pointers 4 outside 1 to 3"},
    {"indirect blocks of 512 bytes", [](auto &t) { return t.dnode_field(dn_indblkshift, 9); },
     9, "dnode indirect block shift 9 outside 10 to 17"},
    {"indirect blocks of 256 KiB", [](auto &t) { return t.dnode_field(dn_indblkshift, 18); },
     9, "dnode indirect block shift 18 outside 10 to 17"},
    {"meta-dnode without a block size",
     [](auto &t) {
       zfs_object m = t.mos;
       vesk_put_le16(m.dnode + dn_datablkszsec, 0);
       zfs_object o;
       return zfs_object_get(&m, 1, 0, &o, t.pool.get());
     },
     9, "dnode blocks of 0 bytes, less than one dnode of 512"},
    {"dnode block shorter than its objects",
     [](auto &t) {
       bytes b = t.block(t.mos, 0);
       b.resize(1024);
       zfs_object m = t.redirect(t.mos, 0, b), o;
       return zfs_object_get(&m, 5, 0, &o, t.pool.get());
     },
     9, "object 5 lies beyond its dnode block of 1024 bytes"},
    {"object directory where a directory is wanted",
     [](auto &t) {
       zfs_object o;
       return zfs_object_get(&t.mos, 1, ot_directory, &o, t.pool.get());
     },
     9, "incorrect dnode type"},
    {"micro ZAP block type",
     [](auto &t) {
       zfs_object m = t.master_of_type(1);
       uint64_t v;
       return zfs_zap_lookup(&m, "ROOT", &v, t.pool.get(), 0);
     },
     9, "unknown ZAP type"},
    {"micro ZAP block type, listed",
     [](auto &t) {
       zfs_object m = t.master_of_type(1);
       zfs_zap_iterate_u64(&m, [](const char *, uint64_t, void *) { return 0; }, t.pool.get(),
                           nullptr);
       return (int) vesk_errno;
     },
     9, "unknown ZAP type"},
    {"micro ZAP block type, read whole",
     [](auto &t) {
       zfs_object m = t.master_of_type(1);
       zfs_zap_iterate(&m, 1, any_entry, nullptr, t.pool.get());
       return (int) vesk_errno;
     },
     9, "unknown ZAP type"},
    {"micro ZAP where entries of any size are read",
     [](auto &t) {
       zfs_zap_iterate(&t.master, 1, any_entry, nullptr, t.pool.get());
       return (int) vesk_errno;
     },
     9, "micro ZAP where FAT ZAP expected"},
    {"ZPL version 6",
     [](auto &t) {
       bytes b = t.block(t.master, 0);
       for (size_t at = 64; at + 64 <= b.size(); at += 64)
         if (strcmp((const char *) b.data() + at + 14, "VERSION") == 0)
           vesk_put_le64(b.data() + at, 6);
       zfs_dataset_view view = t.pool->view;
       view.mdn = t.with_object(t.view_mdn, 1, t.redirect(t.master, 0, b));
       zfs_object o;
       return zfs_path_walk(&view, "/", &o, t.pool.get());
     },
     24, "too new ZPL version"},
    {"DSL directory without its child map",
     [](auto &t) {
       zfs_object dir = t.mos_object(t.root_dir);
       vesk_put_le16(dir.dnode + dn_bonuslen, 32);
       t.pool->mos = t.with_object(t.mos, t.root_dir, dir);
       zfs_object o;
       return zfs_dataset_dir_find(&t.pool->mos, "/child", &o, t.pool.get());
     },
     9, "bonus of 32 bytes of type 12 has no field at 32"},
    {"DSL dataset without its block pointer",
     [](auto &t) {
       return t.open_dataset([](zfs_object &ds) { vesk_put_le16(ds.dnode + dn_bonuslen, 200); });
     },
     9, "dataset bonus of 200 bytes has no block pointer at 128"},
    {"DSL dataset bonus beyond its dnode",
     [](auto &t) {
       return t.open_dataset(
           [](zfs_object &ds) { vesk_put_le16(ds.dnode + dn_bonuslen, 0xFFFF); });
     },
     9, "dnode of type 16: bonus length 65535, limit 320"},
    {"object set of 512 bytes",
     [](auto &t) {
       block_pointer bp = t.place(bytes(512));
       return t.open_dataset([&](zfs_object &ds) {
         const uint8_t *bonus;
         size_t len;
         ASSERT_TRUE(dnode_bonus(&ds, &bonus, &len));
         memcpy((uint8_t *) bonus + 128, bp.data(), bp_size);
       });
     },
     9, "too small osp"},
    {"a link to itself",
     [](auto &t) {
       zfs_object o;
       int is_dataset;
       return zfs_dataset_open("/@/link-loop", &t.pool->view, &o, &is_dataset, t.pool.get());
     },
     25, "too deep nesting of symlinks"},
  });
}

INSTANTIATE_TEST_SUITE_P(Pools, ZfsWalkObjects,
                         ::testing::Values("zfs/openzfs-main-0.img.zst", "zfs/zfs-main-0.img.zst"),
                         [](const auto &info) {
                           return std::string(info.param).find("openzfs") != std::string::npos
                                      ? "openzfs"
                                      : "zfs_fuse";
                         });

// ---------------------------------------------------------------- gang blocks

// The gang block of the generated pool gen-le (file /ganged): its header
// changed and sealed again for its new place.
class ZfsWalkGang : public ZfsWalk {
 public:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(mount("zfs/gen-le-0.img.zst"));
    file = object("/@/ganged");
    const uint8_t *bp = file.dnode + dn_blkptr;
    ASSERT_TRUE(vesk_le64(bp + 8) >> 63);
    header.resize(512);
    ASSERT_EQ(zfs_vdev_read((vesk_le64(bp + 8) & ~(1ull << 63)) << 9, &pool->vdevs[0], 512,
                            header.data()),
              0);
  }
  // Reads block 0 of the file through the header as `change` leaves it.
  int read(const std::function<void(bytes &, uint64_t at)> &change)
  {
    const uint64_t at = reserve(512);
    bytes h = header;
    change(h, at);
    uint8_t *trailer = h.data() + 512 - 32;
    memset(trailer, 0, 32);
    vesk_put_le64(trailer, scratch_vdev);
    vesk_put_le64(trailer + 8, at);
    vesk_put_le64(trailer + 16, vesk_le64(file.dnode + dn_blkptr + bp_birth));
    vesk_zfs_cksum_t sum;
    zio_checksum_SHA256(h.data(), 512, 1, &sum);
    memcpy(trailer, &sum, 32);
    place_at(at, h);
    zfs_object f = file;
    vesk_put_le64(f.dnode + dn_blkptr, scratch_vdev << 32 | 1);
    vesk_put_le64(f.dnode + dn_blkptr + 8, at >> 9 | 1ull << 63);
    uint8_t *buf = nullptr;
    size_t size;
    int err = zfs_object_block_read(&f, 0, &buf, nullptr, &size, pool.get());
    vesk_free(buf);
    return err;
  }
  zfs_object file{};
  bytes header;
};

TEST_F(ZfsWalkGang, OneFieldChanged)
{
  ASSERT_EQ(read([](bytes &, uint64_t) {}), 0) << vesk_errmsg;
  run_cases<ZfsWalkGang>(*this, {
    {"member embedded",
     [](auto &t) { return t.read([](bytes &h, uint64_t) { h[bp_prop + 4] |= 0x80; }); }, 9,
     "gang member 0 is an embedded block pointer"},
    {"member larger than the block",
     [](auto &t) {
       return t.read([](bytes &h, uint64_t) { vesk_put_le16(h.data() + bp_prop + 2, 0xFFFF); });
     },
     9, "gang block: member end 33554432, limit 131072"},
    {"member is the header itself",
     [](auto &t) {
       return t.read([&](bytes &h, uint64_t at) {
         vesk_put_le64(h.data(), scratch_vdev << 32 | 1);
         vesk_put_le64(h.data() + 8, at >> 9 | 1ull << 63);
         vesk_put_le64(h.data() + bp_birth, vesk_le64(t.file.dnode + dn_blkptr + bp_birth));
       });
     },
     9, "gang block: depth 9, limit 8"},
  });
}

}  // namespace
