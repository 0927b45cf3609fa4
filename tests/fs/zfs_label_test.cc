// Pool discovery and block reads on edited pools: labels and uberblock
// rings of generated pools (tests/fixtures/zfs/make_synthetic.py) changed
// in one field and sealed again, the refused feature lists, a device of
// another pool, block pointers changed in one field, and the RAID-Z and
// mirror geometry over memory disks.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../fixtures/capture.h"
#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"
#include "zfs_test.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vesk::zfs;
using bytes = std::vector<uint8_t>;

constexpr size_t label_bytes = 256 * 1024;

using device_ptr = vesk_test_device_ptr;
using pool_ptr = vesk_test_pool_ptr;

const bytes &image(const std::string &name)
{
  static std::map<std::string, bytes> cache;
  auto it = cache.find(name);
  if (it == cache.end())
    it = cache.emplace(name, vesk_fixture_bytes("zfs/" + name + "-0.img.zst")).first;
  return it->second;
}

// A pool image in memory, edited field by field; every edit of a label
// seals it again (SHA-256 with the label's own verifier), so only the
// field itself is wrong.
struct pool_image {
  vesk_image_copy copy;
  bytes &b = copy.bytes;
  explicit pool_image(const std::string &name) : copy(image(name)) {}
  pool_image(const pool_image &other) : copy(other.copy) {}

  uint64_t label_at(int k) const
  {
    uint64_t whole = b.size() / label_bytes * label_bytes;
    return k < 2 ? label_bytes * k : whole - (4 - k) * label_bytes;
  }
  uint8_t *list(int k) { return b.data() + label_at(k) + 16 * 1024; }

  // The value of the pair `name` of label k's list (its name's bytes in
  // *name_at), or null.
  uint8_t *pair_value(int k, const char *name, uint8_t **name_at = nullptr)
  {
    uint8_t *l = list(k);
    const size_t len = strlen(name);
    size_t at = 12;
    while (at + 12 < label_list_size && vesk_be32(l + at) != 0) {
      uint32_t nlen = vesk_be32(l + at + 8);
      size_t pad = (nlen + 3) & ~3u;
      // Stored with or without its NUL.
      if ((nlen == len || (nlen == len + 1 && !l[at + 12 + len]))
          && memcmp(l + at + 12, name, len) == 0) {
        if (name_at)
          *name_at = l + at + 12;
        return l + at + 20 + pad;
      }
      at += vesk_be32(l + at);
    }
    return nullptr;
  }
  uint8_t *pair_name(int k, const char *name)
  {
    uint8_t *at = nullptr;
    pair_value(k, name, &at);
    return at;
  }
  void seal_list(int k)
  {
    seal(list(k), label_list_size, label_at(k) + 16 * 1024);
  }
  static void seal(uint8_t *area, size_t size, uint64_t offset)
  {
    uint8_t *field = area + size - 32;
    memset(field, 0, 32);
    vesk_put_le64(field, offset);
    vesk_zfs_cksum_t c;
    zio_checksum_SHA256(area, size, 1, &c);
    memcpy(field, &c, 32);
  }
  // Every label at once.
  void set_u64(const char *name, uint64_t v, int only = -1)
  {
    for (int k = 0; k < 4; k++) {
      if (only >= 0 && k != only)
        continue;
      vesk_put_be64(pair_value(k, name), v);
      seal_list(k);
    }
  }
  // Slot i of label k's ring (1 KiB slots at ashift 9).
  uint8_t *slot(int k, size_t i) { return list(k) + label_list_size + 1024 * i; }
  void seal_slot(int k, size_t i)
  {
    seal(slot(k, i), 1024, label_at(k) + 16 * 1024 + label_list_size + 1024 * i);
  }
};

