// HFS+ and HFSX cases the manifests cannot state: volume headers changed
// in one field, case rules, the "." and ".." entries, records skipped or
// refused, loops in the B-trees, extents-overflow records, and files
// stored compressed, on the images of tests/fixtures/hfsplus.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>
#include <vesk/hfsplus.h>

#include "../fixtures/capture.h"

#include <cstring>
#include <functional>

namespace {

const char *const hfsx_image = "hfsplus/hfsx-binary.img.zst";
const char *const guest_image = "hfsplus/hfsplus-guest.img.zst";
const char *const comp_image = "hfsplus/hfsplus-compressed.img.zst";
const char *const wrapped_image = "hfsplus/hfsplus-wrapped.img.zst";
constexpr size_t vh = 1024;
constexpr size_t catalog_fork = 272;
constexpr size_t attributes_fork = 352;

std::vector<uint16_t> units(const char *ascii)
{
  std::vector<uint16_t> out;
  for (; *ascii; ascii++)
    out.push_back((uint16_t) *ascii);
  return out;
}

// The nodes and records of one B-tree of an image: its file's eight
// extents, then those the extents-overflow tree holds for it.
struct tree_view {
  std::vector<unsigned char> &b;
  size_t fork;
  uint32_t bs = vesk_be32(b.data() + vh + 40);
  std::vector<std::pair<uint32_t, uint32_t>> runs = extents();

  std::vector<std::pair<uint32_t, uint32_t>> extents() const
  {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto take = [&](const unsigned char *e) {
      for (size_t i = 0; i < 8; i++)
        out.emplace_back(vesk_be32(e + 8 * i), vesk_be32(e + 8 * i + 4));
    };
    take(b.data() + vh + fork + 16);
    if (fork == 192)
      return out;
    const uint32_t id = fork == catalog_fork ? 4 : 8;
    tree_view ext{b, 192};
    for (size_t rec : ext.records([&](size_t r) { return vesk_be32(b.data() + r + 4) == id; }))
      take(b.data() + rec + 12);
    return out;
  }
  size_t offset(uint64_t pos) const
  {
    uint64_t block = pos / bs;
    for (auto [start, count] : runs) {
      if (block < count)
        return (start + block) * bs + pos % bs;
      block -= count;
    }
    ADD_FAILURE() << "position " << pos << " beyond the extents";
    return 0;
  }
  uint32_t node_size() const { return vesk_be16(b.data() + offset(14 + 18)); }
  size_t node(uint32_t n) const { return offset((uint64_t) n * node_size()); }
  uint32_t header(size_t field) const { return vesk_be32(b.data() + offset(14 + field)); }
  unsigned count(size_t nd) const { return vesk_be16(b.data() + nd + 10); }
  size_t record(size_t nd, unsigned i) const
  {
    return nd + vesk_be16(b.data() + nd + node_size() - 2 - 2 * i);
  }
  size_t data(size_t rec) const
  {
    unsigned kl = vesk_be16(b.data() + rec);
    return rec + 2 + ((kl + 1) & ~1u);
  }
  std::vector<uint32_t> leaves() const
  {
    std::vector<uint32_t> out;
    for (uint32_t n = header(10); n && out.size() < 100000; n = vesk_be32(b.data() + node(n)))
      out.push_back(n);
    return out;
  }
  // Every leaf record whose key passes `match`.
  std::vector<size_t> records(std::function<bool(size_t rec)> match) const
  {
    std::vector<size_t> out;
    for (uint32_t n : leaves())
      for (unsigned i = 0; i < count(node(n)); i++)
        if (match(record(node(n), i)))
          out.push_back(record(node(n), i));
    return out;
  }
  // The catalog record (parent, ASCII name).
  size_t catalog(uint32_t parent, const char *name) const
  {
    auto u = units(name);
    auto r = records([&](size_t rec) {
      if (vesk_be32(b.data() + rec + 2) != parent || vesk_be16(b.data() + rec + 6) != u.size())
        return false;
      for (size_t i = 0; i < u.size(); i++)
        if (vesk_be16(b.data() + rec + 8 + 2 * i) != u[i])
          return false;
      return true;
    });
    EXPECT_EQ(r.size(), 1u) << name;
    return r.empty() ? 0 : r[0];
  }
  uint32_t id(uint32_t parent, const char *name) const
  {
    return vesk_be32(b.data() + data(catalog(parent, name)) + 8);
  }
  unsigned char *at(size_t off) { return b.data() + off; }
};

struct entry_info {
  bool is_dir;
  uint64_t inode;
  int64_t mtime;
  bool case_blind;
};

int collect_info(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  (*(std::map<std::string, entry_info> *) data)[name] =
      entry_info{(bool) info->is_dir, info->inode, info->mtime, (bool) info->case_blind};
  return 0;
}

// The start of a text, enough to tell an error from contents.
std::string head(const std::string &s) { return s.substr(0, 100); }

class HfsplusTest : public DriverImageTest {
 protected:
  HfsplusTest() : DriverImageTest("hfsplus") {}
  std::map<std::string, entry_info> entries(const std::string &path, int *err)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::map<std::string, entry_info> got;
    *err = fs()->dir(dev.get(), path.c_str(), collect_info, &got);
    return got;
  }
  int64_t mtime()
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    int64_t t = 12345;
    fs()->mtime(dev.get(), &t);
    return t;
  }
};

