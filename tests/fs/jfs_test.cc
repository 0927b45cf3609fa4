// JFS cases the manifests cannot state: superblocks changed in one field,
// extent trees, directory trees and the inode map of images made by the
// Linux kernel (tests/fixtures/linuxfs/make_images.py) changed so that they
// loop or point outside their pages, lookups down the directory trees and
// through their leaves, case-blind names, and paths the driver's own walk
// resolves.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

constexpr size_t sb = 32768;
constexpr size_t bs = 4096;
const char *const ci_image = "linuxfs/jfs-ci.img.zst";
const char *const default_image = "linuxfs/jfs-default.img.zst";

class JfsTest : public DriverImageTest {
 protected:
  JfsTest() : DriverImageTest("jfs") {}

  // Listing /wide, and looking up a name it does not hold, end in the
  // message.
  void expect_wide_refused(const std::vector<unsigned char> &bytes, const std::string &message)
  {
    attach(bytes);
    int err;
    list("/wide", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, message);
    EXPECT_EQ(read_all("/wide/absent"), "!" + message);
  }
};

// Byte offsets of the 512-byte inodes of the given type and size, before
// the log at the end of the volume (which holds copies of inodes).
std::vector<size_t> inodes(const std::vector<unsigned char> &img, uint32_t type, uint64_t size)
{
  uint64_t log_pxd = vesk_le64(img.data() + sb + 72);
  size_t end = (size_t) ((log_pxd >> 32) | ((log_pxd >> 24 & 0xFF) << 32)) * bs;
  std::vector<size_t> out;
  for (size_t at = 0; at + 512 <= end && at + 512 <= img.size(); at += 512)
    if ((vesk_le32(img.data() + at + 52) & 0xF000) == type && vesk_le64(img.data() + at + 24) == size
        && vesk_le32(img.data() + at + 8) != 0)
      out.push_back(at);
  return out;
}

uint64_t address(const unsigned char *pxd)
{
  return ((uint64_t) pxd[3] << 32) | vesk_le32(pxd + 4);
}

void set_address(unsigned char *pxd, uint32_t block)
{
  pxd[3] = 0;
  vesk_put_le32(pxd + 4, block);
}

TEST_F(JfsTest, SuperblockValidation)
{
  const auto orig = vesk_image_bytes(ci_image, 1 << 20);
  const char *not_jfs = "!not a JFS filesystem";
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *label;
  } cases[] = {
    {"as made", [](unsigned char *) {}, "OS2-NAMES"},
    {"magic", [](unsigned char *s) { s[3] = '2'; }, not_jfs},
    {"block size 0", [](unsigned char *s) { vesk_put_le32(s + 16, 0); }, not_jfs},
    {"block size against its log", [](unsigned char *s) { vesk_put_le32(s + 16, 2048); }, not_jfs},
    {"log below 512 bytes", [](unsigned char *s) { vesk_put_le32(s + 16, 256); s[20] = 8; },
     not_jfs},
    {"blocks above 4 KiB", [](unsigned char *s) { vesk_put_le32(s + 16, 8192); s[20] = 13; },
     not_jfs},
    // A name whose first byte is a control character: the old 11-byte
    // name, without its trailing blanks.
    {"old label", [](unsigned char *s) { s[152] = 0x1F; memcpy(s + 101, "HOME       ", 11); },
     "HOME"},
    {"old label of 11 bytes", [](unsigned char *s) { s[152] = 0; memcpy(s + 101, "ELEVENBYTES", 11); },
     "ELEVENBYTES"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data() + sb);
    attach(bytes);
    EXPECT_EQ(label(), c.label);
  }
}

TEST_F(JfsTest, DeviceEndingBeforeTheInodeMapIsNotJfs)
{
  attach(vesk_image_bytes(ci_image, 52 * 1024));  // the map inode lies at 52 KiB
  EXPECT_EQ(label(), "!not a JFS filesystem: attempt to read or write outside of disk `mx'");
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
}

