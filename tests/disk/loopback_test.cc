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

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// A file's whole text, or "!" and the error.
std::string file_text(const std::string &name)
{
  vesk_file *f = vesk_file_open(name.c_str(), 0);
  if (!f)
    return "!" + std::string(vesk_errmsg);
  std::string text(f->size, '\0');
  vesk_ssize_t n = vesk_file_read(f, text.data(), text.size());
  vesk_file_close(f);
  return n == (vesk_ssize_t) text.size() ? text : "!" + std::string(vesk_errmsg);
}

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
  auto hello = [] { return file_text("(lw-inner,gpt1)/hello.txt"); };
  const std::string text = "Hello from a disk inside a disk\n";
  ASSERT_EQ(hello(), text);
  ASSERT_EQ(vesk_test_overwrite("lw", outer, text, "HELLO"), 0) << vesk_errmsg;
  EXPECT_EQ(hello(), "HELLO from a disk inside a disk\n");

  ASSERT_EQ(loopback({"-d", "lw-inner"}), 0);
  created.clear();
  vesk_memdisk_remove(mem);
}

// Copy-on-write volumes write a file's changed block elsewhere
// (tests/fixtures/kernel/make_images.py, loop pairs: the kernel changed
// ten bytes of /inner.img in place). A device opened on the file before
// the change reads after it what a new device reads, through a handle
// opened before it too, whether the change was written through the disk
// or made behind the stack's back and the disk dropped (here back to the
// bytes before it, and then forth again).
TEST_F(Loopback, FileMovedByChangeUnderIt)
{
  for (const std::string pair : {"btrfs-loop", "xfs-loop"}) {
    SCOPED_TRACE(pair);
    const vesk_sparse_image before =
        vesk_sparse_image_load(vesk_fixture_image("kernel/" + pair + "-before.img.zst"));
    const vesk_sparse_image after =
        vesk_sparse_image_load(vesk_fixture_image("kernel/" + pair + "-after.img.zst"));
    ASSERT_GT(before.size, 0u);
    ASSERT_EQ(before.size, after.size);
    // The sectors that differ, with their bytes before and after: they lie
    // in the extents of either image.
    struct sector {
      uint64_t at;
      std::vector<char> bytes[2];
    };
    std::vector<sector> changed;
    for (const vesk_sparse_image *img : {&before, &after})
      for (const vesk_sparse_image::extent &e : img->extents)
        for (uint64_t at = e.offset & ~(uint64_t) 511; at < e.offset + e.bytes.size(); at += 512) {
          char was[512], now[512];
          before.read(at, 512, was);
          after.read(at, 512, now);
          if (memcmp(was, now, 512) == 0
              || std::any_of(changed.begin(), changed.end(),
                             [&](const sector &c) { return c.at == at; }))
            continue;
          changed.push_back({at, {std::vector<char>(was, was + 512), std::vector<char>(now, now + 512)}});
        }
    ASSERT_FALSE(changed.empty());

    vesk_memdisk *mem = vesk_sparse_memdisk("cow", before);
    ASSERT_EQ(loopback({"L", "(cow)/inner.img"}), 0) << vesk_errmsg;
    vesk_disk *held = vesk_disk_open("L");
    ASSERT_NE(held, nullptr) << vesk_errmsg;
    EXPECT_EQ(file_text("(L)/HELLO.TXT"), "INNER-AAAA-CONTENT");

    struct change {
      int to;  // 0: the bytes before, 1: after
      bool through_write;
      const char *text;
    } changes[] = {{1, true, "INNER-BBBB-CONTENT"},
                   {0, false, "INNER-AAAA-CONTENT"},
                   {1, false, "INNER-BBBB-CONTENT"}};
    for (const change &c : changes) {
      SCOPED_TRACE(std::string(c.text) + (c.through_write ? ", written" : ", dropped"));
      vesk_disk *cow = vesk_disk_open("cow");
      ASSERT_NE(cow, nullptr);
      for (const sector &s : changed) {
        const char *bytes = s.bytes[c.to].data();
        if (c.through_write)
          ASSERT_EQ(vesk_disk_write(cow, s.at / 512, 0, 512, bytes), 0) << vesk_errmsg;
        else
          vesk_memdisk_put(mem, s.at, bytes, 512);
      }
      if (!c.through_write)
        vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
      vesk_disk_close(cow);

      EXPECT_EQ(file_text("(L)/HELLO.TXT"), c.text);
      ASSERT_EQ(loopback({"fresh", "(cow)/inner.img"}), 0) << vesk_errmsg;
      vesk_disk *fresh = vesk_disk_open("fresh");
      ASSERT_NE(fresh, nullptr);
      std::vector<char> a(fresh->sector_count * 512), b(a.size());
      ASSERT_EQ(vesk_disk_read(fresh, 0, 0, a.size(), a.data()), 0) << vesk_errmsg;
      ASSERT_EQ(vesk_disk_read(held, 0, 0, b.size(), b.data()), 0) << vesk_errmsg;
      EXPECT_EQ(held->sector_count, fresh->sector_count);
      EXPECT_TRUE(a == b);
      vesk_disk_close(fresh);
      ASSERT_EQ(loopback({"-d", "fresh"}), 0);
      created.pop_back();
    }
    vesk_disk_close(held);
    ASSERT_EQ(loopback({"-d", "L"}), 0);
    created.clear();
    vesk_memdisk_remove(mem);
  }
}

