// The loopback disk over images inside FAT, ext4 and ISO 9660 volumes (and
// inside each other), compared with the manifest of the inner disk; the
// command's errors; a device deleted while a file on it is open.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/partition.h>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "hostdisk.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    for (auto it = created.rbegin(); it != created.rend(); ++it)
      loopback({"-d", *it});
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }

  void attach(const char *image) { attach_as("hd0", image); }
  void attach_as(const char *name, const char *image)
  {
    ASSERT_EQ(vesk_hostdisk_attach(name, vesk_fixture_path(image).c_str()), 0) << vesk_errmsg;
  }

  // Runs the command "loopback" with the words; remembers what it made.
  int loopback(std::vector<std::string> words)
  {
    vesk_command *cmd = vesk_command_find("loopback");
    EXPECT_NE(cmd, nullptr);
    std::vector<char *> argv;
    for (auto &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    vesk_errno = 0;
    int err = cmd->func(cmd, (int) words.size(), argv.data());
    if (err == 0 && words.size() == 2 && words[0] != "-d")
      created.push_back(words[0]);
    return err;
  }

  // Every file of the inner disk's manifest reads as made through `device`.
  void expect_inner_disk(const std::string &device)
  {
    vesk_manifest m = vesk_read_manifest(std::string(VESK_SOURCE_DIR) +
                                         "/tests/fixtures/loopback/inner-disk.manifest");
    int files = 0;
    for (const vesk_manifest_entry &e : m.entries) {
      if (e.kind != "file")
        continue;
      std::string name = "(" + device + "," + m.partition + ")" + e.path;
      vesk_file *f = vesk_file_open(name.c_str(), 0);
      ASSERT_NE(f, nullptr) << name << ": " << vesk_errmsg;
      EXPECT_EQ(f->size, e.size) << name;
      vesk_test_sha256 sha;
      char buf[7000];  // not a multiple of a sector
      vesk_ssize_t n;
      while ((n = vesk_file_read(f, buf, sizeof(buf))) > 0)
        sha.update(buf, (size_t) n);
      EXPECT_EQ(n, 0) << vesk_errmsg;
      EXPECT_EQ(sha.hex(), e.sha256) << name;
      vesk_file_close(f);
      files++;
    }
    EXPECT_EQ(files, 2);
  }

  std::vector<std::string> created;
};

int collect(const char *name, void *data)
{
  static_cast<std::vector<std::string> *>(data)->push_back(name);
  return 0;
}

std::vector<std::string> loopback_devices()
{
  std::vector<std::string> names;
  vesk_disk_dev *dev = nullptr;
  for (dev = vesk_disk_dev_list; dev && dev->id != VESK_DISK_DEVICE_LOOPBACK_ID; dev = dev->next)
    ;
  if (dev)
    dev->iterate(collect, &names, VESK_DISK_PULL_NONE);
  return names;
}

TEST_F(Loopback, ImagesInsideVolumes)
{
  attach("loopback/fat-outer.img.zst");
  ASSERT_EQ(loopback({"inner", "(hd0,msdos1)/disk.img"}), 0) << vesk_errmsg;
  expect_inner_disk("inner");

  // The same disk inside an ext4 volume, and inside an ISO 9660 image that
  // lies in that volume: a loopback over a loopback.
  attach_as("hd1", "loopback/ext4-outer.img.zst");
  ASSERT_EQ(loopback({"ext", "(hd1)/disk.img"}), 0) << vesk_errmsg;
  ASSERT_EQ(loopback({"iso", "(hd1)/nested.iso"}), 0) << vesk_errmsg;
  ASSERT_EQ(loopback({"nested", "(iso)/disk.img"}), 0) << vesk_errmsg;
  expect_inner_disk("ext");
  expect_inner_disk("nested");
  // Newest first, each with its partitions through the device list.
  EXPECT_EQ(loopback_devices(), (std::vector<std::string>{"nested", "iso", "ext", "inner"}));
  std::vector<std::string> all;
  vesk_device_iterate(collect, &all);
  EXPECT_NE(std::find(all.begin(), all.end(), "nested,gpt1"), all.end());
}

