// The disk write and the disk core's reads, on memory disks that count and
// can fail their driver calls.
#include <gtest/gtest.h>

#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "hostdisk.h"

namespace {

struct open_disk {
  vesk_memdisk *mem;
  vesk_disk *disk;
  open_disk(size_t size, unsigned shift, uint32_t transfer_limit = 0x7fff)
  {
    mem = vesk_memdisk_add("m", size, shift);
    mem->transfer_limit = transfer_limit;
    for (size_t i = 0; i < size; i++)
      mem->bytes[i] = (unsigned char) (i * 7 + (i >> 9));
    disk = vesk_disk_open("m");
  }
  ~open_disk()
  {
    vesk_disk_close(disk);
    vesk_memdisk_remove(mem);
    vesk_errno = 0;
  }
};

// The entries of the set of `index` that hold blocks of memory disk
// `disk_id`.
std::vector<unsigned> ways_holding(uint64_t disk_id, unsigned index)
{
  std::vector<unsigned> found;
  for (unsigned way = 0; way < VESK_DISK_CACHE_WAYS; way++) {
    unsigned slot = vesk_disk_cache_way(index, way);
    const vesk_disk_cache_entry &e = vesk_disk_cache_table[slot];
    if (e.data && e.driver_id == VESK_DISK_DEVICE_MEMDISK_ID && e.disk_id == disk_id)
      found.push_back(slot);
  }
  return found;
}

TEST(DiskWrite, PartialSectorOn4096ByteDisk)
{
  open_disk d(64 * 4096, 12);
  std::vector<unsigned char> before = d.mem->bytes;
  std::vector<unsigned char> data(100);
  std::iota(data.begin(), data.end(), 1);
  d.mem->reads.clear();
  ASSERT_EQ(vesk_disk_write(d.disk, 3, 10, data.size(), data.data()), 0);
  // Native sector 0 read (through the cache block) and written back once,
  // with bytes 1546 to 1645 changed and nothing else.
  ASSERT_EQ(d.mem->writes.size(), 1u);
  EXPECT_EQ(d.mem->writes[0], (std::pair<uint64_t, uint64_t>(0, 1)));
  ASSERT_FALSE(d.mem->reads.empty());
  EXPECT_EQ(d.mem->reads[0].first, 0u);
  std::vector<unsigned char> want = before;
  memcpy(want.data() + 1546, data.data(), data.size());
  EXPECT_EQ(d.mem->bytes, want);
}

TEST(DiskWrite, SplitsAtTheTransferLimit)
{
  // transfer_limit 1: at most 32 KiB (64 sectors of 512) per driver write.
  open_disk d(1 << 20, 9, 1);
  std::vector<unsigned char> data(200 * 512 + 300);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (unsigned char) (i * 13);
  ASSERT_EQ(vesk_disk_write(d.disk, 5, 0, data.size(), data.data()), 0);
  uint64_t next = 5, whole = 0;
  for (auto [sector, count] : d.mem->writes) {
    EXPECT_EQ(sector, next);
    EXPECT_LE(count, 64u);
    next += count;
    whole += count;
  }
  EXPECT_EQ(whole, 201u);           // 200 whole sectors and one read-modify-write
  EXPECT_EQ(d.mem->writes.size(), 5u);  // 64 + 64 + 64 + 8, then the partial one
  EXPECT_EQ(memcmp(d.mem->bytes.data() + 5 * 512, data.data(), data.size()), 0);
}

TEST(DiskWrite, RangeChecksReturnMinusOne)
{
  open_disk d(64 * 512, 9);
  vesk_partition part = {};
  part.start = 8;
  part.length = 16;
  d.disk->partition = &part;
  char buf[1024] = {};
  // Ending exactly at the partition end is fine; one byte more is not.
  EXPECT_EQ(vesk_disk_write(d.disk, 15, 0, 512, buf), 0);
  EXPECT_EQ(vesk_disk_write(d.disk, 15, 1, 512, buf), -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of partition");
  d.disk->partition = nullptr;
  size_t writes = d.mem->writes.size();
  EXPECT_EQ(vesk_disk_write(d.disk, 63, 0, 513, buf), -1);
  EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `m'");
  EXPECT_EQ(vesk_disk_write(d.disk, UINT64_MAX, 511, 2, buf), -1);
  EXPECT_EQ(vesk_disk_write(d.disk, 0, UINT64_MAX, 2, buf), -1);
  EXPECT_EQ(vesk_disk_read(d.disk, 1, 0, SIZE_MAX, buf), vesk_err_range);
  EXPECT_EQ(d.mem->writes.size(), writes);  // nothing written
}

TEST(DiskWrite, FailuresAreReported)
{
  open_disk d(64 * 512, 9);
  char cached[512];
  ASSERT_EQ(vesk_disk_read(d.disk, 2, 0, sizeof(cached), cached), 0);
  d.mem->fail_sector = 3;
  char buf[512 * 4];
  memset(buf, 0x5a, sizeof(buf));
  EXPECT_EQ(vesk_disk_write(d.disk, 2, 0, sizeof(buf), buf), vesk_err_read_failed);
  vesk_errno = 0;
  // The driver wrote sector 2 before it failed: its cached bytes are not
  // served again.
  ASSERT_EQ(d.mem->bytes[2 * 512], 0x5a);
  char now[512];
  ASSERT_EQ(vesk_disk_read(d.disk, 2, 0, sizeof(now), now), 0);
  EXPECT_EQ(memcmp(now, buf, sizeof(now)), 0);
  EXPECT_EQ(vesk_disk_write(d.disk, 3, 5, 10, buf), vesk_err_read_failed);  // its read fails
}

TEST(DiskWrite, EmptiesTheCache)
{
  open_disk d(256 * 512, 9);
  char buf[512];
  ASSERT_EQ(vesk_disk_read(d.disk, 70, 0, 512, buf), 0);
  unsigned idx = vesk_disk_cache_get_index(VESK_DISK_DEVICE_MEMDISK_ID, d.mem->id, 64);
  std::vector<unsigned> held = ways_holding(d.mem->id, idx);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(vesk_disk_cache_table[held[0]].first_sector, 64u);

  memset(buf, 0xab, sizeof(buf));
  ASSERT_EQ(vesk_disk_write(d.disk, 70, 0, 512, buf), 0);
  EXPECT_TRUE(ways_holding(d.mem->id, idx).empty());
  EXPECT_EQ(vesk_disk_cache_table[held[0]].lock, 0);
  char again[512];
  ASSERT_EQ(vesk_disk_read(d.disk, 70, 0, 512, again), 0);
  EXPECT_EQ(memcmp(again, buf, 512), 0);
}

TEST(DiskWrite, WeakHook)
{
  vesk_disk_init();
  EXPECT_EQ(vesk_disk_write_weak, vesk_disk_write);
  vesk_disk_fini();
  EXPECT_EQ(vesk_disk_write_weak, nullptr);
}

TEST(DiskCore, CacheIndex)
{
  // (driver id x 524287 + disk id x 2606459 + low 32 bits of sector >> 6) mod 1021.
  EXPECT_EQ(vesk_disk_cache_get_index(0, 0, 64 * 1021), 0u);
  EXPECT_EQ(vesk_disk_cache_get_index(16, 1, 128), (16 * 524287ULL + 2606459ULL + 2) % 1021);
  EXPECT_EQ(vesk_disk_cache_get_index(0, 0, (1ULL << 38) + 64), 1u);  // high bits dropped
  EXPECT_EQ(vesk_disk_cache_get_index(0, UINT64_MAX, 0),
            (unsigned) ((UINT64_MAX * 2606459ULL) % 1021));
}

struct piece {
  uint64_t sector;
  unsigned offset, length;
};

void notify(vesk_disk_addr_t sector, unsigned offset, unsigned length, void *data)
{
  static_cast<std::vector<piece> *>(data)->push_back({sector, offset, length});
}

// Reads of every size and alignment return the disk's bytes, and the pieces
// reported to read_notify cover the request exactly.
TEST(DiskCore, ReadsMatchTheDisk)
{
  for (unsigned shift : {9u, 12u}) {
    open_disk d(3 * 32768 + 4096 * 3, shift, 1);  // size not a multiple of the cache block
    vesk_partition part = {};
    part.start = 8;
    part.length = d.mem->bytes.size() / 512 - 8;
    struct read_case {
      bool in_partition;
      uint64_t sector, offset;
      size_t size;
    };
    for (const read_case &c : std::vector<read_case>{
             {false, 0, 0, 1},
             {false, 1, 1000, 3},              // offset folded into the sector
             {false, 63, 500, 40},             // across a cache block
             {false, 0, 0, 3 * 32768},         // whole blocks, straight
             {false, 5, 7, 3 * 32768},         // head, whole blocks, tail
             {false, 190, 0, 4096 * 3 + 1024}, // the partial last block
             {true, 0, 0, 65536},
             {true, 200, 3, 100},
         }) {
      d.disk->partition = c.in_partition ? &part : nullptr;
      std::vector<piece> pieces;
      d.disk->read_notify = notify;
      d.disk->read_notify_data = &pieces;
      std::vector<unsigned char> buf(c.size);
      ASSERT_EQ(vesk_disk_read(d.disk, c.sector, c.offset, c.size, buf.data()), 0)
          << shift << " " << c.sector << ": " << vesk_errmsg;
      uint64_t pos = (c.sector + (c.in_partition ? part.start : 0)) * 512 + c.offset;
      EXPECT_EQ(memcmp(buf.data(), d.mem->bytes.data() + pos, c.size), 0)
          << shift << " " << c.sector;
      for (const piece &p : pieces) {
        EXPECT_EQ(p.sector * 512 + p.offset, pos);
        EXPECT_LT(p.offset, 512u);
        pos += p.length;
      }
      EXPECT_EQ(pos, (c.sector + (c.in_partition ? part.start : 0)) * 512 + c.offset + c.size);
    }
    d.disk->partition = nullptr;
    d.disk->read_notify = nullptr;
  }
}

TEST(DiskCore, LargeReadsGoStraightSmallReadsAreCached)
{
  open_disk d(8 << 20, 9, 0x40);  // transfer limit 2 MiB
  std::vector<unsigned char> buf(4 << 20);
  d.mem->reads.clear();
  ASSERT_EQ(vesk_disk_read(d.disk, 0, 0, buf.size(), buf.data()), 0);
  EXPECT_EQ(d.mem->reads.size(), 2u);  // two 2 MiB transfers, not 128 cache fills

  d.mem->reads.clear();
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(vesk_disk_read(d.disk, 4096 + i, 0, 512, buf.data()), 0);
  EXPECT_EQ(d.mem->reads.size(), 1u);  // one block filled, 63 reads served from it
}

// A large read that does not start or end on a sector boundary: the partial
// sectors at its ends come through the cache, everything between straight
// from the driver in runs of at most the transfer limit, and each piece is
// reported with its own sector, offset and length.
TEST(DiskCore, LargeUnalignedReadsGoStraightBetweenCachedEnds)
{
  using reads = std::vector<std::pair<uint64_t, uint64_t>>;
  struct read_case {
    unsigned shift;
    uint32_t transfer_limit;
    std::vector<piece> pieces;
    reads driver;  // (native sector, count)
  } cases[] = {
      // 100000 bytes from sector 5, byte 7: 505 + 3 x 32768 + 1024 + 167.
      {9, 1,
       {{5, 7, 505}, {6, 0, 32768}, {70, 0, 32768}, {134, 0, 32768}, {198, 0, 1024},
        {200, 0, 167}},
       {{0, 64}, {6, 64}, {70, 64}, {134, 64}, {198, 2}, {192, 64}}},
      {9, 0x7fff, {{5, 7, 505}, {6, 0, 99328}, {200, 0, 167}}, {{0, 64}, {6, 194}, {192, 64}}},
      // 4096-byte sectors: the first native sector holds 5 * 512 + 7 bytes
      // before the read.
      {12, 0x7fff, {{5, 7, 1529}, {8, 0, 98304}, {200, 0, 167}}, {{0, 8}, {1, 24}, {24, 8}}},
  };
  for (read_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.shift) + " " + std::to_string(c.transfer_limit));
    open_disk d(1 << 20, c.shift, c.transfer_limit);
    std::vector<piece> pieces;
    d.disk->read_notify = notify;
    d.disk->read_notify_data = &pieces;
    d.mem->reads.clear();
    std::vector<unsigned char> buf(100000);
    ASSERT_EQ(vesk_disk_read(d.disk, 5, 7, buf.size(), buf.data()), 0) << vesk_errmsg;
    EXPECT_EQ(memcmp(buf.data(), d.mem->bytes.data() + 5 * 512 + 7, buf.size()), 0);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (size_t i = 0; i < pieces.size(); i++) {
      EXPECT_EQ(pieces[i].sector, c.pieces[i].sector) << i;
      EXPECT_EQ(pieces[i].offset, c.pieces[i].offset) << i;
      EXPECT_EQ(pieces[i].length, c.pieces[i].length) << i;
    }
    EXPECT_EQ(d.mem->reads, c.driver);
    d.disk->read_notify = nullptr;
  }
}

// Blocks with one index (which a direct-mapped cache keeps one at a time,
// reading them again at every turn) stay cached together up to the ways of
// a set; one more replaces the least recently used in its buffer. A write
// empties the block it changes wherever it lies, and so does dropping the
// disk's blocks; closing and opening the disk again keeps them. The same on
// 512- and 4096-byte sectors, through a partition and without.
TEST(DiskCore, BlocksOfOneIndexShareTheirSet)
{
  const uint64_t stride = 64ULL * VESK_DISK_CACHE_NUM;  // the next block with the same index
  const unsigned ways = VESK_DISK_CACHE_WAYS;
  for (unsigned shift : {9u, 12u})
    for (uint64_t start : {0ull, 24ull}) {
      SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(start));
      vesk_memdisk *mem = vesk_memdisk_add_sparse("set", (ways + 2) * stride * 512, shift);
      // Block k starts at 512-byte sector (k + 1) * stride; its sector 10
      // holds 512 bytes of one letter.
      auto text = [](unsigned k) { return std::string(512, (char) ('a' + k)); };
      auto at = [&](unsigned k) { return (k + 1) * stride + 10; };
      for (unsigned k = 0; k <= ways; k++)
        vesk_memdisk_put(mem, at(k) * 512, text(k).data(), 512);
      vesk_partition part = {};
      part.start = start;
      part.length = (ways + 2) * stride - start;
      vesk_disk *disk = nullptr;
      auto open = [&] {
        disk = vesk_disk_open("set");
        ASSERT_NE(disk, nullptr);
        disk->partition = start ? &part : nullptr;
      };
      open();
      auto read = [&](unsigned k) {
        char buf[512];
        EXPECT_EQ(vesk_disk_read(disk, at(k) - start, 0, 512, buf), 0) << vesk_errmsg;
        return std::string(buf, 512);
      };
      auto fills = [&] {
        size_t n = mem->reads.size();
        mem->reads.clear();
        return n;
      };
      const unsigned index = vesk_disk_cache_get_index(VESK_DISK_DEVICE_MEMDISK_ID, mem->id, stride);
      for (unsigned k = 0; k < ways; k++)
        EXPECT_EQ(read(k), text(k));
      EXPECT_EQ(fills(), ways);
      for (int round = 0; round < 3; round++)
        for (unsigned k = 0; k < ways; k++)
          EXPECT_EQ(read(k), text(k));
      EXPECT_EQ(fills(), 0u);
      EXPECT_EQ(ways_holding(mem->id, index).size(), ways);

      // Block 0 has gone longest unused: the next block takes its way and
      // its buffer.
      for (unsigned k = 1; k < ways; k++)
        read(k);
      unsigned oldest = VESK_DISK_CACHE_NUM;
      for (unsigned slot : ways_holding(mem->id, index))
        if (vesk_disk_cache_table[slot].first_sector == stride)
          oldest = slot;
      ASSERT_NE(oldest, VESK_DISK_CACHE_NUM);
      const char *buffer = vesk_disk_cache_table[oldest].data;
      EXPECT_EQ(read(ways), text(ways));
      EXPECT_EQ(fills(), 1u);
      EXPECT_EQ(vesk_disk_cache_table[oldest].first_sector, (ways + 1) * stride);
      EXPECT_EQ(vesk_disk_cache_table[oldest].data, buffer);
      for (unsigned k = 1; k <= ways; k++)
        EXPECT_EQ(read(k), text(k));
      EXPECT_EQ(fills(), 0u);
      EXPECT_EQ(read(0), text(0));
      EXPECT_EQ(fills(), 1u);

      const std::string changed(512, 'W');
      ASSERT_EQ(vesk_disk_write(disk, at(3) - start, 0, 512, changed.data()), 0);
      fills();
      EXPECT_EQ(read(3), changed);
      EXPECT_EQ(fills(), 1u);

      disk->partition = nullptr;  // the close would free it
      vesk_disk_close(disk);
      open();
      EXPECT_EQ(read(3), changed);
      EXPECT_EQ(fills(), 0u);
      vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
      EXPECT_TRUE(ways_holding(mem->id, index).empty());
      EXPECT_EQ(read(3), changed);
      EXPECT_EQ(read(2), text(2));
      EXPECT_EQ(fills(), 2u);
      disk->partition = nullptr;
      vesk_disk_close(disk);
      vesk_memdisk_remove(mem);
    }
}

// A driver that reads another disk through the cache while it fills an
// entry (as encrypted and composite volumes do) finds that entry taken:
// its block goes to another way of the set, both reads are whole, and both
// blocks stay cached.
TEST(DiskCore, NestedFillsTakeAnotherWay)
{
  const uint64_t size = 40ull << 20;
  vesk_memdisk *a = vesk_memdisk_add_sparse("ca", size);
  vesk_memdisk *b = vesk_memdisk_add_sparse("cb", size);
  std::string text_a(512, 'a'), text_b(512, 'b');
  vesk_memdisk_put(a, 0, text_a.data(), 512);
  vesk_disk *da = vesk_disk_open("ca");
  vesk_disk *db = vesk_disk_open("cb");
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  const uint64_t id = VESK_DISK_DEVICE_MEMDISK_ID;
  unsigned index = vesk_disk_cache_get_index(id, a->id, 0);
  uint64_t same_b = 0;  // a block of the other disk with the same index
  while (vesk_disk_cache_get_index(id, b->id, same_b) != index)
    same_b += 64;
  vesk_memdisk_put(b, same_b * 512, text_b.data(), 512);

  std::string nested;
  bool once = true;
  a->after_read = [&](uint64_t, uint64_t, char *) {
    if (!once)
      return;
    once = false;
    char inner[512];
    ASSERT_EQ(vesk_disk_read(db, same_b, 0, 512, inner), 0);
    nested.assign(inner, 512);
  };
  char buf[512];
  ASSERT_EQ(vesk_disk_read(da, 0, 0, 512, buf), 0);
  EXPECT_EQ(std::string(buf, 512), text_a);
  EXPECT_EQ(nested, text_b);
  a->after_read = nullptr;
  std::vector<unsigned> way_a = ways_holding(a->id, index), way_b = ways_holding(b->id, index);
  ASSERT_EQ(way_a.size(), 1u);
  ASSERT_EQ(way_b.size(), 1u);
  EXPECT_NE(way_a[0], way_b[0]);
  EXPECT_EQ(vesk_disk_cache_table[way_a[0]].lock, 0);
  EXPECT_EQ(vesk_disk_cache_table[way_b[0]].lock, 0);
  a->reads.clear();
  b->reads.clear();
  ASSERT_EQ(vesk_disk_read(db, same_b, 0, 512, buf), 0);
  EXPECT_EQ(std::string(buf, 512), text_b);
  ASSERT_EQ(vesk_disk_read(da, 0, 0, 512, buf), 0);
  EXPECT_EQ(std::string(buf, 512), text_a);
  EXPECT_TRUE(a->reads.empty());
  EXPECT_TRUE(b->reads.empty());

  vesk_disk_close(da);
  vesk_disk_close(db);
  vesk_memdisk_remove(a);
  vesk_memdisk_remove(b);
}

// Disks stacked on a memory disk "low": "mid", whose driver reads low
// through the disk core as it reads its own disk (as encrypted and
// composite volumes do), "top" over mid, and "side", whose bytes come from
// low's memory without a disk read (as a loopback disk's may, through a
// file system's own stores) and which says what lies under it. A write to
// low reaches every disk over it: their blocks are filled anew, with new
// stamps, and their generations move on; a disk beside them keeps its
// blocks, stamps and generation, and low keeps the blocks its write left
// alone. A drop moves the dropped disk and those over it, not those under.
// Every handle points at its disk's generation as the core counts it.
TEST(DiskCore, WritesReachTheDisksStackedOnTheDisk)
{
  const size_t size = 2 * VESK_DISK_CACHE_SIZE;
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; i++)
    bytes[i] = (unsigned char) (i * 11 + (i >> 9));
  struct disk {
    vesk_memdisk *mem;
    vesk_disk *handle;
  };
  std::map<std::string, disk> d;
  for (const char *name : {"low", "mid", "top", "side", "beside"}) {
    vesk_memdisk *mem = vesk_memdisk_add(name, bytes.data(), size);
    d[name] = {mem, vesk_disk_open(name)};
    ASSERT_NE(d[name].handle, nullptr);
  }
  auto reads_from = [](vesk_disk *under) {
    return [under](uint64_t sector, uint64_t count, char *buf) {
      ASSERT_EQ(vesk_disk_read(under, sector, 0, count << 9, buf), 0) << vesk_errmsg;
    };
  };
  d["mid"].mem->after_read = reads_from(d["low"].handle);
  d["top"].mem->after_read = reads_from(d["mid"].handle);
  vesk_memdisk *low = d["low"].mem;
  d["side"].mem->after_read = [low](uint64_t sector, uint64_t count, char *buf) {
    memcpy(buf, low->bytes.data() + sector * 512, count * 512);
  };
  vesk_disk_stack(VESK_DISK_DEVICE_MEMDISK_ID, d["side"].mem->id, d["low"].handle);

  struct seen {
    std::string bytes;
    uint64_t stamp, generation;
  };
  auto pointed_at = [&](const char *name) {
    const uint64_t *g = d[name].handle->write_generation;
    return g ? *g : ~0ull;
  };
  auto read = [&](const char *name, uint64_t sector) {
    seen out{std::string(512, '\0'), 0, vesk_disk_generation(d[name].handle)};
    EXPECT_EQ(pointed_at(name), out.generation);
    EXPECT_EQ(vesk_disk_read_stamped(d[name].handle, sector, 0, 512, out.bytes.data(), &out.stamp),
              0);
    EXPECT_NE(out.stamp, 0u);
    return out;
  };
  const char *const all[] = {"low", "mid", "top", "side", "beside"};
  std::map<std::string, seen> before;
  for (const char *name : all)
    before[name] = read(name, 1);
  const seen low_far = read("low", 64);  // the other block of low
  for (auto &[name, x] : d)
    x.mem->reads.clear();

  const std::string changed(512, 'W');
  ASSERT_EQ(vesk_disk_write(d["low"].handle, 1, 0, 512, changed.data()), 0);
  for (const char *name : all) {
    SCOPED_TRACE(name);
    const seen now = read(name, 1);
    const bool over = std::string(name) != "beside";
    EXPECT_EQ(now.bytes == changed, over);
    EXPECT_EQ(now.stamp != before[name].stamp, over);
    EXPECT_EQ(now.generation > before[name].generation, over);
    before[name] = now;
  }
  EXPECT_TRUE(d["beside"].mem->reads.empty());
  const seen low_far_now = read("low", 64);
  EXPECT_EQ(low_far_now.stamp, low_far.stamp);
  for (auto [sector, count] : low->reads)
    EXPECT_LT(sector, 64u);  // block 1 of low was not read again

  vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, d["mid"].mem->id);
  for (const char *name : all) {
    SCOPED_TRACE(name);
    const std::string n = name;
    EXPECT_EQ(vesk_disk_generation(d[name].handle) > before[name].generation,
              n == "mid" || n == "top");
    EXPECT_EQ(pointed_at(name), vesk_disk_generation(d[name].handle));
  }

  for (auto &[name, x] : d) {
    x.mem->after_read = nullptr;
    vesk_disk_close(x.handle);
  }
  for (auto &[name, x] : d)
    vesk_memdisk_remove(x.mem);
}

TEST(DiskCore, ReadFailures)
{
  open_disk d(64 * 512 * 4, 9);
  d.mem->fail_sector = 100;
  char buf[1024];
  EXPECT_EQ(vesk_disk_read(d.disk, 100, 0, 10, buf), vesk_err_read_failed);
  vesk_errno = 0;
  EXPECT_EQ(vesk_disk_read(d.disk, 99, 0, 1024, buf), vesk_err_read_failed);
  vesk_errno = 0;
  EXPECT_EQ(vesk_disk_read(d.disk, 101, 0, 512, buf), 0);  // the rest of the block still reads
  EXPECT_EQ(vesk_disk_read(d.disk, 256, 0, 1, buf), vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `m'");
}

// A read served whole from one cache block is stamped with the block's fill
// and its place in it: the same stamp for the same bytes again, through a
// partition too; another stamp for other bytes, after a write, and on a
// disk opened again; none for what is not read from one cached block.
TEST(DiskCore, StampsNameTheFillAndThePlace)
{
  open_disk d(256 * 512, 9);
  auto stamp_of = [&](uint64_t sector, uint64_t offset, size_t size) {
    std::vector<unsigned char> buf(size);
    uint64_t stamp = 1;
    EXPECT_EQ(vesk_disk_read_stamped(d.disk, sector, offset, size, buf.data(), &stamp), 0)
        << vesk_errmsg;
    const uint64_t start = d.disk->partition ? d.disk->partition->start : 0;
    EXPECT_EQ(memcmp(buf.data(), d.mem->bytes.data() + (start + sector) * 512 + offset, size), 0);
    return stamp;
  };
  const uint64_t first = stamp_of(70, 10, 100);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(stamp_of(70, 10, 100), first);
  EXPECT_EQ(stamp_of(70, 110, 50), first + 100);  // further into the same fill
  EXPECT_EQ(stamp_of(64, 0, 512), first - 6 * 512 - 10);
  vesk_partition part = {};
  part.start = 6;
  part.length = 200;
  d.disk->partition = &part;
  EXPECT_EQ(stamp_of(64, 10, 100), first);  // the same bytes of the disk
  d.disk->partition = nullptr;
  const uint64_t other = stamp_of(130, 0, 512);  // another block
  EXPECT_NE(other, 0u);
  EXPECT_NE(other / VESK_DISK_CACHE_SIZE, first / VESK_DISK_CACHE_SIZE);

  EXPECT_EQ(stamp_of(63, 500, 40), 0u);   // across two cache blocks
  EXPECT_EQ(stamp_of(0, 0, 32768), 0u);   // a large read, straight from the driver

  // A write into the block: a new fill, a new stamp, the new bytes.
  const unsigned char x = 0x5a;
  ASSERT_EQ(vesk_disk_write(d.disk, 100, 0, 1, &x), 0);
  d.mem->bytes[100 * 512] = x;
  const uint64_t written = stamp_of(70, 10, 100);
  EXPECT_NE(written, 0u);
  EXPECT_NE(written, first);
  EXPECT_EQ(stamp_of(130, 0, 512), other);  // the other block is left as it was

  // The disk removed and added again under its name, with other bytes.
  std::vector<unsigned char> bytes = d.mem->bytes;
  bytes[70 * 512 + 20] ^= 1;
  vesk_disk_close(d.disk);
  vesk_memdisk_remove(d.mem);
  d.mem = vesk_memdisk_add("m", bytes.data(), bytes.size());
  d.disk = vesk_disk_open("m");
  ASSERT_NE(d.disk, nullptr);
  const uint64_t reopened = stamp_of(70, 10, 100);
  EXPECT_NE(reopened, 0u);
  EXPECT_NE(reopened, first);
  EXPECT_NE(reopened, written);

  // A block that cannot be cached (a sector of it fails) reads around the
  // cache, unstamped; a failed read is unstamped too.
  d.mem->fail_sector = 200;
  EXPECT_EQ(stamp_of(201, 0, 512), 0u);
  char buf[16];
  uint64_t stamp = 1;
  EXPECT_EQ(vesk_disk_read_stamped(d.disk, 200, 0, 16, buf, &stamp), vesk_err_read_failed);
  EXPECT_EQ(stamp, 0u);
  vesk_errno = 0;
  stamp = 1;
  EXPECT_EQ(vesk_disk_read_stamped(d.disk, 256, 0, 1, buf, &stamp), vesk_err_range);
  EXPECT_EQ(stamp, 0u);
}

// A disk that ends inside a cache block: that block is cached with what the
// disk holds, and reads in it come from the cache after the first.
TEST(DiskCore, TheLastPartialBlockIsCached)
{
  for (unsigned shift : {9u, 12u}) {
    open_disk d(100 * 4096, shift);  // 800 sectors: 12 blocks and 32 sectors
    d.mem->reads.clear();
    char buf[600];
    for (uint64_t sector : {799, 770, 768}) {
      ASSERT_EQ(vesk_disk_read(d.disk, sector, 10, sector == 799 ? 502 : sizeof buf, buf), 0);
      EXPECT_EQ(memcmp(buf, d.mem->bytes.data() + sector * 512 + 10, sector == 799 ? 502 : 600), 0);
    }
    EXPECT_EQ(d.mem->reads, (std::vector<std::pair<uint64_t, uint64_t>>{
                                {768 >> (shift - 9), 32 >> (shift - 9)}}))
        << shift;
    EXPECT_EQ(vesk_disk_read(d.disk, 799, 10, 503, buf), vesk_err_range);
  }
}

// A disk whose bytes end inside its last native sector (an image file cut
// at any byte): what lies before the end reads, from the cached block that
// holds it; a read or write that reaches one byte past it fails as one
// past the last sector does, also through a partition that runs on past
// the end. A write that ends before it reads and writes the partial sector.
TEST(DiskCore, ADiskEndsAtItsLastByte)
{
  for (unsigned shift : {9u, 12u}) {
    SCOPED_TRACE(shift);
    const uint64_t end = 100 * 4096 - 3000;
    open_disk d(100 * 4096, shift);
    vesk_disk_close(d.disk);
    vesk_memdisk_end_at(d.mem, end);
    d.disk = vesk_disk_open("m");
    ASSERT_NE(d.disk, nullptr);
    EXPECT_EQ(vesk_disk_bytes(d.disk), end);
    std::vector<char> buf(end + 1);
    d.mem->reads.clear();
    ASSERT_EQ(vesk_disk_read(d.disk, 0, end - 600, 600, buf.data()), 0);
    EXPECT_EQ(memcmp(buf.data(), d.mem->bytes.data() + end - 600, 600), 0);
    ASSERT_EQ(vesk_disk_read(d.disk, 0, end - 1, 1, buf.data()), 0);
    EXPECT_EQ(d.mem->reads.size(), 1u);
    ASSERT_EQ(vesk_disk_read(d.disk, 0, 0, end, buf.data()), 0);  // large: straight from the driver
    EXPECT_EQ(memcmp(buf.data(), d.mem->bytes.data(), end), 0);
    struct {
      uint64_t at, size;
    } past[] = {{end - 599, 600}, {end - 1, 2}, {end, 1}, {0, end + 1}};
    for (auto [at, size] : past) {
      EXPECT_EQ(vesk_disk_read(d.disk, 0, at, size, buf.data()), vesk_err_range) << at;
      EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `m'");
      vesk_errno = 0;
    }

    // A partition from sector 8 to the disk's last sector.
    vesk_partition part = {};
    part.start = 8;
    part.length = (d.mem->bytes.size() >> 9) - 8;
    d.disk->partition = &part;
    EXPECT_EQ(vesk_disk_bytes(d.disk), end - 8 * 512);
    EXPECT_EQ(vesk_disk_read(d.disk, 0, end - 8 * 512 - 1, 1, buf.data()), 0);
    EXPECT_EQ(vesk_disk_read(d.disk, 0, end - 8 * 512, 1, buf.data()), vesk_err_range);
    EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `m'");
    vesk_errno = 0;

    const char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(vesk_disk_write(d.disk, 0, end - 8 * 512 - 10, 10, data), 0) << vesk_errmsg;
    EXPECT_EQ(memcmp(d.mem->bytes.data() + end - 10, data, 10), 0);
    const size_t writes = d.mem->writes.size();
    EXPECT_EQ(vesk_disk_write(d.disk, 0, end - 8 * 512 - 5, 10, data), -1);
    EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `m'");
    EXPECT_EQ(d.mem->writes.size(), writes);
    d.disk->partition = nullptr;
  }
}

TEST(DiskCore, UnknownSize)
{
  open_disk d(100 * 512, 9);
  vesk_disk_close(d.disk);
  d.mem->size_known = false;
  d.disk = vesk_disk_open("m");
  EXPECT_EQ(vesk_disk_native_sectors(d.disk), VESK_DISK_SIZE_UNKNOWN);
  char buf[512];
  EXPECT_EQ(vesk_disk_read(d.disk, 99, 0, 512, buf), 0);  // last block only partly there
  EXPECT_EQ(memcmp(buf, d.mem->bytes.data() + 99 * 512, 512), 0);
  EXPECT_EQ(vesk_disk_read(d.disk, 100, 0, 512, buf), vesk_err_read_failed);
}

// What the disk core reads into starts on a cache line, as the host's copy
// from its page cache wants: a cache block filled first, filled again after
// a write emptied it, and the smaller read of a block the disk does not
// hold whole (a disk of unknown size). vesk_malloc gives no such promise.
TEST(DiskCore, ReadsLandOnACacheLine)
{
  open_disk d(100 * 512, 9);
  vesk_disk_close(d.disk);
  d.mem->size_known = false;
  d.disk = vesk_disk_open("m");
  ASSERT_NE(d.disk, nullptr);
  std::vector<std::pair<uint64_t, uintptr_t>> landed;  // (count, address mod 64)
  d.mem->after_read = [&](uint64_t, uint64_t count, char *buf) {
    landed.emplace_back(count, (uintptr_t) buf % 64);
  };
  char buf[512];
  ASSERT_EQ(vesk_disk_read(d.disk, 3, 0, 100, buf), 0);
  ASSERT_EQ(vesk_disk_write(d.disk, 3, 0, 100, buf), 0);
  ASSERT_EQ(vesk_disk_read(d.disk, 3, 0, 100, buf), 0);
  ASSERT_EQ(vesk_disk_read(d.disk, 99, 0, 512, buf), 0);
  d.mem->after_read = nullptr;
  // Fill, the write's own read of its sector (served from the block), fill
  // again; then the last block: its fill fails, one sector is read.
  const std::vector<std::pair<uint64_t, uintptr_t>> want = {{64, 0}, {64, 0}, {1, 0}};
  EXPECT_EQ(landed, want);

  for (size_t size : {size_t(1), size_t(100), size_t(4096), size_t(32768), size_t(300001)}) {
    void *p = vesk_host_read_buffer(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t) p % 64, 0u) << size;
    memset(p, 0xa5, size);
    vesk_free(p);
  }
}

TEST(DiskCore, Open)
{
  EXPECT_EQ(vesk_disk_open("nothing"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_device);
  vesk_errno = 0;

  vesk_memdisk *mem = vesk_memdisk_add("odd", 4096, 8);  // 256-byte sectors
  EXPECT_EQ(vesk_disk_open("odd"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
  vesk_errno = 0;
  mem->sector_shift = 12;
  mem->fail_open = vesk_err_io_failure;  // a driver error other than 12 ends the search
  EXPECT_EQ(vesk_disk_open("odd"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_io_failure);
  vesk_errno = 0;
  mem->fail_open = 0;
  vesk_disk *disk = vesk_disk_open("odd,whatever");
  EXPECT_EQ(disk, nullptr);  // no partition map registered here has it
  vesk_errno = 0;
  disk = vesk_disk_open("odd");
  ASSERT_NE(disk, nullptr);
  EXPECT_STREQ(disk->name, "odd");
  EXPECT_EQ(disk->sector_shift, 12u);
  EXPECT_EQ(vesk_disk_native_sectors(disk), 8u);
  vesk_disk_close(disk);
  vesk_memdisk_remove(mem);
}

}  // namespace
