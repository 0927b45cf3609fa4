// NILFS2 cases the manifests cannot state: the choice between the two
// superblocks, superblocks changed in one field, inodes and B-tree nodes of
// images made by the Linux kernel (tests/fixtures/linuxfs/make_images.py)
// whose B-tree fields or link sizes were changed, lookups that resume
// where the last one found its name, and records of deleted files.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>

#include "../fixtures/capture.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

const char *const image_4k = "linuxfs/nilfs2-4k.img.zst";
const char *const image_1k = "linuxfs/nilfs2-1k.img.zst";
constexpr size_t primary = 1024;

class Nilfs2Test : public DriverImageTest {
 protected:
  Nilfs2Test() : DriverImageTest("nilfs2") {}
  int64_t mtime()
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    int64_t t = 12345;
    fs()->mtime(dev.get(), &t);
    return t;
  }
};

// What the files of /wide hold: their number and a newline.
std::string wide_content(const std::string &name)
{
  return std::to_string(std::stoi(name.substr(6, 4))) + "\n";
}

size_t secondary(const std::vector<unsigned char> &img)
{
  return (size_t) ((vesk_le64(img.data() + primary + 32) >> 12) - 1) << 12;
}

void set_label(unsigned char *sb, const char *text)
{
  memset(sb + 168, 0, 80);
  memcpy(sb + 168, text, strlen(text));
}

// Both superblocks carry a label of their own; the one chosen names it.
TEST_F(Nilfs2Test, SuperblockChoice)
{
  auto orig = vesk_image_bytes(image_4k);
  const size_t second = secondary(orig);
  // Start from two identical superblocks, told apart by their labels.
  memcpy(orig.data() + second, orig.data() + primary, 1024);
  set_label(orig.data() + primary, "primary");
  set_label(orig.data() + second, "secondary");
  const uint64_t cno = vesk_le64(orig.data() + primary + 56);
  const char *not_nilfs = "!not a nilfs2 filesystem";
  struct {
    const char *what;
    std::function<void(unsigned char *p, unsigned char *s)> patch;
    const char *label;
  } cases[] = {
    {"equal checkpoints: the primary", [](unsigned char *, unsigned char *) {}, "primary"},
    {"later checkpoint in the secondary",
     [&](unsigned char *p, unsigned char *) { vesk_put_le64(p + 56, cno - 1); }, "secondary"},
    {"later checkpoint in the primary",
     [&](unsigned char *, unsigned char *s) { vesk_put_le64(s + 56, cno - 1); }, "primary"},
    {"primary magic", [](unsigned char *p, unsigned char *) { p[6] = 0; }, "secondary"},
    {"primary revision 1", [](unsigned char *p, unsigned char *) { vesk_put_le32(p, 1); },
     "secondary"},
    // Blocks of 128 KiB: beyond the format, and each lookup buffers one.
    {"primary block size", [](unsigned char *p, unsigned char *) { vesk_put_le32(p + 20, 7); },
     "secondary"},
    // The device size then comes from the disk, which ends where it did.
    {"primary unreadable, device size from the disk",
     [](unsigned char *p, unsigned char *) { memset(p, 0, 1024); }, "secondary"},
    {"neither", [](unsigned char *p, unsigned char *s) { p[6] = 0; vesk_put_le32(s, 1); },
     not_nilfs},
    {"blocks of 2^31 bytes", [](unsigned char *p, unsigned char *s) {
       vesk_put_le32(p + 20, 21);
       vesk_put_le32(s + 20, 21);
     },
     not_nilfs},
    {"label of 80 bytes", [](unsigned char *p, unsigned char *) { memset(p + 168, 'x', 80); },
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data() + primary, bytes.data() + second);
    attach(bytes);
    EXPECT_EQ(label(), c.label);
  }
}

// The write time has 64 bits: past 2038 and 2106 too.
TEST_F(Nilfs2Test, WriteTimeHas64Bits)
{
  auto bytes = vesk_image_bytes(image_4k);
  for (size_t at : {primary, secondary(bytes)})
    vesk_put_le64(bytes.data() + at + 104, 0x180000000ull);
  attach(bytes);
  EXPECT_EQ(mtime(), 0x180000000ll);
  bytes[primary + 6] = 0;
  bytes[secondary(bytes) + 6] = 0;
  attach(bytes);
  EXPECT_EQ(mtime(), 0);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "not a nilfs2 filesystem");
}