TEST_F(HfsplusTest, VolumeHeaderIsChecked)
{
  const auto orig = vesk_image_bytes(hfsx_image);
  auto copy = orig;
  tree_view cat{copy, catalog_fork};
  const size_t root = cat.catalog(1, "vesk-hfsx");
  const size_t cat_header = cat.offset(14);
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *label;
  } cases[] = {
    {"unchanged", [](unsigned char *) {}, "vesk-hfsx"},
    {"signature", [](unsigned char *b) { b[vh] = 'h'; }, "!not a HFS+ filesystem"},
    {"blocks of 256 bytes", [](unsigned char *b) { vesk_put_be32(b + vh + 40, 256); },
     "!not a HFS+ filesystem"},
    {"blocks of 1536 bytes", [](unsigned char *b) { vesk_put_be32(b + vh + 40, 1536); },
     "!not a HFS+ filesystem"},
    {"catalog nodes of 256 bytes",
     [&](unsigned char *b) { vesk_put_be16(b + cat_header + 18, 256); }, "!not a HFS+ filesystem"},
    {"catalog beyond the disk",
     [](unsigned char *b) { vesk_put_be32(b + vh + catalog_fork + 16, 0x100000); },
     "!not a HFS+ filesystem: attempt to read or write outside of disk `mx'"},
    {"no attributes file", [](unsigned char *b) { memset(b + vh + attributes_fork, 0, 80); },
     "vesk-hfsx"},
    {"a wrapper without HFS+ inside", [](unsigned char *b) { vesk_put_be16(b + vh, 0x4244); },
     "!not a HFS+ filesystem"},
    {"an empty volume name", [&](unsigned char *b) { vesk_put_be16(b + root + 6, 0); }, ""},
    {"a zero unit in the volume name", [&](unsigned char *b) { vesk_put_be16(b + root + 10, 0); },
     "(none)"},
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

// Dates are unsigned seconds since 1904: 1904 to 2040-02-06, the volume's
// and the entries' alike, past 2038-01-19 too.
TEST_F(HfsplusTest, DatesFrom1904To2040)
{
  const auto orig = vesk_image_bytes(hfsx_image);
  struct {
    uint32_t date;
    int64_t seconds;
  } rows[] = {
      {0, -2082844800},                        // 1904-01-01
      {2082844800u - 1, -1},                   // 1969-12-31 23:59:59
      {2082844800u + 2147483648u, 2147483648},  // 2038-01-19 03:14:08
      {0xFFFFFFFF, 2212122495},                // 2040-02-06 06:28:15
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.date);
    auto bytes = orig;
    tree_view cat{bytes, catalog_fork};
    vesk_put_be32(bytes.data() + vh + 20, r.date);
    vesk_put_be32(cat.at(cat.data(cat.catalog(2, "Case")) + 16), r.date);
    attach(bytes);
    EXPECT_EQ(mtime(), r.seconds);
    int err;
    auto root = entries("/", &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(root["Case"].mtime, r.seconds);
  }
}

// Binary HFSX names match exactly; with the case-folding compare type, or
// on HFS+, ASCII letters fold and the first name listed wins.
TEST_F(HfsplusTest, CaseRules)
{
  auto bytes = vesk_image_bytes(hfsx_image);
  attach(bytes);
  EXPECT_EQ(read_all("/case"), "all lower\n");
  EXPECT_EQ(read_all("/CASE"), "all upper\n");
  EXPECT_EQ(read_all("/Case"), "upper first letter\n");
  EXPECT_EQ(read_all("/cASE"), "!file `/cASE' not found");
  EXPECT_EQ(read_all("/dir/x"), "in dir\n");
  tree_view cat{bytes, catalog_fork};
  bytes[cat.offset(14 + 37)] = 0xCF;
  attach(bytes);
  EXPECT_EQ(read_all("/cASE"), "all upper\n");
  EXPECT_EQ(read_all("/dIR/X"), "in Dir\n");

  attach(vesk_image_bytes(guest_image));
  EXPECT_EQ(read_all("/ETC/HOSTNAME"), "vesk-demo\n");
}

TEST_F(HfsplusTest, DotAndDotDot)
{
  auto bytes = vesk_image_bytes(hfsx_image);
  tree_view cat{bytes, catalog_fork};
  const uint32_t dir = cat.id(2, "Dir");
  attach(bytes);
  int err;
  auto root = entries("/", &err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(root.count("."));
  EXPECT_EQ(root["."].inode, 2u);
  EXPECT_TRUE(root["."].is_dir);
  EXPECT_FALSE(root.count(".."));
  EXPECT_FALSE(root["Case"].case_blind);
  auto sub = entries("/Dir", &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(sub["."].inode, dir);
  EXPECT_EQ(sub[".."].inode, 2u);
  EXPECT_EQ(sub[".."].mtime, 0);
  EXPECT_EQ(sub.size(), 3u);
}

// Entries whose name holds a unit 0 are left out; a hard link whose file
// is missing too.
TEST_F(HfsplusTest, RecordsLeftOut)
{
  const auto orig = vesk_image_bytes(guest_image);
  auto bytes = orig;
  tree_view cat{bytes, catalog_fork};
  const size_t spaces = cat.catalog(2, "name with spaces");
  vesk_put_be16(cat.at(spaces + 8 + 2 * 4), 0);
  const uint32_t hard = cat.id(2, "hard");
  const size_t link = cat.catalog(hard, "b");
  ASSERT_EQ(vesk_be32(cat.at(cat.data(link) + 48)), 0x686C6E6Bu) << "a hard link record";
  vesk_put_be32(cat.at(cat.data(link) + 44), 12345);
  attach(bytes);
  int err;
  auto root = list("/", &err);
  EXPECT_FALSE(root.count("name with spaces"));
  EXPECT_TRUE(root.count("hard-a"));
  EXPECT_EQ(list("/hard", &err).count("b"), 0u);
  EXPECT_EQ(read_all("/hard-a"), "one file, two names\n");
}

// The HFS+ partition of xorriso's hybrid disc (an Apple partition map).
std::vector<unsigned char> hybrid_partition()
{
  auto disc = vesk_image_bytes("hfsplus/hfsplus-hybrid.img.zst");
  for (size_t e = 512; e + 512 <= disc.size() && !memcmp(&disc[e], "PM", 2); e += 512)
    if (!strcmp((const char *) &disc[e + 48], "Apple_HFS")) {
      size_t start = (size_t) vesk_be32(&disc[e + 8]) * 512;
      size_t length = (size_t) vesk_be32(&disc[e + 12]) * 512;
      return std::vector<unsigned char>(disc.begin() + start, disc.begin() + start + length);
    }
  ADD_FAILURE() << "no Apple_HFS partition";
  return {};
}

// A file mode without type bits (permissions never set, as classic Mac OS
// writes every file) is a regular file; devices, sockets and FIFOs have
// no contents and stay hidden, whatever their permission bits.
TEST_F(HfsplusTest, FileModeWithoutTypeIsARegularFile)
{
  const auto orig = hybrid_partition();
  ASSERT_FALSE(orig.empty());
  const struct {
    uint16_t mode;
    bool shown;
  } cases[] = {
      {0, true}, {0644, true}, {0x8000 | 0644, true},
      {0x1000 | 0644, false}, {0x2000 | 0644, false}, {0x6000 | 0644, false},
      {0xC000 | 0755, false},
  };
  auto bytes = orig;
  for (auto c : cases) {
    SCOPED_TRACE(c.mode);
    bytes = orig;
    tree_view cat{bytes, catalog_fork};
    const uint32_t etc = cat.id(2, "etc");
    vesk_put_be16(cat.at(cat.data(cat.catalog(etc, "hostname")) + 42), c.mode);
    attach(bytes);
    int err;
    auto got = list("/etc", &err);
    EXPECT_EQ(err, 0);
    if (c.shown) {
      EXPECT_EQ(got, (std::map<std::string, bool>{{".", true}, {"..", true}, {"hostname", false}}));
      EXPECT_EQ(read_all("/etc/hostname"), "vesk-hybrid\n");
    } else {
      EXPECT_EQ(got, (std::map<std::string, bool>{{".", true}, {"..", true}}));
      EXPECT_EQ(read_all("/etc/hostname"), "!file `/etc/hostname' not found");
    }
  }
}

TEST_F(HfsplusTest, SymbolicLinkSizeIsBounded)
{
  auto bytes = vesk_image_bytes(hfsx_image);
  tree_view cat{bytes, catalog_fork};
  vesk_put_be64(cat.at(cat.data(cat.catalog(2, "link")) + 88), 1ull << 40);
  attach(bytes);
  EXPECT_EQ(read_all("/link"), "!HFS+ symbolic link " + std::to_string(cat.id(2, "link"))
                                   + ": size 1099511627776, limit 4096");
}

// Child links back to a node met before, next links back to an earlier
// leaf, and a record whose key runs past its node end with an error.
TEST_F(HfsplusTest, TreeDamageEndsWithAnError)
{
  const auto orig = vesk_image_bytes(guest_image);
  int err;
  {
    auto bytes = orig;
    tree_view cat{bytes, catalog_fork};
    const uint32_t root = cat.header(2);
    const size_t nd = cat.node(root);
    ASSERT_EQ(bytes[nd + 8], 0) << "the root is an index node";
    const size_t rec = cat.record(nd, 0);
    vesk_put_be32(cat.at(rec + 2 + vesk_be16(cat.at(rec))), root);
    attach(bytes);
    list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, "HFS+ btree loop");
  }
  {
    auto bytes = orig;
    tree_view cat{bytes, catalog_fork};
    const uint32_t wide = cat.id(2, "wide");
    std::vector<uint32_t> with_wide;
    for (uint32_t n : cat.leaves())
      if (vesk_be32(cat.at(cat.record(cat.node(n), 0) + 2)) == wide)
        with_wide.push_back(n);
    ASSERT_GT(with_wide.size(), 3u);
    vesk_put_be32(cat.at(cat.node(with_wide[2])), with_wide[1]);
    attach(bytes);
    list("/wide", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, "HFS+ btree loop");
  }
  {
    auto bytes = orig;
    tree_view cat{bytes, catalog_fork};
    const size_t rec = cat.catalog(2, "small");
    vesk_put_be16(cat.at(rec), 0x7000);
    attach(bytes);
    list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, "HFS+ key beyond end of node");
  }
}

TEST_F(HfsplusTest, ExtentsOverflowRecordsAreChecked)
{
  const auto orig = vesk_image_bytes(guest_image);
  auto find_frag = [](std::vector<unsigned char> &bytes, uint32_t *id) {
    tree_view cat{bytes, catalog_fork};
    *id = cat.id(2, "frag");
    tree_view ext{bytes, 192};
    const uint32_t want = *id;
    return ext.records([&](size_t rec) { return vesk_be32(bytes.data() + rec + 4) == want; });
  };
  {
    auto bytes = orig;
    uint32_t id;
    auto r = find_frag(bytes, &id);
    ASSERT_FALSE(r.empty());
    const uint32_t start = vesk_be32(bytes.data() + r[0] + 8);
    ASSERT_EQ(start, 8u) << "one block per extent";
    memset(bytes.data() + r[0] + 12, 0, 64);
    attach(bytes);
    EXPECT_EQ(head(read_all("/frag")),
              "!HFS+ extents record of file " + std::to_string(id) + " maps no blocks");
  }
  {
    auto bytes = orig;
    uint32_t id;
    auto r = find_frag(bytes, &id);
    vesk_put_be32(bytes.data() + r[0] + 8, 9);
    attach(bytes);
    char msg[100];
    snprintf(msg, sizeof msg, "!no block found for the file id 0x%x and the block offset 0x8", id);
    EXPECT_EQ(head(read_all("/frag")), msg);
    EXPECT_EQ(vesk_errno, vesk_err_read_failed);
  }
}

// Extents of no blocks are passed over, the first one too.
TEST_F(HfsplusTest, EmptyExtentsArePassedOver)
{
  auto bytes = vesk_image_bytes(hfsx_image);
  attach(bytes);
  const std::string big = read_all("/big");
  ASSERT_EQ(big.size(), 200000u);
  tree_view cat{bytes, catalog_fork};
  unsigned char *ext = cat.at(cat.data(cat.catalog(2, "big")) + 104);
  ASSERT_EQ(vesk_be32(ext + 12), 0u) << "one extent";
  memmove(ext + 8, ext, 8);
  vesk_put_be32(ext, 7);
  vesk_put_be32(ext + 4, 0);
  attach(bytes);
  EXPECT_TRUE(read_all("/big") == big);
}

const char *const fallback = "does not lead to";

// Every name is looked up through the catalog B-tree, keyed by the folder
// and the name in the volume's order: case folded on HFS+ (names the
// kernel wrote: decomposed accents, CJK, a slash shown as a colon, names
// spread over several leaves), binary on HFSX. Only the names the tree
// does not hold are looked for record by record, and found or not as a
// listing would find them.
TEST_F(HfsplusTest, CatalogFindsEveryName)
{
  struct {
    const char *image;
    const char *dir;
    size_t count;  // entries besides "." and ".."
  } dirs[] = {
      {guest_image, "/wide", 600},
      {guest_image, "/unicode", 3},
      {guest_image, "/hard", 2},
      {guest_image, "/", 0},
      {hfsx_image, "/", 0},
  };
  for (auto &d : dirs) {
    SCOPED_TRACE(std::string(d.image) + d.dir);
    attach(vesk_image_bytes(d.image));
    int err;
    auto got = list(d.dir, &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    // Links that lead nowhere, by design.
    for (const char *gone : {".", "..", "link-loop", "link-dangling"})
      got.erase(gone);
    if (d.count) {
      ASSERT_EQ(got.size(), d.count);
    }
    vesk_console_capture out;
    vesk_env_set("debug", "hfsplus");
    const std::string base = d.dir[1] ? std::string(d.dir) + "/" : "/";
    for (auto &[name, is_dir] : got) {
      int e;
      if (is_dir)
        list(base + name, &e);
      else
        e = read_all(base + name)[0] == '!';
      EXPECT_EQ(e, 0) << name << ": " << vesk_errmsg;
    }
    vesk_env_unset("debug");
    std::string log = out.take();
    EXPECT_EQ(vesk_count_in(log, fallback), 0u) << log.substr(0, 2000);
  }
  // Names that differ from the stored ones in ASCII case only are found
  // through the tree where names compare without case; others go through
  // the scan, and are found only as a listing finds them.
  struct {
    const char *image;
    const char *path;
    const char *text;
    size_t fallbacks;
  } names[] = {
      {guest_image, "/WIDE/ENTRY-0123-" "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", "123\n", 0},
      {guest_image, "/time 12:30", "a colon, kept as a slash on disk\n", 0},
      {guest_image, "/unicode/CAFE\xcc\x81", "composed on the host, decomposed on disk\n", 0},
      {guest_image, "/unicode/caf\xc3\xa9", "!file `/unicode/caf\xc3\xa9' not found", 1},
      {guest_image, "/wide/entry-0123", "!file `/wide/entry-0123' not found", 1},
      {hfsx_image, "/CASE", "all upper\n", 0},
      {hfsx_image, "/cASE", "!file `/cASE' not found", 1},
  };
  for (auto &n : names) {
    SCOPED_TRACE(n.path);
    attach(vesk_image_bytes(n.image));
    vesk_console_capture out;
    vesk_env_set("debug", "hfsplus");
    EXPECT_EQ(read_all(n.path), n.text);
    vesk_env_unset("debug");
    EXPECT_EQ(vesk_count_in(out.take(), fallback), n.fallbacks);
  }
}

// A damaged catalog index never hides an entry: an index record whose key
// sorts after the leaf it leads to sends the names of that leaf to the
// leaf before, and they are read record by record, each lookup from where
// the one before found its name. Listings never use the index's name keys.
TEST_F(HfsplusTest, DamagedCatalogIndexFallsBack)
{
  auto bytes = vesk_image_bytes(guest_image);
  attach(bytes);
  int err;
  const auto listing = list("/wide", &err);
  ASSERT_EQ(listing.size(), 602u);
  tree_view cat{bytes, catalog_fork};
  const uint32_t wide = cat.id(2, "wide");
  // The second record of /wide in the index node right above its leaves:
  // its name's first unit made 'z'.
  std::vector<size_t> keys;
  for (uint32_t n = 1; n < cat.header(22) && keys.size() < 3; n++) {
    const size_t nd = cat.node(n);
    if (bytes[nd + 8] != 0 || bytes[nd + 9] != 2)
      continue;
    keys.clear();
    for (unsigned i = 0; i < cat.count(nd); i++)
      if (vesk_be32(cat.at(cat.record(nd, i) + 2)) == wide)
        keys.push_back(cat.record(nd, i));
  }
  ASSERT_GE(keys.size(), 3u);
  vesk_put_be16(cat.at(keys[1] + 8), 'z');
  attach(bytes);
  ASSERT_EQ(list("/wide", &err), listing);
  auto number = [](const std::string &n) { return std::to_string(std::stoi(n.substr(6))) + "\n"; };
  std::string log =
      read_every_name("/wide", names_in_order("/wide"), number, "hfsplus", {"entry-0123"});
  log += vesk_debug_lines("hfsplus", [&] {
    EXPECT_EQ(read_all("/wide/entry-9999"), "!file `/wide/entry-9999' not found");
  });
  const size_t fallbacks = vesk_count_in(log, fallback);
  EXPECT_GT(fallbacks, 10u);
  EXPECT_LT(fallbacks, 600u);
  EXPECT_EQ(vesk_count_in(log, "resumes at"), fallbacks - 1);
}

// Every bound of a walk over the catalog, each named by its message: a
// search steps exactly one level down from an index node of a height the
// format has, and the chain of leaves holds leaves only and never loops.
TEST_F(HfsplusTest, WalkBoundsAreNamed)
{
  const auto orig = vesk_image_bytes(guest_image);
  struct {
    const char *what;
    std::function<std::string(tree_view &, std::vector<unsigned char> &)> damage;
    const char *path;
  } cases[] = {
      {"root index node of height 17",
       [](tree_view &cat, std::vector<unsigned char> &b) {
         b[cat.node(cat.header(2)) + 9] = 17;
         return "HFS+ B-tree index node " + std::to_string(cat.header(2))
                + " of height 17, not from 2 to 16";
       },
       "/"},
      {"leaf of height 2 under the root",
       [](tree_view &cat, std::vector<unsigned char> &b) {
         const uint32_t leaf = cat.leaves()[0];
         b[cat.node(leaf) + 9] = 2;
         return "HFS+ B-tree node " + std::to_string(leaf) + " of height 2 under height 2";
       },
       "/"},
      {"leaf chain into the root index node",
       [](tree_view &cat, std::vector<unsigned char> &) {
         const uint32_t wide = cat.id(2, "wide");
         uint32_t first = 0;
         for (uint32_t n : cat.leaves())
           if (!first && vesk_be32(cat.at(cat.record(cat.node(n), 0) + 2)) == wide)
             first = n;
         vesk_put_be32(cat.at(cat.node(first)), cat.header(2));
         return "HFS+ leaf chain reaches node " + std::to_string(cat.header(2)) + " of kind 0";
       },
       "/wide"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    tree_view cat{bytes, catalog_fork};
    std::string want = c.damage(cat, bytes);
    attach(bytes);
    int err;
    list(c.path, &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, want);
  }
}

TEST(HfsplusProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("hfsplus");
}

// The HFS driver leaves a wrapped HFS+ volume to this one.
TEST_F(HfsplusTest, WrapperIsReadAsHfsplus)
{
  attach(vesk_image_bytes(wrapped_image));
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  std::map<std::string, bool> got;
  EXPECT_EQ(vesk_test_fs("hfs")->dir(dev.get(), "/", vesk_test_collect, &got), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "embedded HFS+ filesystem");
  vesk_errno = 0;
  EXPECT_STREQ(vesk_fs_probe(dev.get())->name, "hfsplus");
}

// Compressed files.

struct decmpfs {
  size_t attribute;  // the attribute record's data (type, size, then the header)
  size_t resource;   // the resource fork's first byte
};

decmpfs locate(std::vector<unsigned char> &bytes, const char *name)
{
  tree_view cat{bytes, catalog_fork};
  const uint32_t comp = cat.id(2, "comp");
  const size_t rec = cat.data(cat.catalog(comp, name));
  const uint32_t id = vesk_be32(bytes.data() + rec + 8);
  tree_view attrs{bytes, attributes_fork};
  auto r = attrs.records([&](size_t k) { return vesk_be32(bytes.data() + k + 4) == id; });
  EXPECT_EQ(r.size(), 1u);
  return decmpfs{r.empty() ? 0 : attrs.data(r[0]),
                 vesk_be32(bytes.data() + rec + 184) * (size_t) cat.bs};
}

std::vector<unsigned> pieces;
void count_piece(vesk_disk_addr_t sector, unsigned offset, unsigned length, void *)
{
  EXPECT_EQ(sector, 0u);
  EXPECT_EQ(offset, 0u);
  pieces.push_back(length);
}

// A read across two chunks reports one piece per chunk; the chunk read
// last stays decompressed for the next read.
TEST_F(HfsplusTest, ChunkedReadsReportEachPiece)
{
  attach(vesk_image_bytes(comp_image));
  vesk_test_file_ptr f(vesk_file_open("(mx)/comp/chunks", 0));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size, 65536u * 2 + 100);
  auto saved = vesk_file_progress_hook;
  vesk_file_progress_hook = count_piece;
  pieces.clear();
  char buf[10];
  vesk_file_seek(f.get(), 65530);
  ASSERT_EQ(vesk_file_read(f.get(), buf, 10), 10);
  EXPECT_EQ(pieces, (std::vector<unsigned>{6, 4}));
  EXPECT_EQ(std::string(buf, 10), "02047\nchun");
  vesk_file_seek(f.get(), 65536 * 2 + 90);
  EXPECT_EQ(vesk_file_read(f.get(), buf, 10), 10);
  vesk_file_progress_hook = saved;
}

TEST_F(HfsplusTest, CompressedFilesAreChecked)
{
  const auto orig = vesk_image_bytes(comp_image);
  struct {
    const char *what;
    const char *file;
    std::function<void(unsigned char *b, const decmpfs &d)> patch;
    const char *result;
  } cases[] = {
    {"type 3 stream shorter than the size", "attr",
     [](unsigned char *b, const decmpfs &d) { vesk_put_le32(b + d.attribute + 16 + 8, 20001); },
     "!premature end of compressed"},
    {"type 3 size beyond what the stream can hold", "attr",
     [](unsigned char *b, const decmpfs &d) { vesk_put_le32(b + d.attribute + 16 + 8, 1u << 31); },
     nullptr},
    {"attribute larger than its record", "attr",
     [](unsigned char *b, const decmpfs &d) { vesk_put_be32(b + d.attribute + 12, 60000); },
     nullptr},
    {"chunk count beyond the fork", "chunks",
     [](unsigned char *b, const decmpfs &d) { vesk_put_le32(b + d.resource + 0x104, 1u << 30); },
     nullptr},
    {"one chunk listed for three", "chunks",
     [](unsigned char *b, const decmpfs &d) { vesk_put_le32(b + d.resource + 0x104, 1); },
     "!HFS+ compressed file: chunk 1, limit 1"},
    {"a chunk larger than a raw chunk", "chunks",
     [](unsigned char *b, const decmpfs &d) { vesk_put_le32(b + d.resource + 0x108 + 4, 70000); },
     "!HFS+ compressed file: chunk of 70000, limit 65537"},
    {"a compression type not read (LZVN)", "attr",
     [](unsigned char *b, const decmpfs &d) { vesk_put_le32(b + d.attribute + 16 + 4, 7); },
     "!HFS+ compression type 7 not supported"},
    {"a raw chunk one byte short", "chunks-raw",
     [](unsigned char *b, const decmpfs &d) {
       vesk_put_le32(b + d.resource + 0x108 + 8 + 4, vesk_le32(b + d.resource + 0x108 + 8 + 4) - 1);
     },
     "!premature end of compressed"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    decmpfs d = locate(bytes, c.file);
    c.patch(bytes.data(), d);
    attach(bytes);
    std::string got = head(read_all(std::string("/comp/") + c.file));
    if (c.result)
      EXPECT_EQ(got, c.result);
    else
      EXPECT_EQ(got.substr(0, 23), "!HFS+ compressed file: ") << got;
  }
}

// Without the attributes file, or without the module, compressed files are
// the empty files their data forks hold.
TEST_F(HfsplusTest, CompressedFilesWithoutTheirMeans)
{
  auto bytes = vesk_image_bytes(comp_image);
  attach(bytes);
  EXPECT_EQ(read_all("/comp/fork-and-attr").size(), 3000u);
  vesk_hfspluscomp_fini();
  EXPECT_EQ(read_all("/comp/chunks"), "");
  vesk_hfspluscomp_init();
  memset(bytes.data() + vh + attributes_fork, 0, 80);
  attach(bytes);
  EXPECT_EQ(read_all("/comp/attr"), "");
  EXPECT_EQ(read_all("/comp/fork-and-attr").size(), 3000u);
}

// A tree that is there but cannot be read is an error, not an empty tree:
// an attributes file beyond the disk leaves unknown whether a file is
// compressed (an empty file would be wrong bytes), and a catalog whose
// root cannot be read gives no "no label".
TEST_F(HfsplusTest, UnreadableTreesAreErrors)
{
  const auto orig = vesk_image_bytes(comp_image);
  {
    auto bytes = orig;
    vesk_put_be32(bytes.data() + vh + attributes_fork + 16, 0x00FFFFFF);
    attach(bytes);
    tree_view cat{bytes, catalog_fork};
    const uint32_t comp = cat.id(2, "comp");
    EXPECT_EQ(read_all("/comp/attr"),
              "!HFS+ attributes tree unreadable: cannot tell whether file "
                  + std::to_string(cat.id(comp, "attr")) + " is compressed");
    EXPECT_EQ(read_all("/comp/fork-and-attr").size(), 3000u);
  }
  {
    auto bytes = orig;
    tree_view cat{bytes, catalog_fork};
    vesk_put_be32(cat.at(cat.offset(14 + 2)), 0x00FFFFFF);
    attach(bytes);
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    char *label = nullptr;
    EXPECT_EQ(fs()->label(dev.get(), &label), vesk_err_fs_invalid);
    EXPECT_EQ(label, nullptr);
    EXPECT_STREQ(vesk_errmsg, "couldn't read i-node");
    vesk_errno = 0;
  }
}

}  // namespace
