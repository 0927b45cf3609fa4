// ext2/3/4 cases the manifests cannot state: names looked up through the
// hash index of directories made by e2fsck -D (and found anyway when the
// index is damaged), and volumes of mke2fs changed in one field, refused
// with a message that names the field, its value and the limit.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/env.h>

#include "../../fs/ext2_internal.h"
#include "../fixtures/capture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

// One image as the memory disk "mx", with the driver's operations.
class Ext2Volume : public DriverImageTest {
 protected:
  Ext2Volume() : DriverImageTest("ext2") {}
  void TearDown() override
  {
    vesk_env_unset("debug");
    DriverImageTest::TearDown();
  }
  // The names of a directory in stored order, "." and ".." left out.
  std::vector<std::string> names(const char *path)
  {
    std::vector<std::string> out;
    EXPECT_EQ(dir(path,
                  [](const char *name, const vesk_dir_entry_info *, void *data) {
                    if (name[0] != '.')
                      ((std::vector<std::string> *) data)->push_back(name);
                    return 0;
                  },
                  &out),
              0)
        << vesk_errmsg;
    return out;
  }
  // The whole file through the file layer, or "!" and the error message.
  std::string read(const std::string &path) { return read_all(path); }
  // The label operation's result code (the label itself is freed).
  int label_status()
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    char *text = nullptr;
    int err = fs()->label(dev.get(), &text);
    vesk_free(text);
    return err;
  }
};

const char *const fallback = "does not lead to";

constexpr size_t sb = 1024;  // the superblock's byte in the image

// Takes metadata_csum out of a volume's features, so that cases that change
// a structure to show how the driver reads it are not refused for the
// checksum first (checksums have their own tests below).
void no_checksums(std::vector<unsigned char> &img)
{
  vesk_put_le32(&img[sb + 100], vesk_le32(&img[sb + 100]) & ~0x400u);
}

// Every name of /d is found through the index: no lookup falls back to
// reading the directory whole, so the hash of each name is the one e2fsck
// stored (half-MD4, TEA and the legacy hash, over signed and unsigned
// chars; one and two index levels), and names whose hash another name
// shares are told apart by the name.
TEST_F(Ext2Volume, HashedDirectoriesFindEveryNameThroughTheIndex)
{
  for (auto [image, count] : std::vector<std::pair<const char *, size_t>>{
           {"ext4-htree-deep", 700},
           {"ext4-htree-md4-unsigned", 60},
           {"ext4-htree-tea", 60},
           {"ext4-htree-legacy-unsigned", 60},
           {"ext4-htree-collide", 290}}) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(std::string("ext/") + image + ".img.zst"));
    std::vector<std::string> all = names("/d");
    ASSERT_EQ(all.size(), count);
    vesk_console_capture out;
    vesk_env_set("debug", "ext2");
    for (auto &n : all)
      ASSERT_EQ(read("/d/" + n), n + "\n");
    EXPECT_EQ(read("/d/entry-9999"), "!file `/d/entry-9999' not found");
    vesk_env_unset("debug");
    std::string log = out.take();
    // Only the missing name was looked for entry by entry.
    EXPECT_EQ(log.find(fallback), log.rfind(fallback)) << log.substr(0, 400);
    EXPECT_NE(log.find("does not lead to `entry-9999'"), std::string::npos) << log;
  }
}

// A damaged index never hides an entry: where it leads nowhere, or to the
// wrong leaf, the directory is read entry by entry, from where the last
// such lookup found its name, so a whole listing opened in its order costs
// a few entries per name. The listing itself never uses the index.
TEST_F(Ext2Volume, DamagedIndexFallsBackToTheWholeDirectory)
{
  std::vector<unsigned char> orig = vesk_image_bytes("ext/ext4-htree-deep.img.zst");
  no_checksums(orig);
  // The root of /d's index: the only block whose root information says
  // half-MD4, 8 bytes, one level below (1 KiB blocks).
  size_t root = 0;
  for (size_t b = 0; b + 1024 <= orig.size(); b += 1024)
    if (vesk_le32(&orig[b + 24]) == 0 && orig[b + 28] == 1 && orig[b + 29] == 8
        && orig[b + 30] == 1 && vesk_le16(&orig[b + 4]) == 12) {
      EXPECT_EQ(root, 0u) << "two index roots";
      root = b;
    }
  ASSERT_NE(root, 0u);
  const size_t pairs = root + 32;
  unsigned count = vesk_le16(&orig[pairs + 2]);
  ASSERT_GE(count, 2u);
  attach(orig);
  const std::vector<std::string> listing = names("/d");
  ASSERT_EQ(listing.size(), 700u);
  struct {
    const char *what;
    std::function<void(uint8_t *)> damage;
  } cases[] = {
      {"pairs point at each other's subtree",
       [&](uint8_t *img) {
         for (unsigned i = 0; i + 1 < count; i += 2) {
           uint32_t a = vesk_le32(img + pairs + 8 * i + 4), b = vesk_le32(img + pairs + 8 * i + 12);
           vesk_put_le32(img + pairs + 8 * i + 4, b);
           vesk_put_le32(img + pairs + 8 * i + 12, a);
         }
       }},
      {"hash values overwritten",
       [&](uint8_t *img) {
         for (unsigned i = 1; i < count; i++)
           vesk_put_le32(img + pairs + 8 * i, (count - i) << 24);
       }},
      {"a pair beyond the directory", [&](uint8_t *img) { vesk_put_le32(img + pairs + 4, 1u << 30); }},
      {"more pairs than room", [&](uint8_t *img) { vesk_put_le16(img + pairs + 2, 1000); }},
      {"three levels", [&](uint8_t *img) { img[root + 30] = 3; }},
      {"unknown hash", [&](uint8_t *img) { img[root + 28] = 9; }},
  };
  std::vector<unsigned char> bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.damage(bytes.data());
    attach(bytes);
    ASSERT_EQ(names("/d"), listing);
    std::string log = read_every_name(
        "/d", listing, [](const std::string &n) { return n + "\n"; }, "ext2", {"entry-0001x"});
    log += vesk_debug_lines("ext2", [&] {
      EXPECT_EQ(read("/d/entry-9999"), "!file `/d/entry-9999' not found");
    });
    // Every fallback but the first resumed where the one before found its
    // name.
    size_t fallbacks = vesk_count_in(log, fallback);
    EXPECT_GT(fallbacks, 1u);
    EXPECT_EQ(vesk_count_in(log, "resumes at") - vesk_count_in(log, "directory 2 resumes at"),
              fallbacks - 1);
  }
}

