// The MBR and GPT maps and the partition layer over images made by sfdisk
// and sgdisk (compared with the tools' own listings), over hand-made hostile
// images, and over small tables for the rules no tool exercises.
#include <gtest/gtest.h>

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>

#include <cstring>
// GCC 12 reports a false "may be used uninitialized" inside std::regex at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../fixtures/capture.h"
#include "../fixtures/fixture.h"
#include "hostdisk.h"

namespace {

void start_maps()
{
  vesk_part_gpt_init();
  vesk_part_msdos_init();
}

struct listed {
  std::string name;  // partition name without the disk (msdos5, msdos2,gpt1)
  uint64_t start;    // absolute, 512-byte sectors
  uint64_t length;
};

// Partitions of "sfdisk --dump" (extended ones are links, not partitions).
std::vector<listed> from_sfdisk(const std::string &text)
{
  std::vector<listed> out;
  std::regex row(R"(\.img(\d+) : start= *(\d+), size= *(\d+), type=([0-9a-f]+))");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    std::string type = (*it)[4];
    if (type == "5" || type == "f" || type == "85")
      continue;
    out.push_back({"msdos" + (*it)[1].str(), std::stoull((*it)[2]), std::stoull((*it)[3])});
  }
  return out;
}

// Partitions of "sgdisk -p", converted to 512-byte sectors.
std::vector<listed> from_sgdisk(const std::string &text)
{
  std::smatch m;
  uint64_t scale = 1;
  if (std::regex_search(text, m, std::regex(R"(Sector size \(logical[^)]*\): (\d+))")))
    scale = std::stoull(m[1]) / 512;
  std::vector<listed> out;
  std::regex row(R"(\n +(\d+) +(\d+) +(\d+) )");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    uint64_t first = std::stoull((*it)[2]), last = std::stoull((*it)[3]);
    out.push_back({"gpt" + (*it)[1].str(), first * scale, (last - first + 1) * scale});
  }
  return out;
}

int collect(const char *name, void *data)
{
  static_cast<std::vector<std::string> *>(data)->push_back(name);
  return 0;
}

std::vector<std::string> device_names()
{
  std::vector<std::string> names;
  EXPECT_EQ(vesk_device_iterate(collect, &names), 0);
  return names;
}

struct tool_case {
  const char *image;
  const char *listing;
  unsigned memdisk_shift;  // 0: attached as an image file
  const char *nested_in;   // partition holding a nested table, or null
  const char *nested_listing;
  uint64_t nested_start;
};

class ToolImages : public ::testing::TestWithParam<tool_case> {};

