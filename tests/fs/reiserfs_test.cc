// ReiserFS cases the manifests cannot state: superblocks changed in one
// field, tree blocks and items of images made by the Linux kernel
// (tests/fixtures/linuxfs/make_images.py) changed so that their levels
// loop, their items point outside the block or a directory does not go
// on, and names looked up by their hash (r5, tea and rupasov volumes whose
// directories hold names of equal hash) or, where the hash does not lead
// to them, entry by entry.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>

#include "../fixtures/capture.h"

#include <cstring>
#include <functional>

namespace {

constexpr size_t sb = 65536;
constexpr size_t bs = 4096;
const char *const image = "linuxfs/reiserfs-small.img.zst";
const char *const hashes[] = {"r5", "tea", "rupasov"};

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

std::string hash_image(const std::string &hash)
{
  return "linuxfs/reiserfs-hash-" + hash + ".img.zst";
}

// Where the leaves of the tree lie (not the journal's copies, nor blocks
// of leaves that balancing left behind).
std::vector<size_t> leaves(const std::vector<unsigned char> &img)
{
  std::vector<size_t> todo{(size_t) vesk_le32(img.data() + sb + 8) * bs}, out;
  while (!todo.empty()) {
    size_t at = todo.back();
    todo.pop_back();
    const unsigned char *b = img.data() + at;
    unsigned n = vesk_le16(b + 2);
    if (vesk_le16(b) == 1)
      out.push_back(at);
    else
      for (unsigned i = 0; i <= n; i++)
        todo.push_back((size_t) vesk_le32(b + 24 + 16 * n + 8 * i) * bs);
  }
  return out;
}

// Calls fn(entry header, name) for every entry of every directory item
// (key type 500) in the leaves of the tree.
void for_each_dir_entry(std::vector<unsigned char> &img,
                        const std::function<void(unsigned char *, const std::string &)> &fn)
{
  for (size_t at : leaves(img)) {
    unsigned char *b = img.data() + at;
    unsigned n = vesk_le16(b + 2);
    for (unsigned i = 0; i < n; i++) {
      unsigned char *ih = b + 24 + 24 * i;
      unsigned count = vesk_le16(ih + 16), len = vesk_le16(ih + 18), loc = vesk_le16(ih + 20);
      if (vesk_le32(ih + 12) != 500 || loc + len > bs || 16 * count > len)
        continue;
      unsigned end = len;
      for (unsigned e = 0; e < count; e++) {
        unsigned char *deh = b + loc + 16 * e;
        unsigned name = vesk_le16(deh + 12);
        if (name > end)
          break;
        fn(deh, std::string((const char *) b + loc + name, strnlen((const char *) b + loc + name,
                                                                   end - name)));
        end = name;
      }
    }
  }
}

// What the files of the hash volumes' /collide and of /wide hold.
std::string collide_content(const std::string &name) { return name + "\n"; }
std::string wide_content(const std::string &name)
{
  return std::to_string(std::stoi(name.substr(6, 4))) + "\n";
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
     "!ReiserFS block size 0 is not a power of two from 512 to 65536"},
    {"block size not a power of two", [](unsigned char *s) { vesk_put_le16(s + 44, 3072); },
     "!ReiserFS block size 3072 is not a power of two from 512 to 65536"},
    {"block size below 512", [](unsigned char *s) { vesk_put_le16(s + 44, 256); },
     "!ReiserFS block size 256 is not a power of two from 512 to 65536"},
    {"label of 16 bytes without NUL", [](unsigned char *s) { memcpy(s + 100, "0123456789abcdefXX", 18); },
     "0123456789abcdef"},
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

// Stat data times are unsigned 32-bit seconds, 1970 to 2106, as Linux
// reads them. /small's stat item: its size, then its time 12 bytes on
// (the journal holds a copy of its block too).
TEST_F(ReiserfsTest, TimesAreUnsigned32Bits)
{
  const auto orig = vesk_image_bytes(image);
  auto at = vesk_field_offsets(orig, vesk_le_bytes(5000, 8), 12, vesk_le_bytes(1500029416, 4));
  ASSERT_FALSE(at.empty());
  for (uint32_t raw : {0x80000000u, 0xFFFFFFFFu}) {
    auto bytes = orig;
    for (size_t o : at)
      vesk_put_le32(bytes.data() + o, raw);
    attach(bytes);
    int err;
    auto got = times("/", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got["small"], std::optional<int64_t>(raw));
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
// root directory's items), changed in one field each, or with two keys
// swapped.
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
  const unsigned heads = 24 + 24 * vesk_le16(l + 2);
  // Item 0: the root directory's stat item, key (1, 2, 0, stat).
  ASSERT_EQ(vesk_le32(l + 24), 1u);
  ASSERT_EQ(vesk_le32(l + 28), 2u);
  ASSERT_EQ(vesk_le64(l + 32), 0u);
  size_t at_root = (size_t) root * bs, at_leaf = (size_t) leaf * bs;
  // Keys 0 and 1 of a block (16 bytes each, `width` apart) swapped, and
  // the refusal: "key 1 (the first) does not follow (the second)".
  auto swap_keys = [](size_t width) {
    return [width](unsigned char *b) {
      unsigned char k[16];
      memcpy(k, b + 24, 16);
      memcpy(b + 24, b + 24 + width, 16);
      memcpy(b + 24 + width, k, 16);
    };
  };
  auto swapped = [](unsigned block, const unsigned char *b, size_t width) {
    auto shown = [](const unsigned char *k) {
      return std::to_string(vesk_le32(k)) + " " + std::to_string(vesk_le32(k + 4)) + " " +
             std::to_string(vesk_le32(k + 8));
    };
    return "ReiserFS block " + std::to_string(block) + ": key 1 (" + shown(b + 24) +
           ") does not follow (" + shown(b + 24 + width) + ")";
  };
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
     text("ReiserFS block %u holds 300 keys, room for 169", root)},
    // Out of order, a search passes over what the block holds: a file's
    // data items, which would read as a hole.
    {"root keys out of order", at_root, swap_keys(16), swapped(root, r, 16)},
    {"leaf keys out of order", at_leaf, swap_keys(24), swapped(leaf, l, 24)},
    {"more items than fit", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 2, 1000); },
     text("ReiserFS block %u holds 1000 items, room for 169", leaf)},
    {"item past the block", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 24 + 20, 4090); },
     text("ReiserFS block %u: item 0 of %u bytes at 4090, outside bytes %u to 4096", leaf,
          item0_len, heads)},
    {"item over the headers", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 24 + 20, 30); },
     text("ReiserFS block %u: item 0 of %u bytes at 30, outside bytes %u to 4096", leaf,
          item0_len, heads)},
    {"stat item shorter than its data", at_leaf, [](unsigned char *b) { vesk_put_le16(b + 24 + 18, 20); },
     "ReiserFS stat item of 20 bytes, at least 44"},
    {"more entries than the item holds", at_leaf,
     [&](unsigned char *b) { vesk_put_le16(b + 24 + 24 * dir_item + 16, 1000); },
     text("ReiserFS directory item of %u bytes holds 1000 entries, room for %u", dir_len,
          dir_len / 16)},
    {"entry name before the headers", at_leaf,
     [&](unsigned char *b) {
       unsigned char *body = b + vesk_le16(b + 24 + 24 * dir_item + 20);
       vesk_put_le16(body + 12, 8);
     },
     text("ReiserFS directory entry 0: name at 8, before %u or after %u",
          16 * vesk_le16(l + 24 + 24 * dir_item + 16), dir_len)},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data() + c.at);
    attach(bytes);
    int err;
    auto got = list("/", &err);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, c.message);
  }
}

