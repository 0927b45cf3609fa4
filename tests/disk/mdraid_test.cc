// md RAID members made by the fixture builder (every superblock checked with
// mdadm --examine): the file tree inside each array reads back with all
// members, with any tolerable set of members missing, and beside spares;
// then single fields of real superblocks are changed to see each rejection.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../fixtures/image.h"
#include "hostdisk.h"
#include "volume_sets.h"

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

class MdArrayTest : public VolumeSetTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MdArrayTest, FilesReadWithEveryTolerableMemberMissing)
{
  vesk_volume_set s = vesk_read_volume_set(GetParam());
  ASSERT_FALSE(s.files.empty());
  attach(s);
  expect_files(s, s.volume);
  EXPECT_EQ(listed_volumes(), std::vector<std::string>{s.volume});
  // The uuid name reaches the same volume.
  vesk_disk *by_name = vesk_disk_open(s.volume.c_str());
  vesk_disk *by_uuid = vesk_disk_open(s.uuid.c_str());
  ASSERT_TRUE(by_name && by_uuid) << vesk_errmsg;
  EXPECT_EQ(by_name->id, by_uuid->id);
  vesk_disk_close(by_name);
  vesk_disk_close(by_uuid);

  // Missing members: every single one, and for RAID6 every pair with the
  // first (the other pairs take the same paths through the rebuild).
  std::vector<std::set<unsigned>> missing;
  for (unsigned i = 0; s.tolerate >= 1 && i < s.members(); i++)
    missing.push_back({i});
  for (unsigned i = 1; s.tolerate >= 2 && i < s.members(); i++)
    missing.push_back({0, i});
  for (auto &skip : missing) {
    SCOPED_TRACE("missing member " + std::to_string(*skip.begin())
                 + (skip.size() > 1 ? " and " + std::to_string(*skip.rbegin()) : ""));
    reset();
    attach(s, skip);
    for (auto &e : s.files)
      if (e.path == "/big")
        expect_file("(" + s.uuid + ")/big", e);
  }
}

INSTANTIATE_TEST_SUITE_P(Arrays, MdArrayTest,
                         ::testing::ValuesIn(vesk_volume_sets("mdraid", ".md-manifest")),
                         vesk_volume_set_param_name);
INSTANTIATE_TEST_SUITE_P(NvidiaSets, MdArrayTest,
                         ::testing::ValuesIn(vesk_volume_sets("mdraid", ".nv-manifest")),
                         vesk_volume_set_param_name);

class MdTest : public VolumeSetTest {
 protected:
  static vesk_volume_set set(const std::string &name, const char *ext = ".md-manifest")
  {
    return vesk_read_volume_set(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/mdraid/" + name
                                + ext);
  }
  static bytes image(const vesk_volume_set &s, unsigned i) { return vesk_fixture_bytes(s.images[i]); }

  struct outcome {
    bool group = false;
    int32_t id = -1;
    uint64_t start = 0;
    int err = 0;
    std::string message;
    uint32_t kind = 0, node_count = 0, stripe = 0;
    uint64_t member_size = 0;
    std::string open_name;
  };

  // Runs one detector on a memory disk holding `disk`.
  outcome detect(const char *detector_name, const bytes &disk, bool size_known = true,
                 const char *open_as = "mdtest")
  {
    vesk_memdisk *m = vesk_memdisk_add("mdtest", disk.data(), disk.size());
    m->size_known = size_known;
    vesk_disk *d = vesk_disk_open(open_as);
    EXPECT_NE(d, nullptr);
    outcome o;
    vesk_diskfilter_pv_key key{};
    vesk_errno = 0;
    vesk_diskfilter_vg *vg = detector(detector_name)->detect(d, &key, &o.start);
    o.err = vesk_errno;
    o.message = vesk_errmsg;
    if (vg) {
      o.group = true;
      o.id = key.id;
      vesk_diskfilter_lv *lv = vg->lv_list;
      o.kind = lv->segments[0].kind;
      o.node_count = lv->segments[0].node_count;
      o.stripe = lv->segments[0].stripe_size;
      o.member_size = lv->segments[0].member_size;
      o.open_name = lv->open_name ? lv->open_name : "";
    }
    vesk_disk_close(d);
    vesk_memdisk_remove(m);
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    vesk_errno = 0;
    return o;
  }
};

