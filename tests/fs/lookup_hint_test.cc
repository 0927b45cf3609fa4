// The lookup resume hint over a fake directory: a chain of records in a
// byte range, as ext2 and most other formats store them, that a test can
// change between lookups the way a writer does. The fake counts what each
// lookup reads and records where each scan started.
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/str.h>

#include "../../fs/lookup_hint.h"

#include <map>
#include <string>
#include <vector>

namespace {

using vesk_fs_internal::hint_dir;
using vesk_fs_internal::hint_entry;
using vesk_fs_internal::hint_search;
using vesk_fs_internal::hinted_scan;

// Records chained by their lengths from byte 0; a record with an empty
// name is free space. Deleting a record merges it into the one before it
// and leaves its bytes in place (ext2 does so), so a scan that starts at
// the deleted record's own offset still reads it.
struct fake_dir {
  struct record {
    std::string name;
    uint64_t len;
  };
  std::map<uint64_t, record> bytes;  // what lies at each offset
  uint64_t size = 0;
  uint64_t block = 0;  // non-zero: scans resume at the start of a block
  uint64_t fail_at = UINT64_MAX;  // reading the record here fails

  // Counters of the last lookup.
  std::vector<uint64_t> froms;
  size_t met = 0;

  void add(const std::string &name, uint64_t len = 16)
  {
    bytes[size] = {name, len};
    size += len;
  }
  static fake_dir of(int count, uint64_t block = 0)
  {
    fake_dir d;
    d.block = block;
    for (int i = 0; i < count; i++)
      d.add(name(i));
    return d;
  }
  static std::string name(int i) { return "f" + std::to_string(i); }

  uint64_t offset_of(const std::string &name) const
  {
    for (uint64_t at = 0; at < size; at += bytes.at(at).len)
      if (bytes.at(at).name == name)
        return at;
    ADD_FAILURE() << "no record " << name;
    return 0;
  }
  // The record before `name` takes its room.
  void remove(const std::string &name)
  {
    uint64_t prev = 0;
    for (uint64_t at = 0; at < size; prev = at, at += bytes.at(at).len)
      if (bytes.at(at).name == name) {
        ASSERT_NE(at, 0u);
        bytes[prev].len += bytes[at].len;
        return;
      }
    ADD_FAILURE() << "no record " << name;
  }

  int scan(uint64_t from, hint_search &s, const std::string &want, std::string *found)
  {
    froms.push_back(from);
    for (uint64_t at = from; at < size;) {
      if (at == fail_at)
        return vesk_error(vesk_err_read_failed, "record at %llu unreadable", (unsigned long long) at);
      auto it = bytes.find(at);
      if (it == bytes.end())
        return vesk_error(vesk_err_fs_invalid, "no record at %llu", (unsigned long long) at);
      const record &r = it->second;
      if (!r.name.empty()) {
        met++;
        hint_entry e{block ? at & ~(block - 1) : at, at + r.len,
                     vesk_fs_internal::fingerprint(r.name.data(), r.name.size(), r.len), at * 3};
        if (s.visit(e, [&] {
              if (r.name == "unreadable")
                return vesk_error(vesk_err_read_failed, "bad entry"), -1;
              if (r.name != want)
                return 0;
              *found = r.name;
              return 1;
            }))
          return vesk_errno;
      }
      at += r.len;
    }
    return 0;
  }
};

hint_dir key_of(uint64_t dir, const char *driver = "fake", uint64_t volume = 7,
                uint64_t generation = 0)
{
  return {driver, {90, 1, generation}, 2048, volume, dir};
}

class LookupHint : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_fs_internal::forget_hints();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    vesk_fs_internal::forget_hints();
    vesk_errno = 0;
  }
  // The name found ("" for none), or "!" and the error message.
  static std::string find(fake_dir &d, const std::string &want, const hint_dir &key = key_of(1))
  {
    d.froms.clear();
    d.met = 0;
    std::string found;
    vesk_errno = 0;
    int err = hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &s) {
      return d.scan(from, s, want, &found);
    });
    if (err) {
      EXPECT_EQ(err, vesk_errno);
      std::string msg = "!" + std::string(vesk_errmsg);
      vesk_errno = 0;
      return msg;
    }
    return found;
  }
};