// The way from the superblock to the latest checkpoint, changed in one
// field of both superblocks.
TEST_F(Nilfs2Test, MountFieldsAreChecked)
{
  const auto orig = vesk_image_bytes(image_4k);
  // The superblock the driver takes: the later checkpoint, the primary on
  // a tie.
  const size_t second = secondary(orig);
  const size_t chosen = vesk_le64(orig.data() + second + 56) > vesk_le64(orig.data() + primary + 56)
                            ? second
                            : primary;
  const uint64_t pseg = vesk_le64(orig.data() + chosen + 64);
  char no_blocks[100];
  snprintf(no_blocks, sizeof no_blocks, "!nilfs2 segment at %llu holds no blocks, at least 1",
           (unsigned long long) pseg);
  struct {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> patch;
    std::string label;
  } cases[] = {
    {"a segment of no blocks",
     [&](std::vector<unsigned char> &b) { vesk_put_le32(b.data() + pseg * 4096 + 40, 0); },
     no_blocks},
    {"the last segment past every block address",
     [&](std::vector<unsigned char> &b) {
       for (size_t at : {primary, secondary(b)})
         vesk_put_le64(b.data() + at + 64, 1ull << 62);
     },
     "!nilfs2 block out of range: block 4611686018427387904, limit 4503599627370495"},
    {"the last segment past the device",
     [&](std::vector<unsigned char> &b) {
       for (size_t at : {primary, secondary(b)})
         vesk_put_le64(b.data() + at + 64, b.size() / 4096);
     },
     "!not a nilfs2 filesystem: attempt to read or write outside of disk `mx'"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes);
    attach(bytes);
    EXPECT_EQ(label(), c.label);
  }
}

// Byte offsets of the 128-byte inodes of the given type and size: every
// copy, the log keeps older ones in earlier segments.
std::vector<size_t> inodes(const std::vector<unsigned char> &img, uint16_t type, uint64_t size)
{
  std::vector<size_t> out;
  for (size_t at = 0; at + 128 <= img.size(); at += 128)
    if ((vesk_le16(img.data() + at + 48) & 0xF000) == type && vesk_le64(img.data() + at + 8) == size)
      out.push_back(at);
  return out;
}