// Names compare with ASCII letters folded on a volume made with -O only.
TEST_F(JfsTest, CaseBlindNamesOnCaseInsensitiveVolumes)
{
  attach(vesk_image_bytes(ci_image));
  EXPECT_EQ(read_all("/ETC/HostName"), "vesk-demo\n");
  EXPECT_EQ(read_all("/Dir/SUB/deep"), "deep file\n");
  int err;
  auto got = list("/ETC", &err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(got.count("hostname") && got.count("os-release"));
  attach(vesk_image_bytes(default_image, 40 << 20));
  EXPECT_EQ(read_all("/ETC/HostName"), "!file `/ETC/HostName' not found");
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
}

// The driver's own walk: no leading '/', ".." through the parent each
// directory stores, and a component after a file.
TEST_F(JfsTest, PathForms)
{
  attach(vesk_image_bytes(ci_image));
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  vesk_file file{};
  file.device = dev.get();
  file.fs = fs();
  ASSERT_EQ(fs()->open(&file, "dir/sub/deep"), 0) << vesk_errmsg;
  EXPECT_EQ(file.size, 10u);
  fs()->close(&file);
  EXPECT_EQ(read_all("/dir/sub/../../etc/./hostname"), "vesk-demo\n");
  EXPECT_EQ(read_all("/deep/d00/d01/../../../etc/hostname"), "vesk-demo\n");
  EXPECT_EQ(read_all("/small/.."), "!not a directory");
  EXPECT_EQ(read_all("/small/x"), "!not a directory");
  EXPECT_EQ(read_all("/dir"), "!file `/dir' is not a regular file");
  EXPECT_EQ(read_all("/link-loop"), "!too deep nesting of symlinks");
}

// /frag has 4200 extents: a root of one entry over an internal node over
// seventeen leaves. Pointers that lead back up the tree end the read.
TEST_F(JfsTest, ExtentTreeLoopsEndTheRead)
{
  const auto orig = vesk_image_bytes(default_image);
  const uint64_t frag_size = 2 * 4200 * 4096 - 4096;
  auto at = inodes(orig, 0x8000, frag_size);
  ASSERT_EQ(at.size(), 1u);
  const unsigned char *root = orig.data() + at[0] + 224;
  ASSERT_FALSE(root[16] & 0x02) << "root is a leaf";
  ASSERT_EQ(vesk_le16(root + 18), 2u + 1u);
  const size_t inner = (size_t) address(root + 32 + 8) * bs;
  ASSERT_FALSE(orig[inner + 16] & 0x02) << "second level is a leaf";
  ASSERT_EQ(vesk_le16(orig.data() + inner + 18), 2u + 17u);
  const size_t leaf = (size_t) address(orig.data() + inner + 32 + 8) * bs;
  ASSERT_TRUE(orig[leaf + 16] & 0x02);

  // The internal node's first entry names that node itself.
  auto self = orig;
  set_address(self.data() + inner + 32 + 8, (uint32_t) (inner / bs));
  attach(self);
  EXPECT_EQ(read_all("/frag"), "!jfs: infinite recursion detected");

  // The first leaf turned into an internal node that leads back up.
  auto pair = orig;
  pair[leaf + 16] = 0x04;
  set_address(pair.data() + leaf + 32 + 8, (uint32_t) (inner / bs));
  attach(pair);
  EXPECT_EQ(read_all("/frag"), "!jfs: extent tree deeper than 8 levels");

  // Leaves reached again read as they are: the first block of the last
  // leaf is still a valid read of a block of /frag.
  attach(orig);
  std::string whole = read_all("/frag");
  ASSERT_EQ(whole.size(), frag_size);
  EXPECT_EQ(whole.substr(0, 16), "frag 0         \n");
  EXPECT_EQ(whole.substr(2 * 4199 * 4096, 16), "frag 4199      \n");
  EXPECT_EQ(whole.substr(4096, 4096), std::string(4096, '\0'));
}

// A leaf page of /wide (150 names of 51 characters: every entry has
// continuation slots) changed in one field.
TEST_F(JfsTest, DirectoryPageFieldsAreChecked)
{
  const auto orig = vesk_image_bytes(ci_image);
  const char u16[] = "w\0w\0w\0w\0w\0w\0";
  size_t page = 0;
  for (size_t at = 0; at + bs <= orig.size() && !page; at += bs) {
    const unsigned char *p = orig.data() + at;
    if ((p[16] & 0x02) && p[21] >= 1 && p[21] < 128 && p[17] > 4
        && std::search(p, p + bs, u16, u16 + sizeof u16 - 1) != p + bs)
      page = at;
  }
  ASSERT_NE(page, 0u);
  const unsigned block = (unsigned) (page / bs);
  const unsigned count = orig[page + 17], table = orig[page + 21];
  const unsigned first = orig[page + table * 32];
  char msg[200];
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    std::string message;
  } cases[] = {
    {"sorted table past the page", [](unsigned char *p) { p[21] = 200; },
     (snprintf(msg, sizeof msg,
               "jfs: directory page %u: %u entries from slot 200, room for 128 slots", block,
               count),
      msg)},
    {"sorted entry naming the header", [&](unsigned char *p) { p[table * 32] = 0; },
     "jfs: directory slot 0 outside a page of 128 slots"},
    {"continuation outside the page", [&](unsigned char *p) { p[first * 32 + 4] = 130; },
     "jfs: directory slot 130 outside a page of 128 slots"},
    {"next page is itself", [&](unsigned char *p) { vesk_put_le64(p, block); },
     (snprintf(msg, sizeof msg, "jfs: directory page %u does not follow page %u", block,
               block),
      msg)},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data() + page);
    expect_wide_refused(bytes, c.message);
  }
}

