// CBFS cases the manifests cannot state: the master header and entry
// headers of an image made by cbfstool (tests/fixtures/cbfs/make_images.py)
// changed in one field, and lookups that go where a listing or an earlier
// lookup noted the names.
#include "archive_test.h"
#include "image_test.h"

#include <vesk/byteorder.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace {

const char *const x86 = "cbfs/cbfs-x86.img.zst";
// Its entries start at 0x4000 of the device.
const char *const offset = "cbfs/cbfs-offset.img.zst";

struct rom {
  std::vector<unsigned char> b;
  size_t master;  // the master header

  explicit rom(const char *image = x86) : b(vesk_image_bytes(image))
  {
    master = b.size() + (size_t) (int32_t) vesk_le32(&b[b.size() - 4]);
  }
  void set(size_t at, uint32_t v) { vesk_put_be32(&b[at], v); }
  uint32_t word(size_t at) const { return vesk_be32(&b[at]); }
  // The data of the entry header at `e`.
  std::string data(size_t e) const
  {
    return std::string((const char *) &b[e + word(e + 20)], word(e + 8));
  }
  // The entry header named `name` (the first of the name).
  size_t entry(const std::string &name) const
  {
    for (size_t at = 0; at + 24 + name.size() < b.size(); at += 64)
      if (memcmp(&b[at], "LARCHIVE", 8) == 0 && memcmp(&b[at + 24], name.c_str(), name.size() + 1) == 0)
        return at;
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
};

class CbfsTest : public ArchiveImageTest {
 protected:
  CbfsTest() : ArchiveImageTest("cbfs") {}
  std::set<std::string> names(int *err)
  {
    std::set<std::string> out;
    for (auto &[n, d] : list("/", err))
      out.insert(n);
    return out;
  }
};

TEST(CbfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("cbfs");
}

TEST_F(CbfsTest, MasterHeaderIsChecked)
{
  const size_t size = rom().b.size();
  struct {
    const char *what;
    std::function<void(rom &)> patch;
    bool mounts;
  } cases[] = {
    {"version 1", [](rom &r) { r.set(r.master + 4, 0x31313131); }, true},
    {"version 3", [](rom &r) { r.set(r.master + 4, 0x31313133); }, false},
    {"magic", [](rom &r) { r.b[r.master] = 'X'; }, false},
    {"rom size 0", [](rom &r) { r.set(r.master + 8, 0); }, false},
    {"rom larger than the device: the entries would start before it",
     [&](rom &r) { r.set(r.master + 8, (uint32_t) size * 2); }, false},
    {"boot block as large as the rom", [&](rom &r) { r.set(r.master + 12, (uint32_t) size); },
     false},
    {"offset at the rom's end", [&](rom &r) { r.set(r.master + 20, (uint32_t) size); }, false},
    {"offset and boot block past the rom's end",
     [&](rom &r) { r.set(r.master + 20, (uint32_t) size - 0x20); }, false},
    {"alignment 0", [](rom &r) { r.set(r.master + 16, 0); }, false},
    {"alignment 48", [](rom &r) { r.set(r.master + 16, 48); }, false},
    {"end pointer at the device's end", [](rom &r) { vesk_put_le32(&r.b[r.b.size() - 4], 0); },
     false},
    {"end pointer before the device",
     [&](rom &r) { vesk_put_le32(&r.b[r.b.size() - 4], (uint32_t) -(int32_t) (size + 512)); },
     false},
    {"no entry at the offset", [](rom &r) { r.set(r.master + 20, 0x10); }, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    rom r;
    c.patch(r);
    attach(r.b);
    int err;
    list("/", &err);
    if (c.mounts) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      continue;
    }
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, "not a cbfs filesystem");
  }
}

