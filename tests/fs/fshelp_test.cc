// The path walk over a small tree of a fake driver, through both ways of
// finding a name, and the block read over a memory disk.
#include <gtest/gtest.h>

#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "hostdisk.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct fake_entry {
  const char *name;
  int kind;  // may carry vesk_fshelp_case_blind
  int parent;
  const char *target;
};

// Index = node id; 0 is the root.
const fake_entry tree[] = {
  {"", vesk_fshelp_kind_dir, -1, nullptr},                                 // 0
  {"a", vesk_fshelp_kind_file, 0, nullptr},                                // 1
  {"d", vesk_fshelp_kind_dir, 0, nullptr},                                 // 2
  {"f", vesk_fshelp_kind_file, 2, nullptr},                                // 3
  {"F", vesk_fshelp_kind_file, 2, nullptr},                                // 4
  {"p", vesk_fshelp_kind_dir, 0, nullptr},                                 // 5
  {"q", vesk_fshelp_kind_dir, 5, nullptr},                                 // 6
  {"r", vesk_fshelp_kind_file, 6, nullptr},                                // 7
  {"abs", vesk_fshelp_kind_symlink, 0, "/p/q"},                            // 8
  {"relq", vesk_fshelp_kind_symlink, 5, "q"},                              // 9
  {"self", vesk_fshelp_kind_symlink, 0, "self"},                           // 10
  {"empty", vesk_fshelp_kind_symlink, 5, ""},                              // 11
  {"l0", vesk_fshelp_kind_symlink, 0, "l1"},                               // 12
  {"l1", vesk_fshelp_kind_symlink, 0, "l2"},                               // 13
  {"l2", vesk_fshelp_kind_symlink, 0, "/l3"},                              // 14
  {"l3", vesk_fshelp_kind_symlink, 0, "./l4"},                             // 15
  {"l4", vesk_fshelp_kind_symlink, 0, "d/../l5"},                          // 16
  {"l5", vesk_fshelp_kind_symlink, 0, "l6"},                               // 17
  {"l6", vesk_fshelp_kind_symlink, 0, "l7"},                               // 18
  {"l7", vesk_fshelp_kind_symlink, 0, "a"},                                // 19
  {"c", vesk_fshelp_kind_dir, 0, nullptr},                                 // 20
  {"Name", vesk_fshelp_kind_file | vesk_fshelp_case_blind, 20, nullptr},   // 21
  {"name", vesk_fshelp_kind_file | vesk_fshelp_case_blind, 20, nullptr},   // 22
  {"dev", vesk_fshelp_kind_skip, 0, nullptr},                              // 23
  {"broken", vesk_fshelp_kind_symlink, 0, nullptr},                        // 24
};
constexpr int tree_size = sizeof tree / sizeof tree[0];

struct fake_node {
  int id;
};

fake_node root_node{0};

vesk_fshelp_node_t make(int id)
{
  auto *n = (fake_node *) vesk_malloc(sizeof(fake_node));
  n->id = id;
  return (vesk_fshelp_node_t) n;
}

int id_of(vesk_fshelp_node_t n) { return ((fake_node *) n)->id; }

int iterate(vesk_fshelp_node_t dir, vesk_fshelp_iterate_dir_hook_t hook, void *data)
{
  for (int i = 1; i < tree_size; i++)
    if (tree[i].parent == id_of(dir) && hook(tree[i].name, tree[i].kind, make(i), data))
      return 1;
  return 0;
}

int lookup(vesk_fshelp_node_t dir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  for (int i = 1; i < tree_size; i++) {
    if (tree[i].parent != id_of(dir) || tree[i].kind == vesk_fshelp_kind_skip)
      continue;
    bool blind = tree[i].kind & vesk_fshelp_case_blind;
    if (blind ? vesk_strcasecmp(tree[i].name, name) == 0 : strcmp(tree[i].name, name) == 0) {
      *found = make(i);
      *kind = tree[i].kind;
      return 0;
    }
  }
  return 0;
}

char *read_link(vesk_fshelp_node_t n)
{
  const char *t = tree[id_of(n)].target;
  if (!t) {
    vesk_error(vesk_err_read_failed, "unreadable link");
    return nullptr;
  }
  return vesk_strdup(t);
}

struct walk_case {
  const char *path;
  int expected_kind;
  int code;         // expected error
  int found;        // expected node id, or -1 when found stays untouched
  const char *msg;  // expected message, or null
};

class WalkTest : public ::testing::TestWithParam<bool> {};

