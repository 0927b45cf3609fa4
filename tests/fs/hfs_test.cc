// HFS cases the manifests cannot state: master directory blocks changed in
// one field, names compared through the weight table, and catalog and
// extents-overflow trees of hfsutils images (tests/fixtures/hfs) whose
// links or records were changed.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <cstring>
#include <functional>

namespace {

const char *const small_image = "hfs/hfs-small.img.zst";
const char *const big_blocks_image = "hfs/hfs-1536.img.zst";
constexpr size_t mdb = 1024;
constexpr size_t node_size = 512;

// Where the nodes of an hfsutils image lie and what their records hold.
struct hfs_layout {
  std::vector<unsigned char> &b;
  uint32_t bs = vesk_be32(b.data() + mdb + 20);
  uint32_t first = vesk_be16(b.data() + mdb + 28);

  size_t block_offset(uint64_t block) const { return first * 512 + block * bs; }
  // The extents of the extents-overflow (3) or catalog (4) file: three in
  // the MDB, the catalog's others in the overflow tree's first leaf.
  std::vector<std::pair<uint32_t, uint32_t>> runs(uint32_t file) const
  {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto take = [&](const unsigned char *rec) {
      for (size_t i = 0; i < 12; i += 4)
        out.emplace_back(vesk_be16(rec + i), vesk_be16(rec + i + 2));
    };
    take(b.data() + mdb + (file == 3 ? 134 : 150));
    if (file == 4) {
      size_t leaf = node(3, vesk_be32(b.data() + node(3, 0) + 24));
      for (unsigned i = 0; i < count(leaf); i++) {
        size_t r = record(leaf, i);
        if (vesk_be32(b.data() + r + 2) == 4)
          take(b.data() + data(r));
      }
    }
    return out;
  }
  // Byte offset of node n of file 3 or 4.
  size_t node(uint32_t file, uint32_t n) const
  {
    uint64_t block = (uint64_t) n * node_size / bs;
    for (auto [start, count] : runs(file)) {
      if (block < count)
        return block_offset(start + block) + (size_t) n * node_size % bs;
      block -= count;
    }
    ADD_FAILURE() << "node " << n << " of file " << file << " beyond its extents";
    return 0;
  }
  size_t catalog(uint32_t n) const { return node(4, n); }
  size_t overflow(uint32_t n) const { return node(3, n); }
  uint32_t header(uint32_t file, size_t field) const
  {
    return vesk_be32(b.data() + node(file, 0) + field);
  }
  unsigned char *at(size_t off) { return b.data() + off; }
  unsigned count(size_t nd) const { return vesk_be16(b.data() + nd + 10); }
  size_t record(size_t nd, unsigned i) const
  {
    return nd + vesk_be16(b.data() + nd + node_size - 2 - 2 * i);
  }
  size_t data(size_t rec) const { return (rec + 1 + b[rec] + 1) & ~(size_t) 1; }
  // Leaves of the catalog in chain order.
  std::vector<uint32_t> leaves() const
  {
    std::vector<uint32_t> out;
    for (uint32_t n = header(4, 24); n && out.size() < 10000; n = vesk_be32(b.data() + catalog(n)))
      out.push_back(n);
    return out;
  }
  // The data of the catalog record (parent, name).
  size_t find(uint32_t parent, const char *name) const
  {
    for (uint32_t n : leaves()) {
      size_t nd = catalog(n);
      for (unsigned i = 0; i < count(nd); i++) {
        size_t r = record(nd, i);
        if (vesk_be32(b.data() + r + 2) == parent && b[r + 6] == strlen(name)
            && memcmp(b.data() + r + 7, name, strlen(name)) == 0)
          return data(r);
      }
    }
    ADD_FAILURE() << "no record " << name;
    return 0;
  }
  uint32_t folder_id(uint32_t parent, const char *name) const
  {
    return vesk_be32(b.data() + find(parent, name) + 6);
  }
  uint32_t file_id(uint32_t parent, const char *name) const
  {
    return vesk_be32(b.data() + find(parent, name) + 20);
  }
};

// The start of a text, enough to tell an error from contents.
std::string head(const std::string &s) { return s.substr(0, 100); }

class HfsTest : public DriverImageTest {
 protected:
  HfsTest() : DriverImageTest("hfs") {}
  std::string uuid(int *err)
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    char *text = nullptr;
    *err = fs()->uuid(dev.get(), &text);
    std::string out = text ? text : "(none)";
    vesk_free(text);
    return out;
  }
  int64_t mtime()
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    int64_t t = 12345;
    fs()->mtime(dev.get(), &t);
    return t;
  }
};