class ZfsLabel : public ::testing::Test {
 protected:
  void TearDown() override
  {
    dev.reset();
    for (auto *m : disks)
      vesk_memdisk_remove(m);
    vesk_env_unset("debug");
    vesk_errno = 0;
  }
  // Mounts the image as memory disk `name`; debug lines of class "zfs"
  // are kept in `trace`.
  pool_ptr mount(const pool_image &img, bool size_known = true)
  {
    static int count;
    std::string name = "zl" + std::to_string(count++);
    vesk_memdisk *m = vesk_memdisk_add_sparse(name.c_str(), img.b.data(), img.b.size());
    m->size_known = size_known;
    disks.push_back(m);
    dev.reset(vesk_device_open(name.c_str()));
    vesk_env_set("debug", "zfs");
    vesk_console_capture out;
    vesk_errno = 0;
    pool_ptr pool(zfs_pool_mount(dev.get()));
    trace = out.take();
    vesk_env_unset("debug");
    return pool;
  }
  bool traced(const std::string &text) { return trace.find(text) != std::string::npos; }

  std::vector<vesk_memdisk *> disks;
  device_ptr dev;
  std::string trace;
};

struct label_case {
  const char *what;
  std::function<void(pool_image &)> edit;
  int code;            // 0: the pool mounts
  const char *cause;   // the reason the "zfs" debug class names
};