TEST_P(WalkTest, Paths)
{
  const walk_case cases[] = {
    {"/", 2, 0, 0, nullptr},
    {"/./..", 2, 0, 0, nullptr},
    {"/", 1, 4, 0, "file `/' is not a regular file"},
    {"/./..", 1, 4, 0, "file `/./..' is not a regular file"},
    {"//d///f/", 0, 0, 3, nullptr},
    {"/d/F", 1, 0, 4, nullptr},
    {"/a/", 1, 0, 1, nullptr},
    {"/a", 2, 4, 1, "not a directory"},
    {"/a/b", 0, 4, -1, "not a directory"},
    {"/a/.", 0, 4, -1, "not a directory"},
    {"a/b", 0, 7, -1, "invalid file name `a/b'"},
    {"", 0, 7, -1, "invalid file name `'"},
    {"/d/../a", 1, 0, 1, nullptr},
    {"/../../a", 1, 0, 1, nullptr},
    {"/nope/x", 0, 5, -1, "file `/nope/x' not found"},
    {"/dev", 0, 5, -1, "file `/dev' not found"},
    // ".." after an absolute link leads to the target's parent.
    {"/abs/..", 2, 0, 5, nullptr},
    {"/abs/r", 1, 0, 7, nullptr},
    {"/p/relq/r", 1, 0, 7, nullptr},
    {"/p/empty", 2, 0, 5, nullptr},
    {"/p/empty/q/r", 1, 0, 7, nullptr},
    // Seven links resolve; the eighth in one walk fails.
    {"/l1", 1, 0, 1, nullptr},
    {"/l0", 0, 25, -1, "too deep nesting of symlinks"},
    {"/l7/../l1", 0, 4, -1, "not a directory"},
    {"/self", 0, 25, -1, "too deep nesting of symlinks"},
    {"/broken", 0, 14, -1, "unreadable link"},
    // Case-blind entries: the first listed wins.
    {"/c/NAME", 1, 0, 21, nullptr},
    {"/c/name", 1, 0, 21, nullptr},
  };
  bool by_lookup = GetParam();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vesk_errno = 0;
    vesk_fshelp_node_t sentinel = make(99);
    vesk_fshelp_node_t found = sentinel;
    int r = by_lookup ? vesk_fshelp_find_file_lookup(c.path, (vesk_fshelp_node_t) &root_node,
                                                      &found, lookup, read_link, c.expected_kind)
                      : vesk_fshelp_find_file(c.path, (vesk_fshelp_node_t) &root_node, &found,
                                              iterate, read_link, c.expected_kind);
    EXPECT_EQ(r, c.code);
    if (c.msg) {
      EXPECT_STREQ(vesk_errmsg, c.msg);
    }
    if (c.found < 0) {
      EXPECT_EQ(found, sentinel);
    } else {
      ASSERT_NE(found, sentinel);
      EXPECT_EQ(id_of(found), c.found);
      EXPECT_EQ(found == (vesk_fshelp_node_t) &root_node, c.found == 0);
      if (found != (vesk_fshelp_node_t) &root_node)
        vesk_free(found);
    }
    vesk_free(sentinel);
  }
  vesk_errno = 0;
}

INSTANTIATE_TEST_SUITE_P(Fshelp, WalkTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Lookup" : "Listing"; });

// Block read: 512-byte blocks; file block 0 at disk block 10, 1 a hole,
// 2 at disk block 5.
struct block_map_case {
  uint64_t map[3];
  bool fail;
};

vesk_disk_addr_t map_block(vesk_fshelp_node_t node, vesk_disk_addr_t i)
{
  auto *m = (block_map_case *) node;
  if (m->fail) {
    vesk_error(vesk_err_fs_invalid, "map failed");
    return 0;
  }
  return i < 3 ? m->map[i] : 0;
}

class BlockReadTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_errno = 0;
    std::vector<unsigned char> bytes(64 * 512);
    for (size_t i = 0; i < bytes.size(); i++)
      bytes[i] = (unsigned char) (i / 512 * 16 + i % 13);
    md = vesk_memdisk_add("blk", bytes.data(), bytes.size());
    disk = vesk_disk_open("blk");
    ASSERT_NE(disk, nullptr);
    image = bytes;
  }
  void TearDown() override
  {
    vesk_disk_close(disk);
    vesk_memdisk_remove(md);
    vesk_errno = 0;
  }
  // The expected bytes of file range [pos, pos + len).
  std::vector<char> want(uint64_t pos, uint64_t len)
  {
    std::vector<char> out;
    for (uint64_t p = pos; p < pos + len; p++) {
      uint64_t b = map.map[p / 512];
      out.push_back(b ? (char) image[b * 512 + p % 512] : 0);
    }
    return out;
  }
  vesk_ssize_t read(uint64_t pos, uint64_t len, char *buf, int log2 = 0)
  {
    return vesk_fshelp_read_file(disk, (vesk_fshelp_node_t) &map, nullptr, nullptr, pos, len, buf,
                                 map_block, size, log2, 0);
  }

  vesk_memdisk *md = nullptr;
  vesk_disk *disk = nullptr;
  std::vector<unsigned char> image;
  block_map_case map{{10, 0, 5}, false};
  uint64_t size = 1300;
};