TEST_F(JfsTest, SymbolicLinkSizeIsBounded)
{
  auto bytes = vesk_image_bytes(ci_image);
  auto at = inodes(bytes, 0xA000, 1000);
  ASSERT_EQ(at.size(), 1u);
  vesk_put_le64(bytes.data() + at[0] + 24, 1ull << 40);
  attach(bytes);
  EXPECT_EQ(read_all("/link-1000"),
            "!jfs: symbolic link inode " + std::to_string(vesk_le32(bytes.data() + at[0] + 8))
                + ": size 1099511627776, limit 4096");
  EXPECT_EQ(read_all("/link-257"), "deep file\n");
}

// The inode map: the fileset's map inode (at byte 53248) maps the map
// file, whose block 1 (an inode allocation group) holds the extent of
// inodes 0 to 31 at byte 3072; the root is inode 2.
TEST_F(JfsTest, InodeMapBounds)
{
  const auto orig = vesk_image_bytes(default_image);
  const unsigned char *map = orig.data() + 53248;
  ASSERT_EQ(vesk_le32(map + 8), 16u);
  ASSERT_TRUE(map[224 + 16] & 0x02) << "the map's extent tree is a leaf";
  ASSERT_EQ(vesk_le32(map + 256 + 4), 0u) << "its first extent maps file block 0 on";
  const size_t iag = (size_t) (address(map + 256 + 8) + 1) * bs;
  const size_t extent = (size_t) address(orig.data() + iag + 3072) * bs;
  ASSERT_EQ(vesk_le32(orig.data() + extent + 2 * 512 + 8), 2u);
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *message;
  } cases[] = {
    {"map file starting at block 100", [](unsigned char *b) { vesk_put_le32(b + 53248 + 256 + 4, 100); },
     "jfs: inode 2 lies outside the inode map: its block 1 there is a hole"},
    {"root's inode extent not allocated", [&](unsigned char *b) { set_address(b + iag + 3072, 0); },
     "jfs: inode 2 is not allocated"},
    {"root inode numbered 3", [&](unsigned char *b) { vesk_put_le32(b + extent + 2 * 512 + 8, 3); },
     "jfs: inode 2 holds inode 3"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data());
    attach(bytes);
    int err;
    list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
}