TEST_F(ZfsLabel, LabelListChecks)
{
  const label_case cases[] = {
    {"destroyed", [](pool_image &p) { p.set_u64("state", 2); }, 9, "zpool is marked as destroyed"},
    {"txg 0", [](pool_image &p) { p.set_u64("txg", 0); }, 9, "zpool isn't active"},
    {"version 33", [](pool_image &p) { p.set_u64("version", 33); }, 0, nullptr},
    {"version 5000", [](pool_image &p) { p.set_u64("version", 5000); }, 0, nullptr},
    {"version 34", [](pool_image &p) { p.set_u64("version", 34); }, 9, "too new version 34 > 33"},
    {"version 5001", [](pool_image &p) { p.set_u64("version", 5001); }, 9,
     "too new version 5001 > 33"},
    {"version 0", [](pool_image &p) { p.set_u64("version", 0); }, 9, "too new version 0 > 33"},
    {"no guid",
     [](pool_image &p) {
       for (int k = 0; k < 4; k++) {
         p.pair_name(k, "guid")[1] = 'x';
         p.seal_list(k);
       }
     },
     9, "guid not found"},
    {"trailer magic",
     [](pool_image &p) {
       for (int k = 0; k < 4; k++)
         p.list(k)[label_list_size - 40] ^= 1;
     },
     9, "bad vdev_phys_t.vp_zbt.zec_magic number"},
    {"checksum",
     [](pool_image &p) {
       for (int k = 0; k < 4; k++)
         p.list(k)[100] ^= 1;
     },
     9, "checksum verification failed"},
    {"vdev of another guid", [](pool_image &p) { p.set_u64("guid", 42); }, 9,
     "no vdev of the tree is this device"},
    {"ashift 17 in the tree",
     [](pool_image &p) {
       for (int k = 0; k < 4; k++) {
         // The tree's ashift is the only one in the list.
         uint8_t *l = p.list(k);
         for (size_t at = 0; at + 16 < label_list_size; at += 4)
           if (memcmp(l + at, "ashift\0\0", 8) == 0) {
             vesk_put_be64(l + at + 16, 17);
             break;
           }
         p.seal_list(k);
       }
     },
     9, "vdev 0 has ashift 17, outside 9 to 16"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    pool_image img("gen-le");
    c.edit(img);
    pool_ptr pool = mount(img);
    if (!c.code) {
      EXPECT_TRUE(pool) << vesk_errmsg;
      continue;
    }
    EXPECT_FALSE(pool);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_STREQ(vesk_errmsg, "couldn't find a valid label");
    EXPECT_TRUE(traced(c.cause)) << trace.substr(0, 2000);
  }
}

TEST_F(ZfsLabel, LabelsTriedInOrder)
{
  pool_image img("gen-le");
  const uint64_t whole = img.b.size() / label_bytes * label_bytes;
  img.set_u64("state", 2, 0);
  pool_ptr pool = mount(img);
  ASSERT_TRUE(pool) << vesk_errmsg;
  EXPECT_EQ(pool->named.list_sector, 512u + 32);
  img.set_u64("state", 2, 1);
  pool = mount(img);
  ASSERT_TRUE(pool) << vesk_errmsg;
  EXPECT_EQ(pool->named.list_sector, (whole - 2 * label_bytes) / 512 + 32);
  // Without a size only the front labels are known.
  pool.reset();
  pool = mount(img, false);
  EXPECT_FALSE(pool);
  EXPECT_STREQ(vesk_errmsg, "couldn't find a valid label");
}

TEST_F(ZfsLabel, UberblockChoice)
{
  // The generator wrote txg 8, 9 and 10 at the slots of those numbers.
  struct ub_case {
    const char *what;
    std::function<void(pool_image &)> edit;
    uint64_t txg, timestamp, guid_sum_slot;
  };
  auto copy_slot = [](pool_image &p, int k, size_t from, size_t to, uint64_t txg, uint64_t time) {
    memcpy(p.slot(k, to), p.slot(k, from), 1024);
    vesk_put_le64(p.slot(k, to) + 16, txg);
    vesk_put_le64(p.slot(k, to) + 32, time);
    vesk_put_le64(p.slot(k, to) + 24, to);  // marks the slot
    p.seal_slot(k, to);
  };
  const uint64_t t0 = 1600000000;
  const ub_case cases[] = {
    {"newest txg", [](pool_image &) {}, 10, t0, 0},
    {"later txg with a bad checksum",
     [&](pool_image &p) {
       copy_slot(p, 0, 10, 11, 11, t0);
       p.slot(0, 11)[200] ^= 1;
     },
     10, t0, 0},
    {"same txg, later time", [&](pool_image &p) { copy_slot(p, 0, 10, 20, 10, t0 + 1); }, 10,
     t0 + 1, 20},
    {"same txg and time: the lower slot",
     [&](pool_image &p) {
       copy_slot(p, 0, 10, 30, 10, t0 + 5);
       copy_slot(p, 0, 10, 40, 10, t0 + 5);
     },
     10, t0 + 5, 30},
    {"a later uberblock in label 1 only", [&](pool_image &p) { copy_slot(p, 1, 10, 50, 12, t0); },
     10, t0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    pool_image img("gen-le");
    c.edit(img);
    pool_ptr pool = mount(img);
    ASSERT_TRUE(pool) << vesk_errmsg;
    EXPECT_EQ(vesk_le64(pool->uberblock + ub_txg), c.txg);
    EXPECT_EQ(vesk_le64(pool->uberblock + ub_timestamp), c.timestamp);
    if (c.guid_sum_slot) {
      EXPECT_EQ(vesk_le64(pool->uberblock + 24), c.guid_sum_slot);
    }
  }
}

// Label checks and decoded metadata are kept across mounts: a pool whose
// bytes differ in one place from a pool mounted before is checked afresh
// (zfs-fuse's pool, each copy on a disk of its own).
TEST_F(ZfsLabel, KeptChecksServeOnlyTheSameBytes)
{
  pool_image img("zfs-main");
  // The newest uberblock of label 0 and the copies of the MOS block.
  size_t best = 0;
  for (size_t i = 0; i < 128; i++)
    if (vesk_le64(img.slot(0, i)) == 0xBAB10C
        && vesk_le64(img.slot(0, i) + 16) > vesk_le64(img.slot(0, best) + 16))
      best = i;
  const uint64_t txg = vesk_le64(img.slot(0, best) + 16);
  const uint8_t *root = img.slot(0, best) + ub_rootbp;
  std::vector<uint64_t> mos_copies;
  for (int d = 0; d < 3; d++)
    if (vesk_le64(root + 16 * d + 8))
      mos_copies.push_back((vesk_le64(root + 16 * d + 8) << 9) + (4u << 20));
  ASSERT_FALSE(mos_copies.empty());

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round ? "again" : "first");
    pool_ptr pool = mount(img);
    ASSERT_TRUE(pool) << vesk_errmsg;
    EXPECT_EQ(pool->named.list_sector, 32u);
    EXPECT_EQ(vesk_le64(pool->uberblock + ub_txg), txg);
  }
  pool_image list = img;
  list.list(0)[0x10000] ^= 1;  // padding of the name-value list
  pool_ptr pool = mount(list);
  ASSERT_TRUE(pool) << vesk_errmsg;
  EXPECT_EQ(pool->named.list_sector, 512u + 32);
  EXPECT_TRUE(traced("label 0: checksum verification failed"));

  pool_image slot = img;
  slot.slot(0, best)[600] ^= 1;  // past the uberblock's fields
  pool = mount(slot);
  ASSERT_TRUE(pool) << vesk_errmsg;
  EXPECT_EQ(pool->named.list_sector, 32u);
  EXPECT_LT(vesk_le64(pool->uberblock + ub_txg), txg);

  pool_image mos = img;
  for (uint64_t at : mos_copies)
    mos.b[at + 100] ^= 1;
  pool = mount(mos);
  EXPECT_FALSE(pool);
  EXPECT_STREQ(vesk_errmsg, "checksum verification failed");
  // Labels whose root block is not there may have outlived their pool:
  // the debug lines tell, the console does not.
  EXPECT_TRUE(traced("checksum fletcher4 verification failed"));
  EXPECT_FALSE(traced("incorrect checksum"));
}