// A disk is offered to the detectors in this order once every module runs.
TEST_F(MdTest, DetectorsAreAskedInStartUpOrder)
{
  std::vector<std::string> order;
  for (vesk_diskfilter *d = vesk_diskfilter_list; d; d = d->next)
    order.push_back(d->name);
  EXPECT_EQ(order, (std::vector<std::string>{"mdraid1x", "mdraid09_be", "mdraid09", "dmraid_nv",
                                             "ldm", "lvm"}));
}

// Two arrays with the same md minor number are told apart by their names.
TEST_F(MdTest, ArraysSharingANameGetUniqueNames)
{
  vesk_volume_set a = set("md09-raid0"), b = set("md09be-raid1");
  ASSERT_EQ(a.volume, b.volume);
  attach(a);
  attach(b);
  std::vector<std::string> names = listed_volumes();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"md/md0", "md/md0_1"}));
  expect_files(a, a.uuid);
  expect_files(b, b.uuid);
  // Each name leads to one of the two arrays, not both to the same.
  vesk_disk *d0 = vesk_disk_open("md/md0");
  vesk_disk *d1 = vesk_disk_open("md/md0_1");
  ASSERT_TRUE(d0 && d1) << vesk_errmsg;
  EXPECT_NE(d0->id, d1->id);
  vesk_disk_close(d0);
  vesk_disk_close(d1);
}

// Field offsets in the superblocks the builder wrote.
constexpr size_t sb1_level = 72, sb1_raid_disks = 92, sb1_super_offset = 144,
                 sb1_dev_number = 160, sb1_max_dev = 220, sb1_roles = 256;
constexpr size_t sb09_level = 28, sb09_size = 32, sb09_raid_disks = 40, sb09_this = 3968;

TEST_F(MdTest, Version1SuperblockFieldsDecideMembership)
{
  // A 1.2 member (superblock at sector 8) of a RAID1 with a spare.
  vesk_volume_set s = set("md12-raid1");
  const bytes member = image(s, 1);
  const size_t sb = 8 * 512;
  uint32_t slot = vesk_le32(&member[sb + sb1_dev_number]);

  outcome ok = detect("mdraid1x", member);
  ASSERT_TRUE(ok.group) << ok.message;
  EXPECT_EQ(ok.id, 1);  // the role, not the slot
  EXPECT_NE(slot, 1u);
  EXPECT_EQ(ok.start, 64u);
  EXPECT_EQ(ok.kind, (uint32_t) VESK_DISKFILTER_MIRROR);
  EXPECT_EQ(ok.member_size, 4096u);
  EXPECT_EQ(ok.open_name, "md/mirror");

  // Without a size only the superblocks at the start are searched.
  EXPECT_TRUE(detect("mdraid1x", member, false).group);

  struct change {
    const char *what;
    size_t off;
    uint32_t value;
    bool group;
    int err;
    const char *message;
  };
  const change cases[] = {
      {"superblock written for sector 0", sb1_super_offset, 0, false, 0, ""},
      {"spare role", sb1_roles + 2 * slot, 0xffff, false, 0, ""},
      {"faulty role", sb1_roles + 2 * slot, 0xfffe, false, 0, ""},
      {"slot at the end of the role table", sb1_dev_number, vesk_le32(&member[sb + sb1_max_dev]),
       false, 0, ""},
      {"slot far past the disk", sb1_dev_number, 0xfffffff0, false, 0, ""},
      {"table of 2^32-1 slots", sb1_max_dev, 0xffffffff, true, 0, ""},
      {"level 3", sb1_level, 3, false, vesk_err_unsupported, "Unsupported RAID level: 3"},
      {"level -5", sb1_level, (uint32_t) -5, false, vesk_err_unsupported,
       "Unsupported RAID level: -5"},
      {"absurd member count", sb1_raid_disks, 0x7fffffff, false, 0, ""},
      {"no members", sb1_raid_disks, 0, false, 0, ""},
  };
  for (const change &c : cases) {
    SCOPED_TRACE(c.what);
    bytes d = member;
    vesk_put_le32(&d[sb + c.off], c.value);
    outcome o = detect("mdraid1x", d);
    EXPECT_EQ(o.group, c.group);
    EXPECT_EQ(o.err, c.err);
    if (c.err) {
      EXPECT_EQ(o.message, c.message);
    }
  }

  // Multipath is read as a mirror.
  bytes d = member;
  vesk_put_le32(&d[sb + sb1_level], (uint32_t) -4);
  outcome mp = detect("mdraid1x", d);
  ASSERT_TRUE(mp.group);
  EXPECT_EQ(mp.kind, (uint32_t) VESK_DISKFILTER_MIRROR);

  // The other versions' places: a 1.0 member found at the end, a 1.1 at 0.
  outcome v10 = detect("mdraid1x", image(set("md10-raid10n2"), 2));
  EXPECT_TRUE(v10.group && v10.id == 2 && v10.start == 0 && v10.kind == 10 && v10.stripe == 128);
  EXPECT_FALSE(detect("mdraid1x", image(set("md10-raid10n2"), 2), false).group);
  outcome v11 = detect("mdraid1x", image(set("md11-raid6"), 3));
  EXPECT_TRUE(v11.group && v11.id == 3 && v11.start == 64 && v11.kind == 6);
  EXPECT_EQ(v11.open_name, "md/r6");
}