// Names looked up in their stored order cost a few entries each; in any
// other order, or when missing, every entry is still covered.
TEST_F(LookupHint, EveryOrderFindsEveryName)
{
  const int n = 200;
  fake_dir d = fake_dir::of(n);
  size_t met = 0;
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(find(d, fake_dir::name(i)), fake_dir::name(i));
    met += d.met;
  }
  EXPECT_LE(met, (size_t) 3 * n);

  for (int step : {n - 1, 7, 101}) {
    SCOPED_TRACE(step);
    for (int k = 0, i = 3; k < n; k++, i = (i + step) % n)
      ASSERT_EQ(find(d, fake_dir::name(i)), fake_dir::name(i));
  }
  // A missing name reads the directory once, in two parts round the hint.
  ASSERT_EQ(find(d, fake_dir::name(120)), fake_dir::name(120));
  EXPECT_EQ(find(d, "absent"), "");
  EXPECT_EQ(d.froms, (std::vector<uint64_t>{120 * 16, 0}));
  EXPECT_LE(d.met, (size_t) n + 1);
  // The hint stays where the last name was found; the hinted entry itself
  // is tested first (a path walk looks its parents up again and again).
  EXPECT_EQ(find(d, fake_dir::name(121)), fake_dir::name(121));
  EXPECT_EQ(d.met, 2u);
  EXPECT_EQ(find(d, fake_dir::name(121)), fake_dir::name(121));
  EXPECT_EQ(d.met, 1u);
}

// Whether the chain from byte 0 holds `name`: the truth a lookup must
// give.
bool holds(const fake_dir &d, const std::string &name)
{
  for (uint64_t at = 0; at < d.size; at += d.bytes.at(at).len)
    if (d.bytes.at(at).name == name)
      return true;
  return false;
}