TEST_F(ZfsLabel, FeatureListsRefused)
{
  // The refusal names the feature, in the label or in the MOS.
  pool_ptr pool = mount(pool_image("refuse-label-feature"));
  EXPECT_FALSE(pool);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "Unsupported features in pool: com.example:future");
  EXPECT_TRUE(traced(" check_pool_label missing feature 'com.example:future' for read"));
  EXPECT_TRUE(traced("feature missing in check_pool_label:com.example:future\n"));
  pool = mount(pool_image("refuse-mos-feature"));
  EXPECT_FALSE(pool);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "Unsupported features in pool: com.example:future");
  // The five read features alone mount.
  pool = mount(pool_image("gen-features"));
  EXPECT_TRUE(pool) << vesk_errmsg;
  // A MOS of a compression not read here: the reason kept, and again the
  // code the file-system probe passes over.
  pool_image comp("gen-le");
  for (int k = 0; k < 4; k++) {
    uint8_t *prop = comp.slot(k, 10) + ub_rootbp + bp_prop;
    vesk_put_le64(prop, (vesk_le64(prop) & ~(0x7Full << 32)) | (16ull << 32));
    comp.seal_slot(k, 10);
  }
  pool = mount(comp);
  EXPECT_FALSE(pool);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "compression algorithm 16 not supported\n");
}

// A scan for the members of a pool reads the disks and passes over the
// pseudo disk of generated files ("proc"), which holds no sectors.
TEST_F(ZfsLabel, DeviceScanPassesOverPseudoDisks)
{
  vesk_test_start_modules();
  pool_image other("gen-be");
  pool_ptr pool = mount(pool_image("gen-le"));
  ASSERT_TRUE(pool) << vesk_errmsg;
  disks.push_back(vesk_memdisk_add("zlother", other.b.data(), other.b.size()));
  vesk_console_capture out;
  vesk_env_set("debug", "zfs");
  zfs_devices_scan(pool.get());
  std::string log = out.take();
  EXPECT_NE(log.find("another zpool"), std::string::npos) << log;
  EXPECT_EQ(log.find("proc"), std::string::npos) << log;
}

// The pool's name and GUID as the file system reports them.
TEST_F(ZfsLabel, NameAndGuid)
{
  vesk_test_start_modules();
  auto *fs = vesk_test_fs("zfs");
  ASSERT_NE(fs, nullptr);
  pool_image img("gen-le");
  img.set_u64("pool_guid", 0x1234);
  for (int k = 0; k < 4; k++) {
    img.pair_name(k, "name")[0] = 'N';  // no "name" any more
    img.seal_list(k);
  }
  pool_ptr pool = mount(img);
  ASSERT_TRUE(pool) << vesk_errmsg;
  char *text = nullptr;
  EXPECT_EQ(fs->uuid(dev.get(), &text), 0);
  EXPECT_STREQ(text, "0000000000001234");
  vesk_free(text);
  text = (char *) 1;
  EXPECT_EQ(fs->label(dev.get(), &text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST_F(ZfsLabel, DeviceOfAnotherPoolIsNotAdopted)
{
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "other pool" : "same pool");
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("zfs/zfs-mirror-0.img.zst").c_str()), 0);
    pool_image second("zfs-mirror");
    second.b = vesk_fixture_bytes("zfs/zfs-mirror-1.img.zst");
    if (other)
      second.set_u64("pool_guid", 42);
    vesk_memdisk *m = vesk_memdisk_add("second", second.b.data(), second.b.size());
    {
      device_ptr d(vesk_device_open("hd0"));
      pool_ptr pool(zfs_pool_mount(d.get()));
      ASSERT_TRUE(pool) << vesk_errmsg;
      ASSERT_EQ(pool->nvdevs, 1u);
      ASSERT_EQ(pool->vdevs[0].nchildren, 2u);
      EXPECT_EQ(pool->vdevs[0].children[1].device, nullptr);
      zfs_devices_scan(pool.get());
      EXPECT_EQ(vesk_errno, 0);
      EXPECT_EQ(pool->vdevs[0].children[1].device != nullptr, !other);
    }
    vesk_memdisk_remove(m);
  }
  vesk_hostdisk_detach_all();
}