// A directory without a hash index (mke2fs -d writes them so) is read
// entry by entry from where the last lookup in it found its name: in
// stored order every lookup resumes there at once, and any order, names
// of other lengths and case, and names elsewhere in the tree are answered
// as a scan from the start answers them. With file types in the entries,
// and without (revision 0: each entry's inode is read for its kind).
TEST_F(Ext2Volume, LinearDirectoriesResumeWhereTheLastLookupFound)
{
  for (const char *image : {"ext/ext4-2k.img.zst", "ext/ext2-rev0.img.zst"}) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(image));
    const std::vector<std::string> many = names("/many");  // stored order
    ASSERT_EQ(many.size(), 300u);
    auto content = [](const std::string &name) {
      return std::to_string(std::stoi(name.substr(6))) + "\n";
    };
    std::string log =
        read_every_name("/many", many, content, "ext2",
                        {"entry-030", "entry-0300", "ENTRY-0001", "entry-0001x", "entry-00010", "entry"});
    // Every lookup in /many but the first resumed; so did every lookup of
    // "many" in the root.
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 299u + 300u) << log.substr(0, 300);
    EXPECT_EQ(vesk_count_in(log, "lookup in directory 2 resumes at"), 300u);
    const std::pair<const char *, const char *> tree[] = {
        {"/.hidden", "dot file\n"},
        {"/name with spaces", "spaces\n"},
        {"/caf\xc3\xa9", "utf-8 name\n"},
        {"/empty", ""},
        {"/etc/hostname", "vesk-demo\n"},
        {"/link-59", "reached through a 59-byte link\n"},
        {"/link-60", "reached through a 60-byte link\n"},
        {"/dir/link-abs", "vesk-demo\n"},
        {"/dir/link-up/os-release", "NAME=\"vesk test\"\nID=vesk\n"},
        {"/many/../many/entry-0007", "7\n"},
    };
    for (auto &[path, text] : tree)
      EXPECT_EQ(read(path), text) << path;
    EXPECT_EQ(read("/caf\xc3\x89"), "!file `/caf\xc3\x89' not found");
  }
}

// The format's writers delete an entry by merging its record into the one
// before it, leaving its bytes in place. Deleted after a lookup found it
// there (with the entry after it), neither is found any more, and the
// entries around them still are.
TEST_F(Ext2Volume, EntriesDeletedAfterTheLookupThatFoundThem)
{
  std::vector<unsigned char> bytes = vesk_image_bytes("ext/ext4-2k.img.zst");
  no_checksums(bytes);
  const uint32_t bs = 2048;
  auto record_of = [&](const std::string &name) {
    std::string image((const char *) bytes.data(), bytes.size());
    size_t at = image.find(std::string(1, (char) name.size()) + "\x01" + name);
    EXPECT_NE(at, std::string::npos) << name;
    return at - 6;
  };
  attach(bytes);
  ASSERT_EQ(read("/many/entry-0150"), "150\n");
  // Merge entry-0150 and entry-0151 into the record before them.
  size_t gone = record_of("entry-0150"), next = record_of("entry-0151");
  ASSERT_EQ(gone + vesk_le16(&bytes[gone + 4]), next);
  size_t before = gone & ~(size_t) (bs - 1);
  while (before + vesk_le16(&bytes[before + 4]) < gone)
    before += vesk_le16(&bytes[before + 4]);
  ASSERT_EQ(before + vesk_le16(&bytes[before + 4]), gone) << "entry-0150 starts its block";
  uint8_t len[2];
  vesk_put_le16(len, (uint16_t) (next + vesk_le16(&bytes[next + 4]) - before));
  ASSERT_EQ(write(before + 4, len, 2), 0) << vesk_errmsg;

  EXPECT_EQ(read("/many/entry-0151"), "!file `/many/entry-0151' not found");
  EXPECT_EQ(read("/many/entry-0150"), "!file `/many/entry-0150' not found");
  EXPECT_EQ(read("/many/entry-0152"), "152\n");
  EXPECT_EQ(read("/many/entry-0149"), "149\n");
  EXPECT_EQ(names("/many").size(), 298u);
}

// The text the image scripts write: a line per 32 bytes.
std::string pattern(const std::string &tag, size_t size)
{
  std::string out;
  char line[40];
  for (int i = 0; out.size() < size; i++) {
    snprintf(line, sizeof(line), "%-20s %010d\n", tag.c_str(), i);
    out += line;
  }
  return out.substr(0, size);
}

// Where make_images.py found the inodes and the extent leaf of
// ext4-extent-edge: "inode PATH NUMBER BYTE", "leaf PATH BYTE".
std::map<std::string, size_t> edge_layout()
{
  std::map<std::string, size_t> at;
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/ext/ext4-extent-edge.layout");
  std::string line;
  while (std::getline(in, line)) {
    auto f = vesk_split_tabs(line);
    if (f.size() == 4 && f[0] == "inode")
      at["inode " + f[1]] = std::stoul(f[3]);
    else if (f.size() == 3 && f[0] == "leaf")
      at["leaf " + f[1]] = std::stoul(f[2]);
  }
  return at;
}

constexpr size_t extent_root = 40;  // the extent tree's root in an inode