// A directory continues in the item whose key the internal block names
// next; that key must lie past the item's own, or the listing would read
// the same item again and again. /wide lies in three items, delimited by
// two keys of the root: the second made to name the first one's offset
// (with a type that sorts after it).
TEST_F(ReiserfsTest, DirectoryThatDoesNotGoOn)
{
  auto bytes = vesk_image_bytes(image);
  unsigned char *r = bytes.data() + (size_t) vesk_le32(bytes.data() + sb + 8) * bs;
  unsigned n = vesk_le16(r + 2), k = 0;
  auto key = [&](unsigned i) { return r + 24 + 16 * i; };
  while (k + 1 < n
         && !(vesk_le32(key(k) + 12) == 500 && vesk_le32(key(k + 1) + 12) == 500
              && !memcmp(key(k), key(k + 1), 8)))
    k++;
  ASSERT_LT(k + 1, n) << "no directory over three leaves";
  const uint32_t offset = vesk_le32(key(k) + 8);
  attach(bytes);
  const auto wide = names_in_order("/wide");
  ASSERT_EQ(wide.size(), 150u);
  vesk_put_le32(key(k + 1) + 8, offset);
  vesk_put_le32(key(k + 1) + 12, 0xFFFFFFFF);  // a direct item, in the old form
  attach(bytes);
  int err;
  list("/wide", &err);
  EXPECT_STREQ(vesk_errmsg, text("ReiserFS directory continues at %u, not after %u", offset,
                                 offset).c_str());
  EXPECT_EQ(err, vesk_err_fs_invalid);
}

