// CBFS cases the manifests cannot state: the master header and entry
// headers of an image made by cbfstool (tests/fixtures/cbfs/make_images.py)
// changed in one field, and lookups that resume where the last one found
// its name.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace {

const char *const x86 = "cbfs/cbfs-x86.img.zst";

struct rom {
  std::vector<unsigned char> b;
  size_t master;  // the master header

  rom() : b(vesk_image_bytes(x86))
  {
    master = b.size() + (size_t) (int32_t) vesk_le32(&b[b.size() - 4]);
  }
  void set(size_t at, uint32_t v) { vesk_put_be32(&b[at], v); }
  uint32_t word(size_t at) const { return vesk_be32(&b[at]); }
  // The entry header named `name`.
  size_t entry(const std::string &name) const
  {
    for (size_t at = 0; at + 24 + name.size() < b.size(); at += 64)
      if (memcmp(&b[at], "LARCHIVE", 8) == 0 && memcmp(&b[at + 24], name.c_str(), name.size() + 1) == 0)
        return at;
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
};

class CbfsTest : public DriverImageTest {
 protected:
  CbfsTest() : DriverImageTest("cbfs") {}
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

// The files of a listing in its order.
int collect_order(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  if (!info->is_dir)
    ((std::vector<std::string> *) data)->push_back(name);
  return 0;
}

// After a listing, each lookup starts where the last one found its name:
// in listed order every one but the first resumes at once, and every
// order reads what a walk from the first entry reads. A name stored twice
// (an entry renamed to an earlier one's name) is always the first one's.
TEST_F(CbfsTest, LookupsResumeWhereTheLastFound)
{
  const rom orig;
  const size_t odd = orig.entry("odd-size");
  struct {
    const char *what;
    std::function<void(rom &)> patch;
  } cases[] = {
    {"as made", [](rom &) {}},
    {"an entry renamed to an earlier one's name",
     [&](rom &r) { memcpy(&r.b[odd + 24], "config", 7); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    rom r = orig;
    c.patch(r);
    attach(r.b);
    // Before any listing every lookup walks from the first entry.
    std::vector<std::string> order;
    {
      vesk_test_device_ptr dev(vesk_device_open("mx"));
      ASSERT_EQ(fs()->dir(dev.get(), "/", collect_order, &order), 0);
    }
    attach(r.b);
    std::map<std::string, std::string> walked;
    for (auto &n : order)
      walked[n] = read_all("/" + n);
    ASSERT_EQ(walked.at("config"), "CONFIG_VESK=y\n");
    std::vector<std::string> again;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    ASSERT_EQ(fs()->dir(dev.get(), "/", collect_order, &again), 0);
    ASSERT_EQ(again, order);
    std::string log = vesk_debug_lines("cbfs", [&] {
      for (auto &n : order)
        EXPECT_EQ(read_all("/" + n), walked[n]) << n;
      for (auto it = order.rbegin(); it != order.rend(); ++it)
        EXPECT_EQ(read_all("/" + *it), walked[*it]) << *it;
      EXPECT_EQ(read_all("/no-such-entry"), "!file `/no-such-entry' not found");
    });
    // Every lookup of a name stored once after the first.
    size_t once = (size_t) std::count_if(order.begin(), order.end(), [&](auto &n) {
      return std::count(order.begin(), order.end(), n) == 1;
    });
    EXPECT_EQ(vesk_count(log, "resumes at"), 2 * once);
    EXPECT_EQ(vesk_count(log, "no longer matches"), 0u);
  }
}

}  // namespace