// One superblock field changed in a volume made by mke2fs: refused with a
// message naming the field, its value and the limit, or still mounted.
TEST_F(Ext2Volume, SuperblockFieldsChangedOneByOne)
{
  const char *edge = "ext/ext4-extent-edge.img.zst";  // ext4, 1 KiB blocks
  const char *rev0 = "ext/ext2-rev0.img.zst";
  struct {
    const char *what;
    const char *image;
    std::function<void(uint8_t *)> patch;
    const char *message;  // null: the volume mounts
  } cases[] = {
      {"magic", edge, [](uint8_t *b) { vesk_put_le16(b + sb + 56, 0xEF54); }, "not an ext2 filesystem"},
      {"block size log 16", edge, [](uint8_t *b) { vesk_put_le32(b + sb + 24, 16); },
       "not an ext2 filesystem: block size log 16 above the limit 15"},
      {"no inodes per group", edge, [](uint8_t *b) { vesk_put_le32(b + sb + 40, 0); },
       "not an ext2 filesystem: 0 inodes per group"},
      {"inode size 0", edge, [](uint8_t *b) { vesk_put_le16(b + sb + 88, 0); },
       "not an ext2 filesystem: inode size 0 does not fit a 1024-byte block"},
      {"inode size above the block", edge, [](uint8_t *b) { vesk_put_le16(b + sb + 88, 2048); },
       "not an ext2 filesystem: inode size 2048 does not fit a 1024-byte block"},
      {"inline data", edge, [](uint8_t *b) { b[sb + 97] |= 0x80; },
       "filesystem has unsupported incompatible features: 0x8000"},
      {"compression and case folding", edge,
       [](uint8_t *b) { vesk_put_le32(b + sb + 96, vesk_le32(b + sb + 96) | 0x20001); },
       "filesystem has unsupported incompatible features: 0x20001"},
      {"needs journal recovery", edge, [](uint8_t *b) { b[sb + 96] |= 0x4; }, nullptr},
      {"descriptor size 48", edge, [](uint8_t *b) { vesk_put_le16(b + sb + 254, 48); }, nullptr},
      {"revision 0 tests no features", rev0,
       [](uint8_t *b) { vesk_put_le32(b + sb + 96, 0xFFFFFFFF); }, nullptr},
      {"revision 0 inode size field unused", rev0, [](uint8_t *b) { vesk_put_le16(b + sb + 88, 0); },
       nullptr},
      {"inode table past the volume", edge, [](uint8_t *b) { vesk_put_le32(b + 2048 + 8, 1u << 30); },
       "ext2 group 0: inode table at block 1073741824 (16 blocks), outside blocks 2 to 2047 of "
       "the volume"},
      {"no blocks per group", edge, [](uint8_t *b) { vesk_put_le32(b + sb + 32, 0); },
       "not an ext2 filesystem: 0 blocks per group"},
      {"more inodes than groups", edge, [](uint8_t *b) { vesk_put_le32(b + sb + 0, 65); },
       "ext2 superblock: 65 inodes need 2 groups of 64, the volume's 2048 blocks make 1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = original(c.image, 2 << 20);
    no_checksums(bytes);
    c.patch(bytes.data());
    attach(bytes);
    int err = label_status();
    if (c.message) {
      EXPECT_EQ(err, vesk_err_fs_invalid);
      EXPECT_STREQ(vesk_errmsg, c.message);
    } else {
      EXPECT_EQ(err, 0) << vesk_errmsg;
    }
  }
}

// The volume's write time: 32 unsigned bits, and a byte above them that
// holds the times after 2106.
TEST_F(Ext2Volume, WriteTimeOverFortyBits)
{
  struct {
    uint32_t low;
    uint8_t high;
    int64_t want;
  } rows[] = {
      {0x80000000, 0, 2147483648},  // 2038, not 1901
      {0xFFFFFFFF, 0, 4294967295},
      {0x6E864600, 1, 6149260800},  // 2164-11-11, not 2028
      {0xFFFFFFFF, 0xFF, 1099511627775},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.want);
    auto bytes = original("ext/ext4-extent-edge.img.zst", 2 << 20);
    no_checksums(bytes);
    vesk_put_le32(bytes.data() + sb + 48, r.low);
    bytes[sb + 0x274] = r.high;
    attach(bytes);
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    int64_t t = 0;
    EXPECT_EQ(fs()->mtime(dev.get(), &t), 0) << vesk_errmsg;
    EXPECT_EQ(t, r.want);
  }
}

// One field of an extent tree changed: the read of the file stops with a
// message naming the inode, the field, its value and the limit.
TEST_F(Ext2Volume, ExtentTreeFieldsChangedOneByOne)
{
  auto at = edge_layout();
  ASSERT_EQ(at.size(), 3u);
  const size_t flat = at["inode /flat"] + extent_root, deep = at["inode /deep"] + extent_root;
  const size_t leaf = at["leaf /deep"];
  auto orig = vesk_image_bytes("ext/ext4-extent-edge.img.zst");
  no_checksums(orig);
  attach(orig);
  ASSERT_EQ(read("/flat"), pattern("flat", 3000));
  std::string d = read("/deep");
  ASSERT_EQ(d.size(), 40u * 1024);
  EXPECT_EQ(d.substr(9 * 4096, 1024), pattern("deep9", 1024));
  EXPECT_EQ(d.substr(1024, 3072), std::string(3072, '\0'));

  struct {
    const char *what;
    std::function<void(uint8_t *)> patch;
    const char *path;
    const char *message;
  } cases[] = {
      {"root magic", [&](uint8_t *b) { vesk_put_le16(b + flat, 0xF30B); }, "/flat",
       "invalid extent: ext2 inode 13: extent node magic 0xf30b, not 0xf30a"},
      {"root entries", [&](uint8_t *b) { vesk_put_le16(b + flat + 2, 5); }, "/flat",
       "invalid extent: ext2 inode 13: extent node claims 5 entries, room for 4"},
      {"root depth", [&](uint8_t *b) { vesk_put_le16(b + flat + 6, 6); }, "/flat",
       "invalid extent: ext2 inode 13: extent tree of depth 6, more than 5"},
      {"leaf magic", [&](uint8_t *b) { vesk_put_le16(b + leaf, 0); }, "/deep",
       "invalid extent: ext2 inode 12: extent node magic 0x0000, not 0xf30a"},
      {"leaf entries", [&](uint8_t *b) { vesk_put_le16(b + leaf + 2, 1000); }, "/deep",
       "invalid extent: ext2 inode 12: extent node claims 1000 entries, room for 84"},
      {"leaf as deep as its index", [&](uint8_t *b) { vesk_put_le16(b + leaf + 6, 1); }, "/deep",
       "invalid extent: ext2 inode 12: extent node of depth 1 under depth 1"},
      {"index two above its leaf", [&](uint8_t *b) { vesk_put_le16(b + deep + 6, 2); }, "/deep",
       "invalid extent: ext2 inode 12: extent node of depth 0 under depth 2"},
      {"leaf past the disk", [&](uint8_t *b) { vesk_put_le32(b + deep + 12 + 4, 1u << 24); },
       "/deep",
       "invalid extent: ext2 inode 12: extent node at block 16777216 cannot be read: "
       "attempt to read or write outside of disk `mx'"},
      // The leaf's extents map blocks 0, 4, 8 ... one block each: out of
      // order or overlapping, the walk would read an extent's blocks as a
      // hole.
      {"leaf out of order", [&](uint8_t *b) { std::swap_ranges(b + leaf + 24, b + leaf + 36, b + leaf + 36); },
       "/deep",
       "invalid extent: ext2 inode 12: extent at file block 4 begins before the one before it "
       "ends, at 9"},
      {"leaf extents overlapping", [&](uint8_t *b) { vesk_put_le16(b + leaf + 24 + 4, 5); }, "/deep",
       "invalid extent: ext2 inode 12: extent at file block 8 begins before the one before it "
       "ends, at 9"},
      {"unwritten extent overlapping", [&](uint8_t *b) { vesk_put_le16(b + leaf + 24 + 4, 32768 + 5); },
       "/deep",
       "invalid extent: ext2 inode 12: extent at file block 8 begins before the one before it "
       "ends, at 9"},
      // A length of 0 is neither a written extent (1 to 32768 blocks) nor
      // an unwritten one (32769 and up): Linux refuses the inode.
      {"root extent of length 0", [&](uint8_t *b) { vesk_put_le16(b + flat + 12 + 4, 0); }, "/flat",
       "invalid extent: ext2 inode 13: extent at file block 0 of length 0"},
      {"leaf extent of length 0", [&](uint8_t *b) { vesk_put_le16(b + leaf + 24 + 4, 0); }, "/deep",
       "invalid extent: ext2 inode 12: extent at file block 4 of length 0"},
      {"index entries not increasing",
       [&](uint8_t *b) {
         vesk_put_le16(b + deep + 2, 2);
         memcpy(b + deep + 24, b + deep + 12, 12);
       },
       "/deep",
       "invalid extent: ext2 inode 12: index entry at file block 0 does not come after the one "
       "before it, at 0"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data());
    attach(bytes);
    EXPECT_EQ(read(c.path), "!" + std::string(c.message));
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }

  // With metadata checksums, a leaf out of order under a checksum that
  // matches is refused all the same.
  bytes = vesk_image_bytes("ext/ext4-extent-edge.img.zst");
  uint8_t *b = bytes.data();
  ASSERT_TRUE(vesk_le32(b + sb + 100) & 0x400);
  std::swap_ranges(b + leaf + 24, b + leaf + 36, b + leaf + 36);
  // The leaf's checksum: over the volume's UUID, the inode's number and
  // generation, then the node up to its room for entries.
  uint8_t number[4];
  vesk_put_le32(number, 12);
  uint32_t c = vesk_getcrc32c(vesk_getcrc32c(0, b + sb + 104, 16), number, 4);
  c = vesk_getcrc32c(c, b + at["inode /deep"] + 100, 4);
  const size_t tail = 12 + 12 * (size_t) vesk_le16(b + leaf + 4);
  vesk_put_le32(b + leaf + tail, ~vesk_getcrc32c(c, b + leaf, tail));
  attach(bytes);
  EXPECT_EQ(read("/deep"), "!invalid extent: ext2 inode 12: extent at file block 4 begins "
                           "before the one before it ends, at 9");
}

