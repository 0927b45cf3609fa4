// UDF cases the manifests cannot state, on copies of volumes that Linux
// filled (tests/fixtures/udf/make_images.py) changed in one field: the
// volume descriptors, directory entries, allocation descriptors and their
// continuation chains, symbolic links, and the partition start host tools
// ask for.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>
#include <vesk/udf.h>

#include "../fixtures/capture.h"

#include <cstring>
#include <functional>

namespace {

const char *const image_2048 = "udf/udf-2048.img.zst";
const char *const image_512 = "udf/udf-512.img.zst";

struct udf_image {
  std::vector<unsigned char> bytes;
  uint32_t bs;

  unsigned char *at(size_t off) { return bytes.data() + off; }
  uint32_t le32(size_t off) const { return vesk_le32(bytes.data() + off); }
  uint16_t le16(size_t off) const { return vesk_le16(bytes.data() + off); }
  // The first descriptor with the tag in the main sequence.
  size_t descriptor(uint16_t tag) const
  {
    for (size_t b = le32(256 * (size_t) bs + 20);; b++) {
      if (le16(b * bs) == tag)
        return b * bs;
      if (le16(b * bs) == 8) {
        ADD_FAILURE() << "no descriptor " << tag;
        return 0;
      }
    }
  }
  uint32_t partition_start() const { return le32(descriptor(5) + 188); }
  // The live directory entry of a name recorded in 8-bit units.
  size_t fid_of(const std::string &name) const
  {
    std::string needle = "\x08" + name;
    for (size_t from = 0;;) {
      auto *p = (const unsigned char *) memmem(bytes.data() + from, bytes.size() - from,
                                               needle.data(), needle.size());
      if (!p) {
        ADD_FAILURE() << "no entry " << name;
        return 0;
      }
      size_t off = (size_t) (p - bytes.data());
      for (size_t iu = 0; iu < 64 && off >= 38 + iu; iu += 2) {
        size_t fid = off - 38 - iu;
        if (le16(fid) == 257 && le16(fid + 36) == iu && bytes[fid + 19] == needle.size()
            && !(bytes[fid + 18] & 4))
          return fid;
      }
      from = off + 1;
    }
  }
  // The file entry a name leads to.
  size_t entry_of(const std::string &name) const
  {
    return ((size_t) le32(fid_of(name) + 24) + partition_start()) * bs;
  }
  bool extended(size_t entry) const { return le16(entry) == 266; }
  size_t area(size_t entry) const
  {
    return (extended(entry) ? 216 : 176) + le32(entry + (extended(entry) ? 208 : 168));
  }
  size_t ad_length_at(size_t entry) const { return entry + (extended(entry) ? 212 : 172); }
};

udf_image load(const char *rel, uint32_t bs) { return udf_image{vesk_image_bytes(rel), bs}; }

class UdfTest : public DriverImageTest {
 protected:
  UdfTest() : DriverImageTest("udf") {}
};

TEST_F(UdfTest, VolumeDescriptors)
{
  const udf_image orig = load(image_2048, 2048);
  const size_t lvd = orig.descriptor(6), pd = orig.descriptor(5);
  const size_t vds = orig.le32(256 * 2048 + 20) * 2048;
  const std::string not_udf = "!not an UDF filesystem";
  struct {
    const char *what;
    std::function<void(udf_image &)> patch;
    std::string label;
  } cases[] = {
    {"unchanged", [](udf_image &) {}, "vesk-udf"},
    {"BEA01 missing", [](udf_image &i) { memcpy(i.at(32768 + 1), "XXXXX", 5); }, not_udf},
    {"NSR04", [](udf_image &i) { memcpy(i.at(32768 + 2048 + 1), "NSR04", 5); }, not_udf},
    {"anchor names another block", [](udf_image &i) { vesk_put_le32(i.at(256 * 2048 + 12), 257); },
     not_udf},
    {"device too small for sector 256", [](udf_image &i) { i.bytes.resize(100 * 1024); },
     not_udf},
    {"three partition descriptors", [&](udf_image &i) {
       vesk_put_le16(i.at(vds + 3 * 2048), 5);
       vesk_put_le16(i.at(vds + 4 * 2048), 5);
     }, "!too many PDs"},
    {"seven partition maps", [&](udf_image &i) { vesk_put_le32(i.at(lvd + 268), 7); },
     "!too many partition maps"},
    {"map of type 2", [&](udf_image &i) { *i.at(lvd + 440) = 2; }, "!partmap type not supported"},
    {"map of 0 bytes", [&](udf_image &i) { *i.at(lvd + 441) = 0; },
     "!UDF partition map 0 of 0 bytes"},
    {"map of a partition not described", [&](udf_image &i) { vesk_put_le16(i.at(lvd + 444), 5); },
     "!can't find PD"},
    {"tag 9 in the sequence", [&](udf_image &i) { vesk_put_le16(i.at(vds + 3 * 2048), 9); },
     "!invalid tag ident"},
    // The sequence then ends with its extent.
    {"no terminator", [&](udf_image &i) { vesk_put_le16(i.at(vds + 5 * 2048), 0); }, "vesk-udf"},
    {"file set descriptor tag", [&](udf_image &i) {
       vesk_put_le16(i.at(((size_t) i.partition_start() + i.le32(lvd + 252)) * 2048), 257);
     }, "!invalid fileset descriptor"},
    {"file set in partition 1", [&](udf_image &i) { vesk_put_le16(i.at(lvd + 256), 1); },
     "!invalid part ref"},
    {"logical block size 4096", [&](udf_image &i) { vesk_put_le32(i.at(lvd + 212), 4096); },
     "!UDF logical block size 4096, anchor found with blocks of 2048"},
    {"partition of one block", [&](udf_image &i) { vesk_put_le32(i.at(pd + 192), 1); },
     "!UDF block 1 beyond partition 0 of 1 blocks"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    udf_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(label(), c.label);
  }
}

// A 4 KiB-block volume with the anchor of a 512-byte one left in front
// (from mkudffs -b 512 over a disk of the same size, as an earlier format
// leaves it): the 512-byte attempt fails, the 4 KiB volume is read, as
// udfinfo and blkid read it. When no block size reads, the first failure
// is the one reported.
TEST_F(UdfTest, EveryBlockSizeIsTried)
{
  udf_image img = load("udf/udf-4096.img.zst", 4096);
  const udf_image old = load(image_512, 512);
  constexpr size_t stale = 256 * 512;
  ASSERT_EQ(old.le16(stale), 2u);
  ASSERT_TRUE(std::all_of(img.at(stale), img.at(stale + 512), [](unsigned char c) { return !c; }));
  memcpy(img.at(stale), old.bytes.data() + stale, 512);
  attach(img.bytes);
  EXPECT_EQ(label(), "vesk-udf-4k");
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
  vesk_put_le16(img.at(256 * 4096), 0);
  attach(img.bytes);
  EXPECT_EQ(label(), "!not an UDF filesystem");
  vesk_put_le16(img.at(256 * 4096), 2);
  vesk_put_le32(img.at(img.descriptor(6) + 212), 2048);
  attach(img.bytes);
  EXPECT_EQ(label(), "!not an UDF filesystem");
}

TEST_F(UdfTest, DirectoryEntries)
{
  const udf_image orig = load(image_2048, 2048);
  int err;
  {
    // A file type of 12 makes a symbolic link of a directory entry.
    udf_image img = orig;
    img.at(img.entry_of("dir"))[27] = 12;
    attach(img.bytes);
    auto root = list("/", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(root.at("dir"), false);
    EXPECT_EQ(root.at("etc"), true);
  }
  // /etc keeps its entries inside its file entry.
  const size_t etc = orig.entry_of("etc");
  ASSERT_EQ(orig.le16(etc + 34) & 7, 3);
  const size_t fid = orig.fid_of("hostname");
  const uint64_t etc_size = vesk_le64(orig.bytes.data() + etc + 56);
  const size_t offset = fid - etc - orig.area(etc);
  char overrun[120];
  snprintf(overrun, sizeof overrun,
           "UDF directory entry at %zu of 2047 bytes runs past its directory of %llu", offset,
           (unsigned long long) etc_size);
  struct {
    const char *what;
    std::function<void(udf_image &)> patch;
    const char *error;
  } cases[] = {
    {"implementation use past the directory",
     [&](udf_image &i) { vesk_put_le16(i.at(fid + 36), 2047 - 38 - 9); }, overrun},
    {"tag", [&](udf_image &i) { vesk_put_le16(i.at(fid), 261); }, "invalid fid tag"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    udf_image img = orig;
    c.patch(img);
    attach(img.bytes);
    list("/etc", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.error);
  }
}

// A file entry's time: signed 16-bit years from 0 on, with the offset from
// UTC in minutes; a year below 0, or a day its month lacks, leaves the
// entry without time.
TEST_F(UdfTest, TimesOverTheStandardsYears)
{
  const udf_image orig = load(image_2048, 2048);
  const size_t fe = orig.entry_of("hostname");
  const size_t ts = fe + (orig.extended(fe) ? 92 : 84);
  struct {
    int16_t year;
    uint8_t month, day;
    int zone;  // minutes east of UTC
    int64_t want;  // -1: no time
  } rows[] = {
      {2300, 6, 1, 0, 10426838400},
      {1800, 3, 1, 60, -5359564800 - 3600},
      {1, 1, 1, 0, -62135596800},
      {9999, 12, 31, 0, 253402214400},
      {2100, 2, 29, 0, -1},
      {0, 1, 1, 0, -62167219200},
      {10000, 1, 1, 0, 253402300800},
      {32767, 12, 31, 0, 971890876800},
      {-1, 12, 31, 0, -1},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.year);
    udf_image img = orig;
    vesk_put_le16(img.at(ts), (uint16_t) (1 << 12 | (r.zone & 0xFFF)));
    vesk_put_le16(img.at(ts + 2), (uint16_t) r.year);
    *img.at(ts + 4) = r.month;
    *img.at(ts + 5) = r.day;
    memset(img.at(ts + 6), 0, 6);
    attach(img.bytes);
    int err;
    auto etc = times("/etc", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    ASSERT_TRUE(etc.count("hostname"));
    EXPECT_EQ(etc.at("hostname"), r.want == -1 ? std::nullopt : std::optional<int64_t>(r.want));
  }
}

// /frag of the 512-byte volume: 300 extents in short descriptors, the ones
// after the first 42 in a chain of continuation blocks.
TEST_F(UdfTest, AllocationDescriptors)
{
  const udf_image orig = load(image_512, 512);
  const size_t fe = orig.entry_of("frag");
  const uint32_t fe_block = (uint32_t) (fe / 512);
  ASSERT_EQ(orig.le16(fe + 34) & 7, 0);  // short descriptors
  const size_t area = fe + orig.area(fe);
  const size_t ads = orig.le32(orig.ad_length_at(fe));
  const size_t last = area + ads - 8;
  ASSERT_EQ(orig.le32(last) >> 30, 3u);
  const uint32_t aed1 = orig.le32(last + 4);  // in the partition
  const size_t aed1_at = ((size_t) orig.partition_start() + aed1) * 512;
  ASSERT_EQ(orig.le16(aed1_at), 258);
  const size_t aed1_last = aed1_at + 24 + orig.le32(aed1_at + 20) - 8;
  ASSERT_EQ(orig.le32(aed1_last) >> 30, 3u);
  const uint32_t parts = orig.le32(orig.descriptor(5) + 192);

  char loops[120];
  snprintf(loops, sizeof loops, "UDF file entry at block %u: descriptor chain returns to block %zu",
           fe_block, aed1_at / 512);
  char attributes[120];
  snprintf(attributes, sizeof attributes,
           "UDF file entry at block %u: 512 bytes of attributes and %zu of descriptors in a "
           "block of 512",
           fe_block, ads);
  char aed_length[120];
  snprintf(aed_length, sizeof aed_length,
           "UDF allocation extent at block %zu holds 489 bytes of descriptors", aed1_at / 512);
  char beyond[120];
  snprintf(beyond, sizeof beyond, "UDF block %u beyond partition 0 of %u blocks", parts, parts);
  struct {
    const char *what;
    std::function<void(udf_image &)> patch;
    const char *error;
  } cases[] = {
    {"continuation to itself", [&](udf_image &i) { vesk_put_le32(i.at(aed1_last + 4), aed1); },
     loops},
    {"continuation back to the first",
     [&](udf_image &i) {
       const uint32_t aed2 = i.le32(aed1_last + 4);
       const size_t aed2_at = ((size_t) i.partition_start() + aed2) * 512;
       const size_t aed2_last = aed2_at + 24 + i.le32(aed2_at + 20) - 8;
       ASSERT_EQ(i.le32(aed2_last) >> 30, 3u);
       vesk_put_le32(i.at(aed2_last + 4), aed1);
     },
     loops},
    {"continuation tag", [&](udf_image &i) { vesk_put_le16(i.at(aed1_at), 257); },
     "invalid aed tag"},
    {"continuation longer than its block", [&](udf_image &i) { vesk_put_le32(i.at(aed1_at + 20), 489); },
     aed_length},
    {"extent past the partition", [&](udf_image &i) { vesk_put_le32(i.at(area + 4), parts); },
     beyond},
    {"extended descriptors", [&](udf_image &i) { *i.at(fe + 34) = (uint8_t) ((*i.at(fe + 34) & ~7) | 2); },
     "invalid extent type"},
    {"attributes fill the block", [&](udf_image &i) { vesk_put_le32(i.at(fe + 168), 512); },
     attributes},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    udf_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(read_all("/frag"), std::string("!") + c.error);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
  // A chain without a loop is followed for at most 65536 blocks: the
  // volume grown to hold a longer one, each block continued in the next.
  {
    udf_image img = orig;
    const size_t first = img.bytes.size() / 512 - img.partition_start();
    const uint32_t links = 65536 + 4;
    img.bytes.resize(img.bytes.size() + (size_t) links * 512);
    vesk_put_le32(img.at(img.descriptor(5) + 192), (uint32_t) (first + links));
    vesk_put_le32(img.at(aed1_last + 4), (uint32_t) first);
    for (uint32_t k = 0; k < links; k++) {
      unsigned char *b = img.at((img.partition_start() + first + k) * 512);
      vesk_put_le16(b, 258);
      vesk_put_le32(b + 20, 8);
      vesk_put_le32(b + 24, 3u << 30 | 512);
      vesk_put_le32(b + 28, (uint32_t) (first + k + 1));
    }
    attach(img.bytes);
    EXPECT_EQ(read_all("/frag"), "!UDF file entry at block " + std::to_string(fe_block)
                                     + ": descriptor chain too long: blocks 65537, limit 65536");
  }
  // Unchanged, the holes between the extents read as zeros.
  attach(orig.bytes);
  std::string whole = read_all("/frag");
  ASSERT_EQ(whole.size(), 299u * 512);
  EXPECT_EQ(whole.substr(512, 512), std::string(512, '\0'));
  EXPECT_EQ(whole.substr(298 * 512, 16), "frag 149       \n");
}

// Data kept inside the file entry: never read past what the entry holds.
TEST_F(UdfTest, DataInsideTheEntry)
{
  udf_image img = load(image_2048, 2048);
  const size_t fe = img.entry_of("hostname");
  ASSERT_EQ(img.le16(fe + 34) & 7, 3);
  vesk_put_le64(img.at(fe + 56), 100);
  attach(img.bytes);
  char msg[100];
  snprintf(msg, sizeof msg, "!UDF file entry at block %zu keeps 10 bytes of a file of 100",
           fe / 2048);
  EXPECT_EQ(read_all("/etc/hostname"), msg);
}

// /link-short, a link kept inside its entry, given other components.
TEST_F(UdfTest, SymbolicLinks)
{
  const udf_image orig = load(image_2048, 2048);
  const size_t fe = orig.entry_of("link-short");
  ASSERT_EQ(orig.le16(fe + 34) & 7, 3);
  auto component = [](uint8_t type, const std::string &name) {
    std::string c{(char) type, (char) (name.empty() ? 0 : name.size() + 1), 0, 0};
    return name.empty() ? c : c + "\x08" + name;
  };
  auto with = [&](const std::string &data) {
    udf_image img = orig;
    memcpy(img.at(fe + img.area(fe)), data.data(), data.size());
    vesk_put_le32(img.at(img.ad_length_at(fe)), (uint32_t) data.size());
    vesk_put_le64(img.at(fe + 56), data.size());
    return img;
  };
  // The root, then "etc", the parent, "etc", "hostname": "//etc/../etc/hostname".
  const std::string good = component(2, "") + component(5, "etc") + component(3, "")
                           + component(5, "etc") + component(5, "hostname");
  std::string bad_type = good;
  bad_type[0] = 7;
  std::string bad_word = good;
  bad_word[2] = 1;
  std::string root_with_name = component(1, "x") + component(5, "etc");
  struct {
    const char *what;
    udf_image img;
    std::string want;
  } cases[] = {
    {"root, name, parent", with(good), "vesk-demo\n"},
    {"component of type 7", with(bad_type), "!invalid symlink"},
    {"non-zero component word", with(bad_word), "!invalid symlink"},
    {"root component with a name", with(root_with_name), "!invalid symlink"},
    {"component past the data", with(good.substr(0, good.size() - 3)), "!invalid symlink"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    attach(c.img.bytes);
    EXPECT_EQ(read_all("/link-short"), c.want);
  }
  udf_image big = orig;
  vesk_put_le64(big.at(fe + 56), 1 << 20);
  attach(big.bytes);
  EXPECT_EQ(read_all("/link-short"), "!UDF symbolic link at block " + std::to_string(fe / orig.bs)
                                          + ": size 1048576, limit 65536");
}

// A name is looked up descriptor by descriptor from where the last lookup
// in its directory found its name: opened in listing order, every lookup
// resumes there at once; in any other order, and for names that are not
// there, the answers are those of a search from the start.
TEST_F(UdfTest, LookupsResumeWhereTheLastEnded)
{
  for (auto [rel, count] : {std::pair{image_2048, 150}, std::pair{image_512, 40}}) {
    SCOPED_TRACE(rel);
    attach(vesk_image_bytes(rel));
    std::vector<std::string> names;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    ASSERT_EQ(fs()->dir(dev.get(), "/many",
                        [](const char *name, const vesk_dir_entry_info *, void *data) {
                          if (name[0] != '.')
                            ((std::vector<std::string> *) data)->push_back(name);
                          return 0;
                        },
                        &names),
              0);
    ASSERT_EQ(names.size(), (size_t) count);
    auto content = [](const std::string &name) {
      return std::to_string(std::stoi(name.substr(6))) + "\n";
    };
    std::string log = read_every_name("/many", names, content, "udf",
                                      {"entry-9999", "ENTRY-0001", "entry-0001x", "entry"});
    // Every lookup in /many but the first resumed, and so did every lookup
    // of "many" in the root (the listing looked it up first).
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 2 * (size_t) count - 1);
    EXPECT_EQ(read_all("/many/../etc/hostname"), "vesk-demo\n");
  }
}

TEST_F(UdfTest, ClusterSector)
{
  for (auto [rel, bs] : {std::pair{image_2048, 2048u}, std::pair{image_512, 512u}}) {
    SCOPED_TRACE(rel);
    udf_image img = load(rel, bs);
    attach(img.bytes);
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    uint64_t per_block = 0;
    EXPECT_EQ(vesk_udf_get_cluster_sector(dev->disk, &per_block), img.partition_start());
    EXPECT_EQ(per_block, bs / 512);
  }
  attach(std::vector<unsigned char>(1 << 20));
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  uint64_t per_block = 7;
  EXPECT_EQ(vesk_udf_get_cluster_sector(dev->disk, &per_block), 0u);
  EXPECT_EQ(per_block, 7u);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
}

// A bridge disc is read by both of its drivers; neither claims the other's
// images.
TEST(UdfProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("udf");
  vesk_expect_claims_own_images_only("iso9660");
}

}  // namespace
