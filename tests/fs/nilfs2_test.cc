// NILFS2 cases the manifests cannot state: the choice between the two
// superblocks, superblocks changed in one field, and inodes of images made
// by the Linux kernel (tests/fixtures/linuxfs/make_images.py) whose B-tree
// roots or link sizes were changed.
#include "image_test.h"

#include <vesk/byteorder.h>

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
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = orig;
    c.patch(bytes.data() + primary, bytes.data() + second);
    attach(bytes);
    EXPECT_EQ(label(), c.label);
  }
}

TEST_F(Nilfs2Test, WriteTimeIsSigned32Bits)
{
  auto bytes = vesk_image_bytes(image_4k);
  for (size_t at : {primary, secondary(bytes)})
    vesk_put_le64(bytes.data() + at + 104, 0x180000000ull);
  attach(bytes);
  EXPECT_EQ(mtime(), -2147483648ll);
  bytes[primary + 6] = 0;
  bytes[secondary(bytes) + 6] = 0;
  attach(bytes);
  EXPECT_EQ(mtime(), 0);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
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
    {"root level 15", [](unsigned char *i) { i[57] = 15; }, "nilfs2 B-tree root of level 15"},
    {"root level 0", [](unsigned char *i) { i[57] = 0; }, "nilfs2 B-tree root of level 0"},
    {"root one level higher", [](unsigned char *i) { i[57]++; }, "btree level mismatch\n"},
    {"four children in a root of three", [](unsigned char *i) { vesk_put_le16(i + 58, 4); },
     "too many children"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = orig;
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
  EXPECT_EQ(read_all("/link-1000"), "!nilfs2 symbolic link of 1099511627776 bytes");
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
  snprintf(msg, sizeof msg, "nilfs2 directory entry at %zu of 4 bytes", at[0] % 4096);
  EXPECT_STREQ(vesk_errmsg, msg);
}

TEST(Nilfs2Probe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("nilfs2");
}

}  // namespace