// Every partition the tool lists is found with its name, start and length,
// in the order the layer promises; opening it reads at its offset.
TEST_P(ToolImages, MatchTheToolsListing)
{
  const tool_case &c = GetParam();
  start_maps();
  std::string listing = vesk_fixture_text(c.listing);
  std::vector<listed> parts =
      listing.find("label: dos") != std::string::npos ? from_sfdisk(listing) : from_sgdisk(listing);
  ASSERT_GE(parts.size(), 3u);

  std::vector<listed> expected;  // in iteration order
  for (const listed &p : parts) {
    expected.push_back(p);
    if (c.nested_in && p.name == c.nested_in)
      for (listed inner : from_sgdisk(vesk_fixture_text(c.nested_listing))) {
        inner.name = p.name + "," + inner.name;
        inner.start += c.nested_start;
        expected.push_back(inner);
      }
  }

  vesk_memdisk *mem = nullptr;
  if (c.memdisk_shift) {
    std::vector<unsigned char> bytes = vesk_fixture_bytes(c.image);
    mem = vesk_memdisk_add("hd0", bytes.data(), bytes.size(), c.memdisk_shift);
  } else {
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_path(c.image).c_str()), 0) << vesk_errmsg;
  }

  // The disk, then each partition as the walk finds it.
  std::vector<std::string> want = {"hd0"};
  for (const listed &p : expected)
    want.push_back("hd0," + p.name);
  EXPECT_EQ(device_names(), want);

  for (const listed &p : expected) {
    std::string name = "hd0," + p.name;
    vesk_device *dev = vesk_device_open(name.c_str());
    ASSERT_NE(dev, nullptr) << name << ": " << vesk_errmsg;
    EXPECT_EQ(vesk_partition_get_start(dev->disk->partition), p.start) << name;
    EXPECT_EQ(vesk_disk_native_sectors(dev->disk), p.length) << name;
    char marker[32] = {};
    ASSERT_EQ(vesk_disk_read(dev->disk, 0, 0, sizeof(marker) - 1, marker), 0) << name;
    if (!c.nested_in || p.name != c.nested_in) {  // that one begins with its own table
      EXPECT_EQ(std::string(marker), "vesk:" + p.name);
    }
    // The last sector is readable, the one after it is not.
    char sector[512];
    EXPECT_EQ(vesk_disk_read(dev->disk, p.length - 1, 0, 512, sector), 0) << name;
    EXPECT_EQ(vesk_disk_read(dev->disk, p.length, 0, 1, sector), vesk_err_range) << name;
    EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of partition");
    vesk_errno = 0;
    vesk_device_close(dev);
  }
  if (mem)
    vesk_memdisk_remove(mem);
  vesk_hostdisk_detach_all();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ToolImages,
    ::testing::Values(
        tool_case{"partmaps/mbr.img.gz", "partmaps/mbr.sfdisk", 0, "msdos2",
                  "partmaps/inner-gpt.sgdisk", 4096},
        tool_case{"partmaps/gpt.img.gz", "partmaps/gpt.sgdisk", 0, nullptr, nullptr, 0},
        // A table for 4096-byte sectors: on a 512-byte handle the header is
        // found at sector 8, on a 4096-byte disk at its first native sector.
        tool_case{"partmaps/gpt4k.img.gz", "partmaps/gpt4k.sgdisk", 0, nullptr, nullptr, 0},
        tool_case{"partmaps/gpt4k.img.gz", "partmaps/gpt4k.sgdisk", 12, nullptr, nullptr, 0}),
    [](const auto &info) {
      std::string s = std::string(info.param.image).substr(9);
      s = s.substr(0, s.find('.'));
      return s + (info.param.memdisk_shift ? "_native4k" : "_file");
    });

// --- Hostile images: each ends with an error, not a hang or a crash.

struct map_result {
  vesk_partition_map *map;
  int err;
  std::string message;
};

int count_hook(vesk_disk *, const vesk_partition *, void *data)
{
  ++*static_cast<int *>(data);
  return 0;
}

map_result run_map(vesk_disk *disk, const char *name)
{
  auto *map = static_cast<vesk_partition_map *>(
      vesk_named_list_find(VESK_AS_NAMED_LIST(vesk_partition_map_list), name));
  int n = 0;
  vesk_errno = 0;
  int err = map->iterate(disk, count_hook, &n);
  map_result r{map, err, vesk_errmsg};
  vesk_errno = 0;
  return r;
}

struct hostile_case {
  const char *image;
  std::vector<std::string> names;  // what vesk_device_iterate lists
  const char *map;                 // the map whose error is checked
  int err;
  const char *message;             // a part of its message
};

class HostileImages : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileImages, EndWithAnError)
{
  const hostile_case &c = GetParam();
  start_maps();
  std::vector<unsigned char> bytes = vesk_fixture_bytes(std::string("partmaps/hostile/") + c.image);
  ASSERT_FALSE(bytes.empty());
  vesk_memdisk *mem = vesk_memdisk_add("hd0", bytes.data(), bytes.size());
  testing::internal::CaptureStderr();
  EXPECT_EQ(device_names(), c.names);
  std::string warnings = testing::internal::GetCapturedStderr();