TEST_F(Loopback, DiskShape)
{
  attach("loopback/fat-outer.img.zst");
  // 1000 bytes: two sectors, the second one 488 bytes of data and zeros.
  ASSERT_EQ(loopback({"odd", "(hd0,msdos1)/odd.bin"}), 0);
  vesk_disk *disk = vesk_disk_open("odd");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->sector_count, 2u);
  EXPECT_EQ(disk->dev->id, (uint32_t) VESK_DISK_DEVICE_LOOPBACK_ID);
  std::vector<unsigned char> want(1024);
  vesk_file *f = vesk_file_open("(hd0,msdos1)/odd.bin", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(vesk_file_read(f, want.data(), 1024), 1000);
  vesk_file_close(f);
  std::vector<unsigned char> got(512, 0xAA);
  ASSERT_EQ(vesk_disk_read(disk, 1, 0, 512, got.data()), 0) << vesk_errmsg;
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 512));
  // Read only.
  EXPECT_EQ(vesk_disk_write(disk, 0, 0, 512, got.data()), vesk_err_unsupported);
  EXPECT_STREQ(vesk_errmsg, "loopback write is not supported");
  vesk_errno = 0;
  vesk_disk_close(disk);

  // A gzip-compressed image is its compressed bytes: no partition in it.
  ASSERT_EQ(loopback({"gz", "(hd0,msdos1)/disk.img.gz"}), 0);
  disk = vesk_disk_open("gz");
  ASSERT_NE(disk, nullptr);
  unsigned char magic[2];
  ASSERT_EQ(vesk_disk_read(disk, 0, 0, 2, magic), 0);
  EXPECT_EQ(magic[0], 0x1f);
  EXPECT_EQ(magic[1], 0x8b);
  f = vesk_file_open("(hd0,msdos1)/disk.img.gz", vesk_file_raw);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(disk->sector_count, (f->size + 511) / 512);
  vesk_file_close(f);
  vesk_disk_close(disk);
  EXPECT_EQ(vesk_disk_open("gz,gpt1"), nullptr);
  vesk_errno = 0;
}

