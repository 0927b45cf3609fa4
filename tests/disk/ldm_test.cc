// Windows dynamic disks made by the fixture builder (checked with ldmtool):
// every volume kind reads its file tree, with a member missing where the kind
// allows it; the group's shape; the host helpers; and single changes to a
// real member's private header and database records.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/ldm.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../fixtures/image.h"
#include "hostdisk.h"
#include "volume_sets.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string manifest(const std::string &volume)
{
  return std::string(VESK_SOURCE_DIR) + "/tests/fixtures/ldm/ldm-" + volume + ".ldm-manifest";
}

class LdmVolumeTest : public VolumeSetTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LdmVolumeTest, FilesReadAlsoWithATolerableMemberMissing)
{
  vesk_volume_set s = vesk_read_volume_set(GetParam());
  ASSERT_FALSE(s.files.empty());
  attach(s);
  expect_files(s, s.volume);
  for (unsigned i = 0; s.tolerate && i < s.members(); i++) {
    SCOPED_TRACE("missing disk " + std::to_string(i));
    reset();
    attach(s, {i});
    for (auto &e : s.files)
      if (e.path == "/big")
        expect_file("(" + s.volume + ")/big", e);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, LdmVolumeTest,
                         ::testing::ValuesIn(vesk_volume_sets("ldm", ".ldm-manifest")),
                         vesk_volume_set_param_name);

class LdmTest : public VolumeSetTest {
 protected:
  void SetUp() override
  {
    VolumeSetTest::SetUp();
    simple = vesk_read_volume_set(manifest("Simple"));
    group = simple.volume.substr(4, simple.volume.rfind('/') - 4);
  }
  bytes image(unsigned i) { return vesk_fixture_bytes(simple.images[i]); }
  vesk_diskfilter_lv *volume(vesk_diskfilter_vg *vg, const std::string &name)
  {
    for (vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next)
      if (lv->open_name && lv->open_name == "ldm/" + group + "/" + name)
        return lv;
    return nullptr;
  }

  // What the detector made of one memory disk: a group, or the error it
  // left (0 for a disk that is simply no member).
  struct outcome {
    bool group = false;
    int err = 0;
    std::string message;
  };
  outcome detect(const bytes &disk)
  {
    vesk_memdisk *m = vesk_memdisk_add("ldmtest", disk.data(), disk.size());
    vesk_disk *d = vesk_disk_open("ldmtest");
    EXPECT_NE(d, nullptr);
    vesk_diskfilter_pv_key key{};
    uint64_t start = 0;
    vesk_errno = 0;
    vesk_diskfilter_vg *vg = detector("ldm")->detect(d, &key, &start);
    outcome o{vg != nullptr, vesk_errno, vesk_errno ? vesk_errmsg : ""};
    if (vg && key.uuid_size)
      vesk_free(key.uuid);
    vesk_disk_close(d);
    vesk_memdisk_remove(m);
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    vesk_errno = 0;
    return o;
  }
  bool detects(const bytes &disk) { return detect(disk).group; }

  // The record of this type whose body names `name` (MBR disks keep the
  // database in their last 2048 sectors).
  static size_t find_record(const bytes &disk, uint8_t type, const char *name)
  {
    size_t first = (disk.size() / 512 - 2048 + 18) * 512;
    for (size_t at = first; at + 128 <= disk.size(); at += 128) {
      if (memcmp(&disk[at], "VBLK", 4) != 0 || disk[at + 19] != type)
        continue;
      size_t id_len = disk[at + 24];
      const uint8_t *n = &disk[at + 25 + id_len];
      if (n[0] == strlen(name) && memcmp(n + 1, name, n[0]) == 0)
        return at;
    }
    ADD_FAILURE() << "no record " << name;
    return 0;
  }