// Block pointers of a real pool changed in one field.
class ZfsBlockPointer : public ZfsLabel {
 public:
  void SetUp() override
  {
    saved_decrypt = vesk_zfs_decrypt;
    vesk_zfs_decrypt = nullptr;
    pool = mount(pool_image("gen-le"));
    ASSERT_TRUE(pool) << vesk_errmsg;
    memcpy(bp, pool->uberblock + ub_rootbp, 128);
  }
  void TearDown() override
  {
    pool.reset();
    vesk_zfs_decrypt = saved_decrypt;
    ZfsLabel::TearDown();
  }
  void set_prop(uint64_t mask, unsigned shift, uint64_t value)
  {
    uint64_t p = vesk_le64(bp + bp_prop);
    p = (p & ~(mask << shift)) | (value << shift);
    vesk_put_le64(bp + bp_prop, p);
  }
  int read(size_t *size = nullptr)
  {
    uint8_t *buf = nullptr;
    vesk_errno = 0;
    int err = zio_read(bp, 1, &buf, size, pool.get());
    vesk_free(buf);
    return err;
  }
  pool_ptr pool;
  uint8_t bp[128];
  vesk_zfs_decrypt_t saved_decrypt = nullptr;
};

TEST_F(ZfsBlockPointer, FieldsRefused)
{
  struct bp_case {
    const char *what;
    std::function<void(ZfsBlockPointer *)> edit;
    int code;
    const char *message;
  };
  const bp_case cases[] = {
    {"compression inherit", [](ZfsBlockPointer *t) { t->set_prop(0x7F, 32, 0); }, 24,
     "compression algorithm inherit not supported\n"},
    {"compression empty", [](ZfsBlockPointer *t) { t->set_prop(0x7F, 32, 4); }, 24,
     "compression algorithm empty not supported\n"},
    {"compression 16", [](ZfsBlockPointer *t) { t->set_prop(0x7F, 32, 16); }, 24,
     "compression algorithm 16 not supported\n"},
    {"checksum zilog", [](ZfsBlockPointer *t) { t->set_prop(0xFF, 40, 5); }, 24,
     "unknown checksum function 5"},
    {"checksum zilog2", [](ZfsBlockPointer *t) { t->set_prop(0xFF, 40, 9); }, 24,
     "unknown checksum function 9"},
    {"checksum 11", [](ZfsBlockPointer *t) { t->set_prop(0xFF, 40, 11); }, 24,
     "unknown checksum function 11"},
    {"checksum word", [](ZfsBlockPointer *t) { t->bp[bp_cksum] ^= 1; }, 9,
     "checksum verification failed"},
    {"embedded type 1",
     [](ZfsBlockPointer *t) {
       t->set_prop(1, 39, 1);
       t->set_prop(0xFF, 40, 1);
     },
     24, "unsupported embedded BP (type=1)\n"},
    {"embedded payload of 113 bytes",
     [](ZfsBlockPointer *t) {
       t->set_prop(1, 39, 1);
       t->set_prop(0xFF, 40, 0);
       t->set_prop(0x7F, 25, 112);
     },
     9, "embedded block pointer claims 113 payload bytes, room for 112"},
    {"uncompressed, stored larger", [](ZfsBlockPointer *t) { t->set_prop(0xFFFF, 16, 7); }, 9,
     "uncompressed block of 1024 bytes stored in 4096"},
    {"no copy",
     [](ZfsBlockPointer *t) {
       memset(t->bp + 16, 0, 32);
       vesk_put_le64(t->bp + 8, 0);
       vesk_put_le64(t->bp, 1ull << 40);  // DVA 0 names vdev 256: not a hole
     },
     9, "unknown device 256"},
    {"offset beyond any device", [](ZfsBlockPointer *t) { vesk_put_le64(t->bp + 8, 1ull << 60); },
     9, "DVA: sector 1152921504606846976, limit 18014398509481983"},
    {"encrypted without the module", [](ZfsBlockPointer *t) { t->set_prop(3, 60, 2); }, 9,
     "module `zfscrypt' isn't loaded"},
  };
  uint8_t orig[128];
  memcpy(orig, bp, 128);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memcpy(bp, orig, 128);
    c.edit(this);
    EXPECT_EQ(read(), c.code);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
}

