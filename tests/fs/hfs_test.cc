// HFS cases the manifests cannot state: master directory blocks changed in
// one field, names compared through the weight table, and catalog and
// extents-overflow trees of hfsutils images (tests/fixtures/hfs) whose
// links or records were changed.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>

#include "../fixtures/capture.h"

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
  // Every path below dir as listed, folders ending in "/".
  void every_path(const std::string &dir, std::vector<std::string> *out)
  {
    int err;
    auto entries = list(dir, &err);
    ASSERT_EQ(err, 0) << dir << ": " << vesk_errmsg;
    for (auto &[name, is_dir] : entries) {
      out->push_back(dir + name + (is_dir ? "/" : ""));
      if (is_dir)
        every_path(dir + name + "/", out);
    }
  }
  // What a path leads to: a file's contents, or a folder's names.
  std::string contents(const std::string &path)
  {
    if (path.back() != '/')
      return read_all(path);
    int err;
    std::string names;
    for (auto &[name, is_dir] : list(path, &err))
      names += name + (is_dir ? "/" : "") + "\n";
    return err ? "!" + std::string(vesk_errmsg) : names;
  }
};

// ASCII letters in the other case.
std::string swap_case(std::string s)
{
  for (char &c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      c ^= 0x20;
  return s;
}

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
     "!not a HFS filesystem: attempt to read or write outside of disk `mx'"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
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

// The catalog leaves holding records of a folder, in chain order.
std::vector<uint32_t> leaves_of(hfs_layout &l, uint32_t folder)
{
  std::vector<uint32_t> out;
  for (uint32_t n : l.leaves()) {
    size_t nd = l.catalog(n);
    for (unsigned i = 0; i < l.count(nd); i++)
      if (vesk_be32(l.at(l.record(nd, i) + 2)) == folder) {
        out.push_back(n);
        break;
      }
  }
  return out;
}

// One field of a catalog or of the master directory block changed: every
// bound on a walk through the trees (height, kinds, links, records and
// keys inside their node) ends the operation with a message naming it.
TEST_F(HfsTest, TreeDamageIsNamed)
{
  const auto orig = vesk_image_bytes(small_image);
  auto probe = orig;
  hfs_layout l{probe};
  const uint32_t root = l.header(4, 16);
  const uint32_t ext_root = l.header(3, 16);
  const uint32_t many = l.folder_id(2, "many");
  const auto with_many = leaves_of(l, many);
  ASSERT_GT(with_many.size(), 3u);
  ASSERT_EQ(probe[l.catalog(root) + 8], 0) << "the root is an index node";
  const unsigned height = probe[l.catalog(root) + 9];
  // An index node the root points to.
  const uint32_t index = vesk_be32(l.at(l.data(l.record(l.catalog(root), 0))));
  const size_t leaf = l.catalog(with_many[1]);
  // A record of /many far enough into its leaf that the longest key would
  // end past it.
  uint32_t far_leaf = 0;
  unsigned far = 0;
  size_t far_key = 0;
  for (uint32_t n : with_many)
    for (unsigned i = 0; i < l.count(l.catalog(n)) && !far_key; i++)
      if (l.record(l.catalog(n), i) - l.catalog(n) + 1 + 255 > node_size) {
        far_leaf = n;
        far = i;
        far_key = l.record(l.catalog(n), i);
      }
  ASSERT_NE(far_key, 0u);
  const std::string w1 = std::to_string(with_many[1]), r = std::to_string(root);
  struct {
    const char *what;
    std::function<void(hfs_layout &)> patch;
    const char *op;  // a path to list, or "read PATH"
    std::string want;
  } cases[] = {
    {"leaf chain back to an earlier leaf",
     [&](hfs_layout &m) { vesk_put_be32(m.at(m.catalog(with_many[2])), with_many[1]); }, "/many",
     "HFS B-tree leaf chain loops at node " + w1},
    {"leaf chain into an index node",
     [&](hfs_layout &m) { vesk_put_be32(m.at(leaf), index); }, "/many",
     "HFS B-tree leaf chain reaches node " + std::to_string(index) + " of kind 0"},
    {"child link to its own node",
     [&](hfs_layout &m) { vesk_put_be32(m.at(m.data(m.record(m.catalog(root), 0))), root); },
     "/",
     "HFS B-tree node " + r + " of height " + std::to_string(height) + " under height "
         + std::to_string(height)},
    {"root above the height bound", [&](hfs_layout &m) { *m.at(m.catalog(root) + 9) = 17; },
     "/", "HFS B-tree node " + r + ": height 17, limit 16"},
    {"index node at the leaves' height", [&](hfs_layout &m) { *m.at(m.catalog(root) + 9) = 1; },
     "/", "HFS B-tree index node " + r + " of height 1, at least 2"},
    {"node of another kind", [&](hfs_layout &m) { *m.at(m.catalog(root) + 8) = 2; }, "/",
     "HFS B-tree node " + r + " of kind 2 in a search"},
    {"record among the node header",
     [&](hfs_layout &m) { vesk_put_be16(m.at(m.catalog(root) + node_size - 2), 4); }, "/",
     "HFS B-tree node " + r + " record 0 at offset 4, outside 14 to 509"},
    {"key past the node", [&](hfs_layout &m) { *m.at(far_key) = 255; }, "/many",
     "HFS B-tree node " + std::to_string(far_leaf) + " record " + std::to_string(far)
         + ": key end " + std::to_string(far_key - l.catalog(far_leaf) + 256) + ", limit 512"},
    {"key too short for a catalog key", [&](hfs_layout &m) { *m.at(l.record(leaf, 0)) = 5; },
     "/many", "HFS B-tree node " + w1 + " record 0: key of 5 bytes, at least 6"},
    {"name longer than the format allows",
     [&](hfs_layout &m) { *m.at(l.record(leaf, 0) + 6) = 40; }, "/many",
     "HFS catalog node " + w1 + " record 0: name length 40, limit "
         + std::to_string(std::min(31, probe[l.record(leaf, 0)] - 6))},
    {"extents-overflow file without extents",
     [&](hfs_layout &m) { vesk_put_be16(m.at(mdb + 134 + 2), 0); }, "read /frag",
     "HFS extents-overflow file: block " + std::to_string(ext_root) + ", limit 0"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    hfs_layout m{bytes};
    c.patch(m);
    attach(bytes);
    std::string op = c.op;
    if (op.rfind("read ", 0) == 0) {
      EXPECT_EQ(head(read_all(op.substr(5))), "!" + c.want);
      continue;
    }
    int err;
    list(op, &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(std::string(vesk_errmsg), c.want);
  }
}

// Each entry of the volumes hfsutils made is found through the catalog
// tree (the search never falls back to reading the folder), under its
// listed name and with the case of its letters swapped.
TEST_F(HfsTest, LookupsGoThroughTheCatalogTree)
{
  vesk_env_set("debug", "hfs");
  for (const char *image : {small_image, big_blocks_image}) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(image));
    std::vector<std::string> paths;
    every_path("/", &paths);
    ASSERT_GT(paths.size(), 10u);
    vesk_console_capture out;
    for (auto &path : paths) {
      SCOPED_TRACE(path);
      std::string want = contents(path);
      ASSERT_NE(want.substr(0, 1), "!") << want;
      EXPECT_EQ(contents(swap_case(path)), want);
    }
    EXPECT_EQ(out.take().find("catalog search misses"), std::string::npos);
  }
  vesk_env_unset("debug");
}

// A bound met by the catalog search of a lookup: the search says so
// (debug=hfs), and the folder's records, read in order, still hold the
// name.
TEST_F(HfsTest, SearchDamageIsNamed)
{
  auto bytes = vesk_image_bytes(small_image);
  hfs_layout l{bytes};
  const uint32_t many = l.folder_id(2, "many");
  // An index record of /many far enough into its node that its key can be
  // made to end where its child link no longer fits.
  uint32_t node = 0;
  unsigned index = 0;
  for (uint32_t n = 1; n < l.header(4, 36) && !node; n++) {
    size_t nd = l.catalog(n);
    for (unsigned i = 0; bytes[nd + 8] == 0 && i < l.count(nd) && !node; i++) {
      size_t r = l.record(nd, i);
      if (r - nd >= 254 && vesk_be32(l.at(r + 2)) == many) {
        node = n;
        index = i;
      }
    }
  }
  ASSERT_NE(node, 0u);
  const size_t key = l.record(l.catalog(node), index);
  const std::string name((const char *) l.at(key + 7), bytes[key + 6]);
  *l.at(key) = (uint8_t) (508 - (key - l.catalog(node)));
  attach(bytes);
  vesk_env_set("debug", "hfs");
  vesk_console_capture out;
  EXPECT_EQ(read_all("/many/" + name), std::to_string(std::stoi(name.substr(6))) + "\n");
  vesk_env_unset("debug");
  EXPECT_NE(out.take().find("catalog search misses `" + name + "' in folder "
                            + std::to_string(many) + ": HFS B-tree node " + std::to_string(node)
                            + " record " + std::to_string(index)
                            + " has 2 bytes for its child link, needs 4; reading the folder"),
            std::string::npos);
}

// An index record of the catalog whose key was changed sends the search
// for a run of /many's names to the wrong leaf: the lookup then reads the
// folder's records and finds every name all the same.
TEST_F(HfsTest, DamagedIndexHidesNoEntry)
{
  const auto orig = vesk_image_bytes(small_image);
  auto bytes = orig;
  hfs_layout l{bytes};
  const uint32_t many = l.folder_id(2, "many");
  // An index node right above the leaves, all of whose keys are /many's;
  // its third key made larger than the names of the leaves after it.
  size_t key = 0;
  for (uint32_t n = 1; n < l.header(4, 36) && !key; n++) {
    size_t nd = l.catalog(n);
    bool all_many = l.count(nd) >= 3;
    for (unsigned i = 0; i < l.count(nd) && all_many; i++)
      all_many = vesk_be32(l.at(l.record(nd, i) + 2)) == many;
    if (bytes[nd + 8] == 0 && bytes[nd + 9] == 2 && all_many)
      key = l.record(nd, 2);
  }
  ASSERT_NE(key, 0u);
  ASSERT_EQ(bytes[key + 7], 'e') << "names of /many are entry-NNNN";
  bytes[key + 7] = 'z';

  attach(orig);
  int err;
  auto names = list("/many", &err);
  ASSERT_EQ(names.size(), 400u);
  std::map<std::string, std::string> want;
  for (auto &[name, is_dir] : names)
    want[name] = read_all("/many/" + name);

  attach(bytes);
  EXPECT_EQ(list("/many", &err), names);
  vesk_env_set("debug", "hfs");
  vesk_console_capture out;
  for (auto &[name, text] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_all("/many/" + swap_case(name)), text);
  }
  EXPECT_EQ(head(read_all("/many/entry-9999")), "!file `/many/entry-9999' not found");
  vesk_env_unset("debug");
  EXPECT_NE(out.take().find("catalog search misses `ENTRY-"), std::string::npos);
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
  const uint32_t id = vesk_be32(l.at(r[0] + 2));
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
    EXPECT_EQ(std::string(vesk_errmsg), "HFS file " + std::to_string(id)
                                            + " has no extent for block " + std::to_string(start));
  }
  vesk_memdisk_remove(good);
}

TEST(HfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("hfs");
}

}  // namespace
