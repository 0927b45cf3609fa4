// blocklist against the block maps of the format tools, and testload on
// good files and on a disk that answers differently the second time.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/partition.h>

#include "../fixtures/capture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }
  // Runs the command on one argument; returns its status and output.
  std::pair<int, std::string> run(const char *name, std::string arg)
  {
    vesk_command *cmd = vesk_command_find(name);
    EXPECT_NE(cmd, nullptr) << name;
    if (!cmd)
      return {-1, ""};
    char *argv[] = {arg.data(), nullptr};
    vesk_console_capture out;
    int status = cmd->func(cmd, arg.empty() ? 0 : 1, argv);
    return {status, out.take()};
  }
};

TEST_F(FileCommands, BlocklistMatchesTheToolsMaps)
{
  std::istringstream table(vesk_fixture_text("blocklist/blocklist.txt"));
  std::string line, attached;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    ASSERT_EQ(f.size(), 3u) << line;
    SCOPED_TRACE(f[0] + " " + f[1]);
    if (f[0] != attached) {
      vesk_hostdisk_detach_all();
      ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("blocklist/" + f[0] + ".img.zst").c_str()), 0);
      attached = f[0];
    }
    auto [status, out] = run("blocklist", f[1]);
    EXPECT_EQ(status, 0) << vesk_errmsg;
    EXPECT_EQ(out, f[2]);
    rows++;
  }
  EXPECT_GE(rows, 9);
}

// Disk byte ranges [from, to), adjacent ones joined.
using byte_ranges = std::vector<std::pair<uint64_t, uint64_t>>;
void add_range(byte_ranges &r, uint64_t from, uint64_t to)
{
  if (!r.empty() && r.back().second == from)
    r.back().second = to;
  else
    r.emplace_back(from, to);
}

void range_piece(vesk_disk_addr_t sector, unsigned offset, unsigned length, void *data)
{
  auto *r = static_cast<byte_ranges *>(data);
  add_range(*r, sector * 512 + offset, sector * 512 + offset + length);
}

// A file read in one request, so that the drivers merge neighbouring blocks
// and clusters into large disk reads: the pieces reported still cover
// exactly the bytes the tools' block maps give, in file order.
TEST_F(FileCommands, OneLargeReadReportsTheBlockMap)
{
  std::istringstream table(vesk_fixture_text("blocklist/blocklist.txt"));
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    SCOPED_TRACE(f[0] + " " + f[1]);
    byte_ranges want;
    std::istringstream runs(f[2]);
    std::string run;
    while (std::getline(runs, run, ',')) {
      uint64_t sector = std::stoull(run);
      size_t plus = run.find('+'), bracket = run.find('[');
      if (plus != std::string::npos)
        add_range(want, sector * 512, (sector + std::stoull(run.substr(plus + 1))) * 512);
      else
        add_range(want, sector * 512 + std::stoull(run.substr(bracket + 1)),
                  sector * 512 + std::stoull(run.substr(run.find('-') + 1)));
    }
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("blocklist/" + f[0] + ".img.zst").c_str()), 0);
    vesk_file *file = vesk_file_open(f[1].c_str(), vesk_file_raw);
    ASSERT_NE(file, nullptr) << vesk_errmsg;
    byte_ranges got;
    file->read_notify = range_piece;
    file->read_notify_data = &got;
    std::vector<char> buf(file->size);
    EXPECT_EQ(vesk_file_read(file, buf.data(), buf.size()), (vesk_ssize_t) buf.size());
    uint64_t start = vesk_partition_get_start(file->device->disk->partition) * 512;
    for (auto &r : got) {
      r.first -= start;
      r.second -= start;
    }
    EXPECT_EQ(got, want);
    vesk_file_close(file);
  }
}

TEST_F(FileCommands, BlocklistRefusals)
{
  EXPECT_EQ(run("blocklist", "").first, vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "filename expected");
  vesk_errno = 0;
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("blocklist/fat16.img.zst").c_str()), 0);
  EXPECT_EQ(run("blocklist", "(hd0)/missing").first, vesk_err_not_found);
}

// A file system of one 512-byte file whose read asks the disk for scripted
// pieces, as drivers with their own read loops do: the command sees exactly
// the pieces the disk reports.
struct piece {
  uint64_t sector;
  unsigned offset, length;
};
std::vector<piece> scripted;

