// Volumes whose log holds changes not written in place: copies the kernel
// made while it had ext4, XFS and Btrfs volumes mounted warn once, however
// often they are read, and read as their blocks stand; the same volumes
// after unmounting read without a warning (tests/fixtures/kernel/
// make_images.py). The XFS log's head and last record are found on logs
// laid out here block by block, as the format lays them out, and on
// damaged ones, which say nothing.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>

#include "../../fs/ext2_internal.h"
#include "../../fs/volume_log.h"
#include "../../fs/xfs_log.h"
#include "../fixtures/capture.h"

#include <array>
#include <cstring>
#include <functional>

namespace {

using vesk_fs_internal::log_state;

unsigned warnings() { return vesk_fs_internal::volume_log_warnings(); }

struct kernel_copy {
  const char *fs;
  const char *name;     // tests/fixtures/kernel/NAME-{mounted,clean}.img.zst
  const char *warning;  // what the mounted copy's warning says
};
const kernel_copy copies[] = {
  {"ext2", "ext4-log", "(mx): ext2: the volume's journal holds changes not written in place"},
  {"xfs", "xfs-log", "(mx): xfs: the volume's log holds changes not written in place"},
  {"btrfs", "btrfs-log", "(mx): btrfs: the volume's log tree holds changes not written in place"},
  // The journal on another device, which the copy does not hold.
  {"ext2", "ext4-extjournal",
   "(mx): ext2: the volume was in use, or not cleanly unmounted, and its journal lies on "
   "another device, which is not read"},
};

class VolumeLog : public DriverImageTest {
 protected:
  VolumeLog() : DriverImageTest("ext2") {}
  // A fixture image, decompressed, as the disk "mx" (attached anew: another
  // disk each time).
  void attach_image(const std::string &rel)
  {
    if (mem)
      vesk_memdisk_remove(mem);
    mem = nullptr;
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("mx", vesk_fixture_image(rel).c_str()), 0) << vesk_errmsg;
  }
  // Every operation mounts: listings, reads (a missing file too), label.
  void read_around()
  {
    int err;
    list("/", &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    list("/late", &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    for (int i = 0; i < 3; i++)
      read_all("/docs/note-0" + std::to_string(i));
    read_all("/nonesuch");
    label();
  }
};

// What a copy taken while mounted shows is what its blocks hold: the
// deleted file, the truncated file's old 1,679 bytes, no new directory;
// the kernel's own mount that replays nothing shows the same (the
// manifests).
TEST_F(VolumeLog, KernelCopiesWarnOnceAndCleanOnesNever)
{
  for (auto &c : copies) {
    SCOPED_TRACE(c.name);
    fs_name = c.fs;
    const std::string dir = std::string("kernel/") + c.name;
    unsigned before = warnings();
    attach_image(dir + "-mounted.img.zst");
    ::testing::internal::CaptureStderr();
    read_around();
    EXPECT_EQ(read_all("/late/truncated").size(), 1679u);
    EXPECT_EQ(read_all("/late/gone"), "deleted while mounted\n");
    EXPECT_EQ(list_result("/late/new"), "!file `/late/new' not found");
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings() - before, 1u);
    EXPECT_EQ(vesk_count_in(printed, "\n"), 1u) << printed;
    EXPECT_NE(printed.find(std::string(": warning: ") + c.warning), std::string::npos) << printed;
    // The same bytes on another disk: another volume.
    attach_image(dir + "-mounted.img.zst");
    read_around();
    EXPECT_EQ(warnings() - before, 2u);

    before = warnings();
    attach_image(dir + "-clean.img.zst");
    read_around();
    EXPECT_EQ(read_all("/late/truncated").size(), 10u);
    EXPECT_EQ(read_all("/late/new/file"), "made while mounted\n");
    EXPECT_EQ(warnings() - before, 0u);
  }
}

// The XFS log is searched once per volume, not at every mount.
TEST_F(VolumeLog, XfsLogSearchedOncePerVolume)
{
  fs_name = "xfs";
  attach_image("kernel/xfs-log-mounted.img.zst");
  std::string log = vesk_debug_lines("xfs", [&] { read_around(); });
  EXPECT_GE(vesk_count_in(log, "Reading sb"), 7u);  // every operation mounted
  EXPECT_EQ(vesk_count_in(log, ": log head "), 1u) << log;
  EXPECT_EQ(vesk_count_in(log, "log: holds changes"), 1u) << log;
}

// The journal superblock of an ext4 image: the first block that begins
// with the journal's magic and the type of a version 2 superblock.
size_t journal_superblock(const std::vector<unsigned char> &img, size_t bs)
{
  for (size_t at = 0; at + bs <= img.size(); at += bs)
    if (vesk_be32(&img[at]) == 0xC03B3998 && vesk_be32(&img[at + 4]) == 4)
      return at;
  ADD_FAILURE() << "no journal superblock";
  return 0;
}

// One field of the mounted ext4 copy changed: a journal with nothing to
// replay says nothing, one on another device says so.
TEST_F(VolumeLog, Ext4JournalFields)
{
  constexpr size_t sb = 1024, bs = 4096;
  struct journal_case {
    const char *what;
    std::function<void(unsigned char *sb, unsigned char *jsb)> change;
    const char *warning;  // what the warning says, or null for none
  };
  const char *holds = "the volume's journal holds changes not written in place";
  const journal_case cases[] = {
    {"as copied", [](unsigned char *, unsigned char *) {}, holds},
    {"needs_recovery clear",
     [](unsigned char *s, unsigned char *) { vesk_put_le32(s + 96, vesk_le32(s + 96) & ~4u); },
     nullptr},
    {"replay start 0", [](unsigned char *, unsigned char *j) { vesk_put_be32(j + 28, 0); }, nullptr},
    {"replay start past the journal's end",
     [](unsigned char *, unsigned char *j) { vesk_put_be32(j + 28, vesk_be32(j + 16)); }, nullptr},
    {"first transaction of another sequence",
     [](unsigned char *, unsigned char *j) { vesk_put_be32(j + 24, vesk_be32(j + 24) + 1); },
     nullptr},
    {"journal block size not the volume's",
     [](unsigned char *, unsigned char *j) { vesk_put_be32(j + 12, 1024); }, nullptr},
    {"no journal superblock", [](unsigned char *, unsigned char *j) { j[0] ^= 1; }, nullptr},
    {"journal on another device",
     [](unsigned char *s, unsigned char *) {
       vesk_put_le32(s + 224, 0);
       std::memset(s + 208, 0x5a, 16);
     },
     "its journal lies on another device, which is not read"},
    {"no journal at all",
     [](unsigned char *s, unsigned char *) { vesk_put_le32(s + 92, vesk_le32(s + 92) & ~4u); },
     nullptr},
  };
  const auto &orig = original("kernel/ext4-log-mounted.img.zst");
  const size_t jsb = journal_superblock(orig, bs);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = orig;
    c.change(&bytes[sb], &bytes[jsb]);
    vesk_put_le32(&bytes[sb + 1020], vesk::ext2::super_csum(&bytes[sb]));
    attach(bytes);
    unsigned before = warnings();
    ::testing::internal::CaptureStderr();
    read_around();
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_all("/late/truncated").size(), 1679u);
    EXPECT_EQ(warnings() - before, c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(printed.find(": warning: (mx): ext2: "), printed.find(": warning: ")) << printed;
      EXPECT_NE(printed.find(c.warning), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

// XFS logs laid out block by block. Every basic block begins with the
// cycle of the pass that wrote it; a record is a header block and its
// data blocks, the first of which begins with an operation header.
class XfsLog {
 public:
  explicit XfsLog(size_t bbs) : blocks(bbs) {}

  void cycles(size_t from, size_t to, uint32_t cycle)
  {
    for (size_t b = from; b < to; b++)
      vesk_put_be32(blocks[b].data(), cycle);
  }
  // A record of `data` blocks at `at` in pass `cycle` (its blocks past the
  // ring's end in the next pass), whose header names the tail; the block
  // after it.
  size_t record(size_t at, uint32_t cycle, size_t data, uint64_t tail_lsn, bool unmount,
                uint32_t ops = 1)
  {
    auto &h = blocks[at];
    h.fill(0);
    vesk_put_be32(&h[0], 0xFEEDBABE);
    vesk_put_be32(&h[4], cycle);
    vesk_put_be32(&h[8], 2);
    vesk_put_be32(&h[12], (uint32_t) (data * 512 - 100));
    vesk_put_be64(&h[16], (uint64_t) cycle << 32 | at);
    vesk_put_be64(&h[24], tail_lsn);
    vesk_put_be32(&h[40], ops);
    vesk_put_be32(&h[320], 32768);
    for (size_t k = 1; k <= data; k++) {
      size_t b = (at + k) % blocks.size();
      blocks[b].fill(0);
      vesk_put_be32(blocks[b].data(), at + k >= blocks.size() ? cycle + 1 : cycle);
    }
    blocks[(at + 1) % blocks.size()][9] = unmount ? 0x20 : 0x01;
    return (at + 1 + data) % blocks.size();
  }
  log_state state()
  {
    reads = 0;
    return vesk::xfs::log_state_of(blocks.size(), read, this);
  }

  std::vector<std::array<uint8_t, 512>> blocks;
  size_t reads = 0;
  bool fail = false;

 private:
  static bool read(void *data, uint64_t bb, uint8_t *buf)
  {
    auto *log = (XfsLog *) data;
    log->reads++;
    if (log->fail || bb >= log->blocks.size())
      return false;
    std::memcpy(buf, log->blocks[bb].data(), 512);
    return true;
  }
};

uint64_t lsn(uint32_t cycle, uint32_t block) { return (uint64_t) cycle << 32 | block; }

// A log in its first pass (the rest of the ring as mkfs left it, cycle 0):
// a transaction, an unmount record, then what follows.
XfsLog first_pass(bool transaction_after)
{
  XfsLog log(200);
  size_t at = log.record(0, 1, 2, lsn(1, 0), false);
  at = log.record(at, 1, 1, lsn(1, 0), true);
  if (transaction_after)
    log.record(at, 1, 3, lsn(1, at), false, 4);
  return log;
}

// A ring written once whole in pass 1 and again in pass 2 up to `head`,
// its last record a transaction (or an unmount record) ending there.
XfsLog second_pass(size_t head, bool unmount)
{
  XfsLog log(300);
  log.cycles(0, 300, 1);
  log.cycles(0, head, 2);
  log.record(head - 3, 2, 2, lsn(1, 250), unmount);
  return log;
}

// A ring written whole in pass `cycle` (the next pass begins at block 0),
// its last record at `at`, of `data` blocks (those past the ring's end in
// the next pass).
XfsLog whole_ring(uint32_t cycle, size_t at, size_t data, bool unmount)
{
  XfsLog log(300);
  log.cycles(0, 300, cycle);
  log.record(at, cycle, data, lsn(cycle, 10), unmount);
  return log;
}

TEST(XfsLogState, HeadAndLastRecord)
{
  struct log_case {
    const char *what;
    std::function<XfsLog()> make;
    log_state want;
  };
  const log_case cases[] = {
    {"unmount record last", [] { return first_pass(false); }, log_state::clean},
    {"transaction after the unmount record", [] { return first_pass(true); }, log_state::pending},
    {"tail meets the head",
     [] {
       XfsLog log(200);
       log.record(log.record(0, 1, 2, lsn(1, 0), false), 1, 2, lsn(1, 6), false);
       return log;
     },
     log_state::clean},
    {"second pass: transaction last", [] { return second_pass(140, false); }, log_state::pending},
    {"second pass: unmount record last", [] { return second_pass(140, true); }, log_state::clean},
    {"second pass: head at block 1", [] { return second_pass(3, false); }, log_state::pending},
    {"second pass: head at the last block", [] { return second_pass(299, false); },
     log_state::pending},
    {"pass ended at the ring's end: transaction", [] { return whole_ring(3, 296, 3, false); },
     log_state::pending},
    {"pass ended at the ring's end: unmount record", [] { return whole_ring(3, 297, 2, true); },
     log_state::clean},
    // Blocks 299 and 0: the head at 1.
    {"unmount record across the ring's end", [] { return whole_ring(2, 298, 2, true); },
     log_state::clean},
    {"transaction across the ring's end", [] { return whole_ring(2, 297, 6, false); },
     log_state::pending},
    // A record whose blocks had not all been written (the log writes
    // several at once): replay ends before it.
    {"transaction cut short after the unmount record",
     [] {
       XfsLog log = first_pass(false);
       log.record(5, 1, 6, lsn(1, 5), false);
       log.cycles(8, 12, 0);
       return log;
     },
     log_state::clean},
    {"record cut short after a transaction",
     [] {
       XfsLog log = first_pass(true);
       log.record(9, 1, 6, lsn(1, 5), false);
       log.cycles(12, 16, 0);
       return log;
     },
     log_state::pending},
    {"never written", [] { return XfsLog(200); }, log_state::clean},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    XfsLog log = c.make();
    EXPECT_EQ(log.state(), c.want);
    // A binary search, and a walk back of one record at most.
    EXPECT_LE(log.reads, 2u + 10u + 10u);
  }
}

// A log whose last two records are transactions, changed so that the
// last is of no shape the format writes (not one cut short, which would
// leave the transaction before it last): it cannot be told, and says
// nothing. Every walk stays bounded.
TEST(XfsLogState, DamagedLogsSayNothing)
{
  struct damage {
    const char *what;
    std::function<void(XfsLog &)> change;
  };
  const size_t last = 9;  // the transaction after first_pass(true)'s
  const damage cases[] = {
    {"cycle of block 0 two passes on", [](XfsLog &l) { vesk_put_be32(l.blocks[0].data() + 4, 3); }},
    {"a block of neither pass", [](XfsLog &l) { l.cycles(99, 100, 7); }},  // the search's first
    {"header of another place", [=](XfsLog &l) { vesk_put_be64(&l.blocks[last][16], lsn(1, 4)); }},
    {"header of another pass", [=](XfsLog &l) { vesk_put_be32(&l.blocks[last][4], 9); }},
    {"version 3", [=](XfsLog &l) { vesk_put_be32(&l.blocks[last][8], 3); }},
    {"length past a record's most",
     [=](XfsLog &l) { vesk_put_be32(&l.blocks[last][12], 256 * 1024 + 1); }},
    {"size past a record's most",
     [=](XfsLog &l) { vesk_put_be32(&l.blocks[last][320], 0x80000000u); }},
    {"record longer than the ring", [=](XfsLog &l) { vesk_put_be32(&l.blocks[last][12], 200 * 512); }},
    {"tail past the ring", [=](XfsLog &l) { vesk_put_be64(&l.blocks[last][24], lsn(1, 200)); }},
    {"reads fail", [](XfsLog &l) { l.fail = true; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    XfsLog log = first_pass(true);
    log.record(last, 1, 2, lsn(1, 5), false);
    ASSERT_EQ(log.state(), log_state::pending);
    c.change(log);
    EXPECT_EQ(log.state(), log_state::clean);
    EXPECT_LE(log.reads, 2u + 10u + 10u);
  }
  // No header within a record's reach of the head: the walk back stops.
  XfsLog log(4000);
  log.cycles(0, 3000, 1);
  EXPECT_EQ(log.state(), log_state::clean);
  EXPECT_LE(log.reads, 2u + 12u + 521u);
}

// What is remembered of the volumes met: a volume warned of stays
// remembered past many clean ones met after it; changed bytes on the same
// disk are another volume.
TEST(VolumeLogMemory, WarnedVolumesStayRemembered)
{
  static struct vesk_disk_dev dev = {};
  dev.name = "fake";
  dev.id = 99;
  std::vector<struct vesk_disk> disks(200);
  for (size_t i = 0; i < disks.size(); i++) {
    disks[i].name = (char *) "fake";
    disks[i].dev = &dev;
    disks[i].id = 1000 + i;
  }
  unsigned looks = 0;
  auto check = [&](size_t disk, const char *bytes, log_state answer) {
    vesk_fs_internal::check_volume_log({"test", "log", &disks[disk], bytes, std::strlen(bytes)},
                                       [&] {
                                         looks++;
                                         return answer;
                                       });
  };
  ::testing::internal::CaptureStderr();
  const unsigned before = warnings();
  check(0, "dirty", log_state::pending);
  check(0, "dirty", log_state::pending);
  EXPECT_EQ(looks, 1u);
  for (size_t i = 1; i < disks.size(); i++)
    check(i, "clean", log_state::clean);
  EXPECT_EQ(looks, disks.size());
  check(0, "dirty", log_state::pending);
  EXPECT_EQ(looks, disks.size());
  check(0, "rewritten", log_state::pending);
  EXPECT_EQ(looks, disks.size() + 1);
  EXPECT_EQ(warnings() - before, 2u);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vesk_count_in(printed, "warning: (fake): test: the volume's log holds changes"), 2u)
      << printed;
}

}  // namespace