// Where mke2fs put things (without meta_bg): the byte of a group's
// descriptor and of an inode, and the inode a directory entry names (the
// first entry holding `entry`: name length, file type and name, as stored).
size_t desc_at(const std::vector<unsigned char> &img, uint32_t group)
{
  const unsigned char *super = &img[sb];
  uint32_t bs = 1024u << vesk_le32(super + 24);
  size_t size = (vesk_le32(super + 96) & 0x80) ? vesk_le16(super + 254) : 32;
  return (size_t) (vesk_le32(super + 20) + 1) * bs + size * group;
}

size_t inode_at(const std::vector<unsigned char> &img, uint32_t ino)
{
  const unsigned char *super = &img[sb];
  uint32_t bs = 1024u << vesk_le32(super + 24), per_group = vesk_le32(super + 40);
  size_t desc = desc_at(img, (ino - 1) / per_group);
  return (size_t) vesk_le32(&img[desc + 8]) * bs
         + (size_t) ((ino - 1) % per_group) * vesk_le16(super + 88);
}

size_t find_in(const std::vector<unsigned char> &img, const std::string &what)
{
  size_t at = std::string((const char *) img.data(), img.size()).find(what);
  EXPECT_NE(at, std::string::npos) << what;
  return at;
}

uint32_t entry_ino(const std::vector<unsigned char> &img, const std::string &entry)
{
  return vesk_le32(&img[find_in(img, entry) - 6]);
}

size_t inode_of_entry(const std::vector<unsigned char> &img, const std::string &entry)
{
  return inode_at(img, entry_ino(img, entry));
}

// Volumes of mke2fs -d changed with debugfs -w into shapes Linux checks
// where no checksum tells (ext2-damaged, see fixtures/ext/make_images.py),
// read as a read-only mount of Linux reads them, and failing where it
// fails:
// - /typed, an entry typed "regular file" over a symbolic link's inode, is
//   the link (what a file is comes from its inode);
// - /holey, a directory whose second block is a hole, lists the names of
//   its other blocks (the 32 Linux lists) and then fails; a name after
//   the hole is found, one not found may have been in the hole;
// - /hashed, hashed, with a leaf block a hole: Linux lists up to the hole
//   in hash order (23 names) and fails; here every name of the other
//   blocks (the 37 debugfs lists), then the same failure.
TEST_F(Ext2Volume, StructureLinuxChecksWithoutChecksums)
{
  attach(vesk_image_bytes("ext/ext2-damaged.img.zst"));
  EXPECT_EQ(read("/typed"), "hello world\n");
  struct {
    const char *dir;
    uint64_t hole;
    size_t listed;
    const char *found, *lost;
  } dirs[] = {
      {"/holey", 1, 32, "entry-with-a-longish-name-60", "entry-with-a-longish-name-40"},
      {"/hashed", 2, 37, "entry-with-a-longish-name-60", "entry-with-a-longish-name-5"},
  };
  const std::string base = "entry-with-a-longish-name-";
  for (auto &d : dirs) {
    SCOPED_TRACE(d.dir);
    const uint32_t ino = entry_ino(original("ext/ext2-damaged.img.zst"),
                                   std::string(1, (char) (strlen(d.dir) - 1)) + "\x02" + (d.dir + 1));
    const std::string refusal =
        "ext2 directory " + std::to_string(ino) + " has a hole at block " + std::to_string(d.hole);
    std::vector<std::string> listed;
    EXPECT_EQ(dir(d.dir,
                  [](const char *name, const vesk_dir_entry_info *, void *data) {
                    if (name[0] != '.')
                      ((std::vector<std::string> *) data)->push_back(name);
                    return 0;
                  },
                  &listed),
              vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, refusal);
    EXPECT_EQ(listed.size(), d.listed);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
    EXPECT_EQ(std::count(listed.begin(), listed.end(), d.found), 1);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), d.lost), 0);
    EXPECT_NE(read(std::string(d.dir) + "/" + d.found).substr(0, 1), "!");
    EXPECT_EQ(read(std::string(d.dir) + "/" + d.lost), "!" + refusal);
  }
}

// The groups are checked once per volume as its bytes stand: a descriptor
// changed under a volume found sound, written behind the driver's back and
// the disk dropped, is refused on the next mount, and the volume mended
// mounts again.
TEST_F(Ext2Volume, GroupsFoundSoundServeOnlyTheirBytes)
{
  auto bytes = vesk_image_bytes("ext/ext4-extent-edge.img.zst");
  no_checksums(bytes);
  attach(bytes);
  const size_t table = desc_at(bytes, 0) + 8;
  const uint8_t zero[4] = {};
  struct {
    const uint8_t *put;
    std::string want;
  } steps[] = {
      {nullptr, "vesk-ext4"},
      {zero, "!ext2 group 0: inode table at block 0 (16 blocks), outside blocks 2 to 2047 of the "
             "volume"},
      {&bytes[table], "vesk-ext4"},
  };
  for (auto &st : steps) {
    if (st.put) {
      vesk_memdisk_put(mem, table, st.put, 4);
      vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
    }
    EXPECT_EQ(label(), st.want);
  }
}

