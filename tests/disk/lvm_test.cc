// LVM2 volumes made by the LVM tools (see tests/fixtures/lvm/make_images.py):
// every file of the ext4 inside each volume reads as its manifest says,
// through lvm/VG-LV and lvmid/VGUUID/LVUUID, and the large one also with RAID
// members missing.
// Edge cases of the detector use a real physical volume whose label or
// metadata text is edited.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../fixtures/capture.h"
#include "../fixtures/fixture.h"
#include "hostdisk.h"
#include "volume_sets.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

class LvmVolumeTest : public VolumeSetTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override
  {
    VolumeSetTest::SetUp();
    s = vesk_read_volume_set(GetParam());
    ASSERT_FALSE(s.images.empty());
    ASSERT_FALSE(s.files.empty());
  }

  vesk_volume_set s;
};

TEST_P(LvmVolumeTest, FilesReadByNameAndByUuid)
{
  attach(s);
  expect_files(s, s.volume);
  expect_files(s, s.uuid);
}

// Every set of missing members the level tolerates; one more and the volume
// cannot be opened, its open naming those missing. The large file spans every member: its first 2 MiB,
// read with members missing, must equal what the whole set gives (the
// whole file is checked against its manifest above). 2 MiB hold at least
// ten rows of chunks (chunks of at most 64 KiB, at most three data members), two full
// turns of the parity rotation, so every member is rebuilt in every role.
TEST_P(LvmVolumeTest, RaidReadsWithMembersMissing)
{
  if (!s.tolerate)
    GTEST_SKIP() << "not a RAID volume";
  const std::string big = "(" + s.volume + ")/big";
  constexpr size_t span = 2 << 20;
  attach(s);
  std::vector<char> want = read_head(big, span);
  ASSERT_EQ(want.size(), span);
  reset();
  unsigned n = (unsigned) s.images.size();
  std::vector<std::set<unsigned>> cases;
  for (unsigned i = 0; i < n; i++) {
    cases.push_back({i});
    if (s.tolerate >= 2)
      for (unsigned j = i + 1; j < n; j++)
        cases.push_back({i, j});
  }
  for (auto &missing : cases) {
    SCOPED_TRACE("missing " + ::testing::PrintToString(missing));
    attach(s, missing);
    EXPECT_TRUE(read_head(big, span) == want);
    reset();
  }
  // The volume's members are the first tolerate + 1 images.
  std::set<unsigned> too_many;
  for (unsigned i = 0; i <= s.tolerate; i++)
    too_many.insert(i);
  attach(s, too_many);
  vesk_file *f = vesk_file_open(("(" + s.volume + ")/readme").c_str(), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
  const std::string why = vesk_errmsg;
  const std::string head = "diskfilter `" + s.volume + "' has too few members: members ";
  EXPECT_EQ(why.substr(0, head.size()), head) << why;
  EXPECT_TRUE(why.ends_with(" not found")) << why;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LvmVolumeTest,
                         ::testing::ValuesIn(vesk_volume_sets("lvm", ".lvm-manifest")),
                         vesk_volume_set_param_name);

// A real physical volume in memory, with helpers to edit its label and text.
class LvmEditTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    pv = vesk_fixture_bytes("lvm/lvm-linear-pv0.img.zst");
    for (label = 0; label < 4; label++)
      if (memcmp(&pv[label * 512], "LABELONE", 8) == 0)
        break;
    ASSERT_LT(label, 4u);
    pvh = label * 512 + vesk_le32(&pv[label * 512 + 20]);
    mda = vesk_le64(&pv[pvh + 72]);
    mda_size = vesk_le64(&pv[pvh + 80]);
    uint64_t off = vesk_le64(&pv[mda + 40]), size = vesk_le64(&pv[mda + 48]);
    text.assign((const char *) &pv[mda + off], size);
    text = text.substr(0, text.find('\0'));
  }
  void TearDown() override
  {
    vesk_diskfilter_fini();
    if (disk)
      vesk_memdisk_remove(disk);
    disk = nullptr;
    vesk_diskfilter_init();
    vesk_errno = 0;
  }

  // Writes the text at `at` in the ring, wrapping at the ring's end.
  void put_text(const std::string &t, uint64_t at = 512)
  {
    uint64_t ring = vesk_le64(&pv[mda + 32]);
    std::string z = t + '\0';
    uint64_t first = std::min<uint64_t>(z.size(), ring - at);
    memcpy(&pv[mda + at], z.data(), first);
    memcpy(&pv[mda + 512], z.data() + first, z.size() - first);
    vesk_put_le64(&pv[mda + 40], at);
    vesk_put_le64(&pv[mda + 48], z.size());
  }

  // Runs the detector on the edited volume. `reason` gets the refusals it
  // wrote to the debug class "lvm", one per line without file and line.
  vesk_diskfilter_vg *detect()
  {
    disk = vesk_memdisk_add("pv", pv.data(), pv.size());
    vesk_disk *d = vesk_disk_open("pv");
    EXPECT_NE(d, nullptr);
    vesk_diskfilter_pv_key key = {};
    uint64_t start = 0;
    vesk_errno = 0;
    vesk_diskfilter_vg *vg;
    {
      vesk_console_capture console;
      vesk_env_set("debug", "lvm");
      vg = vesk_lvm_probe_member(d, &key, &start);
      vesk_env_unset("debug");
      reason.clear();
      std::istringstream lines(console.take());
      for (std::string line; std::getline(lines, line);)
        if (line.find("lvm.cc:") != std::string::npos)
          reason += line.substr(line.find(": ") + 2) + "\n";
    }
    if (vg) {
      EXPECT_EQ(key.uuid_size, 38u);
      EXPECT_EQ(start, ~0ULL);
      vesk_free(key.uuid);
    }
    vesk_disk_close(d);
    return vg;
  }

  vesk_diskfilter_lv *volume(vesk_diskfilter_vg *vg, const char *name)
  {
    for (vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next)
      if (vesk_strcmp(lv->name, name) == 0)
        return lv;
    return nullptr;
  }

  // Reads /etc/hostname of the ext4 in lvm/vg--lin-data.
  std::string hostname()
  {
    vesk_file *f = vesk_file_open("(lvm/vg--lin-data)/etc/hostname", 0);
    if (!f)
      return std::string("error: ") + vesk_errmsg;
    char buf[64] = {};
    vesk_file_read(f, buf, sizeof(buf) - 1);
    vesk_file_close(f);
    return buf;
  }

  std::string with_volume(const std::string &lv)
  {
    std::string t = text;
    size_t at = t.find("\nlogical_volumes {\n");
    EXPECT_NE(at, std::string::npos);
    t.insert(at + 19, lv);
    return t;
  }

  bytes pv;
  unsigned label = 0;
  size_t pvh = 0;
  uint64_t mda = 0, mda_size = 0;
  std::string text;
  std::string reason;
  vesk_memdisk *disk = nullptr;
};