// The hint's entry is met again before anything is tested: if it moved,
// changed or went, the hint is dropped and the directory read from its
// start, so every lookup answers as the directory stands now. With
// positions at block starts, an entry deleted with its bytes left in
// place is not met where it was.
TEST_F(LookupHint, ChangedDirectoryDropsTheHint)
{
  const uint64_t block = 16 * 8;
  struct {
    const char *what;
    void (*change)(fake_dir &);
    uint64_t block;
    bool dropped;
  } cases[] = {
      {"hinted entry renamed in place", [](fake_dir &d) { d.bytes[d.offset_of("f10")].name = "g10"; },
       0, true},
      {"next entry deleted into the hinted one", [](fake_dir &d) { d.remove("f11"); }, 0, true},
      {"hinted entry deleted into the one before it", [](fake_dir &d) { d.remove("f10"); }, block,
       true},
      {"hinted entry and the next deleted",
       [](fake_dir &d) {
         d.remove("f11");
         d.remove("f10");
       },
       block, true},
      {"directory cut before the hint", [](fake_dir &d) { d.size = d.offset_of("f5"); }, 0, true},
      {"entry renamed before the hint", [](fake_dir &d) { d.bytes[d.offset_of("f3")].name = "g3"; },
       0, false},
      {"entry after the hint deleted", [](fake_dir &d) { d.remove("f12"); }, block, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vesk_fs_internal::forget_hints();
    fake_dir d = fake_dir::of(40, c.block);
    ASSERT_EQ(find(d, "f10"), "f10");
    const uint64_t resumed_at = c.block ? 128 : 160;
    c.change(d);
    EXPECT_EQ(find(d, "f11"), holds(d, "f11") ? "f11" : "");
    if (c.dropped)
      EXPECT_EQ(d.froms, (std::vector<uint64_t>{resumed_at, 0}));
    else
      EXPECT_EQ(d.froms, (std::vector<uint64_t>{resumed_at}));
    for (std::string name : {"f3", "g3", "f9", "f10", "g10", "f12", "f20", "f4", "f39"})
      EXPECT_EQ(find(d, name), holds(d, name) ? name : "") << name;
    for (int i = 0; i < 40; i++)
      EXPECT_EQ(find(d, fake_dir::name(i)), holds(d, fake_dir::name(i)) ? fake_dir::name(i) : "");
  }
}

// A failure in the part after the hint decides only when the part before
// it does not hold the name; a stale hint's failure counts for nothing.
TEST_F(LookupHint, FailuresAfterTheHint)
{
  fake_dir d = fake_dir::of(40);
  ASSERT_EQ(find(d, "f20"), "f20");
  d.fail_at = d.offset_of("f30");
  EXPECT_EQ(find(d, "f25"), "f25");
  EXPECT_EQ(find(d, "f5"), "f5");  // the hint is at f25, the failure after it
  EXPECT_EQ(find(d, "f35"), "!record at 480 unreadable");
  EXPECT_EQ(find(d, "absent"), "!record at 480 unreadable");

  // A match that fails (an entry whose kind cannot be read) likewise.
  d = fake_dir::of(40);
  d.bytes[d.offset_of("f30")].name = "unreadable";
  ASSERT_EQ(find(d, "f20"), "f20");
  EXPECT_EQ(find(d, "f2"), "f2");
  ASSERT_EQ(find(d, "f25"), "f25");
  EXPECT_EQ(find(d, "absent"), "!bad entry");

  // The hinted entry cannot be read any more: read from the start.
  d = fake_dir::of(40);
  ASSERT_EQ(find(d, "f20"), "f20");
  d.fail_at = d.offset_of("f20");
  EXPECT_EQ(find(d, "f3"), "f3");
  EXPECT_EQ(d.froms, (std::vector<uint64_t>{320, 0}));
  EXPECT_EQ(find(d, "f33"), "!record at 320 unreadable");
}

// Hints belong to one directory of one volume of one driver, under one
// write generation of the disk; a few are kept, the least recently used
// giving way, and a driver's fini drops its own.
TEST_F(LookupHint, SlotsAndKeys)
{
  fake_dir d = fake_dir::of(40);
  ASSERT_EQ(find(d, "f30"), "f30");
  hint_dir other[] = {key_of(2), key_of(1, "other"), key_of(1, "fake", 8),
                      {"fake", {91, 1, 0}, 2048, 7, 1}, {"fake", {90, 2, 0}, 2048, 7, 1},
                      {"fake", {90, 1, 0}, 0, 7, 1}};
  for (const hint_dir &k : other) {
    find(d, "f31", k);
    EXPECT_EQ(d.froms, std::vector<uint64_t>{0});
  }
  find(d, "f31");
  EXPECT_EQ(d.froms, std::vector<uint64_t>{30 * 16}) << "the first directory's hint is kept";

  // The disk written: the hint, though its entry reads as it did, serves
  // no more, under the new generation nor back under the old one.
  find(d, "f20", key_of(1, "fake", 7, 5));
  EXPECT_EQ(d.froms, std::vector<uint64_t>{0});
  find(d, "f21");
  EXPECT_EQ(d.froms, std::vector<uint64_t>{0});
  find(d, "f22");
  EXPECT_EQ(d.froms, std::vector<uint64_t>{21 * 16});

  // Sixteen more directories: the first, used least recently, gives way.
  for (uint64_t dir = 100; dir < 116; dir++)
    find(d, "f5", key_of(dir));
  find(d, "f6", key_of(101));
  EXPECT_EQ(d.froms, std::vector<uint64_t>{5 * 16});
  find(d, "f6");
  EXPECT_EQ(d.froms, std::vector<uint64_t>{0});

  find(d, "f7", key_of(1, "other"));
  vesk_fs_internal::forget_hints("fake");
  find(d, "f8");
  EXPECT_EQ(d.froms, std::vector<uint64_t>{0});
  find(d, "f8", key_of(1, "other"));
  EXPECT_EQ(d.froms, std::vector<uint64_t>{7 * 16});
}

}  // namespace