// A block no copy of which matches its checksum is said on the console,
// beside the debug lines; a bad copy beside a good one is not.
TEST_F(ZfsBlockPointer, ChecksumMismatchSaid)
{
  uint8_t orig[128];
  memcpy(orig, bp, 128);
  bp[bp_cksum] ^= 1;
  vesk_console_capture out;
  EXPECT_EQ(read(), vesk_err_fs_invalid);
  EXPECT_EQ(out.take(), "incorrect checksum\n");
  vesk_env_set("debug", "zfs");
  EXPECT_EQ(read(), vesk_err_fs_invalid);
  vesk_env_unset("debug");
  std::string log = out.take();
  EXPECT_NE(log.find("checksum fletcher4 verification failed\n"), std::string::npos) << log;
  EXPECT_EQ(vesk_count_in(log, "incorrect checksum\n"), 1u) << log;
  memcpy(bp, orig, 128);
  memcpy(bp + 16, bp, 16);
  vesk_put_le64(bp + 8, vesk_le64(bp + 8) + 8);  // DVA 0: a few sectors off
  EXPECT_EQ(read(), 0) << vesk_errmsg;
  EXPECT_EQ(out.take(), "");
}

TEST_F(ZfsBlockPointer, CopiesAndHoles)
{
  // The generator wrote one copy; a second DVA pointing at the same data
  // stands in for the copy that is still good.
  memcpy(bp + 16, bp, 16);
  vesk_put_le64(bp + 8, vesk_le64(bp + 8) + 8);  // DVA 0: a few sectors off
  size_t size = 0;
  EXPECT_EQ(read(&size), 0) << vesk_errmsg;
  EXPECT_EQ(size, 1024u);
  // A hole reads as nothing, and says so.
  memset(bp, 0, 48);
  EXPECT_EQ(read(&size), 0) << vesk_errmsg;
  EXPECT_EQ(size, 0u);
}

struct decrypt_call {
  vesk_cipher_handle_t cipher;
  uint64_t algo;
  size_t size;
};
std::vector<decrypt_call> decrypt_calls;

int fake_decrypt(vesk_cipher_handle_t cipher, uint64_t algo, void *, char *, size_t size,
                 const void *, int)
{
  decrypt_calls.push_back({cipher, algo, size});
  return 0;
}

TEST_F(ZfsBlockPointer, KeyChosenByBirth)
{
  // Blocks of encrypted datasets: the one whose key is the newest valid at
  // the block's birth.
  set_prop(3, 60, 1);
  vesk_put_le64(bp + bp_birth, 100);
  vesk_zfs_decrypt = fake_decrypt;
  auto *a = (vesk_cipher_handle_t) 0x1000, *b = (vesk_cipher_handle_t) 0x2000;
  zfs_key_entry keys[] = {{a, 50, 0}, {b, 150, 1}, {nullptr, 0, 1}};
  pool->view.keys = keys;
  pool->view.nkeys = 3;
  decrypt_calls.clear();
  EXPECT_EQ(read(), 0) << vesk_errmsg;
  ASSERT_EQ(decrypt_calls.size(), 1u);
  EXPECT_EQ(decrypt_calls[0].cipher, a);
  EXPECT_EQ(decrypt_calls[0].algo, 0u);
  EXPECT_EQ(decrypt_calls[0].size, 1024u);
  pool->view.keys = keys + 1;
  pool->view.nkeys = 2;
  EXPECT_EQ(read(), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "no key found in keychain");
  pool->view.keys = nullptr;
  pool->view.nkeys = 0;
}