// A block-mapped file of 1 KiB blocks maps 12 + 256 + 256^2 + 256^3 blocks:
// past a file whose size (changed) reaches beyond them, the last one reads
// as a hole, the next is refused.
TEST_F(Ext2Volume, BlockMapEndsAfterTripleIndirect)
{
  auto bytes = vesk_image_bytes("ext/ext3-blockmap-1k.img.zst");
  size_t inode = inode_of_entry(bytes, std::string("\x08\x01hostname"));
  vesk_put_le32(&bytes[inode + 108], 8);  // 32 GiB
  attach(bytes);
  const uint64_t mapped = 12 + 256 + 256 * 256 + 256ull * 256 * 256;
  struct {
    uint64_t block;
    std::string want;
  } rows[] = {
      {0, "v"},
      {mapped - 1, std::string(1, '\0')},
      {mapped, "!ext2fs doesn't support quadruple indirect blocks"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.block);
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open("(mx)/etc/hostname", 0));
    ASSERT_TRUE(f) << vesk_errmsg;
    char c;
    vesk_file_seek(f.get(), r.block * 1024);
    vesk_ssize_t got = vesk_file_read(f.get(), &c, 1);
    EXPECT_EQ(got == 1 ? std::string(1, c) : "!" + std::string(vesk_errmsg), r.want);
  }
}

// An entry whose inode cannot be read (its number lies past the volume's
// inodes). With file types in the entries the listing goes on, gives that
// entry no time, and then fails with that error; without (revision 0) its
// kind is unknown, and the listing ends there with that error, after the
// entries before it.
TEST_F(Ext2Volume, ListingPastAnUnreadableInode)
{
  struct {
    const char *image;
    uint8_t type_byte;  // after the name length: the file type, or the
                        // high byte of a 16-bit name length
    int status;
    std::vector<std::string> listed;  // '-' marks an entry without time
  } cases[] = {
      {"ext/ext4-default.img.zst", 1, vesk_err_fs_invalid, {".", "..", "-hostname", "os-release"}},
      {"ext/ext2-rev0.img.zst", 0, vesk_err_fs_invalid, {".", ".."}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    auto bytes = vesk_image_bytes(c.image);
    no_checksums(bytes);
    const std::string entry = std::string("\x08") + (char) c.type_byte + "hostname";
    size_t at = std::string((const char *) bytes.data(), bytes.size()).find(entry);
    ASSERT_NE(at, std::string::npos);
    vesk_put_le32(bytes.data() + at - 6, 0xFFFFFF00);
    attach(bytes);
    std::vector<std::string> listed;
    int status = list_marking_times("/etc", &listed);
    EXPECT_EQ(status, c.status) << vesk_errmsg;
    if (c.status) {
      EXPECT_STREQ(vesk_errmsg, "ext2 inode 4294967040: number out of range 1 to 4096");
    }
    EXPECT_EQ(listed, c.listed);
  }
}

// A record runs to the next one within its block, and a block of entries
// ends where its last record does; a record is 12 bytes at least (a
// header and a name of one byte), a multiple of 4, and holds its name,
// deleted ones too: the records Linux refuses as it reads them. One field
// changed in a record of /many (a hashed directory of 300 entries over
// 1 KiB blocks, e2fsck -fD; ext4 and ext3 without metadata checksums), or
// its whole block zeroed, must neither carry the listing into the middle
// of other records nor end it quietly: the listing gives the entries
// before the damage and ends with an error naming the directory, the
// block, the entry, the field and its limit, and so does a lookup the
// index sends into that block.
TEST_F(Ext2Volume, RecordsStayWithinTheirBlock)
{
  for (const char *image : {"ext/ext4-uninit-bg.img.zst", "ext/ext3-blockmap-1k.img.zst"}) {
    SCOPED_TRACE(image);
    const std::vector<unsigned char> orig = vesk_image_bytes(image);
    attach(orig);
    const std::vector<std::string> intact = names("/many");
    ASSERT_EQ(intact.size(), 300u);
    const uint32_t many = entry_ino(orig, "\x04\x02many");
    // An entry that is neither the first nor the last of its block.
    std::string name;
    size_t rec = 0, off = 0;
    unsigned rec_len = 0;
    for (int i = 123; name.empty(); i++) {
      char n[24];
      snprintf(n, sizeof n, "entry-%04d", i);
      rec = find_in(orig, std::string("\x0a\x01") + n) - 6;
      off = rec % 1024;
      rec_len = vesk_le16(&orig[rec + 4]);
      if (off > 0 && off + rec_len < 1024)
        name = n;
    }
    const size_t before = std::find(intact.begin(), intact.end(), name) - intact.begin();
    ASSERT_LT(before, intact.size());
    // The first entry of its block (e2fsck starts each with a live one).
    const size_t block = rec - off;
    const std::string first((const char *) &orig[block + 8], orig[block + 6]);
    const size_t block_before = std::find(intact.begin(), intact.end(), first) - intact.begin();
    ASSERT_LT(block_before, before);
    enum listed_upto { up_to_the_record, through_the_record, up_to_its_block };
    struct {
      const char *what;
      std::function<void(uint8_t *)> damage;
      std::string message;  // after "ext2 directory N block B, entry at byte P"
      listed_upto upto;
    } cases[] = {
        {"record across the end of its block",
         [&](uint8_t *b) { vesk_put_le16(b + rec + 4, (uint16_t) (1024 - off + 116)); },
         ": record length " + std::to_string(1024 - off + 116) + ", limit "
             + std::to_string(1024 - off),
         up_to_the_record},
        {"record shorter than its header", [&](uint8_t *b) { vesk_put_le16(b + rec + 4, 4); },
         ": record length 4, below the least of 12", up_to_the_record},
        {"record of a header and no name", [&](uint8_t *b) { vesk_put_le16(b + rec + 4, 8); },
         ": record length 8, below the least of 12", up_to_the_record},
        {"record length 0", [&](uint8_t *b) { vesk_put_le16(b + rec + 4, 0); },
         ": record length 0, below the least of 12", up_to_the_record},
        {"record length not a multiple of 4",
         [&](uint8_t *b) { vesk_put_le16(b + rec + 4, (uint16_t) (rec_len + 2)); },
         ": record length " + std::to_string(rec_len + 2) + ", not a multiple of 4",
         up_to_the_record},
        {"name longer than its record", [&](uint8_t *b) { b[rec + 6] = (uint8_t) (rec_len - 4); },
         ": name length " + std::to_string(rec_len - 4) + ", limit " + std::to_string(rec_len - 8),
         up_to_the_record},
        {"deleted record whose name is longer than it",
         [&](uint8_t *b) {
           vesk_put_le32(b + rec, 0);
           b[rec + 6] = (uint8_t) (rec_len - 4);
         },
         ": name length " + std::to_string(rec_len - 4) + ", limit " + std::to_string(rec_len - 8),
         up_to_the_record},
        {"record leaving 4 bytes at the end of its block",
         [&](uint8_t *b) {
           size_t last = rec;
           while (last % 1024 + vesk_le16(b + last + 4) < 1024)
             last += vesk_le16(b + last + 4);
           vesk_put_le16(b + last + 4, (uint16_t) (vesk_le16(b + last + 4) - 4));
         },
         ": 4 bytes left in its block, too few for a record", through_the_record},
        {"block of zeros", [&](uint8_t *b) { memset(b + block, 0, 1024); },
         ": record length 0, below the least of 12", up_to_its_block},
    };
    std::vector<unsigned char> bytes = orig;
    for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      bytes = orig;
      c.damage(bytes.data());
      attach(bytes);
      std::vector<std::string> listed;
      int status = dir("/many",
                       [](const char *n, const vesk_dir_entry_info *, void *data) {
                         if (n[0] != '.')
                           ((std::vector<std::string> *) data)->push_back(n);
                         return 0;
                       },
                       &listed);
      EXPECT_EQ(status, vesk_err_fs_invalid);
      const std::string msg = vesk_errmsg;
      const std::string head = "ext2 directory " + std::to_string(many) + " block ";
      EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
      EXPECT_NE(msg.find(", entry at byte "), std::string::npos) << msg;
      EXPECT_TRUE(msg.size() > c.message.size()
                  && msg.compare(msg.size() - c.message.size(), c.message.size(), c.message) == 0)
          << msg;
      const size_t upto = c.upto == up_to_its_block ? block_before
                          : c.upto == up_to_the_record ? before
                                                       : listed.size();
      ASSERT_GE(listed.size(), upto);
      ASSERT_LE(listed.size(), intact.size() - 1);
      EXPECT_EQ(listed.size(), upto);
      EXPECT_TRUE(std::equal(listed.begin(), listed.end(), intact.begin()));
      if (c.upto != through_the_record) {
        EXPECT_EQ(read("/many/" + name), "!" + msg);
      }
    }
  }
}