// /wide of jfs-default: 600 names in a tree of three levels, the root in
// the inode over an internal page over 30 leaf pages along their chain.
struct wide_tree {
  size_t inode = 0;             // of /wide
  size_t internal = 0;          // the internal page
  std::vector<size_t> leaves;   // in chain order
  std::vector<unsigned> counts; // entries of each leaf
};

// The slot an entry of a page's sorted table names.
const unsigned char *sorted_slot(const unsigned char *page, unsigned i)
{
  return page + (size_t) page[page[21] * 32 + i] * 32;
}

wide_tree wide_tree_of(const std::vector<unsigned char> &img)
{
  wide_tree t;
  uint64_t log_pxd = vesk_le64(img.data() + sb + 72);
  size_t end = (size_t) ((log_pxd >> 32) | ((log_pxd >> 24 & 0xFF) << 32)) * bs;
  for (size_t at = 0; at + 512 <= end && !t.inode; at += 512) {
    const unsigned char *root = img.data() + at + 224;
    if ((vesk_le32(img.data() + at + 52) & 0xF000) != 0x4000 || (root[16] & 0x02) || root[17] != 1)
      continue;
    size_t page = (size_t) address(root + 32 * root[24]) * bs;
    if (page + bs <= img.size() && !(img[page + 16] & 0x02) && img[page + 17] == 30) {
      t.inode = at;
      t.internal = page;
    }
  }
  if (!t.inode)
    return t;
  for (size_t leaf = (size_t) address(sorted_slot(img.data() + t.internal, 0)) * bs; leaf;
       leaf = (size_t) vesk_le64(img.data() + leaf) * bs) {
    t.leaves.push_back(leaf);
    t.counts.push_back(img[leaf + 17]);
  }
  return t;
}

// The names of /wide in order, and what each file holds.
std::vector<std::pair<std::string, std::string>> wide_names(int count)
{
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; i++) {
    char name[80];
    snprintf(name, sizeof name, "entry-%04d-%s", i, std::string(40, 'w').c_str());
    out.push_back({name, std::to_string(i) + "\n"});
  }
  return out;
}

// The walk bounds of a directory tree: one field of /wide's root, its
// internal page or its leaves changed (two fields for a chain that loops
// and still names each page's predecessor), and what listing it or
// looking up a name that is not there gives.
TEST_F(JfsTest, DirectoryTreeBounds)
{
  const auto orig = vesk_image_bytes(default_image);
  const wide_tree t = wide_tree_of(orig);
  ASSERT_NE(t.inode, 0u);
  ASSERT_EQ(t.leaves.size(), 30u);
  const unsigned internal = (unsigned) (t.internal / bs);
  const unsigned leaf0 = (unsigned) (t.leaves[0] / bs), leaf1 = (unsigned) (t.leaves[1] / bs);
  const size_t first_child = (size_t) (sorted_slot(orig.data() + t.internal, 0) - orig.data());
  auto text = [](const char *fmt, unsigned a, unsigned b = 0) {
    char msg[200];
    snprintf(msg, sizeof msg, fmt, a, b);
    return std::string(msg);
  };
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    std::string message;
  } cases[] = {
    {"root of nine entries", [&](unsigned char *b) { b[t.inode + 224 + 17] = 9; },
     "jfs: directory root holds 9 entries, room for 8"},
    {"internal page without entries", [&](unsigned char *b) { b[t.internal + 17] = 0; },
     text("jfs: empty directory page %u", internal)},
    {"internal page whose first child is itself",
     [&](unsigned char *b) { set_address(b + first_child, internal); },
     "jfs: directory tree deeper than 8 levels"},
    {"second leaf marked internal", [&](unsigned char *b) { b[t.leaves[1] + 16] = 0x04; },
     text("jfs: directory page %u is not a leaf", leaf1)},
    {"leaf chain back to the first leaf",
     [&](unsigned char *b) {
       vesk_put_le64(b + t.leaves[1], leaf0);
       vesk_put_le64(b + t.leaves[0] + 8, leaf1);
     },
     text("jfs: directory page %u leads back to page %u", leaf0, leaf1)},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data());
    expect_wide_refused(bytes, c.message);
  }
}