  vesk_disk *disk = vesk_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  map_result r = run_map(disk, c.map);
  EXPECT_EQ(r.err, c.err);
  EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  vesk_disk_close(disk);
  vesk_memdisk_remove(mem);
  if (std::string(c.image) == "sticking-out.img") {
    EXPECT_NE(warnings.find("Discarding improperly nested partition (hd0,msdos1,msdos2)"),
              std::string::npos)
        << warnings;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostileImages,
    ::testing::Values(
        // The partitions met before the loop closes stay reported.
        hostile_case{"ebr-loop.img", {"hd0", "hd0,msdos1", "hd0,msdos5", "hd0,msdos6"}, "msdos",
                     19, "loop detected"},
        hostile_case{"protective-no-gpt.img", {"hd0"}, "msdos", 19, "dummy mbr"},
        hostile_case{"protective-no-gpt.img", {"hd0"}, "gpt", 19, "no valid GPT header"},
        // The entry that runs past its parent is neither listed nor found.
        hostile_case{"sticking-out.img", {"hd0", "hd0,msdos1", "hd0,msdos1,msdos1"}, "msdos", 0,
                     ""},
        hostile_case{"gpt-entry-size-0.img", {"hd0"}, "gpt", 19, "entry size 0"},
        hostile_case{"gpt-entry-count-huge.img", {"hd0"}, "gpt", 19, "4294967295 entries"},
        hostile_case{"gpt-entries-lba-huge.img", {"hd0"}, "gpt", 19, "beyond any disk"}),
    [](const auto &info) {
      std::string s = info.param.image;
      s = s.substr(0, s.find('.')) + "_" + info.param.map;
      for (char &ch : s)
        if (ch == '-')
          ch = '_';
      return s;
    });

TEST(HostileImages, NestingDepthIsBounded)
{
  start_maps();
  std::vector<unsigned char> bytes = vesk_fixture_bytes("partmaps/hostile/nested-deep.img");
  vesk_memdisk *mem = vesk_memdisk_add("hd0", bytes.data(), bytes.size());
  vesk_disk *disk = vesk_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  int n = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vesk_partition_iterate(disk, count_hook, &n), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, VESK_PARTITION_MAX_DEPTH);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_NE(std::string(vesk_errmsg).find("nested deeper"), std::string::npos);
  vesk_errno = 0;
  vesk_disk_close(disk);