TEST_F(BlockReadTest, RangesHolesAndEnd)
{
  struct {
    uint64_t pos, len, got;
  } cases[] = {
    {0, 1300, 1300},   // all three blocks, the hole as zeros
    {100, 2000, 1200}, // cut at the end
    {600, 10, 10},     // inside the hole
    {1030, 20, 20},    // inside the last block, skip at the start
    {500, 30, 30},     // across a block boundary into the hole
    {1300, 10, 0},     // at the end
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.pos);
    std::vector<char> buf(c.len + 16, 'X');
    ASSERT_EQ(read(c.pos, c.len, buf.data()), (vesk_ssize_t) c.got) << vesk_errmsg;
    EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + c.got), want(c.pos, c.got));
    EXPECT_EQ(buf[c.got], 'X');  // nothing written past the count
  }
}

TEST_F(BlockReadTest, Errors)
{
  char buf[16];
  EXPECT_EQ(read(1301, 1, buf), -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to read past the end of file");
  vesk_errno = 0;
  EXPECT_EQ(read(0, 0, buf, 21), 0);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(read(0, 1, buf, 22), -1);
  EXPECT_STREQ(vesk_errmsg, "blocksize too large");
  vesk_errno = 0;
  map.fail = true;
  EXPECT_EQ(read(0, 1, buf), -1);
  EXPECT_STREQ(vesk_errmsg, "map failed");
  vesk_errno = 0;
  map.fail = false;
  map.map[0] = 1000;  // beyond the disk
  EXPECT_EQ(read(0, 1, buf), -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
}

// Block read in runs: 4 KiB blocks, file blocks 0-15 at disk blocks
// 100-115, 16 a hole, 17-20 at 200-203, 21 at 116 (cut 100 bytes short).
// Read block by block (get_block) or run by run (get_run), neighbours on
// disk come in one disk read, and the notification sees each piece the
// disk core reads.
struct run_map {
  int calls = 0;
  uint64_t fail_at = UINT64_MAX;

  // Disk block of file block i and the blocks from i on that continue it.
  uint64_t map(uint64_t i, uint64_t *count)
  {
    calls++;
    if (i >= fail_at) {
      vesk_error(vesk_err_fs_invalid, "map failed at %llu", (unsigned long long) i);
      return 0;
    }
    uint64_t block;
    if (i < 16)
      *count = 16 - i, block = 100 + i;
    else if (i == 16)
      *count = 1, block = 0;
    else if (i < 21)
      *count = 21 - i, block = 200 + (i - 17);
    else
      *count = 5, block = 116;  // runs past the end of the file
    if (*count > fail_at - i)
      *count = fail_at - i;
    return block;
  }
};

vesk_disk_addr_t run_map_block(vesk_fshelp_node_t node, vesk_disk_addr_t i)
{
  uint64_t count;
  return ((run_map *) node)->map(i, &count);
}

vesk_disk_addr_t run_map_run(vesk_fshelp_node_t node, vesk_disk_addr_t i, vesk_disk_addr_t *count)
{
  return ((run_map *) node)->map(i, count);
}

struct read_piece {
  uint64_t sector;
  unsigned offset, length;
  bool operator==(const read_piece &o) const
  {
    return sector == o.sector && offset == o.offset && length == o.length;
  }
};

void collect_piece(vesk_disk_addr_t sector, unsigned offset, unsigned length, void *data)
{
  ((std::vector<read_piece> *) data)->push_back({sector, offset, length});
}

TEST(BlockRuns, NeighboursOnDiskAreReadTogether)
{
  using reads = std::vector<std::pair<uint64_t, uint64_t>>;
  const uint64_t size = 22 * 4096 - 100;
  std::vector<unsigned char> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = (unsigned char) (i / 4096 * 7 + i % 251);
  std::vector<char> want;
  for (uint64_t p = 0; p < size; p++) {
    uint64_t c, b = run_map().map(p / 4096, &c);
    want.push_back(b ? (char) bytes[b * 4096 + p % 4096] : 0);
  }
  struct read_case {
    bool runs;
    uint32_t transfer_limit;
    int calls;
    std::vector<read_piece> pieces;
    reads driver;
  } cases[] = {
      {false, 0x7fff, 22, {{800, 0, 65536}, {1600, 0, 16384}, {928, 0, 3996}},
       {{800, 128}, {1600, 64}, {896, 64}}},
      {true, 0x7fff, 4, {{800, 0, 65536}, {1600, 0, 16384}, {928, 0, 3996}},
       {{800, 128}, {1600, 64}, {896, 64}}},
      // At most 32 KiB in one read.
      {true, 1, 4, {{800, 0, 32768}, {864, 0, 32768}, {1600, 0, 16384}, {928, 0, 3996}},
       {{800, 64}, {864, 64}, {1600, 64}, {896, 64}}},
  };
  for (read_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.runs) + " " + std::to_string(c.transfer_limit));
    vesk_memdisk *m = vesk_memdisk_add("runs", bytes.data(), bytes.size());
    m->transfer_limit = c.transfer_limit;
    vesk_disk *disk = vesk_disk_open("runs");
    ASSERT_NE(disk, nullptr);
    run_map map;
    std::vector<read_piece> pieces;
    std::vector<char> buf(size + 10, 'X');
    auto node = (vesk_fshelp_node_t) &map;
    vesk_ssize_t got =
        c.runs ? vesk_fshelp_read_file_runs(disk, node, collect_piece, &pieces, 0, size + 10,
                                            buf.data(), run_map_run, size, 3, 0)
               : vesk_fshelp_read_file(disk, node, collect_piece, &pieces, 0, size + 10,
                                       buf.data(), run_map_block, size, 3, 0);
    EXPECT_EQ(got, (vesk_ssize_t) size) << vesk_errmsg;
    EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + size), want);
    EXPECT_EQ(buf[size], 'X');
    EXPECT_EQ(map.calls, c.calls);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(m->reads, c.driver);
    EXPECT_EQ(disk->read_notify, nullptr);
    vesk_disk_close(disk);
    vesk_memdisk_remove(m);
  }
}