// The first leaf made unreadable: listing /wide and looking up its names
// fail, and the names of the other leaves are found down the tree.
TEST_F(JfsTest, TreeLeadsPastADamagedLeaf)
{
  auto bytes = vesk_image_bytes(default_image);
  const wide_tree t = wide_tree_of(bytes);
  ASSERT_EQ(t.leaves.size(), 30u);
  bytes[t.leaves[0] + 21] = 200;
  attach(bytes);
  int err;
  list("/wide", &err);
  const std::string damage = vesk_errmsg;
  const std::string page = "jfs: directory page " + std::to_string(t.leaves[0] / bs) + ":";
  EXPECT_EQ(damage.substr(0, page.size()), page);
  auto names = wide_names(600);
  std::vector<std::string> wrong;
  for (size_t i = 0; i < names.size(); i++)
    if (read_all("/wide/" + names[i].first) != (i < t.counts[0] ? "!" + damage : names[i].second))
      wrong.push_back(names[i].first);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// One field of /wide's internal page changed so that its keys lead astray:
// lookups the tree does not lead to the name read the leaves instead, and
// every name is found.
TEST_F(JfsTest, DamagedTreeHidesNothing)
{
  const auto orig = vesk_image_bytes(default_image);
  const wide_tree t = wide_tree_of(orig);
  ASSERT_EQ(t.leaves.size(), 30u);
  const size_t second = (size_t) (sorted_slot(orig.data() + t.internal, 1) - orig.data());
  const size_t third = (size_t) (sorted_slot(orig.data() + t.internal, 2) - orig.data());
  ASSERT_EQ(orig[second + 10], 'e');
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
  } cases[] = {
    {"second key above every name", [&](unsigned char *b) { b[second + 10] = 'z'; }},
    {"third child the first leaf", [&](unsigned char *b) { set_address(b + third, (uint32_t) (t.leaves[0] / bs)); }},
    {"third child the internal page", [&](unsigned char *b) { set_address(b + third, (uint32_t) (t.internal / bs)); }},
  };
  auto names = wide_names(600);
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data());
    attach(bytes);
    std::vector<std::string> missed;
    for (auto &[name, text] : names)
      if (read_all("/wide/" + name) != text)
        missed.push_back(name);
    EXPECT_EQ(missed, std::vector<std::string>{});
  }
}

// Every name of /wide found by its path, and on a case-blind volume by its
// name in upper case too.
TEST_F(JfsTest, TreeLookupFindsEveryEntry)
{
  struct {
    const char *image;
    int names;
    bool upper;
  } images[] = {{default_image, 600, false}, {ci_image, 150, true}};
  for (auto &im : images) {
    SCOPED_TRACE(im.image);
    attach(vesk_image_bytes(im.image));
    std::vector<std::string> missed;
    for (auto &[name, text] : wide_names(im.names)) {
      std::string path = "/wide/" + name;
      if (read_all(path) != text)
        missed.push_back(path);
      std::transform(path.begin(), path.end(), path.begin(), ::toupper);
      if (im.upper && read_all(path) != text)
        missed.push_back(path);
    }
    EXPECT_EQ(missed, std::vector<std::string>{});
    EXPECT_EQ(read_all("/wide/entry-0001"), "!file `/wide/entry-0001' not found");
  }
}

TEST(JfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("jfs");
}

}  // namespace