TEST_F(HfsTest, MasterDirectoryBlockIsChecked)
{
  const auto orig = vesk_image_bytes(small_image);
  hfs_layout l{const_cast<std::vector<unsigned char> &>(orig)};
  const size_t cat_header = l.catalog(0);
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *label;
  } cases[] = {
    {"unchanged", [](unsigned char *) {}, "vesk\u2022hfs twenty-seven bytes"},
    {"signature", [](unsigned char *b) { b[mdb] = 'X'; }, "!not an HFS filesystem"},
    {"blocks of 1000 bytes", [](unsigned char *b) { vesk_put_be32(b + mdb + 20, 1000); },
     "!not an HFS filesystem"},
    {"blocks of 0 bytes", [](unsigned char *b) { vesk_put_be32(b + mdb + 20, 0); },
     "!not an HFS filesystem"},
    {"blocks of 1 GiB", [](unsigned char *b) { vesk_put_be32(b + mdb + 20, 1u << 30); },
     "!not an HFS filesystem"},
    {"an HFS+ volume inside", [](unsigned char *b) { vesk_put_be16(b + mdb + 124, 0x482B); },
     "!embedded HFS+ filesystem"},
    {"catalog nodes of 1024 bytes",
     [&](unsigned char *b) { vesk_put_be16(b + cat_header + 32, 1024); },
     "!not an HFS filesystem"},
    {"another volume name", [](unsigned char *b) { b[mdb + 37] = 'W'; },
     "!cannot find the HFS root directory"},
    {"catalog beyond the disk", [](unsigned char *b) { vesk_put_be16(b + mdb + 150, 0xFFF0); },
     "!not a HFS filesystem"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = orig;
    c.patch(bytes.data());
    attach(bytes);
    EXPECT_EQ(label(), c.label);
  }
}

TEST_F(HfsTest, VolumeTimeAndSerial)
{
  auto bytes = vesk_image_bytes(big_blocks_image);
  vesk_put_be32(bytes.data() + mdb + 6, 0);
  attach(bytes);
  EXPECT_EQ(mtime(), -2082844800ll);
  // hformat leaves Finder words 6 and 7 zero: no UUID, and no error.
  int err = -1;
  EXPECT_EQ(uuid(&err), "(none)");
  EXPECT_EQ(err, 0);
}