// A map that fails in the middle of a run: the blocks before it are read
// (and reported) first, then the read fails with the map's error. A read
// that starts and ends inside blocks takes only its share of them.
TEST(BlockRuns, FailuresAndPartialBlocks)
{
  std::vector<unsigned char> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = (unsigned char) (i % 253);
  vesk_memdisk *m = vesk_memdisk_add("runs", bytes.data(), bytes.size());
  vesk_disk *disk = vesk_disk_open("runs");
  ASSERT_NE(disk, nullptr);
  for (bool runs : {false, true}) {
    SCOPED_TRACE(runs);
    run_map map;
    map.fail_at = 5;
    std::vector<read_piece> pieces;
    std::vector<char> buf(16 * 4096, 'X');
    auto node = (vesk_fshelp_node_t) &map;
    auto read = [&](uint64_t pos, uint64_t len) {
      return runs ? vesk_fshelp_read_file_runs(disk, node, collect_piece, &pieces, pos, len,
                                               buf.data(), run_map_run, 1 << 20, 3, 0)
                  : vesk_fshelp_read_file(disk, node, collect_piece, &pieces, pos, len,
                                          buf.data(), run_map_block, 1 << 20, 3, 0);
    };
    EXPECT_EQ(read(0, 8 * 4096), -1);
    EXPECT_STREQ(vesk_errmsg, "map failed at 5");
    vesk_errno = 0;
    // Through the cache, one piece per cache block.
    EXPECT_EQ(pieces, (std::vector<read_piece>{{800, 0, 4 * 4096}, {832, 0, 4096}}));
    EXPECT_EQ(memcmp(buf.data(), bytes.data() + 100 * 4096, 5 * 4096), 0);
    EXPECT_EQ(buf[5 * 4096], 'X');

    // From byte 100 of block 1 to byte 50 of block 3, then a read that
    // starts inside the hole and ends in the next run.
    pieces.clear();
    map.fail_at = UINT64_MAX;
    ASSERT_EQ(read(4096 + 100, 2 * 4096 - 50), (vesk_ssize_t) (2 * 4096 - 50));
    EXPECT_EQ(memcmp(buf.data(), bytes.data() + 101 * 4096 + 100, 2 * 4096 - 50), 0);
    EXPECT_EQ(pieces, (std::vector<read_piece>{{808, 100, 2 * 4096 - 50}}));
    pieces.clear();
    ASSERT_EQ(read(16 * 4096 + 10, 4096), 4096);
    EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + 4086), std::vector<char>(4086, 0));
    EXPECT_EQ(memcmp(buf.data() + 4086, bytes.data() + 200 * 4096, 10), 0);
    EXPECT_EQ(pieces, (std::vector<read_piece>{{1600, 0, 10}}));
  }
  vesk_disk_close(disk);
  vesk_memdisk_remove(m);
}

}  // namespace