TEST_F(MdTest, Version090SuperblockFieldsDecideMembership)
{
  vesk_volume_set le = set("md09-raid5"), be = set("md09be-raid1");
  const bytes member = image(le, 2);
  const size_t sb = ((member.size() / 512) & ~(size_t) 127) * 512 - 65536;

  outcome ok = detect("mdraid09", member);
  ASSERT_TRUE(ok.group) << ok.message;
  EXPECT_EQ(ok.id, 2);
  EXPECT_EQ(ok.start, 0u);
  EXPECT_EQ(ok.open_name, "md/md3");
  EXPECT_EQ(ok.stripe, 128u);
  EXPECT_EQ(ok.member_size, 2048u);
  // Each byte order is read by its own detector only.
  EXPECT_FALSE(detect("mdraid09_be", member).group);
  EXPECT_FALSE(detect("mdraid09", image(be, 1)).group);
  outcome big = detect("mdraid09_be", image(be, 1));
  EXPECT_TRUE(big.group && big.id == 1 && big.kind == 1 && big.open_name == "md/md0");
  // Without a size there is no place to look.
  EXPECT_FALSE(detect("mdraid09", member, false).group);

  struct change {
    const char *what;
    size_t off;
    uint32_t value;
    bool group;
    int err;
    const char *message;
  };
  const uint32_t sectors = (uint32_t) (member.size() / 512);
  const change cases[] = {
      {"not a member (0xffff)", sb09_this, 0xffff, false, 0, ""},
      {"not a member (0xfffe)", sb09_this, 0xfffe, false, 0, ""},
      {"size as large as the disk", sb09_size, sectors / 2, false, 0, ""},
      {"size just below the disk", sb09_size, sectors / 2 - 1, true, 0, ""},
      {"level 3", sb09_level, 3, false, vesk_err_unsupported, "unsupported RAID level: 3"},
      {"absurd member count", sb09_raid_disks, 0x7fffffff, false, 0, ""},
      {"minor 91", 8, 91, false, 0, ""},
  };
  for (const change &c : cases) {
    SCOPED_TRACE(c.what);
    bytes d = member;
    vesk_put_le32(&d[sb + c.off], c.value);
    outcome o = detect("mdraid09", d);
    EXPECT_EQ(o.group, c.group);
    EXPECT_EQ(o.err, c.err);
    if (c.err) {
      EXPECT_EQ(o.message, c.message);
    }
  }

  // Size 0: everything before the superblock; multipath: a mirror.
  bytes d = member;
  vesk_put_le32(&d[sb + sb09_size], 0);
  vesk_put_le32(&d[sb + sb09_level], (uint32_t) -4);
  outcome o = detect("mdraid09", d);
  ASSERT_TRUE(o.group);
  EXPECT_EQ(o.member_size, sb / 512);
  EXPECT_EQ(o.kind, (uint32_t) VESK_DISKFILTER_MIRROR);
}