// After a change under it, a device takes its file's new size; a file
// that cannot be opened any more fails the device's reads (never serving
// what it read before) until it can be opened again.
TEST_F(Loopback, FileResizedOrGoneByChangeUnderIt)
{
  const std::vector<unsigned char> outer = vesk_fixture_bytes("loopback/fat-outer.img.zst");
  vesk_memdisk *mem = vesk_memdisk_add("rg", outer.data(), outer.size());
  ASSERT_EQ(loopback({"odd", "(rg,msdos1)/odd.bin"}), 0) << vesk_errmsg;
  vesk_disk *held = vesk_disk_open("odd");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->sector_count, 2u);
  std::vector<char> first(512);
  ASSERT_EQ(vesk_disk_read(held, 0, 0, 512, first.data()), 0);

  // odd.bin's directory entry now claims 1500 bytes (its cluster holds them).
  const std::string short_name = "ODD     BIN";
  const size_t entry =
      std::search(outer.begin(), outer.end(), short_name.begin(), short_name.end()) - outer.begin();
  ASSERT_LT(entry, outer.size());
  const unsigned char size[4] = {1500 & 0xff, 1500 >> 8, 0, 0};
  vesk_disk *rg = vesk_disk_open("rg");
  ASSERT_NE(rg, nullptr);
  ASSERT_EQ(vesk_disk_write(rg, 0, entry + 28, 4, size), 0) << vesk_errmsg;
  vesk_disk *now = vesk_disk_open("odd");
  ASSERT_NE(now, nullptr) << vesk_errmsg;
  EXPECT_EQ(now->sector_count, 3u);
  vesk_disk_close(now);
  std::vector<char> got(512);
  ASSERT_EQ(vesk_disk_read(held, 0, 0, 512, got.data()), 0) << vesk_errmsg;
  EXPECT_EQ(held->sector_count, 3u);
  EXPECT_TRUE(got == first);

  // The volume holding it unreadable (its boot sector zeroed), then back.
  const uint64_t boot = 2048;
  std::vector<char> zeros(512);
  ASSERT_EQ(vesk_disk_write(rg, boot, 0, 512, zeros.data()), 0);
  EXPECT_NE(vesk_disk_read(held, 0, 0, 512, got.data()), 0);
  EXPECT_NE(vesk_errno, 0);
  vesk_errno = 0;
  EXPECT_EQ(vesk_disk_open("odd"), nullptr);
  EXPECT_NE(vesk_errno, 0);
  vesk_errno = 0;
  ASSERT_EQ(vesk_disk_write(rg, boot, 0, 512, outer.data() + boot * 512), 0);
  ASSERT_EQ(vesk_disk_read(held, 0, 0, 512, got.data()), 0) << vesk_errmsg;
  EXPECT_TRUE(got == first);
  vesk_disk_close(rg);
  vesk_disk_close(held);

  ASSERT_EQ(loopback({"-d", "odd"}), 0);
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