TEST_F(LvmEditTest, TheRealVolumeAndItsNames)
{
  vesk_diskfilter_vg *vg = detect();
  ASSERT_NE(vg, nullptr);
  EXPECT_STREQ(vg->name, "vg-lin");
  vesk_diskfilter_lv *data = volume(vg, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data->open_name, "lvm/vg--lin-data");
  EXPECT_EQ(data->segment_count, 2u);
  EXPECT_EQ(data->size, 7u * 2048);
  EXPECT_EQ(hostname(), "linear\n");
}

// A write to the physical volume reaches what the logical volume serves:
// its cached blocks are not served again.
TEST_F(LvmEditTest, WritesToThePhysicalVolumeAreRead)
{
  disk = vesk_memdisk_add("pv", pv.data(), pv.size());
  ASSERT_EQ(hostname(), "linear\n");
  ASSERT_EQ(vesk_test_overwrite("pv", pv, "linear\n", "LINEAR"), 0) << vesk_errmsg;
  EXPECT_EQ(hostname(), "LINEAR\n");
}

TEST_F(LvmEditTest, LabelSectorsAndHeaders)
{
  bytes original = pv;
  const char *beyond = "LVM PV header/disk locations are beyond the end of the block\n";
  struct {
    const char *what;
    std::function<void(bytes &)> edit;
    bool found;
    int code;
    const char *message;  // the error, or the refusal of a disk that is no member
  } cases[] = {
      {"label in sector 3",
       [&](bytes &b) {
         memmove(&b[3 * 512], &b[label * 512], 512);
         if (label != 3)
           memset(&b[label * 512], 0, 512);
       },
       true, 0, ""},
      {"label in sector 4",
       [&](bytes &b) {
         memmove(&b[4 * 512], &b[label * 512], 512);
         memset(&b[label * 512], 0, 512);
       },
       false, 0, "no LVM signature found\n"},
      {"PV header past the sector",
       [&](bytes &b) { vesk_put_le32(&b[label * 512 + 20], 425); }, false, 0, beyond},
      {"second data area",
       [&](bytes &b) { vesk_put_le64(&b[pvh + 56], 4096); }, false, vesk_err_unsupported,
       "we don't support multiple LVM data areas"},
      {"bad metadata magic", [&](bytes &b) { b[mda + 5] ^= 1; }, false, vesk_err_unsupported,
       "unknown LVM metadata header"},
      {"metadata area below one header",
       [&](bytes &b) { vesk_put_le64(&b[pvh + 80], 100); }, false, 0, beyond},
      {"metadata area past the disk",
       [&](bytes &b) { vesk_put_le64(&b[pvh + 80], 1ULL << 40); }, false, 0, beyond},
      {"text offset past the area",
       [&](bytes &b) { vesk_put_le64(&b[mda + 40], mda_size); }, false, 0,
       "metadata offset is beyond end of metadata area\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    pv = original;
    c.edit(pv);
    vesk_diskfilter_vg *vg = detect();
    EXPECT_EQ(vg != nullptr, c.found);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_EQ(c.code ? std::string(vesk_errmsg) : reason, c.message);
    TearDown();
  }
}

TEST_F(LvmEditTest, TextWrappingRoundTheRing)
{
  uint64_t ring = vesk_le64(&pv[mda + 32]);
  put_text(text, ring - 100);
  ASSERT_NE(detect(), nullptr) << vesk_errmsg;
  EXPECT_EQ(hostname(), "linear\n");
  TearDown();
  // A wrapped part longer than the ring after its header.
  vesk_put_le64(&pv[mda + 48], ring);
  EXPECT_EQ(detect(), nullptr);
}

// The metadata area is commonly a mebibyte of which the text takes a few
// kilobytes: the probe reads the area's header and the text, wrapped or
// not, and none of the rest (the disk core reads in 32 KiB blocks).
TEST_F(LvmEditTest, OnlyTheHeaderAndTheTextAreRead)
{
  ASSERT_GE(mda_size, 512u << 10);
  uint64_t ring = vesk_le64(&pv[mda + 32]);
  for (uint64_t at : {uint64_t{512}, ring - 100}) {
    SCOPED_TRACE(at);
    put_text(text, at);
    ASSERT_NE(detect(), nullptr) << vesk_errmsg;
    uint64_t sectors = 0;
    for (auto [sector, count] : disk->reads)
      sectors += count;
    EXPECT_LE(sectors, 4u * 64) << "of " << mda_size / 512 << " in the area";
    TearDown();
  }
}

TEST_F(LvmEditTest, VolumesOfUnknownTypesAreDroppedAlone)
{
  std::string t = text;
  size_t pad = t.find("\npad {");
  ASSERT_NE(pad, std::string::npos);
  size_t type = t.find("type = \"striped\"", pad);
  t.replace(type, 16, "type = \"thin\"");
  put_text(t);
  vesk_diskfilter_vg *vg = detect();
  ASSERT_NE(vg, nullptr);
  EXPECT_EQ(volume(vg, "pad"), nullptr);
  EXPECT_EQ(hostname(), "linear\n");
}

TEST_F(LvmEditTest, RaidOrderPvmoveAndNodes)
{
  const char *id = "id = \"AAAAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAAAA\"\n";
  std::string r4 = std::string("r4 {\n") + id
                   + "status = [\"READ\", \"WRITE\", \"VISIBLE\"]\nsegment_count = 1\n"
                     "segment1 {\nstart_extent = 0\nextent_count = 3\ntype = \"raid4\"\n"
                     "device_count = 4\nstripe_size = 128\nraids = [\n\"m0\", \"data\",\n"
                     "\"m1\", \"pad\",\n\"m2\", \"pv0\",\n\"m3\", \"data\"\n]\n}\n}\n";
  std::string mv = std::string("moving {\n") + id
                   + "status = [\"READ\", \"WRITE\", \"PVMOVE\"]\nsegment_count = 1\n"
                     "segment1 {\nstart_extent = 0\nextent_count = 1\ntype = \"mirror\"\n"
                     "mirror_count = 2\nmirrors = [\n\"data\", \"pad\"\n]\n}\n}\n";
  put_text(with_volume(r4 + mv));
  vesk_diskfilter_vg *vg = detect();
  ASSERT_NE(vg, nullptr) << vesk_errmsg;
  vesk_diskfilter_lv *lv = volume(vg, "r4");
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(lv->visible);
  vesk_diskfilter_segment *seg = &lv->segments[0];
  EXPECT_EQ(seg->kind, 4u);
  EXPECT_EQ(seg->stripe_size, 128u);
  ASSERT_EQ(seg->node_count, 4u);
  EXPECT_STREQ(seg->nodes[0].name, "pad");
  EXPECT_STREQ(seg->nodes[1].name, "pv0");
  EXPECT_STREQ(seg->nodes[2].name, "data");
  EXPECT_STREQ(seg->nodes[3].name, "data");
  EXPECT_EQ(seg->nodes[0].lv, volume(vg, "pad"));
  EXPECT_NE(seg->nodes[1].pv, nullptr);
  lv = volume(vg, "moving");
  ASSERT_NE(lv, nullptr);
  EXPECT_FALSE(lv->visible);
  EXPECT_EQ(lv->segments[0].node_count, 1u);
  EXPECT_EQ(lv->segments[0].kind, 1u);
}

TEST_F(LvmEditTest, HostileTextIsRefused)
{
  const char *id = "id = \"AAAAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAAAA\"\n";
  auto striped = [&](const char *name, const char *count, const char *stripes) {
    return std::string(name) + " {\n" + id
           + "status = [\"VISIBLE\"]\nsegment_count = 1\nsegment1 {\nstart_extent = 0\n"
             "extent_count = 1\ntype = \"striped\"\nstripe_count = "
           + count + "\nstripe_size = 8\nstripes = [\n" + stripes + "\n]\n}\n}\n";
  };
  struct {
    const char *what;
    std::string volumes;
    int code;
    const char *message;  // the error, or the refusal when no error is set
  } cases[] = {
      // Two stripes each: a single one would be checked before it gets its
      // default stripe size, and refused for that.
      {"volumes built on each other",
       striped("a", "2", "\"b\", 0, \"b\", 1") + striped("b", "2", "\"a\", 0, \"a\", 1"),
       vesk_err_fs_invalid, "volumes nested too deep: depth 33, limit 32"},
      {"a node naming nothing", striped("a", "1", "\"nowhere\", 0"), vesk_err_no_device,
       "unknown node 'nowhere'"},
      {"a stripe count larger than the text", striped("a", "4000000000", "\"pv0\", 0"), 0,
       "4000000000 stripes cannot fit in the metadata\n"},
      {"no stripes", striped("a", "0", ""), 0, "0 stripes cannot fit in the metadata\n"},
      {"extents past 64 bits", striped("a", "1", "\"pv0\", 99999999999999999999"), 0,
       "stripe start is too large\nerror parsing stripes\n"},
      {"segment count larger than the text",
       std::string("a {\n") + id + "segment_count = 99999999999\n}\n", 0,
       "segment_count is too large\n"},
      {"no closing quote", striped("a", "1", "\"pv0, 0"), 0, "error parsing stripes\n"},
      {"a mirror without its list",
       std::string("m {\n") + id
           + "segment_count = 1\nsegment1 {\nstart_extent = 0\nextent_count = 1\n"
             "type = \"mirror\"\nmirror_count = 2\n}\n}\n",
       0, "unknown mirrors\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    put_text(with_volume(c.volumes));
    EXPECT_EQ(detect(), nullptr);
    EXPECT_EQ(vesk_errno, c.code) << vesk_errmsg;
    EXPECT_EQ(c.code ? std::string(vesk_errmsg) : reason, c.message);
    TearDown();
  }
}

}  // namespace