// RAID-Z and mirrors over memory disks whose every byte names its disk:
// a read shows which child each chunk came from.
class ZfsGeometry : public ::testing::Test {
 protected:
  void SetUp() override { vesk_errno = 0; }
  void TearDown() override
  {
    for (auto *d : devs)
      vesk_device_close(d);
    for (auto *m : disks)
      vesk_memdisk_remove(m);
    vesk_errno = 0;
  }
  zfs_vdev leaf(int tag, bool present = true)
  {
    zfs_vdev v{};
    v.kind = vdev_leaf;
    v.ashift = 9;
    if (!present)
      return v;
    std::string name = "zg" + std::to_string(disks.size());
    vesk_memdisk *m = vesk_memdisk_add(name.c_str(), 8u << 20);
    std::fill(m->bytes.begin(), m->bytes.end(), (uint8_t) tag);
    disks.push_back(m);
    devs.push_back(vesk_device_open(name.c_str()));
    v.device = devs.back();
    return v;
  }
  // The tag of each 512-byte sector read.
  std::string sources(zfs_vdev *v, uint64_t offset, size_t len)
  {
    std::vector<uint8_t> buf(len);
    if (zfs_vdev_read(offset, v, len, buf.data()))
      return std::string("error: ") + vesk_errmsg;
    std::string out;
    for (size_t i = 0; i < len; i += 512)
      out += (char) ('0' + buf[i]);
    return out;
  }
  std::vector<vesk_memdisk *> disks;
  std::vector<vesk_device *> devs;
};

TEST_F(ZfsGeometry, RaidzColumns)
{
  zfs_vdev kids[3] = {leaf(0), leaf(1), leaf(2)};
  zfs_vdev rz{};
  rz.kind = vdev_raidz;
  rz.ashift = 9;
  rz.max_child_ashift = 9;
  rz.nparity = 1;
  rz.nchildren = 3;
  rz.children = kids;
  // Sector 2049 (a multiple of 3), bit 20 set: parity on child 1, data on
  // children 0 and 2.
  EXPECT_EQ(sources(&rz, (1u << 20) + 512, 1024), "02");
  // Bit 20 clear: parity on child 0.
  EXPECT_EQ(sources(&rz, 3 * 512, 1024), "12");
  EXPECT_EQ(sources(&rz, 3 * 512, 512), "1");
  rz.nparity = 0;
  EXPECT_EQ(sources(&rz, 0, 512), "error: raidz0 is not supported");
  rz.nparity = 4;
  EXPECT_EQ(sources(&rz, 0, 512), "error: raidz4 is not supported");
  rz.nparity = 2;
  rz.nchildren = 2;
  EXPECT_EQ(sources(&rz, 0, 512), "error: too little devices for given parity");
}

TEST_F(ZfsGeometry, Mirrors)
{
  zfs_vdev kids[2] = {leaf(0, false), leaf(1)};
  zfs_vdev m{};
  m.kind = vdev_mirror;
  m.nchildren = 2;
  m.children = kids;
  EXPECT_EQ(sources(&m, 0, 1024), "11");
  m.nchildren = 1;
  EXPECT_EQ(sources(&m, 0, 512),
            "error: couldn't find a necessary member device of multi-device filesystem");
  m.nchildren = 0;
  EXPECT_EQ(sources(&m, 0, 512), "error: non-positive number of mirror children");
}

TEST_F(ZfsGeometry, NodeOfNoKnownKind)
{
  zfs_vdev v{};
  v.kind = (vdev_kind) 3;
  EXPECT_EQ(sources(&v, 0, 512), "error: unsupported device type");
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
}

}  // namespace