  vesk_volume_set simple;
  std::string group;
};

TEST_F(LdmTest, GroupShapeAndNames)
{
  attach(simple);
  std::vector<std::string> names = listed_volumes();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (const char *v : {"Mirror", "Raid5", "Simple", "Spanned", "Striped"})
    want.push_back("ldm/" + group + "/" + v);
  EXPECT_EQ(names, want);

  vesk_diskfilter_vg *vg = vesk_diskfilter_get_vg_by_uuid(group.size(), group.c_str());
  ASSERT_NE(vg, nullptr);
  EXPECT_STREQ(vg->name, "VeskDg0");
  EXPECT_STREQ(vg->driver->name, "ldm");

  // A simple volume: one mirror node over a hidden one-segment component.
  vesk_diskfilter_lv *lv = volume(vg, "Simple");
  ASSERT_TRUE(lv && lv->visible && lv->segment_count == 1);
  EXPECT_EQ(lv->segments[0].kind, (uint32_t) VESK_DISKFILTER_MIRROR);
  ASSERT_EQ(lv->segments[0].node_count, 1u);
  vesk_diskfilter_lv *comp = lv->segments[0].nodes[0].lv;
  ASSERT_TRUE(comp && !comp->visible && !comp->open_name);
  EXPECT_EQ(comp->segment_count, 1u);

  // Spanned: the second partition starts where the first one ends.
  comp = volume(vg, "Spanned")->segments[0].nodes[0].lv;
  ASSERT_EQ(comp->segment_count, 2u);
  uint64_t starts[2] = {comp->segments[0].start_extent, comp->segments[1].start_extent};
  std::sort(starts, starts + 2);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(starts[1], 2048u);

  // RAID5: left-symmetric, a node per column.
  comp = volume(vg, "Raid5")->segments[0].nodes[0].lv;
  EXPECT_EQ(comp->segments[0].kind, (uint32_t) VESK_DISKFILTER_RAID5);
  EXPECT_EQ(comp->segments[0].layout, 2);
  EXPECT_EQ(comp->segments[0].node_count, 3u);
  EXPECT_EQ(comp->segments[0].stripe_size, 64u);
  EXPECT_EQ(volume(vg, "Mirror")->segments[0].node_count, 2u);
}

TEST_F(LdmTest, HostHelpers)
{
  attach(simple);
  vesk_disk *d1 = vesk_disk_open("hd0");
  vesk_disk *d2 = vesk_disk_open("hd1");
  vesk_disk *d3 = vesk_disk_open("hd2");
  ASSERT_TRUE(d1 && d2 && d3);
  for (vesk_disk *d : {d1, d2, d3})
    EXPECT_EQ(vesk_util_is_ldm(d), 1) << d->name;

  // Simple is the first partition of disk 1, whose data start at 63.
  char *name = vesk_util_get_ldm(d1, 63);
  ASSERT_NE(name, nullptr) << vesk_errmsg;
  EXPECT_EQ(std::string(name), simple.volume);
  vesk_free(name);
  EXPECT_EQ(vesk_util_get_ldm(d1, 64), nullptr);
  // The mirror's partition on disk 2 starts its data area: two components.
  EXPECT_EQ(vesk_util_get_ldm(d2, 63 + 1536 + 2048), nullptr);

  unsigned n = 100;
  vesk_disk_addr_t *sectors = nullptr;
  ASSERT_EQ(vesk_util_ldm_embed(d1, &n, 200, VESK_EMBED_PCBIOS, &sectors), 0) << vesk_errmsg;
  EXPECT_EQ(n, 200u);
  EXPECT_EQ(sectors[0], 63u);
  EXPECT_EQ(sectors[199], 63u + 199);
  vesk_free(sectors);
  n = 100;
  EXPECT_EQ(vesk_util_ldm_embed(d2, &n, 200, VESK_EMBED_PCBIOS, &sectors), vesk_err_not_found);
  EXPECT_STREQ(vesk_errmsg, "this LDM has no Embedding Partition; embedding won't be possible");
  EXPECT_EQ(vesk_util_ldm_embed(d1, &n, 200, (vesk_embed_type) 1, &sectors),
            vesk_err_unsupported);
  vesk_disk *part = vesk_disk_open("hd0,msdos1");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(vesk_util_ldm_embed(part, &n, 200, VESK_EMBED_PCBIOS, &sectors), vesk_err_internal);
  EXPECT_STREQ(vesk_errmsg, "disk isn't LDM");
  vesk_disk_close(part);
  for (vesk_disk *d : {d1, d2, d3})
    vesk_disk_close(d);
  vesk_errno = 0;
}

TEST_F(LdmTest, PrivateHeaderPlaces)
{
  const bytes disk = image(0);
  const size_t last = disk.size() - 512;
  ASSERT_TRUE(detects(disk));
  ASSERT_EQ(memcmp(&disk[last], "PRIVHEAD", 8), 0);

  // Sector 6 overwritten: the copy in the last sector is found.
  bytes d = disk;
  memset(&d[6 * 512], 0, 512);
  EXPECT_TRUE(detects(d));

  // Minor version 10 in both places: not a member, though it is LDM; no
  // error either.
  d = disk;
  vesk_put_be16(&d[6 * 512 + 14], 10);
  vesk_put_be16(&d[last + 14], 10);
  outcome o = detect(d);
  EXPECT_FALSE(o.group);
  EXPECT_EQ(o.err, 0) << o.message;
  vesk_memdisk *m = vesk_memdisk_add("ldmtest", d.data(), d.size());
  vesk_disk *h = vesk_disk_open("ldmtest");
  EXPECT_EQ(vesk_util_is_ldm(h), 1);
  vesk_disk_close(h);
  vesk_memdisk_remove(m);

  // Without the 0x42 partition only a GPT could point at the header.
  d = disk;
  d[446 + 4] = 0x83;
  EXPECT_FALSE(detects(d));
}

TEST_F(LdmTest, HostileDatabasesAreRefused)
{
  const bytes disk = image(0);
  struct change {
    const char *what;
    uint8_t type;
    const char *record;
    void (*apply)(bytes &d, size_t rec);
    const char *message;  // after "invalid LDM database: "
  };
  const change cases[] = {
      {"volume name past the record", 0x51, "Simple",
       [](bytes &d, size_t rec) { d[rec + 25 + d[rec + 24]] = 120; },
       "volume record runs past its end"},
      {"volume size field past the record", 0x51, "Simple",
       [](bytes &d, size_t rec) {
         // Walk to the size field: id, name, two counted, 21, counted, 16.
         size_t p = rec + 24;
         for (int i = 0; i < 4; i++)
           p += 1 + d[p];
         p += 21;
         p += 1 + d[p];
         p += 16;
         d[p] = (uint8_t) (rec + 128 - p);
       },
       "volume record runs past its end"},
      {"counted number of 9 bytes", 0x51, "Simple",
       [](bytes &d, size_t rec) {
         size_t p = rec + 24;
         for (int i = 0; i < 4; i++)
           p += 1 + d[p];
         p += 21;
         p += 1 + d[p];
         p += 16;
         d[p] = 9;
       },
       "volume record runs past its end"},
      {"component of type 7", 0x32, "Raid5-01",
       [](bytes &d, size_t rec) {
         size_t p = rec + 24;
         for (int i = 0; i < 3; i++)
           p += 1 + d[p];
         d[p] = 7;
       },
       "unknown component type"},
      {"RAID5 component without columns flag", 0x32, "Raid5-01",
       [](bytes &d, size_t rec) { d[rec + 18] = 0; },
       "striped component without stripe size and columns"},
      {"absurd column count", 0x32, "Striped-01",
       [](bytes &d, size_t rec) {
         size_t p = rec + 24;
         for (int i = 0; i < 3; i++)
           p += 1 + d[p];
         p += 5;
         p += 1 + d[p];
         p += 16;
         p += 1 + d[p];
         p += 1;
         p += 1 + d[p];  // stripe size
         // Column count: four bytes of 0xff in the space the name leaves.
         ASSERT_LE(p + 5, rec + 128);
         d[p] = 4;
         memset(&d[p + 1], 0xff, 4);
       },
       "absurd column count or stripe size"},
  };
  for (const change &c : cases) {
    SCOPED_TRACE(c.what);
    bytes d = disk;
    size_t rec = find_record(d, c.type, c.record);
    ASSERT_NE(rec, 0u);
    c.apply(d, rec);
    outcome o = detect(d);
    EXPECT_FALSE(o.group);
    EXPECT_EQ(o.err, vesk_err_fs_invalid);
    EXPECT_EQ(o.message, std::string("invalid LDM database: ") + c.message);
  }

  // A configuration area said to reach past the disk.
  bytes d = disk;
  for (size_t ph : {(size_t) 6 * 512, d.size() - 512})
    vesk_put_be64(&d[ph + 307], 1ULL << 60);
  outcome o = detect(d);
  EXPECT_FALSE(o.group);
  EXPECT_EQ(o.err, vesk_err_fs_invalid);
  EXPECT_EQ(o.message, "invalid LDM database: configuration area outside the disk");
}

}  // namespace