// /frag of the 1 KiB volume: a B-tree three levels high, its root in the
// inode, changed in one field.
TEST_F(Nilfs2Test, BtreeRootFieldsAreChecked)
{
  const auto orig = vesk_image_bytes(image_1k);
  const uint64_t frag_size = 2 * 300 * 4096 - 4096;
  auto at = inodes(orig, 0x8000, frag_size);
  ASSERT_FALSE(at.empty());
  for (size_t a : at)
    ASSERT_EQ(orig[a + 56] & 1, 1) << "not a B-tree";
  const unsigned level = orig[at[0] + 57];
  ASSERT_EQ(level, 3u);
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *message;
  } cases[] = {
    {"root level 15", [](unsigned char *i) { i[57] = 15; },
     "nilfs2 B-tree root of level 15, not from 1 to 14"},
    {"root level 0", [](unsigned char *i) { i[57] = 0; },
     "nilfs2 B-tree root of level 0, not from 1 to 14"},
    {"root one level higher", [](unsigned char *i) { i[57]++; }, "btree level mismatch\n"},
    {"four children in a root of three", [](unsigned char *i) { vesk_put_le16(i + 58, 4); },
     "too many children"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    for (size_t a : at)
      c.patch(bytes.data() + a);
    attach(bytes);
    EXPECT_EQ(read_all("/frag"), std::string("!") + c.message);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
  // Unchanged, the holes between its extents read as zeros.
  attach(orig);
  std::string whole = read_all("/frag");
  ASSERT_EQ(whole.size(), frag_size);
  EXPECT_EQ(whole.substr(4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(whole.substr(2 * 299 * 4096, 16), "frag 299       \n");
}

TEST_F(Nilfs2Test, SymbolicLinkSizeIsBounded)
{
  auto bytes = vesk_image_bytes(image_4k);
  auto at = inodes(bytes, 0xA000, 1000);
  ASSERT_FALSE(at.empty());
  for (size_t a : at)
    vesk_put_le64(bytes.data() + a + 8, 1ull << 40);
  attach(bytes);
  // The link's inode number, from its directory record.
  const char record[] = "\x09\x07link-1000";
  auto it = std::search(bytes.begin(), bytes.end(), record, record + 11);
  ASSERT_NE(it, bytes.end());
  char msg[100];
  snprintf(msg, sizeof msg, "!nilfs2 symbolic link inode %llu: size 1099511627776, limit 4096",
           (unsigned long long) vesk_le64(&*it - 10));
  EXPECT_EQ(read_all("/link-1000"), msg);
  EXPECT_EQ(read_all("/link-257"), "deep file\n");
}

// The entry of /etc/hostname with a record length shorter than an entry's
// head, in every copy of the directory's block.
TEST_F(Nilfs2Test, DirectoryRecordsHoldTheirHead)
{
  auto bytes = vesk_image_bytes(image_4k);
  const char name[] = "\x08\x01hostname";
  std::vector<size_t> at;
  for (auto it = bytes.begin();
       (it = std::search(it, bytes.end(), name, name + 10)) != bytes.end(); ++it)
    at.push_back((size_t) (it - bytes.begin()) - 10);
  ASSERT_FALSE(at.empty());
  for (size_t a : at)
    vesk_put_le16(bytes.data() + a + 8, 4);
  attach(bytes);
  int err;
  auto got = list("/etc", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  char msg[100];
  snprintf(msg, sizeof msg, "nilfs2 directory entry at %zu of 4 bytes, at least 12", at[0] % 4096);
  EXPECT_STREQ(vesk_errmsg, msg);
}

// Below the root of /frag's B-tree (1 KiB volume, three levels), each
// node of level 2 claims no children: the key the root found exactly leads
// nowhere.
TEST_F(Nilfs2Test, BtreeNodeWithoutChildren)
{
  auto bytes = vesk_image_bytes(image_1k);
  unsigned changed = 0;
  for (size_t at = 0; at + 1024 <= bytes.size(); at += 1024) {
    unsigned char *b = bytes.data() + at;
    unsigned n = vesk_le16(b + 2);
    if (b[0] != 0 || b[1] != 2 || n < 2 || n > 63 || vesk_le32(b + 4) != 0 || vesk_le64(b + 16))
      continue;
    bool sorted = true;
    for (unsigned i = 1; i < n && sorted; i++)
      sorted = vesk_le64(b + 16 + 8 * i) > vesk_le64(b + 8 + 8 * i);
    if (sorted) {
      vesk_put_le16(b + 2, 0);
      changed++;
    }
  }
  ASSERT_GE(changed, 1u);
  attach(bytes);
  EXPECT_EQ(read_all("/frag"), "!btree corruption\n");
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
}

// Names are looked up from where the last lookup in their directory found
// its name: in stored order every lookup resumes there at once, and any
// order, missing names and names elsewhere in the tree are answered as a
// scan from the start answers them. /wide of the 1 KiB volume is mapped by
// a B-tree.
TEST_F(Nilfs2Test, LookupsResumeWhereTheLastOneFound)
{
  for (auto [image, count] : {std::pair{image_1k, 400u}, std::pair{image_4k, 150u}}) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(image));
    const std::vector<std::string> wide = names_in_order("/wide");  // stored order
    ASSERT_EQ(wide.size(), count);
    const std::string w40(40, 'w');
    std::string log = read_every_name("/wide", wide, wide_content, "nilfs2",
                                      {"entry-0001-" + w40 + "x", "entry-0001-" + w40.substr(1),
                                       "ENTRY-0001-" + w40, "entry"});
    // Every lookup in /wide but the first resumed; so did every lookup of
    // "wide" in the root (the listing looked it up first).
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 2 * count - 1) << log.substr(0, 300);
    EXPECT_EQ(vesk_count_in(log, "lookup in directory 2 resumes at"), count);
    const std::pair<const char *, const char *> tree[] = {
        {"/etc/hostname", "vesk-demo\n"},
        {"/link-257", "deep file\n"},
        {"/dir/link-up/os-release", "NAME=\"vesk test\"\nID=vesk\n"},
        {"/wide/../wide/entry-0007-wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww", "7\n"},
        {"/gone", "!file `/gone' not found"},
    };
    for (auto &[path, text] : tree)
      EXPECT_EQ(read_all(path), text) << path;
  }
}

// A deleted record is merged into the one before it in its block, its
// bytes left in place. Deleted after a lookup found it there (with the
// record after it), neither is found any more, and the records around them
// still are.
TEST_F(Nilfs2Test, RecordsMergedAfterTheLookupThatFoundThem)
{
  const auto bytes = vesk_image_bytes(image_4k);
  attach(bytes);
  const std::vector<std::string> wide = names_in_order("/wide");
  ASSERT_EQ(read_all("/wide/" + wide[100]), wide_content(wide[100]));
  // Every copy of the record before it that the log holds, followed by
  // the two records to go.
  auto records = [&](const std::string &name) {
    std::vector<size_t> at;
    std::string head = std::string(1, (char) name.size()) + '\x01' + name;
    for (auto it = bytes.begin();
         (it = std::search(it, bytes.end(), head.begin(), head.end())) != bytes.end(); ++it)
      at.push_back((size_t) (it - bytes.begin()) - 10);
    return at;
  };
  auto rec_len = [&](size_t at) { return vesk_le16(bytes.data() + at + 8); };
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  unsigned merged = 0;
  const auto gone_at = records(wide[100]), next_at = records(wide[101]);
  for (size_t before : records(wide[99])) {
    size_t gone = before + rec_len(before), next = gone + rec_len(gone);
    if (std::count(gone_at.begin(), gone_at.end(), gone) && next / 4096 == before / 4096
        && std::count(next_at.begin(), next_at.end(), next)) {
      uint8_t len[2];
      vesk_put_le16(len, (uint16_t) (next + rec_len(next) - before));
      ASSERT_EQ(vesk_disk_write(dev->disk, 0, before + 8, 2, len), 0) << vesk_errmsg;
      merged++;
    }
  }
  ASSERT_GE(merged, 1u);

  for (size_t i : {101, 100})
    EXPECT_EQ(read_all("/wide/" + wide[i]), "!file `/wide/" + wide[i] + "' not found");
  for (size_t i : {102, 99})
    EXPECT_EQ(read_all("/wide/" + wide[i]), wide_content(wide[i]));
  EXPECT_EQ(names_in_order("/wide").size(), wide.size() - 2);
}

// /d of nilfs2-deleted held f0.txt ... f999.txt; Linux removed every third
// (tests/fixtures/linuxfs/make_deleted.py). The records of f339.txt and
// f849.txt began their blocks and keep their names with inode number 0:
// like every other removed name they are neither listed nor found, and
// lookups resuming across them find the names after them. (The manifest
// test reads every file.)
TEST_F(Nilfs2Test, RecordsOfInodeZeroNameNoFile)
{
  attach(vesk_image_bytes("linuxfs/nilfs2-deleted.img.zst"));
  std::vector<std::string> want;
  for (int i = 1; i < 1000; i++)
    if (i % 3)
      want.push_back("f" + std::to_string(i) + ".txt");
  EXPECT_EQ(names_in_order("/d"), want);
  // In stored order across each record of inode 0, then the removed names.
  for (int i : {334, 335, 337, 338, 340, 341, 343, 844, 845, 847, 848, 850, 851})
    EXPECT_EQ(read_all("/d/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  for (const char *gone : {"f339.txt", "f849.txt", "f0.txt", "f342.txt", "f999.txt"})
    EXPECT_EQ(read_all(std::string("/d/") + gone), "!file `/d/" + std::string(gone) + "' not found");
}

TEST(Nilfs2Probe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("nilfs2");
}

}  // namespace
