// ReiserFS cases the manifests cannot state: superblocks changed in one
// field, and tree blocks of an image made by the Linux kernel
// (tests/fixtures/linuxfs/make_images.py) changed so that their levels
// loop or their items point outside the block.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <cstring>
#include <functional>

namespace {

constexpr size_t sb = 65536;
constexpr size_t bs = 4096;
const char *const image = "linuxfs/reiserfs-small.img.zst";

class ReiserfsTest : public DriverImageTest {
 protected:
  ReiserfsTest() : DriverImageTest("reiserfs") {}
};

std::string text(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
  char buf[200];
  snprintf(buf, sizeof buf, fmt, a, b, c, d);
  return buf;
}

TEST_F(ReiserfsTest, SuperblockValidation)
{
  const auto orig = vesk_image_bytes(image, 1 << 20);
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *label;
  } cases[] = {
    {"as made", [](unsigned char *) {}, "sixteen-chars-xy"},
    // Every version's magic begins with these six letters.
    {"other magic suffix", [](unsigned char *s) { memcpy(s + 52, "ReIsErXxYyZz", 12); },
     "sixteen-chars-xy"},
    {"magic", [](unsigned char *s) { s[57] = 'x'; }, "!not a ReiserFS filesystem"},
    {"block size 0", [](unsigned char *s) { vesk_put_le16(s + 44, 0); },
     "!ReiserFS block size 0 is invalid"},
    {"block size not a power of two", [](unsigned char *s) { vesk_put_le16(s + 44, 3072); },
     "!ReiserFS block size 3072 is invalid"},
    {"block size below 512", [](unsigned char *s) { vesk_put_le16(s + 44, 256); },
     "!ReiserFS block size 256 is invalid"},
    {"label of 16 bytes without NUL", [](unsigned char *s) { memcpy(s + 100, "0123456789abcdefXX", 18); },
     "0123456789abcdef"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = orig;
    c.patch(bytes.data() + sb);
    attach(bytes);
    EXPECT_EQ(label(), c.label);
  }
}

TEST_F(ReiserfsTest, ZeroUuidIsNone)
{
  auto bytes = vesk_image_bytes(image, 1 << 20);
  memset(bytes.data() + sb + 84, 0, 16);
  attach(bytes);
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  char *uuid = (char *) "unset";
  EXPECT_EQ(fs()->uuid(dev.get(), &uuid), 0);
  EXPECT_EQ(uuid, nullptr);
}

// The root (an internal block) and its first child (the leaf holding the
// root directory's items), changed in one field each.
TEST_F(ReiserfsTest, TreeBlocksAreChecked)
{
  const auto orig = vesk_image_bytes(image);
  const unsigned root = vesk_le32(orig.data() + sb + 8);
  const unsigned char *r = orig.data() + (size_t) root * bs;
  ASSERT_EQ(vesk_le16(r), 2u) << "root level";
  const unsigned nkeys = vesk_le16(r + 2);
  const unsigned leaf = vesk_le32(r + 24 + 16 * nkeys);
  const unsigned char *l = orig.data() + (size_t) leaf * bs;
  ASSERT_EQ(vesk_le16(l), 1u);
  // The root directory's directory item: key (1, 2), offset 1, type 500
  // (directory items keep the old key form).
  unsigned dir_item = 0;
  while (dir_item < vesk_le16(l + 2)
         && !(vesk_le32(l + 24 + 24 * dir_item) == 1 && vesk_le32(l + 24 + 24 * dir_item + 4) == 2
              && vesk_le32(l + 24 + 24 * dir_item + 8) == 1
              && vesk_le32(l + 24 + 24 * dir_item + 12) == 500))
    dir_item++;
  ASSERT_LT(dir_item, vesk_le16(l + 2));
  const unsigned dir_len = vesk_le16(l + 24 + 24 * dir_item + 18);
  const unsigned item0_len = vesk_le16(l + 24 + 18);
  size_t at_root = (size_t) root * bs, at_leaf = (size_t) leaf * bs;
  struct {
    const char *what;
    size_t at;
    std::function<void(unsigned char *)> patch;
    std::string message;
  } cases[] = {
    {"child as high as its parent", at_leaf, [](unsigned char *b) { vesk_put_le16(b, 2); },
     "level loop"},
    {"root above the tallest tree", at_root, [](unsigned char *b) { vesk_put_le16(b, 6); },
     text("ReiserFS block %u has level 6, at most 5", root)},
    {"more keys than fit", at_root, [](unsigned char *b) { vesk_put_le16(b + 2, 300); },
     text("ReiserFS block %u holds 300 keys, more than fit", root)},
    {"more items than fit", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 2, 1000); },
     text("ReiserFS block %u holds 1000 items, more than fit", leaf)},
    {"item past the block", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 24 + 20, 4090); },
     text("ReiserFS block %u: item 0 of %u bytes at 4090 outside the block", leaf, item0_len)},
    {"item over the headers", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 24 + 20, 30); },
     text("ReiserFS block %u: item 0 of %u bytes at 30 outside the block", leaf, item0_len)},
    {"more entries than the item holds", at_leaf,
     [&](unsigned char *b) { vesk_put_le16(b + 24 + 24 * dir_item + 16, 1000); },
     text("ReiserFS directory item of %u bytes holds 1000 entries", dir_len)},
    {"entry name before the headers", at_leaf,
     [&](unsigned char *b) {
       unsigned char *body = b + vesk_le16(b + 24 + 24 * dir_item + 20);
       vesk_put_le16(body + 12, 8);
     },
     text("ReiserFS directory entry 0: name at 8, before %u or after %u",
          16 * vesk_le16(l + 24 + 24 * dir_item + 16), dir_len)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = orig;
    c.patch(bytes.data() + c.at);
    attach(bytes);
    int err;
    auto got = list("/", &err);
    // Damage met while listing is left in the error state.
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, c.message);
  }
}