  // The deepest chain the walk lists can be opened; one step more cannot.
  std::string name = "hd0";
  for (int i = 0; i < VESK_PARTITION_MAX_DEPTH; i++)
    name += ",msdos1";
  vesk_device *dev = vesk_device_open(name.c_str());
  ASSERT_NE(dev, nullptr) << vesk_errmsg;
  EXPECT_EQ(vesk_partition_get_start(dev->disk->partition), (uint64_t) VESK_PARTITION_MAX_DEPTH);
  vesk_device_close(dev);
  name += ",msdos1";
  EXPECT_EQ(vesk_device_open(name.c_str()), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  vesk_errno = 0;
  vesk_memdisk_remove(mem);
}

TEST(HostileImages, WalkSizeIsBounded)
{
  start_maps();
  std::vector<unsigned char> bytes = vesk_fixture_bytes("partmaps/hostile/nested-fanout.img");
  vesk_memdisk *mem = vesk_memdisk_add("hd0", bytes.data(), bytes.size());
  vesk_disk *disk = vesk_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  int n = 0;
  EXPECT_EQ(vesk_partition_iterate(disk, count_hook, &n), 0);
  EXPECT_EQ(n, VESK_PARTITION_MAX_WALK);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_NE(std::string(vesk_errmsg).find("gave up"), std::string::npos) << vesk_errmsg;
  vesk_errno = 0;
  vesk_disk_close(disk);

  // The device list hands each partition over as the walk finds it, its
  // name one step longer than its parent's, which came just before.
  struct seen {
    std::vector<std::string> names;
    std::set<std::string> known{"hd0"};
    size_t stop_at = 0;
    bool orphans = false;
  } all, first;
  auto hook = [](const char *name, void *data) {
    auto *s = static_cast<seen *>(data);
    std::string n = name;
    if (n.compare(0, 3, "hd0") != 0)
      return 0;
    s->names.push_back(n);
    size_t comma = n.rfind(',');
    if (comma != std::string::npos && !s->known.count(n.substr(0, comma)))
      s->orphans = true;
    s->known.insert(n);
    return s->names.size() == s->stop_at ? 1 : 0;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(vesk_device_iterate(hook, &all), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(all.names.size(), 1u + VESK_PARTITION_MAX_WALK);
  EXPECT_EQ(all.names[1], "hd0,msdos1");
  EXPECT_EQ(all.names[2], "hd0,msdos1,msdos1");
  EXPECT_FALSE(all.orphans);
  first.stop_at = 3;
  EXPECT_EQ(vesk_device_iterate(hook, &first), 1);
  EXPECT_EQ(first.names, std::vector<std::string>(all.names.begin(), all.names.begin() + 3));
  vesk_errno = 0;
  vesk_memdisk_remove(mem);
}

// --- Small tables for the rules of the msdos map.

void put_entry(std::vector<unsigned char> &img, uint64_t sector, int slot, uint8_t type,
               uint32_t start, uint32_t length)
{
  unsigned char *e = img.data() + sector * 512 + 446 + slot * 16;
  e[4] = type;
  memcpy(e + 8, &start, 4);
  memcpy(e + 12, &length, 4);
  img[sector * 512 + 510] = 0x55;
  img[sector * 512 + 511] = 0xaa;
}

struct seen {
  int number;
  uint64_t start, length;
};

int record(vesk_disk *, const vesk_partition *p, void *data)
{
  static_cast<std::vector<seen> *>(data)->push_back({p->number, p->start, p->length});
  return 0;
}

bool operator==(const seen &a, const seen &b)
{
  return a.number == b.number && a.start == b.start && a.length == b.length;
}

TEST(MsdosMap, NumberingSectorSizeAndNesting)
{
  start_maps();
  {
    // Only slot 3 used: msdos4.
    std::vector<unsigned char> img(64 * 512);
    put_entry(img, 0, 3, 0x83, 8, 8);
    vesk_memdisk *mem = vesk_memdisk_add("m", img.data(), img.size());
    vesk_disk *disk = vesk_disk_open("m");
    std::vector<seen> got;
    EXPECT_EQ(vesk_partition_msdos_iterate(disk, record, &got), 0);
    EXPECT_EQ(got, (std::vector<seen>{{3, 8, 8}}));
    vesk_disk_close(disk);
    vesk_memdisk_remove(mem);
  }
  {
    // 4096-byte sectors: entry start 256 is 512-byte sector 2048.
    std::vector<unsigned char> img(1024 * 4096);
    put_entry(img, 0, 0, 0x83, 256, 16);
    vesk_memdisk *mem = vesk_memdisk_add("m", img.data(), img.size(), 12);
    vesk_disk *disk = vesk_disk_open("m");
    std::vector<seen> got;
    EXPECT_EQ(vesk_partition_msdos_iterate(disk, record, &got), 0);
    EXPECT_EQ(got, (std::vector<seen>{{0, 2048, 128}}));
    vesk_disk_close(disk);
    vesk_memdisk_remove(mem);
  }
  for (uint8_t outer_type : {0x81, 0x83}) {
    // Inside a partition at 63: of type 0x81, entry start 100 is start 37;
    // of another type, no table is read there.
    std::vector<unsigned char> img(256 * 512);
    put_entry(img, 0, 0, outer_type, 63, 150);
    put_entry(img, 63, 0, 0x83, 100, 10);
    vesk_memdisk *mem = vesk_memdisk_add("m", img.data(), img.size());
    std::string name = "m,msdos1";
    vesk_disk *disk = vesk_disk_open(name.c_str());
    ASSERT_NE(disk, nullptr);
    std::vector<seen> got;
    int err = vesk_partition_msdos_iterate(disk, record, &got);
    if (outer_type == 0x81) {
      EXPECT_EQ(err, 0);
      EXPECT_EQ(got, (std::vector<seen>{{0, 37, 10}}));
    } else {
      EXPECT_EQ(err, vesk_err_no_partmap);
      EXPECT_STREQ(vesk_errmsg, "no embedding supported");
    }
    vesk_errno = 0;
    vesk_disk_close(disk);
    vesk_memdisk_remove(mem);
  }
}

TEST(MsdosMap, Embed)
{
  start_maps();
  struct embed_case {
    uint32_t first_start;  // 0: no partition at all
    unsigned needed, max;
    bool zisd_at_5;
    int err;
    unsigned count;
  };
  for (const embed_case &c : std::vector<embed_case>{
           {2048, 100, 1000, false, 0, 1000},
           {2048, 100, 1000, true, 0, 1000},
           {0, 10, 500, false, 0, 500},
           {1, 10, 500, false, vesk_err_not_found, 0},
           {63, 100, 500, false, vesk_err_range, 0},
           {40, 50, 500, false, vesk_err_range, 0},
       }) {
    std::vector<unsigned char> img(4096 * 512);
    if (c.first_start)
      put_entry(img, 0, 1, 0x83, c.first_start, 16);
    else
      put_entry(img, 0, 1, 0, 0, 0);
    if (c.zisd_at_5)
      memcpy(img.data() + 5 * 512, "ZISD", 4);
    vesk_memdisk *mem = vesk_memdisk_add("m", img.data(), img.size());
    vesk_disk *disk = vesk_disk_open("m");
    auto *map = static_cast<vesk_partition_map *>(
        vesk_named_list_find(VESK_AS_NAMED_LIST(vesk_partition_map_list), "msdos"));
    unsigned n = c.needed;
    vesk_disk_addr_t *list = nullptr;
    testing::internal::CaptureStderr();
    int err = map->embed(disk, &n, c.max, VESK_EMBED_PCBIOS, &list, 0);
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.err) << c.first_start << " " << vesk_errmsg;
    if (c.first_start == 63) {
      EXPECT_NE(std::string(vesk_errmsg).find("unusually large"), std::string::npos);
    } else if (c.first_start == 40) {
      EXPECT_NE(std::string(vesk_errmsg).find("unusually small"), std::string::npos);
    }
    if (err == 0) {
      ASSERT_EQ(n, c.count);
      for (unsigned i = 0; i < n; i++) {
        uint64_t want = i + 1;
        if (c.zisd_at_5 && want >= 5)
          want++;
        ASSERT_EQ(list[i], want) << i;
      }
      EXPECT_EQ(warnings.find("Sector 5 is already in use by the program `ZISD'") !=
                    std::string::npos,
                c.zisd_at_5)
          << warnings;
    }
    vesk_free(list);
    vesk_errno = 0;
    vesk_disk_close(disk);
    vesk_memdisk_remove(mem);
  }
}

TEST(GptMap, EntryPositionsAndEmbed)
{
  start_maps();
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_path("partmaps/gpt.img.gz").c_str()), 0);
  vesk_disk *disk = vesk_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  std::vector<std::pair<uint64_t, int>> slots;
  vesk_gpt_partition_map_iterate(
      disk,
      [](vesk_disk *, const vesk_partition *p, void *data) {
        static_cast<std::vector<std::pair<uint64_t, int>> *>(data)->emplace_back(p->table_sector,
                                                                                 p->table_slot);
        return 0;
      },
      &slots);
  // Entries 0, 1 and 3 of 128 bytes each, from sector 2.
  EXPECT_EQ(slots, (std::vector<std::pair<uint64_t, int>>{{2, 0}, {2, 128}, {2, 384}}));