int pieces_dir(struct vesk_device *, const char *, vesk_fs_dir_hook_t, void *)
{
  return 0;
}
int pieces_open(struct vesk_file *file, const char *)
{
  file->size = 512;
  return 0;
}
vesk_ssize_t pieces_read(struct vesk_file *file, char *, size_t length)
{
  struct vesk_disk *disk = file->device->disk;
  disk->read_notify = file->read_notify;
  disk->read_notify_data = file->read_notify_data;
  std::vector<char> buf(4096);
  for (const piece &p : scripted)
    if (vesk_disk_read(disk, p.sector, p.offset, p.length, buf.data()) != 0)
      return -1;
  disk->read_notify = nullptr;
  return (vesk_ssize_t) length;
}
struct vesk_fs pieces_fs = {nullptr, nullptr, "pieces", pieces_dir, pieces_open, pieces_read,
                            nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};

TEST_F(FileCommands, BlocklistOfPieces)
{
  vesk_memdisk *m = vesk_memdisk_add("mem0", 64 * 512);
  vesk_fs_register(&pieces_fs);
  struct {
    std::vector<piece> pieces;
    const char *want;
  } cases[] = {
      {{{2, 0, 1536}}, "2+3"},
      {{{2, 0, 1024}, {4, 0, 512}}, "2+3"},
      {{{2, 0, 512}, {5, 0, 512}}, "2+1,5+1"},
      {{{2, 0, 1024}, {4, 0, 100}}, "2+2,4[0-100]"},
      {{{7, 10, 100}}, "7[10-110]"},
      // Starting inside a sector and reaching past its end: the part in the
      // first sector is 512 - offset bytes.
      {{{7, 100, 512}}, "7[100-512],8[0-100]"},
      {{{7, 100, 1436}}, "7[100-512],8+2"},
      {{{7, 100, 1536}}, "7[100-512],8+2,10[0-100]"},
      {{{3, 0, 512}, {7, 100, 412}, {8, 0, 512}}, "3+1,7[100-512],8+1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    scripted = c.pieces;
    auto [status, out] = run("blocklist", "(mem0)/f");
    EXPECT_EQ(status, 0) << vesk_errmsg;
    EXPECT_EQ(out, c.want);
  }
  vesk_fs_unregister(&pieces_fs);
  vesk_memdisk_remove(m);
}

TEST_F(FileCommands, TestloadPassesOnGoodFiles)
{
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("blocklist/fat16.img.zst").c_str()), 0);
  auto [status, out] = run("testload", "(hd0)/three");
  EXPECT_EQ(status, 0) << vesk_errmsg;
  std::string dots(16, '.');
  EXPECT_EQ(out, "Reading (hd0)/three sequentially" + dots + " Done.\n" +
                     "Reading (hd0)/three sequentially again" + dots + " Done.\n" +
                     "Reading (hd0)/three backwards" + dots + " Done.\n");

  vesk_hostdisk_detach_all();

  // Under 512 bytes there is nothing to compare, and nothing is printed.
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("blocklist/iso.img.zst").c_str()), 0);
  auto small = run("testload", "(hd0)/b.txt");
  EXPECT_EQ(small.first, 0);
  EXPECT_EQ(small.second, "");
  vesk_hostdisk_detach_all();

  // A gzip-compressed file reads decompressed in every pass.
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("gzio/ext4-gzip.img.gz").c_str()), 0);
  for (const char *path : {"(hd0)/plain.txt", "(hd0)/plain.txt.gz"}) {
    SCOPED_TRACE(path);
    auto [st, text] = run("testload", path);
    EXPECT_EQ(st, 0) << vesk_errmsg;
    size_t done = 0;
    for (size_t at = 0; (at = text.find(" Done.\n", at)) != std::string::npos; at++)
      done++;
    EXPECT_EQ(done, 3u) << text;
  }
}

TEST_F(FileCommands, TestloadReportsADiskThatChangesItsMind)
{
  std::vector<unsigned char> data(128 * 512);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (unsigned char) (i * 7 + i / 512);
  vesk_memdisk *m = vesk_memdisk_add("mem1", data.data(), data.size());
  // Sector 70 reads back altered from its second driver read on.
  int reads_of_70 = 0;
  m->after_read = [&](uint64_t sector, uint64_t count, char *buf) {
    if (sector <= 70 && 70 < sector + count && ++reads_of_70 >= 2)
      buf[(70 - sector) * 512 + 3] ^= 0x40;
  };
  auto [status, out] = run("testload", "(mem1)0+128");
  EXPECT_EQ(status, vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "bad read");
  EXPECT_NE(out.find("\nDiffers in 35840\n"), std::string::npos) << out;
  m->after_read = nullptr;
  vesk_memdisk_remove(m);
}

TEST_F(FileCommands, TestloadWithoutArgument)
{
  EXPECT_EQ(run("testload", "").first, vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "filename expected");
}

}  // namespace