TEST_F(ReiserfsTest, SymbolicLinkSizeIsBounded)
{
  auto bytes = vesk_image_bytes(image);
  // Stat items (new format, 44 bytes) of links of 1000 bytes, outside the
  // journal.
  const unsigned journal = vesk_le32(bytes.data() + sb + 12);
  const unsigned journal_len = vesk_le32(bytes.data() + sb + 20) + 1;
  unsigned changed = 0;
  for (size_t block = 0; (block + 1) * bs <= bytes.size(); block++) {
    if (block >= journal && block < journal + journal_len)
      continue;
    unsigned char *b = bytes.data() + block * bs;
    unsigned n = vesk_le16(b + 2);
    if (vesk_le16(b) != 1 || 24 + 24 * (size_t) n > bs)
      continue;
    for (unsigned i = 0; i < n; i++) {
      unsigned char *ih = b + 24 + 24 * i;
      unsigned loc = vesk_le16(ih + 20);
      if (vesk_le64(ih + 8) != 0 || vesk_le16(ih + 18) != 44 || loc + 44 > bs)
        continue;
      if ((vesk_le16(b + loc) & 0xF000) == 0xA000 && vesk_le64(b + loc + 8) == 1000) {
        vesk_put_le64(b + loc + 8, 1ull << 40);
        changed++;
      }
    }
  }
  ASSERT_GE(changed, 1u);
  attach(bytes);
  EXPECT_EQ(read_all("/link-1000"), "!ReiserFS symbolic link of 1099511627776 bytes");
  EXPECT_EQ(read_all("/link-257"), "deep file\n");
}

// A read that starts inside the tail stored in the tree, and one that
// crosses from a block into it.
TEST_F(ReiserfsTest, ReadsAcrossBlockAndTail)
{
  attach(vesk_image_bytes(image));
  vesk_test_file_ptr f(vesk_file_open("(mx)/block-and-one", 0));
  ASSERT_TRUE(f) << vesk_errmsg;
  ASSERT_EQ(f->size, 4097u);
  std::string whole = read_all("/block-and-one");
  char buf[16];
  ASSERT_NE(vesk_file_seek(f.get(), 4090), (vesk_off_t) -1);
  ASSERT_EQ(vesk_file_read(f.get(), buf, 10), 7) << vesk_errmsg;
  EXPECT_EQ(std::string(buf, 7), whole.substr(4090));
  ASSERT_NE(vesk_file_seek(f.get(), 4096), (vesk_off_t) -1);
  ASSERT_EQ(vesk_file_read(f.get(), buf, 10), 1);
  EXPECT_EQ(buf[0], whole[4096]);
}

TEST(ReiserfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("reiserfs");
}

}  // namespace