// That a block's records are sound is worked out once per block as its
// bytes stand, and serves only those bytes: a record changed after an
// intact listing and lookup (through the disk, or on the disk opened again)
// is refused by the next of either, as a fresh read refuses it. /many of a
// volume without metadata checksums, where that is all that is kept of
// the block.
TEST_F(Ext2Volume, RecordChangedAfterAnIntactWalk)
{
  std::vector<unsigned char> bytes = vesk_image_bytes("ext/ext4-uninit-bg.img.zst");
  const uint32_t many = entry_ino(bytes, "\x04\x02many");
  const size_t rec = find_in(bytes, "\x0a\x01" "entry-0123") - 6;
  ASSERT_EQ(vesk_le16(&bytes[rec + 4]) % 4, 0u);
  auto listing = [&] {
    if (dir("/many", [](const char *, const vesk_dir_entry_info *, void *) { return 0; }, nullptr))
      return "!" + std::string(vesk_errmsg);
    return std::string("listed");
  };
  const std::string refused = "ext2 directory " + std::to_string(many) + " block ";
  for (bool reopen : {false, true})
    for (bool lookup : {true, false}) {
      SCOPED_TRACE(std::string(lookup ? "lookup" : "listing") + (reopen ? ", opened again" : ", written"));
      attach(bytes);
      // The record's length made 2 more: no longer a multiple of 4.
      expect_change_refused(bytes, rec + 4, 0x02, reopen,
                            [&] { return lookup ? read("/many/entry-0123") : listing(); }, refused);
    }
}

// Directories of ext2-dirblocks (fixtures/ext/make_images.py): the same
// 60 names over three blocks written by debugfs, the second block of each
// changed into a shape Linux refuses as it reads it, or an intact one
// (/deleted: records deleted as Linux deletes them); /hzeros hashed, one
// leaf all zeros. The listing gives the entries before the damage, each a
// name Linux lists, and fails; a lookup finds what lies before it (and
// what the index leads to elsewhere), and fails where Linux finds the
// structure damaged ("Structure needs cleaning"), never "not found" where
// Linux finds the name. Linux's answers: ext2-dirblocks.kernel.
TEST_F(Ext2Volume, DirectoryBlocksLinuxRefuses)
{
  const std::vector<unsigned char> bytes = vesk_image_bytes("ext/ext2-dirblocks.img.zst");
  attach(bytes);
  std::map<std::string, std::set<std::string>> kernel_lists;
  std::map<std::string, std::string> kernel_lookups;
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/ext/ext2-dirblocks.kernel");
  std::string line;
  while (std::getline(in, line)) {
    auto f = vesk_split_tabs(line);
    if (f.size() == 4 && f[0] == "list") {
      ASSERT_EQ(f[2], "0") << "Linux lists " << f[1];
      std::istringstream words(f[3]);
      for (std::string w; words >> w;)
        kernel_lists[f[1]].insert(w);
    } else if (f.size() == 3 && f[0] == "lookup") {
      kernel_lookups[f[1]] = f[2];
    }
  }
  ASSERT_EQ(kernel_lists.size(), 8u);
  struct {
    const char *dir;
    const char *fault;  // after "ext2 directory N "; null: intact
    size_t listed;
  } rows[] = {
      {"/zeros", "block 1, entry at byte 1024: record length 0, below the least of 12", 27},
      {"/reclen0", "block 1, entry at byte 1060: record length 0, below the least of 12", 28},
      {"/short", "block 1, entry at byte 1060: record length 8, below the least of 12", 28},
      {"/odd", "block 1, entry at byte 1060: record length 38, not a multiple of 4", 28},
      {"/overrun", "block 1, entry at byte 1060: record length 1024, limit 988", 28},
      {"/longname", "block 1, entry at byte 1060: name length 200, limit 28", 28},
      {"/deleted", nullptr, 58},
      {"/hzeros", "block 2, entry at byte 2048: record length 0, below the least of 12", 23},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.dir);
    const std::string base = std::string(r.dir).substr(1);
    const uint32_t ino = entry_ino(bytes, std::string(1, (char) base.size()) + "\x02" + base);
    const std::string fault = r.fault ? "ext2 directory " + std::to_string(ino) + " " + r.fault : "";
    std::vector<std::string> listed;
    int status = dir(r.dir,
                     [](const char *n, const vesk_dir_entry_info *, void *data) {
                       if (n[0] != '.')
                         ((std::vector<std::string> *) data)->push_back(n);
                       return 0;
                     },
                     &listed);
    EXPECT_EQ(status, r.fault ? vesk_err_fs_invalid : 0);
    EXPECT_EQ(r.fault ? std::string(vesk_errmsg) : "", fault);
    EXPECT_EQ(listed.size(), r.listed);
    const std::set<std::string> &linux_lists = kernel_lists[r.dir];
    for (auto &n : listed)
      EXPECT_EQ(linux_lists.count(n), 1u) << n << " listed here, not by Linux";
    if (!r.fault) {
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), linux_lists);
    }
    size_t probes = 0;
    for (auto &[path, answer] : kernel_lookups) {
      if (path.rfind(std::string(r.dir) + "/", 0) != 0)
        continue;
      SCOPED_TRACE(path);
      probes++;
      const std::string got = read(path);
      const std::string name = path.substr(path.rfind('/') + 1);
      const std::string as_linux = answer == "found"    ? ""
                                   : answer == "ENOENT" ? "!file `" + path + "' not found"
                                                        : "!" + fault;
      if (std::count(listed.begin(), listed.end(), name)) {
        EXPECT_EQ(got, "");
        EXPECT_EQ(answer, "found");
      } else if (answer == "EUCLEAN" || got != as_linux) {
        EXPECT_EQ(got, "!" + fault);
        EXPECT_TRUE(r.fault);
      }
    }
    EXPECT_EQ(probes, 7u);
  }
}