TEST_F(Loopback, CommandErrors)
{
  attach("loopback/fat-outer.img.zst");
  struct error_case {
    std::vector<std::string> words;
    int err;
    const char *message;
  };
  ASSERT_EQ(loopback({"a", "(hd0,msdos1)/disk.img"}), 0);
  for (const error_case &c : std::vector<error_case>{
           {{}, 18, "device name required"},
           {{"-d"}, 18, "device name required"},
           {{"b"}, 18, "filename expected"},
           {{"a", "(hd0,msdos1)/odd.bin"}, 18, "device name already exists"},
           {{"-d", "nothere"}, 13, "device not found"},
           {{"b", "(hd0,msdos1)/nothere"}, 5, "file `/nothere' not found"},
       }) {
    EXPECT_EQ(loopback(c.words), c.err) << c.message;
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  EXPECT_EQ(loopback_devices(), std::vector<std::string>{"a"});
  EXPECT_EQ(vesk_disk_open("b"), nullptr);
  vesk_errno = 0;

  // After a delete the name is free again, with a new id.
  vesk_disk *disk = vesk_disk_open("a");
  ASSERT_NE(disk, nullptr);
  uint64_t id = disk->id;
  vesk_disk_close(disk);
  ASSERT_EQ(loopback({"-d", "a", "ignored"}), 0);
  EXPECT_EQ(loopback_devices(), std::vector<std::string>{});
  ASSERT_EQ(loopback({"a", "(hd0,msdos1)/odd.bin"}), 0);
  disk = vesk_disk_open("a");
  ASSERT_NE(disk, nullptr);
  EXPECT_GT(disk->id, id);
  EXPECT_EQ(disk->sector_count, 2u);
  vesk_disk_close(disk);
}

// A write to the disk a loopback file lies on reaches the loopback disk:
// its cached blocks are not served again.
TEST_F(Loopback, WritesUnderTheDiskAreRead)
{
  const std::vector<unsigned char> outer = vesk_fixture_bytes("loopback/fat-outer.img.zst");
  vesk_memdisk *mem = vesk_memdisk_add("lw", outer.data(), outer.size());
  ASSERT_EQ(loopback({"lw-inner", "(lw,msdos1)/disk.img"}), 0) << vesk_errmsg;
  auto hello = [] {
    vesk_file *f = vesk_file_open("(lw-inner,gpt1)/hello.txt", 0);
    if (!f)
      return "!" + std::string(vesk_errmsg);
    std::string text(f->size, '\0');
    vesk_ssize_t n = vesk_file_read(f, text.data(), text.size());
    vesk_file_close(f);
    return n == (vesk_ssize_t) text.size() ? text : "!" + std::string(vesk_errmsg);
  };
  const std::string text = "Hello from a disk inside a disk\n";
  ASSERT_EQ(hello(), text);
  ASSERT_EQ(vesk_test_overwrite("lw", outer, text, "HELLO"), 0) << vesk_errmsg;
  EXPECT_EQ(hello(), "HELLO from a disk inside a disk\n");

  ASSERT_EQ(loopback({"-d", "lw-inner"}), 0);
  created.clear();
  vesk_memdisk_remove(mem);
}

// A device deleted while a file on it is open goes off the list at once;
// the open file keeps reading until it is closed, and then the device goes
// (LeakSanitizer checks that it does).
TEST_F(Loopback, DeleteWhileOpen)
{
  attach("loopback/fat-outer.img.zst");
  ASSERT_EQ(loopback({"l", "(hd0,msdos1)/disk.img"}), 0);
  vesk_file *f = vesk_file_open("(l,gpt1)/data.bin", 0);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  char head[64];
  ASSERT_EQ(vesk_file_read(f, head, sizeof(head)), (vesk_ssize_t) sizeof(head));

  ASSERT_EQ(loopback({"-d", "l"}), 0);
  created.clear();
  EXPECT_EQ(loopback_devices(), std::vector<std::string>{});
  EXPECT_EQ(vesk_device_open("l"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_device);
  // The name can be used again while the old device lives on.
  ASSERT_EQ(loopback({"l", "(hd0,msdos1)/odd.bin"}), 0);

  vesk_test_sha256 sha;
  sha.update(head, sizeof(head));
  std::vector<char> buf(200000);
  vesk_ssize_t n = vesk_file_read(f, buf.data(), buf.size());
  ASSERT_GT(n, 0) << vesk_errmsg;
  sha.update(buf.data(), (size_t) n);
  vesk_manifest m = vesk_read_manifest(std::string(VESK_SOURCE_DIR) +
                                       "/tests/fixtures/loopback/inner-disk.manifest");
  EXPECT_EQ(sha.hex(), m.by_path["/data.bin"].sha256);
  vesk_file_close(f);

  vesk_disk *disk = vesk_disk_open("l");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->sector_count, 2u);
  vesk_disk_close(disk);
}

// As a user runs it: vesk-shell lists the device and its partitions, reads
// the files, and after "loopback -d" the device is gone.
TEST(LoopbackShell, CreateListDelete)
{
  std::string image = vesk_fixture_path("loopback/fat-outer.img.zst");
  std::string out = std::string(VESK_BINARY_DIR) + "/loopback-shell-" + std::to_string(getpid());
  std::string cmd = vesk_build_program("vesk-shell") + " -d hd0=" + image +
                    " -c 'loopback L (hd0,msdos1)/disk.img' -c 'ls' -c 'ls (L,gpt1)/'"
                    " -c 'cat (L,gpt1)/hello.txt' -c 'loopback -d L' -c ls"
                    " -c 'loopback -d L' </dev/null >'" + out + "' 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  EXPECT_EQ(text,
            "(proc) (L) (L,gpt1) (hd0) (hd0,msdos1) \n"
            "hello.txt data.bin \n"
            "Hello from a disk inside a disk\n"
            "(proc) (hd0) (hd0,msdos1) \n"
            "-c 7:1: error: device not found.\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vesk_err_device_unusable) << status;
}

}  // namespace