  auto *map = static_cast<vesk_partition_map *>(
      vesk_named_list_find(VESK_AS_NAMED_LIST(vesk_partition_map_list), "gpt"));
  unsigned n = 100;
  vesk_disk_addr_t *list = nullptr;
  ASSERT_EQ(map->embed(disk, &n, 1000, VESK_EMBED_PCBIOS, &list, 0), 0) << vesk_errmsg;
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(list[0], 2048u);
  EXPECT_EQ(list[999], 3047u);
  vesk_free(list);
  n = 3000;
  EXPECT_EQ(map->embed(disk, &n, 4000, VESK_EMBED_PCBIOS, &list, 0), vesk_err_range);
  EXPECT_EQ(map->embed(disk, &n, 4000, (vesk_embed_type) 1, &list, 0), vesk_err_unsupported);
  vesk_errno = 0;
  vesk_disk_close(disk);
  vesk_hostdisk_detach_all();
}

// An entry whose last block lies below its first (or whose end lies beyond
// any disk) is no partition: it is skipped with a debug line, never offered
// with a wrapped length, and the entries after it are still read. sgdisk's
// table with the entry of gpt2 patched.
TEST(GptMap, EntryEndingBeforeItsStartIsSkipped)
{
  start_maps();
  const auto orig = vesk_fixture_bytes("partmaps/gpt.img.gz");
  const size_t gpt2_last = 2 * 512 + 128 + 40;  // entry 1 of the table at sector 2
  struct {
    uint64_t last;
    const char *debug;
  } cases[] = {
      {4090, "GPT entry 1 of `gp' spans blocks 4096 to 4090: not a partition, skipped\n"},
      {UINT64_MAX, "GPT entry 1 of `gp' spans blocks 4096 to 18446744073709551615: not a"
                   " partition, skipped\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.last);
    auto bytes = orig;
    for (int i = 0; i < 8; i++)
      bytes[gpt2_last + i] = (unsigned char) (c.last >> (8 * i));
    vesk_memdisk *mem = vesk_memdisk_add("gp", bytes.data(), bytes.size());
    vesk_disk *disk = vesk_disk_open("gp");
    ASSERT_NE(disk, nullptr);
    std::vector<std::pair<int, uint64_t>> seen;
    vesk_console_capture console;
    vesk_env_set("debug", "gpt");
    EXPECT_EQ(vesk_gpt_partition_map_iterate(
                  disk,
                  [](vesk_disk *, const vesk_partition *p, void *data) {
                    static_cast<std::vector<std::pair<int, uint64_t>> *>(data)->emplace_back(
                        p->number, p->length);
                    return 0;
                  },
                  &seen),
              0);
    vesk_env_unset("debug");
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{0, 2048}, {3, 4096}}));
    EXPECT_NE(console.take().find(c.debug), std::string::npos);
    vesk_disk_close(disk);
    EXPECT_EQ(vesk_device_open("gp,gpt2"), nullptr);
    vesk_errno = 0;
    vesk_memdisk_remove(mem);
  }
}