// The weight table orders (and so finds) names without regard to the case
// of ASCII and of accented letters.
TEST_F(HfsTest, NamesCompareByWeight)
{
  attach(vesk_image_bytes(small_image));
  struct {
    const char *path;
    const char *content;
  } cases[] = {
    {"/readme", "mixed case\n"},
    {"/README", "mixed case\n"},
    {"/CAF\u00c9", "caf\u00e9 in Mac OS Roman\n"},
    {"/r\u00e9sum\u00e9 \u2122", "trade mark\n"},
    {"/a:b", "a name with a slash\n"},
    {"/DIR/Sub/DEEP", "deep file\n"},
    {"/\u65e5\u672c", "!file `/\u65e5\u672c' not found"},
    {"/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "!file `/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn' not found"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(head(read_all(c.path)), c.content);
  }
}

int stop_at_first(const char *, const struct vesk_dir_entry_info *info, void *data)
{
  (*(int *) data)++;
  EXPECT_TRUE(info->has_inode);
  EXPECT_TRUE(info->case_blind);
  return 1;
}

TEST_F(HfsTest, ListingStopsWhenTheHookAsks)
{
  attach(vesk_image_bytes(small_image));
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  int calls = 0;
  EXPECT_EQ(fs()->dir(dev.get(), "/many", stop_at_first, &calls), 0);
  EXPECT_EQ(calls, 1);
}

// Forward links that come back to an earlier leaf, and a child link to
// the node itself, end with an error instead of a walk without end.
TEST_F(HfsTest, TreeLoopsAreCaught)
{
  const auto orig = vesk_image_bytes(small_image);
  auto bytes = orig;
  hfs_layout l{bytes};
  const uint32_t many = l.folder_id(2, "many");
  std::vector<uint32_t> with_many;
  for (uint32_t n : l.leaves()) {
    size_t nd = l.catalog(n);
    for (unsigned i = 0; i < l.count(nd); i++)
      if (vesk_be32(l.at(l.record(nd, i) + 2)) == many) {
        with_many.push_back(n);
        break;
      }
  }
  ASSERT_GT(with_many.size(), 3u);
  vesk_put_be32(l.at(l.catalog(with_many[2])), with_many[1]);
  attach(bytes);
  int err;
  list("/many", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  EXPECT_EQ(std::string(vesk_errmsg),
            "HFS B-tree leaf chain loops at node " + std::to_string(with_many[1]));

  bytes = orig;
  hfs_layout l2{bytes};
  const uint32_t root = l2.header(4, 16);
  const size_t nd = l2.catalog(root);
  ASSERT_EQ(bytes[nd + 8], 0) << "root is an index node";
  const unsigned height = bytes[nd + 9];
  vesk_put_be32(l2.at(l2.data(l2.record(nd, 0))), root);
  attach(bytes);
  list("/", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  EXPECT_EQ(std::string(vesk_errmsg), "HFS B-tree node " + std::to_string(root) + " of height "
                                          + std::to_string(height) + " under height "
                                          + std::to_string(height));
}

// The records of /frag in the extents-overflow tree (one leaf).
std::vector<size_t> frag_records(hfs_layout &l)
{
  std::vector<size_t> out;
  const uint32_t id = l.file_id(2, "frag");
  for (uint32_t n = l.header(3, 24); n; n = vesk_be32(l.at(l.overflow(n)))) {
    size_t leaf = l.overflow(n);
    for (unsigned i = 0; i < l.count(leaf); i++)
      if (vesk_be32(l.at(l.record(leaf, i) + 2)) == id)
        out.push_back(l.record(leaf, i));
  }
  return out;
}

TEST_F(HfsTest, ExtentsOverflowRecordsAreChecked)
{
  const auto orig = vesk_image_bytes(small_image);
  const std::string frag = [&] {
    attach(orig);
    return read_all("/frag");
  }();
  ASSERT_EQ(frag.size(), 100000u);
  {
    auto bytes = orig;
    hfs_layout l{bytes};
    auto r = frag_records(l);
    ASSERT_FALSE(r.empty());
    const uint32_t id = vesk_be32(l.at(r[0] + 2));
    const unsigned start = vesk_be16(l.at(r[0] + 6));
    // No record where the catalog's three extents end.
    vesk_put_be16(l.at(r[0] + 6), (uint16_t) (start + 1));
    attach(bytes);
    EXPECT_EQ(head(read_all("/frag")), "!HFS file " + std::to_string(id)
                                           + " has no extent for block " + std::to_string(start));
  }
  {
    auto bytes = orig;
    hfs_layout l{bytes};
    auto r = frag_records(l);
    ASSERT_FALSE(r.empty());
    const uint32_t id = vesk_be32(l.at(r[0] + 2));
    const unsigned start = vesk_be16(l.at(r[0] + 6));
    memset(l.at(l.data(r[0])), 0, 12);
    attach(bytes);
    EXPECT_EQ(head(read_all("/frag")), "!HFS extents record of file " + std::to_string(id)
                                           + " at block " + std::to_string(start)
                                           + " maps no blocks");
  }
}

// Two volumes whose file of the same id is stored differently: what one
// read from its overflow tree never maps the other's blocks.
TEST_F(HfsTest, ExtentCacheBelongsToItsVolume)
{
  const auto orig = vesk_image_bytes(small_image);
  auto broken = orig;
  hfs_layout l{broken};
  auto r = frag_records(l);
  ASSERT_FALSE(r.empty());
  const unsigned start = vesk_be16(l.at(r[0] + 6));
  vesk_put_be16(l.at(r[0] + 6), (uint16_t) (start + 1));
  vesk_memdisk *good = vesk_memdisk_add("good", orig.data(), orig.size());
  attach(broken);
  {
    vesk_test_file_ptr a(vesk_file_open("(good)/frag", 0));
    vesk_test_file_ptr b(vesk_file_open("(mx)/frag", 0));
    ASSERT_TRUE(a && b);
    std::vector<char> buf(100000);
    ASSERT_EQ(vesk_file_read(a.get(), buf.data(), buf.size()), 100000);
    EXPECT_EQ(vesk_file_read(b.get(), buf.data(), buf.size()), -1);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
  vesk_memdisk_remove(good);
}

TEST(HfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("hfs");
}

}  // namespace
