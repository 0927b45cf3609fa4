// SFS cases the manifests cannot state: root blocks changed in one field,
// the case flag, lookups that resume where the last one found its name,
// extents missing or looping, damaged B-tree nodes, looping container
// chains, object names that run past their container, and times of 0.
// The image is sfs-512 of tests/fixtures/amiga/make_images.py (512-byte
// blocks; /big lies in 1300 one-block extents under a B-tree of three
// levels); objects are found by name in the object containers.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <cstring>
#include <functional>

namespace {

const char *const image = "amiga/sfs-512.img.zst";
constexpr size_t bs = 512;

struct sfs_image {
  std::vector<unsigned char> bytes = vesk_image_bytes(image);

  unsigned char *at(size_t offset) { return bytes.data() + offset; }
  size_t extent_root() const { return vesk_be32(bytes.data() + 108); }
  // Byte offset of the object named so.
  size_t object(const std::string &name) const
  {
    for (size_t b = 1; (b + 1) * bs <= bytes.size(); b++) {
      const unsigned char *c = bytes.data() + b * bs;
      if (memcmp(c, "OBJC", 4) != 0)
        continue;
      for (size_t pos = 24; pos + 27 < bs;) {
        const char *n = (const char *) c + pos + 25;
        size_t len = strnlen(n, bs - pos - 25);
        if (len == name.size() && memcmp(n, name.data(), len) == 0)
          return b * bs + pos;
        size_t comment = strnlen(n + len + 1, bs - pos - 26 - len);
        pos = (pos + 25 + len + 1 + comment + 2) & ~(size_t) 1;
      }
    }
    ADD_FAILURE() << "no object named " << name;
    return 0;
  }
  // Byte offset of the container holding the object.
  static size_t container(size_t object) { return object / bs * bs; }
  // Byte offset of the leaf entry of the extent that starts at `start`.
  size_t leaf_entry(uint32_t start) const
  {
    for (size_t b = 1; (b + 1) * bs <= bytes.size(); b++) {
      const unsigned char *n = bytes.data() + b * bs;
      if (memcmp(n, "BNDC", 4) != 0 || !n[14])
        continue;
      for (unsigned i = 0; i < vesk_be16(n + 12); i++)
        if (vesk_be32(n + 16 + 14 * i) == start)
          return b * bs + 16 + 14 * i;
    }
    ADD_FAILURE() << "no extent at " << start;
    return 0;
  }
};

class SfsTest : public DriverImageTest {
 protected:
  SfsTest() : DriverImageTest("sfs") {}
};

TEST_F(SfsTest, RootBlockChecks)
{
  const sfs_image orig;
  const char *refused = "!not a SFS filesystem";
  struct {
    const char *what;
    std::function<void(unsigned char *rb)> patch;
    const char *label;
  } cases[] = {
    {"unchanged", [](unsigned char *) {}, "Vesk S\xc3\xa4ve"},
    {"no NUL after SFS", [](unsigned char *rb) { rb[3] = ' '; }, refused},
    {"blocks of 256 bytes", [](unsigned char *rb) { vesk_put_be32(rb + 52, 256); }, refused},
    {"blocks of 768 bytes", [](unsigned char *rb) { vesk_put_be32(rb + 52, 768); }, refused},
    {"blocks of 128 KiB", [](unsigned char *rb) { vesk_put_be32(rb + 52, 1 << 17); }, refused},
    {"root container past the disk",
     [](unsigned char *rb) { vesk_put_be32(rb + 104, 0x00FFFFFF); },
     "!not an SFS filesystem: attempt to read or write outside of disk `mx'"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sfs_image img = orig;
    c.patch(img.at(0));
    attach(img.bytes);
    EXPECT_EQ(label(), c.label);
    if (c.label != std::string(cases[0].label)) {
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    }
  }
}

// Object times are unsigned 32-bit seconds from 1978: 1978 to 2114, whole.
// /small's object: its size, then its time.
TEST_F(SfsTest, TimesReach2114)
{
  const sfs_image orig;
  auto at = vesk_field_offsets(orig.bytes, vesk_be_bytes(5000, 4), 0,
                               vesk_be_bytes(1500014708 - 252460800, 4));
  ASSERT_EQ(at.size(), 1u);
  for (auto [raw, seconds] : {std::pair<uint32_t, int64_t>{0, 252460800},
                              {0xFFFFFFFFu, 4547428095}}) {  // 2114-02-07 06:28:15
    sfs_image img = orig;
    vesk_put_be32(img.bytes.data() + at[0], raw);
    attach(img.bytes);
    int err;
    auto got = times("/", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got["small"], std::optional<int64_t>(seconds));
  }
}

TEST_F(SfsTest, CaseFlag)
{
  sfs_image img;
  attach(img.bytes);
  EXPECT_EQ(read_all("/ETC/HostName"), "vesk-sfs\n");
  img.at(0)[20] |= 0x80;
  attach(img.bytes);
  EXPECT_EQ(read_all("/ETC/HostName"), "!file `/ETC/HostName' not found");
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-sfs\n");
}

TEST_F(SfsTest, ExtentDamageIsRefused)
{
  const sfs_image orig;
  const size_t small = orig.object("small");
  const uint32_t small_first = vesk_be32(orig.bytes.data() + small + 12);
  const size_t big = orig.object("big");
  const uint32_t big_first = vesk_be32(orig.bytes.data() + big + 12);
  const uint32_t big_second = vesk_be32(orig.bytes.data() + orig.leaf_entry(big_first) + 4);
  const size_t root = orig.extent_root() * bs;
  char loop[80];
  snprintf(loop, sizeof loop, "SFS extent chain loops back to extent %u after 1 extent", small_first);
  struct {
    const char *what;
    const char *path;
    std::function<void(sfs_image &img)> patch;
    int code;
    std::string message;
  } cases[] = {
    {"size past the last extent", "/small",
     [&](sfs_image &img) { vesk_put_be32(img.at(small + 16), 6000); }, vesk_err_file_read,
     "reading a SFS block outside the extent"},
    {"an extent not in the tree", "/big",
     [&](sfs_image &img) { vesk_put_be32(img.at(img.leaf_entry(big_second)), 3); },
     vesk_err_file_read, "SFS extent not found"},
    {"entries overflow the root node", "/big",
     [&](sfs_image &img) { vesk_put_be16(img.at(root + 12), 36); }, vesk_err_file_read,
     "SFS extent not found"},
    {"leaf entries too short for their fields", "/big",
     [&](sfs_image &img) {
       size_t leaf = img.leaf_entry(big_second) / bs * bs;
       img.at(leaf)[15] = 13;
     },
     vesk_err_file_read, "SFS extent not found"},
    {"an index node that is its own child", "/big",
     [&](sfs_image &img) {
       for (unsigned i = 0; i < vesk_be16(img.at(root + 12)); i++)
         vesk_put_be32(img.at(root + 16 + 14 * i + 4), (uint32_t) (root / bs));
     },
     vesk_err_fs_invalid, "SFS extent B-tree deeper than 16 levels"},
    {"an extent that is its own successor", "/small",
     [&](sfs_image &img) {
       vesk_put_be32(img.at(small + 16), 6000);
       vesk_put_be32(img.at(img.leaf_entry(small_first) + 4), small_first);
     },
     vesk_err_fs_invalid, loop},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sfs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(read_all(c.path), "!" + c.message);
    EXPECT_EQ(vesk_errno, c.code);
  }
}

// A chain of extents fails where it would come back to an extent it
// passed, before that extent's blocks are read again; one that loops past
// the file's end is not followed. /big lies in 1300 one-block extents,
// each below the one before it; each extent's entry names the one before
// it, and a chain whose every link does so cannot loop: a link that does
// not is what has the chain walked ahead.
TEST_F(SfsTest, LoopingExtentChainsFailBeforeARepeat)
{
  const sfs_image orig;
  attach(orig.bytes);
  const std::string whole = read_all("/big");
  ASSERT_EQ(whole.size(), 665600u);
  const uint32_t first = vesk_be32(orig.bytes.data() + orig.object("big") + 12);
  std::vector<uint32_t> chain{first};
  while (chain.size() < 1300)
    chain.push_back(vesk_be32(orig.bytes.data() + orig.leaf_entry(chain.back()) + 4));
  ASSERT_EQ(vesk_be32(orig.bytes.data() + orig.leaf_entry(chain.back()) + 4), 0u);
  auto loops = [&](uint32_t to, size_t extents) {
    return whole.substr(0, extents * bs) + "!SFS extent chain loops back to extent "
           + std::to_string(to) + " after " + std::to_string(extents) + " extents";
  };
  struct {
    const char *what;
    std::function<void(sfs_image &img)> patch;
    std::string want;
  } cases[] = {
    {"back to the second extent",
     [&](sfs_image &img) { vesk_put_be32(img.at(img.leaf_entry(chain[3]) + 4), chain[1]); },
     loops(chain[1], 4)},
    {"back to the second extent, which names the loop's last as its previous",
     [&](sfs_image &img) {
       vesk_put_be32(img.at(img.leaf_entry(chain[3]) + 4), chain[1]);
       vesk_put_be32(img.at(img.leaf_entry(chain[1]) + 8), chain[3]);
     },
     loops(chain[1], 4)},
    {"back to the first extent",
     [&](sfs_image &img) { vesk_put_be32(img.at(img.leaf_entry(chain[600]) + 4), chain[0]); },
     loops(chain[0], 601)},
    {"past the file's end", [&](sfs_image &img) {
       vesk_put_be32(img.at(img.leaf_entry(chain[1299]) + 4), chain[0]); },
     whole},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sfs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(read_in_pieces("/big", bs), c.want);
  }
}

// The extents an open file found serve only until the disk is written:
// the same open file then fails, and the driver's own reads as a fresh
// open would, a chain broken as much as one mended.
TEST_F(SfsTest, ExtentsChangedUnderAnOpenFile)
{
  sfs_image img;
  const uint32_t first = vesk_be32(img.at(img.object("big") + 12));
  const size_t link = img.leaf_entry(first) + 4;  // the first extent's next
  const std::vector<unsigned char> intact(img.at(link), img.at(link) + 4);
  std::vector<unsigned char> loop(4);
  vesk_put_be32(loop.data(), first);
  expect_open_file_follows_change(img.bytes, "/big", link, loop);
  std::copy(loop.begin(), loop.end(), img.at(link));
  expect_open_file_follows_change(img.bytes, "/big", link, intact);
  attach(img.bytes);
  EXPECT_EQ(read_all("/big"),
            "!SFS extent chain loops back to extent " + std::to_string(first) + " after 1 extent");
}

// File block 0 is the object's first block: no lookup in the tree.
TEST_F(SfsTest, FirstBlockNeedsNoTree)
{
  sfs_image img;
  vesk_put_be16(img.at(img.extent_root() * bs + 12), 0xFFFF);
  attach(img.bytes);
  vesk_test_file_ptr f(vesk_file_open("(mx)/small", 0));
  ASSERT_TRUE(f);
  char buf[bs];
  EXPECT_EQ(vesk_file_read(f.get(), buf, sizeof buf), (vesk_ssize_t) sizeof buf);
  EXPECT_EQ(std::string(buf, 5), "small");
  EXPECT_EQ(vesk_file_read(f.get(), buf, 1), -1);
  EXPECT_STREQ(vesk_errmsg, "SFS extent not found");
}

TEST_F(SfsTest, ContainerDamageIsRefused)
{
  const sfs_image orig;
  const size_t entry = orig.object("entry-0000-" + std::string(40, 'w'));
  const size_t container = sfs_image::container(entry);
  const size_t hostname = orig.object("hostname");
  char loop[60], past[80];
  snprintf(loop, sizeof loop, "SFS object containers loop at block %zu", container / bs);
  snprintf(past, sizeof past, "SFS object at %zu of container %zu runs past the block",
           hostname % bs, hostname / bs);
  struct {
    const char *what;
    std::function<void(sfs_image &img)> patch;
    std::function<std::string()> run;
    const char *message;
  } cases[] = {
    {"a container that is its own successor, listed",
     [&](sfs_image &img) { vesk_put_be32(img.at(container + 16), (uint32_t) (container / bs)); },
     [&] { return list_result("/wide"); }, loop},
    {"a container that is its own successor, before the name looked up",
     [&](sfs_image &img) { vesk_put_be32(img.at(container + 16), (uint32_t) (container / bs)); },
     [&] { return read_all("/wide/entry-0299-" + std::string(40, 'w')); }, loop},
    {"a name that runs past its container",
     [&](sfs_image &img) { memset(img.at(hostname + 25), 'x', bs - hostname % bs - 25); },
     [&] { return list_result("/etc"); }, past},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sfs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(c.run(), std::string("!") + c.message);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

int collect_order(const char *name, const struct vesk_dir_entry_info *, void *data)
{
  ((std::vector<std::string> *) data)->push_back(name);
  return 0;
}

// Names are found by reading the containers in order, from where the last
// lookup in the directory found its name: in stored order each lookup
// resumes there at once; any order, case and missing names are answered
// as a scan from the start answers them.
TEST_F(SfsTest, LookupsResumeWhereTheLastFound)
{
  attach(sfs_image().bytes);
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  std::vector<std::string> wide;
  ASSERT_EQ(fs()->dir(dev.get(), "/wide", collect_order, &wide), 0);
  ASSERT_EQ(wide.size(), 300u);
  auto content = [](const std::string &n) {
    return std::to_string(std::stoi(n.substr(6, 4))) + "\n";
  };
  std::string log =
      read_every_name("/wide", wide, content, "sfs", {"entry-0300", "entry-0001", "entry"});
  // "wide" in the root every time (the listing found it first), and each
  // name in /wide but the first.
  EXPECT_EQ(vesk_count_in(log, "resumes at"), 300u + 299u);
  EXPECT_EQ(read_all("/WIDE/Entry-0042-" + std::string(40, 'W')), "42\n");
}

int collect_time(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  if (std::string(name) == "hostname")
    *(int64_t *) data = info->mtime;
  return 0;
}

TEST_F(SfsTest, TimeZeroIs1978)
{
  sfs_image img;
  vesk_put_be32(img.at(img.object("hostname") + 20), 0);
  attach(img.bytes);
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  int64_t t = -1;
  EXPECT_EQ(fs()->dir(dev.get(), "/etc", collect_time, &t), 0);
  EXPECT_EQ(t, 252460800);
}

TEST(SfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("sfs");
}

}  // namespace