TEST_F(CbfsTest, EntryChain)
{
  const rom orig;
  const size_t config = orig.entry("config"), empty = orig.entry("empty");
  const size_t aligned = orig.entry("aligned"), odd = orig.entry("odd-size");
  const std::set<std::string> all = {"config", "dir", "fallback", "lz4-entry", "empty",
                                     std::string(100, 'n'), "odd-size", "int-entry", "aligned"};
  auto without = [&](const std::string &n) {
    auto s = all;
    s.erase(n);
    return s;
  };
  // What comes before /odd-size.
  const std::set<std::string> before = {"config", "dir", "fallback", "lz4-entry", "empty",
                                        std::string(100, 'n')};
  struct {
    const char *what;
    std::function<void(rom &)> patch;
    std::set<std::string> listed;
    std::string error;  // empty: none
  } cases[] = {
    {"unchanged", [](rom &) {}, all, ""},
    {"a name starting with NUL is no entry", [&](rom &r) { r.b[config + 24] = 0; },
     without("config"), ""},
    {"data right after the header: no name", [&](rom &r) { r.set(config + 20, 24); },
     without("config"), ""},
    {"data offset below the header's size: the name's length",
     [&](rom &r) { r.set(empty + 20, 16); }, all, ""},
    {"the boot block ends the walk",
     [&](rom &r) { r.set(r.master + 12, (uint32_t) (r.b.size() - aligned)); },
     without("aligned"), ""},
    {"neither data nor name: the walk would stay",
     [&](rom &r) { r.set(odd + 8, 0); r.set(odd + 20, 0); }, before,
     "cbfs entry at " + std::to_string(odd) + " has neither data nor name"},
    {"a name region past the archive",
     [&](rom &r) { r.set(odd + 20, 0x7FFFFFFF); }, before,
     "cbfs entry at " + std::to_string(odd) + ": name length 2147483623, limit "
         + std::to_string(orig.b.size() - orig.word(orig.master + 12) - odd - 24)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    rom r = orig;
    c.patch(r);
    attach(r.b);
    int err;
    auto got = names(&err);
    if (c.error.empty()) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      EXPECT_EQ(got, c.listed);
    } else {
      EXPECT_EQ(err, vesk_err_fs_invalid);
      EXPECT_EQ(vesk_errmsg, c.error);
      EXPECT_EQ(got, c.listed);
    }
  }
  // The data come from where the header says, whatever the alignment.
  attach(orig.b);
  EXPECT_EQ(read_all("/aligned").substr(0, 8), "aligned ");
}

// What a lookup or a listing reads of an image is noted, wherever the
// archive starts on the device: a lookup goes straight to a name read
// before, and would read on from where the notes end for another; the
// probe that chose the driver listed the root, which reads the whole
// image, so none does. Every read gives the first entry of its name (an
// entry renamed to an earlier one's name changes nothing).
TEST_F(CbfsTest, LookupsGoWhereTheNamesStand)
{
  const size_t odd = rom().entry("odd-size");
  const std::vector<std::string> stored = {"config", "lz4-entry", "empty", std::string(100, 'n'),
                                           "odd-size", "int-entry", "aligned"};
  auto renamed = stored;
  renamed[4] = "config";
  struct {
    const char *image;
    const char *what;
    std::function<void(rom &)> patch;
    std::vector<std::string> names;  // in stored order
  } cases[] = {
    {x86, "as made", [](rom &) {}, stored},
    {x86, "an entry renamed to an earlier one's name",
     [&](rom &r) { memcpy(&r.b[odd + 24], "config", 7); }, renamed},
    {offset, "entries from 0x4000", [](rom &) {},
     {"d0/entry-0", "d1/entry-1", "d0/entry-2", "d1/entry-3", "d0/entry-4"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.image) + ": " + c.what);
    rom r(c.image);
    c.patch(r);
    auto data_of = [&](const std::string &n) { return r.data(r.entry(n)); };
    attach(r.b);
    std::string log = read_every_name("", c.names, data_of, "cbfs", {"no-such-entry"});
    EXPECT_TRUE(vesk_read_on_from(log).empty()) << log;
    EXPECT_EQ(vesk_count_in(log, "archive walker"), 0u);

    attach(r.b);
    ASSERT_EQ(list_result("/"), "listed");
    EXPECT_EQ(vesk_count_in(read_every_name("", c.names, data_of, "cbfs", {"no-such-entry"}),
                            "lookup of"),
              0u);
  }
}

// ls -l opens every entry of a directory from inside its listing, wherever
// the archive starts on the device.
TEST_F(CbfsTest, LongListingOpensEveryEntryAsItGoes)
{
  for (const char *image : {x86, offset}) {
    SCOPED_TRACE(image);
    rom r(image);
    attach(r.b);
    const std::string dir = image == x86 ? "/" : "/d0";
    auto data_of = [&](const std::string &n) { return r.data(r.entry(dir == "/" ? n : "d0/" + n)); };
    expect_long_listing(dir, image == x86 ? 7 : 3, data_of);
  }
}

}  // namespace
