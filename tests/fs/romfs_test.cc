// romfs cases the manifests cannot state: image and file headers of
// genromfs images (tests/fixtures/romfs/make_images.py) changed in one
// field, their checksums mended or not, and hostile chains and names.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

const char *const aligned = "romfs/romfs-aligned.img.zst";

struct image {
  std::vector<unsigned char> b;

  explicit image(const char *rel) : b(vesk_image_bytes(rel)) {}
  uint32_t word(size_t at) const { return vesk_be32(&b[at]); }
  void set(size_t at, uint32_t v) { vesk_put_be32(&b[at], v); }
  // The header whose name is `name`: the first 16-byte aligned chunk that
  // holds it (a name comes before its data).
  size_t header(const std::string &name) const
  {
    std::vector<unsigned char> chunk(name.begin(), name.end());
    chunk.resize((name.size() / 16 + 1) * 16, 0);
    for (size_t at = 16; at + chunk.size() <= b.size(); at += 16)
      if (std::equal(chunk.begin(), chunk.end(), b.begin() + (long) at))
        return at - 16;
    ADD_FAILURE() << "no header named " << name;
    return 0;
  }
  size_t name_chunks(size_t h) const
  {
    size_t n = 1;
    while (memchr(&b[h + 16 * n], 0, 16) == nullptr)
      n++;
    return n;
  }
  // Mends the header's checksum after a change.
  void mend(size_t h)
  {
    set(h + 12, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < 16 + 16 * name_chunks(h); i += 4)
      sum += word(h + i);
    set(h + 12, 0 - sum);
  }
  void mend_image()
  {
    set(12, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i += 4)
      sum += word(i);
    set(12, 0 - sum);
  }
};

class RomfsTest : public DriverImageTest {
 protected:
  RomfsTest() : DriverImageTest("romfs") {}
};

TEST(RomfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("romfs");
}

TEST_F(RomfsTest, ImageHeaderIsChecked)
{
  struct {
    const char *what;
    std::function<void(image &)> patch;
    const char *message;  // null: mounts
  } cases[] = {
    {"total size 511", [](image &i) { i.set(8, 511); }, "too short filesystem"},
    {"total size 512", [](image &i) { i.set(8, 512); i.mend_image(); }, nullptr},
    {"magic", [](image &i) { i.b[7] = '+'; i.mend_image(); }, "not romfs"},
    {"checksum", [](image &i) { i.set(12, i.word(12) + 1); }, "checksum incorrect"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image i(aligned);
    c.patch(i);
    attach(i.b);
    int err;
    list("/", &err);
    if (!c.message) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      continue;
    }
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
}

// A file header whose checksum does not hold stops a listing; a path walk
// that meets it finds nothing.
TEST_F(RomfsTest, FileHeaderChecksum)
{
  image i(aligned);
  size_t h = i.header("deep");
  i.set(h + 12, i.word(h + 12) ^ 1);
  i.mend_image();  // the header may lie in the image's checksummed first 512 bytes
  attach(i.b);
  int err;
  list("/dir/sub", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "invalid checksum");
  EXPECT_EQ(read_all("/dir/sub/deep"), "!file `/dir/sub/deep' not found");
  // Other chains do not pass that header.
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
}

TEST_F(RomfsTest, HostileHeaders)
{
  const image orig(aligned);
  const size_t link = orig.header("link"), small = orig.header("small");
  // The last header of the root's chain.
  size_t last = 48;
  while (orig.word(last) & ~15u)
    last = orig.word(last) & ~15u;
  struct {
    const char *what;
    std::function<void(image &)> patch;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
    {"a header naming itself as the next",
     [&](image &i) { i.set(small, (uint32_t) small | (i.word(small) & 15)); i.mend(small); },
     [&] {
       int err;
       list("/", &err);
       return std::string(vesk_errmsg);
     },
     "romfs header chain returns to " + std::to_string(small)},
    {"a name running to the end of the device",
     [&](image &i) { std::fill(i.b.begin() + (long) last + 16, i.b.end(), 'x'); },
     [&] {
       int err;
       list("/", &err);
       return std::string(vesk_errmsg);
     },
     "romfs name at " + std::to_string(last + 16) + " does not end on the device of "
         + std::to_string(orig.b.size()) + " bytes"},
    {"a link of 5000 bytes", [&](image &i) { i.set(link + 8, 5000); i.mend(link); },
     [&] { return read_all("/link"); },
     "!romfs symbolic link at " + std::to_string(link) + ": size 5000, limit 4096"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image i = orig;
    c.patch(i);
    attach(i.b);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

// Hard links lead to files and directories only: one to another hard link
// or to a device node is an entry of no kind, listed but never opened.
TEST_F(RomfsTest, HardLinkTargets)
{
  const image orig(aligned);
  // Of the three names of one file, genromfs stores the data with one and
  // makes the others hard links (type 0) to it.
  std::vector<size_t> links;
  for (const char *n : {"a", "b", "c"}) {
    size_t h = orig.header(n);
    if ((orig.word(h) & 7) == 0)
      links.push_back(h);
  }
  ASSERT_EQ(links.size(), 2u);
  const size_t dev = orig.header("null");
  for (size_t to : {links[1], dev}) {
    image i = orig;
    i.set(links[0] + 4, (uint32_t) to);
    i.mend(links[0]);
    attach(i.b);
    int err;
    auto got = list("/hard", &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    std::string name((const char *) &i.b[links[0] + 16]);
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_FALSE(got[name]);
    EXPECT_EQ(read_all("/hard/" + name), "!file `/hard/" + name + "' not found");
  }
}

}  // namespace