// Items of file data changed in one field: the second of the two direct
// items that hold /link-1000's target (bytes 568 to 999, in keys of the
// old form) made empty, so it takes the read no further, or moved on, so
// its bytes no longer follow the first item's.
TEST_F(ReiserfsTest, FileItemsAreChecked)
{
  const auto orig = vesk_image_bytes(image);
  auto second_item = [](std::vector<unsigned char> &img) {
    std::vector<unsigned char *> out;
    for (size_t at : leaves(img)) {
      unsigned char *b = img.data() + at;
      for (unsigned i = 0; i < vesk_le16(b + 2); i++) {
        unsigned char *ih = b + 24 + 24 * i;
        uint32_t type = vesk_le32(ih + 12);
        if ((type == 0xFFFFFFFF || type == 0x20000000) && vesk_le32(ih + 8) == 569
            && vesk_le16(ih + 18) == 432)
          out.push_back(ih);
      }
    }
    return out;
  };
  struct {
    const char *what;
    std::function<void(unsigned char *)> patch;
    const char *message;
  } cases[] = {
    {"an empty item", [](unsigned char *ih) { vesk_put_le16(ih + 18, 0); },
     "!ReiserFS file item of 0 bytes at 568, at least 1"},
    {"an item after a gap", [](unsigned char *ih) { vesk_put_le32(ih + 8, 700); },
     "!ReiserFS file data missing at 568, items go on at 699"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    auto items = second_item(bytes);
    ASSERT_EQ(items.size(), 1u);
    c.patch(items[0]);
    attach(bytes);
    EXPECT_EQ(read_all("/link-1000"), c.message);
  }
}

TEST_F(ReiserfsTest, SymbolicLinkSizeIsBounded)
{
  auto bytes = vesk_image_bytes(image);
  // Stat items (new format, 44 bytes) of links of 1000 bytes.
  std::vector<std::pair<unsigned, unsigned>> ids;
  for (size_t at : leaves(bytes)) {
    unsigned char *b = bytes.data() + at;
    for (unsigned i = 0; i < vesk_le16(b + 2); i++) {
      unsigned char *ih = b + 24 + 24 * i;
      unsigned loc = vesk_le16(ih + 20);
      if (vesk_le64(ih + 8) != 0 || vesk_le16(ih + 18) != 44 || loc + 44 > bs)
        continue;
      if ((vesk_le16(b + loc) & 0xF000) == 0xA000 && vesk_le64(b + loc + 8) == 1000) {
        vesk_put_le64(b + loc + 8, 1ull << 40);
        ids.emplace_back(vesk_le32(ih), vesk_le32(ih + 4));
      }
    }
  }
  ASSERT_EQ(ids.size(), 1u);
  attach(bytes);
  EXPECT_EQ(read_all("/link-1000"),
            text("!ReiserFS symbolic link %u/%u: size 1099511627776, limit 4096", ids[0].first,
                 ids[0].second));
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

const char *const fallback = "leads to no entry";

// Every name of /collide is found by its hash, in each of the three hash
// functions: none falls back to reading the directory whole, though names
// share hash values (on the r5 volume a run of 64 names of one hash, over
// more than one item, so a name of a low generation lies in an item
// before the one the key search reaches). A missing name falls back.
TEST_F(ReiserfsTest, HashFindsEveryName)
{
  for (const char *hash : hashes) {
    SCOPED_TRACE(hash);
    auto bytes = vesk_image_bytes(hash_image(hash));
    // The image holds names of equal hash: entries of generation 1 and up.
    unsigned shared = 0;
    for_each_dir_entry(bytes, [&](unsigned char *deh, const std::string &) {
      shared += (vesk_le32(deh) & 0x7f) && vesk_le32(deh) > 2;
    });
    EXPECT_GE(shared, std::string(hash) == "r5" ? 63u : 8u);
    attach(bytes);
    const auto all = names_in_order("/collide");
    ASSERT_GE(all.size(), 56u);
    vesk_console_capture out;
    vesk_env_set("debug", "reiserfs");
    for (auto &n : all)
      ASSERT_EQ(read_all("/collide/" + n), collide_content(n));
    EXPECT_EQ(read_all("/collide/plain-040"), "!file `/collide/plain-040' not found");
    vesk_env_unset("debug");
    std::string log = out.take();
    EXPECT_EQ(vesk_count_in(log, fallback), 1u) << log.substr(0, 400);
    EXPECT_NE(log.find("hash of `plain-040' leads to no entry"), std::string::npos);
  }
}

// Where the hash does not lead to a name, the directory is read entry by
// entry from where the last such lookup found its name: a volume whose
// superblock names another hash function, or none the driver knows, and
// entries whose stored hash was changed. Listings and every name found
// stay as they were.
TEST_F(ReiserfsTest, DamagedHashFallsBackToTheWholeDirectory)
{
  const auto orig = vesk_image_bytes(hash_image("r5"));
  attach(orig);
  const auto all = names_in_order("/collide");
  // Each case returns how many lookups the hash fails to lead.
  struct {
    const char *what;
    std::function<size_t(std::vector<unsigned char> &)> damage;
  } cases[] = {
    // "collide" in the root too, for every name.
    {"the tea hash named",
     [&](std::vector<unsigned char> &b) {
       vesk_put_le32(b.data() + sb + 64, 1);
       return 2 * all.size();
     }},
    {"no hash named",
     [](std::vector<unsigned char> &b) {
       vesk_put_le32(b.data() + sb + 64, 0);
       return size_t(0);
     }},
    {"an unknown hash named",
     [](std::vector<unsigned char> &b) {
       vesk_put_le32(b.data() + sb + 64, 7);
       return size_t(0);
     }},
    // Raised past every other entry's hash, so only their own lookups
    // miss.
    {"stored hashes changed",
     [](std::vector<unsigned char> &b) {
       size_t changed = 0;
       for_each_dir_entry(b, [&](unsigned char *deh, const std::string &name) {
         if (name.rfind("plain-0", 0) == 0 && !(vesk_le32(deh) & 0x40000000)) {
           vesk_put_le32(deh, vesk_le32(deh) | 0x40000000);
           changed++;
         }
       });
       return changed;
     }},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    const size_t fallbacks = c.damage(bytes);
    attach(bytes);
    ASSERT_EQ(names_in_order("/collide"), all);
    vesk_console_capture out;
    vesk_env_set("debug", "reiserfs");
    for (auto &n : all)
      ASSERT_EQ(read_all("/collide/" + n), collide_content(n));
    vesk_env_unset("debug");
    std::string log = out.take();
    EXPECT_EQ(vesk_count_in(log, fallback), fallbacks) << log.substr(0, 400);
    EXPECT_EQ(vesk_count_in(log, "no longer matches"), 0u);
  }
}

// Read entry by entry (no hash named), in stored order every lookup
// resumes where the one before found its name; any order, missing names
// and names elsewhere in the tree are answered as a scan from the start
// answers them. An entry hidden since the lookup that found it is not
// found again, and the hint it left is dropped.
TEST_F(ReiserfsTest, EntryByEntryLookupsResume)
{
  auto bytes = vesk_image_bytes(image);
  vesk_put_le32(bytes.data() + sb + 64, 0);
  attach(bytes);
  const auto wide = names_in_order("/wide");
  ASSERT_EQ(wide.size(), 150u);
  const std::string w40(40, 'w');
  std::string log = read_every_name("/wide", wide, wide_content, "reiserfs",
                                    {"entry-0001-" + w40 + "x", "entry-0001-" + w40.substr(1),
                                     "ENTRY-0001-" + w40, "entry"});
  // Every lookup in /wide but the first resumed; so did every lookup of
  // "wide" in the root, (1, 2) (the listing looked it up first).
  EXPECT_EQ(vesk_count_in(log, "resumes at"), 149u + 150u) << log.substr(0, 300);
  EXPECT_EQ(vesk_count_in(log, "lookup in directory 4294967298 resumes at"), 150u);
  const std::pair<const char *, const char *> tree[] = {
      {"/etc/hostname", "vesk-demo\n"},
      {"/link-257", "deep file\n"},
      {"/dir/link-up/os-release", "NAME=\"vesk test\"\nID=vesk\n"},
      {"/unicode/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "cjk\n"},
  };
  for (auto &[path, content] : tree)
    EXPECT_EQ(read_all(path), content) << path;

  // Hidden after the lookup that found it.
  vesk_console_capture out;
  vesk_env_set("debug", "reiserfs");
  ASSERT_EQ(read_all("/wide/" + wide[100]), wide_content(wide[100]));
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  for_each_dir_entry(bytes, [&](unsigned char *deh, const std::string &name) {
    if (name == wide[100]) {
      uint8_t state[2];
      vesk_put_le16(state, vesk_le16(deh + 14) & ~4);
      ASSERT_EQ(vesk_disk_write(dev->disk, 0, (size_t) (deh + 14 - bytes.data()), 2, state), 0);
    }
  });
  EXPECT_EQ(read_all("/wide/" + wide[100]), "!file `/wide/" + wide[100] + "' not found");
  // Dropped, and the root's with it: the disk was written since.
  EXPECT_EQ(vesk_count_in(out.take(), "reading it from the start"), 2u);
  EXPECT_EQ(read_all("/wide/" + wide[101]), wide_content(wide[101]));
  EXPECT_EQ(names_in_order("/wide").size(), 149u);
  vesk_env_unset("debug");
}

TEST(ReiserfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("reiserfs");
}

}  // namespace