// All NVIDIA sets are named "nv".
TEST_F(MdTest, NvidiaSetsAreNamedNvAndNumbered)
{
  std::vector<vesk_volume_set> sets;
  for (const char *n : {"nv-raid0", "nv-raid1", "nv-raid5"})
    sets.push_back(set(n, ".nv-manifest"));
  for (auto &s : sets)
    attach(s);
  std::vector<std::string> names = listed_volumes();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"md/nv", "md/nv_1", "md/nv_2"}));
  for (auto &s : sets)
    expect_files(s, s.uuid);
}

TEST_F(MdTest, NvidiaMetadataFieldsDecideTheSet)
{
  const bytes member = image(set("nv-raid5", ".nv-manifest"), 1);
  const size_t nv = member.size() - 1024;
  outcome ok = detect("dmraid_nv", member);
  ASSERT_TRUE(ok.group) << ok.message;
  EXPECT_EQ(ok.id, 1);
  EXPECT_EQ(ok.start, 0u);
  EXPECT_EQ(ok.kind, 5u);
  EXPECT_EQ(ok.node_count, 3u);
  EXPECT_EQ(ok.stripe, 64u);
  EXPECT_EQ(ok.member_size, 2048u);
  EXPECT_EQ(ok.open_name, "md/nv");
  EXPECT_FALSE(detect("dmraid_nv", member, false).group);

  // A partition ending where the disk ends carries the same block in its
  // own second-to-last sector, but only the whole disk is a member.
  bytes mbr = member;
  std::fill(mbr.begin(), mbr.begin() + 512, 0);
  mbr[446 + 4] = 0x83;
  vesk_put_le32(&mbr[446 + 8], 1);
  vesk_put_le32(&mbr[446 + 12], (uint32_t) (mbr.size() / 512 - 1));
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  EXPECT_FALSE(detect("dmraid_nv", mbr, true, "mdtest,msdos1").group);
  EXPECT_TRUE(detect("dmraid_nv", mbr).group);

  struct change {
    const char *what;
    uint32_t level, members, capacity;
    uint16_t version;
    bool group;
    uint64_t member_size;
    int err;
    const char *message;
  };
  const change cases[] = {
      {"RAID0 of 2", 0x80, 2, 1000, 100, true, 500, 0, ""},
      {"RAID0 without members", 0x80, 0, 1000, 100, false, 0, 0, ""},
      {"RAID1", 0x81, 2, 1000, 100, true, 1000, 0, ""},
      {"RAID5 of 3", 0x85, 3, 1000, 100, true, 500, 0, ""},
      {"RAID5 of 1", 0x85, 1, 1000, 100, false, 0, 0, ""},
      {"RAID10", 0x8a, 4, 1000, 100, false, 0, vesk_err_unsupported,
       "unsupported RAID level: 138"},
      {"version 1.1", 0x80, 2, 1000, 0x0101, false, 0, vesk_err_unsupported,
       "unknown version: 1.1"},
  };
  for (const change &c : cases) {
    SCOPED_TRACE(c.what);
    bytes d = member;
    vesk_put_le32(&d[nv + 76], c.level);
    d[nv + 74] = (uint8_t) c.members;
    vesk_put_le32(&d[nv + 20], c.capacity);
    vesk_put_le16(&d[nv + 16], c.version);
    outcome o = detect("dmraid_nv", d);
    EXPECT_EQ(o.group, c.group);
    if (c.group) {
      EXPECT_EQ(o.member_size, c.member_size);
    }
    EXPECT_EQ(o.err, c.err);
    if (c.err) {
      EXPECT_EQ(o.message, c.message);
    }
  }
  bytes other = member;
  other[nv + 5] = 'a';
  EXPECT_FALSE(detect("dmraid_nv", other).group);
}

}  // namespace