// --- The partition layer itself.

TEST(PartitionLayer, Names)
{
  vesk_partition_map msdos = {nullptr, nullptr, "msdos", nullptr, nullptr};
  vesk_partition_map bsd = {nullptr, nullptr, "bsd", nullptr, nullptr};
  vesk_partition outer = {};
  outer.number = 0;
  outer.map = &msdos;
  vesk_partition inner = {};
  inner.number = 1;
  inner.map = &bsd;
  inner.parent = &outer;
  for (auto [part, want] : std::vector<std::pair<vesk_partition *, const char *>>{
           {nullptr, ""}, {&outer, "msdos1"}, {&inner, "msdos1,bsd2"}}) {
    char *name = vesk_partition_get_name(part);
    EXPECT_STREQ(name, want);
    vesk_free(name);
  }
}

TEST(PartitionLayer, ProbeTexts)
{
  start_maps();
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_path("partmaps/mbr.img.gz").c_str()), 0);
  struct probe_case {
    const char *text;
    uint64_t start;  // 0: not found
    int err;         // the error left by the probe
  };
  for (const probe_case &c : std::vector<probe_case>{
           {"1", 2048, 0},            // whichever map answers first
           {"msdos5", 10240, 0},
           {"0x5", 10240, 0},         // numbers as vesk_strtoul reads them
           {"msdos011", 0, 0},        // octal 9: ...
           {"msdos2,gpt2", 4096 + 1040, 0},
           {"msdos2,2trailing", 4096 + 1040, 0},
           {"gpt1", 0, 0},            // no GPT: no map had it, no error left
           {"msdos4", 0, 0},          // slot 4 is empty
           {"msdos", 0, vesk_err_not_number},
           {"msdos1,", 0, vesk_err_not_number},
       }) {
    vesk_disk *disk = vesk_disk_open("hd0");
    ASSERT_NE(disk, nullptr);
    vesk_partition *p = vesk_partition_probe(disk, c.text);
    if (std::string(c.text) == "msdos011") {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(vesk_partition_get_start(p), 28672u);
    } else if (c.start) {
      ASSERT_NE(p, nullptr) << c.text << ": " << vesk_errmsg;
      EXPECT_EQ(vesk_partition_get_start(p), c.start) << c.text;
    } else {
      EXPECT_EQ(p, nullptr) << c.text;
      EXPECT_EQ(vesk_errno, c.err) << c.text << ": " << vesk_errmsg;
    }
    while (p) {
      vesk_partition *parent = p->parent;
      vesk_free(p);
      p = parent;
    }
    vesk_errno = 0;
    vesk_disk_close(disk);
  }
  // The disk core names what it could not find.
  EXPECT_EQ(vesk_device_open("hd0,gpt1"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_device);
  vesk_errno = 0;

  // A null name is the variable "root".
  EXPECT_EQ(vesk_device_open(nullptr), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "variable `root' isn't set");
  vesk_errno = 0;
  vesk_env_set("root", "hd0,msdos1");
  vesk_device *dev = vesk_device_open(nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(vesk_partition_get_start(dev->disk->partition), 2048u);
  vesk_device_close(dev);
  vesk_env_unset("root");
  vesk_hostdisk_detach_all();
}

}  // namespace