// The stored checksum of a structure and the text that names it.
struct checksum_case {
  const char *what;
  const char *image;
  // Changes one byte; says which structure's checksum that breaks.
  std::function<void(std::vector<unsigned char> &, std::string *name, uint32_t *stored)> damage;
  std::string op;  // "label", "read PATH" or "list PATH"
};

std::string hex32(uint32_t v)
{
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// The first block of a directory's hash index whose "." entry names the
// directory: its root (from the start of the image) or, with `node`, an
// index block below a root (the first that an entry over the whole block
// starts, after `from`).
size_t index_block(const std::vector<unsigned char> &img, uint32_t ino, bool node, size_t from = 0)
{
  const uint32_t bs = 1024u << vesk_le32(&img[sb + 24]);
  for (size_t b = from; b + bs <= img.size(); b += bs) {
    const unsigned char *p = &img[b];
    if (!node && vesk_le32(p) == ino && vesk_le16(p + 4) == 12 && p[6] == 1 && p[8] == '.'
        && vesk_le16(p + 16) == bs - 12 && vesk_le32(p + 24) == 0 && p[29] == 8)
      return b;
    if (node && vesk_le32(p) == 0 && vesk_le16(p + 4) == bs && vesk_le16(p + 8) > 0
        && vesk_le16(p + 10) > 0 && vesk_le16(p + 10) <= vesk_le16(p + 8)
        && 16 + 8 * (size_t) vesk_le16(p + 8) <= bs)
      return b;
  }
  ADD_FAILURE() << "no index block of directory " << ino;
  return 0;
}

// One byte changed in a structure that carries a checksum, on volumes made
// by mke2fs with metadata_csum (the default): the structure is refused
// with a message naming it, its stored checksum and the computed one. The
// intact images read as their manifests say.
TEST_F(Ext2Volume, OneChangedByteFailsItsChecksum)
{
  auto inode_case = [](const char *entry) {
    return [entry = std::string(entry)](std::vector<unsigned char> &img, std::string *name,
                                         uint32_t *stored) {
      uint32_t ino = entry_ino(img, entry);
      size_t at = inode_at(img, ino);
      // The top byte of the size: a 10-byte file would read as 2^64 bytes.
      img[at + 111] ^= 0xFF;
      *name = "ext2 inode " + std::to_string(ino);
      *stored = vesk_le16(&img[at + 124]);
      if (vesk_le16(&img[sb + 88]) > 128 && vesk_le16(&img[at + 128]) >= 4)
        *stored |= (uint32_t) vesk_le16(&img[at + 130]) << 16;
    };
  };
  auto desc_case = [](std::vector<unsigned char> &img, std::string *name, uint32_t *stored) {
    size_t at = desc_at(img, 0);
    img[at + 12] ^= 0x10;  // the count of free blocks
    *name = "ext2 group descriptor 0";
    *stored = vesk_le16(&img[at + 30]);
  };
  auto leaf_case = [](std::vector<unsigned char> &img, std::string *name, uint32_t *stored) {
    const uint32_t bs = 1024u << vesk_le32(&img[sb + 24]);
    size_t at = find_in(img, "\x0a\x01" "entry-0123");
    img[at + 2] ^= 0x20;  // "Entry-0123"
    *name = "ext2 directory " + std::to_string(entry_ino(img, "\x04\x02many")) + " block ";
    *stored = vesk_le32(&img[at / bs * bs + bs - 4]);
  };
  const checksum_case cases[] = {
      {"superblock (its label)", "ext/ext4-default.img.zst",
       [](std::vector<unsigned char> &img, std::string *name, uint32_t *stored) {
         img[sb + 120] ^= 0x20;
         *name = "ext2 superblock";
         *stored = vesk_le32(&img[sb + 1020]);
       },
       "label"},
      {"group descriptor of 64 bytes", "ext/ext4-default.img.zst", desc_case, "label"},
      {"group descriptor of 32 bytes", "ext/ext4-csum-seed.img.zst", desc_case, "label"},
      {"inode of 256 bytes", "ext/ext4-default.img.zst", inode_case("\x08\x01hostname"),
       "read /etc/hostname"},
      {"inode of 128 bytes (16 bits of checksum)", "ext/ext4-csum-seed.img.zst",
       inode_case("\x08\x01hostname"), "read /etc/hostname"},
      {"directory block", "ext/ext4-1k.img.zst", leaf_case, "read /many/entry-0123"},
      {"directory block, seed in the superblock", "ext/ext4-csum-seed.img.zst", leaf_case,
       "list /many"},
      {"index root", "ext/ext4-1k.img.zst",
       [](std::vector<unsigned char> &img, std::string *name, uint32_t *stored) {
         uint32_t many = entry_ino(img, "\x04\x02many");
         size_t root = index_block(img, many, false);
         img[root + 32 + 8 + 3] ^= 0x01;  // the second pair's hash
         *name = "ext2 directory " + std::to_string(many) + " index block 0";
         *stored = vesk_le32(&img[root + 32 + 8 * (size_t) vesk_le16(&img[root + 32]) + 4]);
       },
       "read /many/entry-0007"},
      {"index node", "ext/ext4-htree-deep.img.zst",
       [](std::vector<unsigned char> &img, std::string *name, uint32_t *stored) {
         uint32_t d = entry_ino(img, "\x01\x02" "d");
         size_t node = index_block(img, d, true, index_block(img, d, false));
         img[node + 16 + 3] ^= 0x01;  // the second pair's hash
         *name = "ext2 directory " + std::to_string(d) + " index block ";
         *stored = vesk_le32(&img[node + 8 + 8 * (size_t) vesk_le16(&img[node + 8]) + 4]);
       },
       "list /d"},
      {"extent block", "ext/ext4-extent-edge.img.zst",
       [](std::vector<unsigned char> &img, std::string *name, uint32_t *stored) {
         size_t leaf = edge_layout()["leaf /deep"];
         img[leaf + 12 + 8] ^= 0x01;  // the first extent's start
         *name = "ext2 inode 12: extent node at block " + std::to_string(leaf / 1024);
         *stored = vesk_le32(&img[leaf + 12 + 12 * (size_t) vesk_le16(&img[leaf + 4])]);
       },
       "read /deep"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = original(c.image);
    std::string name;
    uint32_t stored = 0;
    c.damage(bytes, &name, &stored);
    attach(bytes);
    std::string got;
    if (c.op == "label")
      got = label();
    else if (c.op.compare(0, 5, "read ") == 0)
      got = read(c.op.substr(5));
    else
      got = list_result(c.op.substr(5));
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid) << got;
    // "!NAME[...]: checksum 0xSTORED, computed 0xCOMPUTED"
    const std::string want = ": checksum " + hex32(stored) + ", computed 0x";
    EXPECT_EQ(got.compare(0, name.size() + 1, "!" + name), 0) << got;
    size_t at = got.find(want);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.size(), at + want.size() + 8) << got;
    EXPECT_NE(got.substr(at + want.size()), hex32(stored).substr(2)) << got;
  }
}

