// romfs cases the manifests cannot state: image and file headers of
// genromfs images (tests/fixtures/romfs/make_images.py) changed in one
// field, their checksums mended or not, hostile chains and names, and
// lookups that resume where the last one in the directory found its name.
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
  // The headers of the chain that starts at h, in chain order.
  std::vector<size_t> chain(size_t h) const
  {
    std::vector<size_t> out;
    for (; h != 0 && out.size() < b.size() / 16; h = word(h) & ~15u)
      out.push_back(h);
    return out;
  }
  // Where the first file header lies: after the volume name.
  size_t first_header() const { return (16 + strlen((const char *) &b[16]) + 16) & ~(size_t) 15; }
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

std::string many_content(const std::string &name)
{
  return std::to_string(std::stoi(name.substr(6))) + "\n";
}

const std::vector<std::string> not_in_many = {"entry-010", "entry-00100", "ENTRY-0001",
                                              "entry-0001x", "entry"};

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
    int code = vesk_err_fs_invalid;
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
         + std::to_string(orig.b.size()) + " bytes",
     vesk_err_range},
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
    EXPECT_EQ(vesk_errno, c.code);
  }
}

// An image cut short inside the last header of the root's chain, or inside
// its name: a name that may lie past the cut fails naming the disk's end
// (error 11), never "not found"; names before the cut read, and a name
// missing from a chain that ends before the cut is not found.
TEST_F(RomfsTest, CutImageSaysTheDiskEnds)
{
  const image orig("romfs/romfs-default.img.zst");
  const size_t last = orig.chain(orig.first_header()).back();
  const std::string last_name((const char *) &orig.b[last + 16]);
  const std::string outside = "!attempt to read or write outside of disk `mx'";
  const struct {
    size_t cut;
    std::string why;
  } cuts[] = {
    {last + 8, outside},
    {last + 18, "!romfs name at " + std::to_string(last + 16) + " does not end on the device of "
                    + std::to_string(last + 18) + " bytes"},
  };
  for (auto &c : cuts) {
    SCOPED_TRACE(c.cut);
    std::vector<unsigned char> b(orig.b.begin(), orig.b.begin() + (ptrdiff_t) c.cut);
    b.resize((c.cut + 511) & ~(size_t) 511);
    attach(b);
    vesk_memdisk_end_at(mem, c.cut);
    for (const std::string &path : {"/" + last_name, std::string("/nope")}) {
      EXPECT_EQ(read_all(path), c.why) << path;
      EXPECT_EQ(vesk_errno, vesk_err_range);
    }
    EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
    EXPECT_EQ(read_all("/dir/nope"), "!file `/dir/nope' not found");
    int err;
    list("/", &err);
    EXPECT_EQ(err, vesk_err_range);
    EXPECT_EQ("!" + std::string(vesk_errmsg), c.why);
  }
}

// A hard link to another hard link (no writer makes one) is an entry of
// no kind, listed but never found; one to a device node is that device
// node, listed and found but not opened, as the node itself.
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
    SCOPED_TRACE(to == dev ? "to a device node" : "to a hard link");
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
    EXPECT_EQ(read_all("/hard/" + name),
              "!file `/hard/" + name + (to == dev ? "' is not a regular file" : "' not found"));
  }
}

// Names are looked up from where the last lookup in their directory found
// its name: in stored order every lookup resumes there at once, and any
// order, missing names and names elsewhere in the tree are answered as a
// search of the whole chain answers them.
TEST_F(RomfsTest, LookupsResumeWhereTheLastOneFound)
{
  for (const char *rel : {"romfs/romfs-default.img.zst", aligned}) {
    SCOPED_TRACE(rel);
    const image i(rel);
    attach(i.b);
    const std::vector<std::string> many = names_in_order("/many");  // chain order
    ASSERT_EQ(many.size(), 100u);
    std::string log = read_every_name("/many", many, many_content, "romfs", not_in_many);
    // Every lookup in /many but the first resumed; so did every lookup of
    // "many" in the root (the listing looked it up first).
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 99u + 100u) << log.substr(0, 300);
    EXPECT_EQ(vesk_count_in(log, "lookup in directory " + std::to_string(i.first_header())
                                     + " resumes at"),
              100u);
    const std::pair<std::string, std::string> tree[] = {
        {"/etc/hostname", "vesk-demo\n"},
        {"/dir/sub/deep", "deep file\n"},
        {"/many/../many/entry-0007", "7\n"},
        {"/dir/up/hostname", "vesk-demo\n"},
        {"/hard/b", read_all("/hard/a")},
    };
    for (auto &[path, text] : tree)
      EXPECT_EQ(read_all(path), text) << path;
  }
}

// A chain may lead back through the image: /many's chain reversed (each
// header pointing at the one stored before it) is listed backwards, and
// every name is still found from where the last lookup ended.
TEST_F(RomfsTest, ChainRunningBackwards)
{
  image i(aligned);
  attach(i.b);
  std::vector<std::string> forwards = names_in_order("/many");
  const size_t dir = i.header("many");
  const std::vector<size_t> chain = i.chain(i.word(dir + 4));
  ASSERT_GT(chain.size(), 100u);
  for (size_t k = 1; k < chain.size(); k++)
    ASSERT_GT(chain[k], chain[k - 1]);
  i.set(dir + 4, (uint32_t) chain.back());
  i.mend(dir);
  for (size_t k = 0; k < chain.size(); k++) {
    const uint32_t before = k ? (uint32_t) chain[k - 1] : 0;
    i.set(chain[k], before | (i.word(chain[k]) & 15));
    i.mend(chain[k]);
  }
  i.mend_image();
  attach(i.b);
  const std::vector<std::string> many = names_in_order("/many");
  std::reverse(forwards.begin(), forwards.end());
  ASSERT_EQ(many, forwards);
  std::string log = read_every_name("/many", many, many_content, "romfs", not_in_many);
  EXPECT_EQ(vesk_count_in(log, "resumes at"), 99u + 100u) << log.substr(0, 300);
}

}  // namespace