// A structure read intact and then changed is refused on the next read,
// whether the change was written through the disk or the disk was opened
// again with other bytes: what was found sound before (its bytes, or the
// cache fill they came from) is no pass for other bytes under the same
// number.
TEST_F(Ext2Volume, ChangedAfterAnIntactReadFailsItsChecksum)
{
  const std::vector<unsigned char> intact = vesk_image_bytes("ext/ext4-default.img.zst");
  const uint32_t ino = entry_ino(intact, "\x08\x01hostname");
  const uint32_t etc = entry_ino(intact, "\x03\x02" "etc");
  struct {
    const char *what;
    size_t at;  // the byte changed, from the start of the image
    std::string name;
    bool by_label;  // else by reading the file
  } cases[] = {
      {"superblock (its label)", sb + 120, "ext2 superblock", true},
      {"group descriptor", desc_at(intact, 0) + 12, "ext2 group descriptor 0", true},
      {"inode (top byte of its size)", inode_at(intact, ino) + 111,
       "ext2 inode " + std::to_string(ino), false},
      {"directory block (a letter of the name)", find_in(intact, "\x08\x01hostname") + 2,
       "ext2 directory " + std::to_string(etc) + " block 0", false},
  };
  for (auto &c : cases)
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reopen ? ", the disk opened again" : ", written"));
      std::vector<unsigned char> bytes = intact;
      attach(bytes);
      const std::string whole = read("/etc/hostname");
      ASSERT_NE(whole.rfind("!", 0), 0u) << whole;
      ASSERT_EQ(label_status(), 0) << vesk_errmsg;
      expect_change_refused(bytes, c.at, 0x20, reopen,
                            [&] { return c.by_label ? label() : read("/etc/hostname"); },
                            c.name + ": checksum 0x");
    }
}

// An entry whose inode fails its checksum is listed without a time, the
// entries after it too, and the listing then ends with that inode's error.
TEST_F(Ext2Volume, ListingEndsWithTheErrorOfADamagedInode)
{
  auto bytes = vesk_image_bytes("ext/ext4-default.img.zst");
  uint32_t ino = entry_ino(bytes, "\x08\x01hostname");
  bytes[inode_at(bytes, ino) + 16] ^= 0x01;  // the modification time
  attach(bytes);
  std::vector<std::string> listed;
  int status = list_marking_times("/etc", &listed);
  EXPECT_EQ(status, vesk_err_fs_invalid);
  const std::string head = "ext2 inode " + std::to_string(ino) + ": checksum 0x";
  EXPECT_EQ(std::string(vesk_errmsg).rfind(head, 0), 0u) << vesk_errmsg;
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "-hostname", "os-release"}));
}

// The root of a hash index as the kernel wrote it, turning the first block
// of a directory (inode 22, generation 2889415611, of a 1 KiB volume whose
// UUID is bc75dc2c-77d0-4b57-82de-de7e5ab9bd8c) into the root: "." and
// "..", the root information, limit 123 and count 2 and the pairs, then at
// the end of the room for pairs the tail, whose reserved bytes still hold
// the old leaf's tail header (`0c 00 00 de`) and which the checksum covers
// as stored. The bytes past the pairs in use are not covered: left zero
// here, the block's last 12 bytes look like a leaf's checksum entry, which
// the directory's index flag and the root's shape overrule.
TEST(Ext2IndexBlock, KernelRootKeepsTheOldLeafTailInItsReservedBytes)
{
  using namespace vesk::ext2;
  static const uint8_t pairs[] =
      "\x16\x00\x00\x00\x0c\x00\x01\x02\x2e\x00\x00\x00\x02\x00\x00\x00"
      "\xf4\x03\x02\x02\x2e\x2e\x00\x00\x00\x00\x00\x00\x01\x08\x01\x00"
      "\x7b\x00\x02\x00\x7c\x00\x00\x00\x1a\xf5\x20\x81\x80\x00\x00\x00";
  static const uint8_t tail[] = "\x0c\x00\x00\xde\xc3\xa4\x48\xcb";
  static const uint8_t uuid[] = "\xbc\x75\xdc\x2c\x77\xd0\x4b\x57\x82\xde\xde\x7e\x5a\xb9\xbd\x8c";
  mount m{};
  m.block_size = 1024;
  m.csum = true;
  m.csum_seed = crc_on(0, uuid, 16);
  node dir{};
  dir.m = &m;
  dir.ino = 22;
  dir.inode_read = 1;
  vesk_put_le32(dir.inode + ino_generation, 2889415611u);
  struct {
    const char *what;
    size_t at;         // byte changed, or SIZE_MAX
    uint32_t flags;    // the directory's
    const char *want;  // error message's start, or "" when it passes
  } cases[] = {
      {"as written", SIZE_MAX, flag_index | flag_extents, ""},
      {"a reserved byte", 1016, flag_index | flag_extents,
       "ext2 directory 22 index block 0: checksum 0xcb48a4c3, computed 0x"},
      {"the second pair's hash", 43, flag_index | flag_extents,
       "ext2 directory 22 index block 0: checksum 0xcb48a4c3, computed 0x"},
      {"the checksum", 1020, flag_index | flag_extents,
       "ext2 directory 22 index block 0: checksum 0xcb48a4c2, computed 0xcb48a4c3"},
      // Without the flag the block is taken for the leaf it seems to be.
      {"no index flag", SIZE_MAX, flag_extents, "ext2 directory 22 block 0: checksum 0x"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t b[1024] = {};
    memcpy(b, pairs, sizeof pairs - 1);
    memcpy(b + 1016, tail, 8);
    if (c.at != SIZE_MAX)
      b[c.at] ^= 0x01;
    vesk_put_le32(dir.inode + ino_flags, c.flags);
    vesk_errno = 0;
    int err = check_dir_block(&dir, 0, b, sizeof b, 0);
    if (!*c.want) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      continue;
    }
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(std::string(vesk_errmsg).rfind(c.want, 0), 0u) << vesk_errmsg;
  }
  vesk_errno = 0;
}

}  // namespace
