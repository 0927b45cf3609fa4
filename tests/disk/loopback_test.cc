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
#include "relay_disk.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// The 512-byte sectors in which two images of one size differ, with their
// bytes in each (they lie in the extents of either image).
struct changed_sector {
  uint64_t at;
  std::vector<char> bytes[2];  // before, after
};

std::vector<changed_sector> changed_sectors(const vesk_sparse_image &before,
                                            const vesk_sparse_image &after)
{
  std::vector<changed_sector> changed;
  for (const vesk_sparse_image *img : {&before, &after})
    for (const vesk_sparse_image::extent &e : img->extents)
      for (uint64_t at = e.offset & ~(uint64_t) 511; at < e.offset + e.bytes.size(); at += 512) {
        char was[512], now[512];
        before.read(at, 512, was);
        after.read(at, 512, now);
        if (memcmp(was, now, 512) == 0
            || std::any_of(changed.begin(), changed.end(),
                           [&](const changed_sector &c) { return c.at == at; }))
          continue;
        changed.push_back({at, {std::vector<char>(was, was + 512), std::vector<char>(now, now + 512)}});
      }
  return changed;
}

// Writes the sectors' bytes before (0) or after (1) through the disk.
void write_sectors(const char *disk_name, const std::vector<changed_sector> &changed, int to)
{
  vesk_disk *disk = vesk_disk_open(disk_name);
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  for (const changed_sector &s : changed)
    ASSERT_EQ(vesk_disk_write(disk, s.at / 512, 0, 512, s.bytes[to].data()), 0) << vesk_errmsg;
  vesk_disk_close(disk);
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
  // 1000 bytes: two sectors, the second one 488 bytes of data and zeros
  // that are not the disk's.
  ASSERT_EQ(loopback({"odd", "(hd0,msdos1)/odd.bin"}), 0);
  vesk_disk *disk = vesk_disk_open("odd");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->sector_count, 2u);
  EXPECT_EQ(vesk_disk_bytes(disk), 1000u) << "the zeros past the file's end are not the disk's";
  EXPECT_EQ(disk->dev->id, (uint32_t) VESK_DISK_DEVICE_LOOPBACK_ID);
  std::vector<unsigned char> want(1024);
  vesk_file *f = vesk_file_open("(hd0,msdos1)/odd.bin", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(vesk_file_read(f, want.data(), 1024), 1000);
  vesk_file_close(f);
  std::vector<unsigned char> got(488, 0xAA);
  ASSERT_EQ(vesk_disk_read(disk, 1, 0, 488, got.data()), 0) << vesk_errmsg;
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 512));
  got.resize(512);
  EXPECT_EQ(vesk_disk_read(disk, 1, 0, 512, got.data()), vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `odd'");
  vesk_errno = 0;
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
    const std::vector<changed_sector> changed = changed_sectors(before, after);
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
      if (c.through_write) {
        write_sectors("cow", changed, c.to);
      } else {
        for (const changed_sector &s : changed)
          vesk_memdisk_put(mem, s.at, s.bytes[c.to].data(), 512);
        vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
      }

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

// A disk handle held across a change that cut the device's file short
// (the kernel truncated /inner.img of a Btrfs volume to half its size):
// every read past the new end fails as a new handle's does, the first one
// too; what lies before it reads as through a new handle.
TEST_F(Loopback, HeldHandleAcrossAShrink)
{
  const vesk_sparse_image before =
      vesk_sparse_image_load(vesk_fixture_image("kernel/btrfs-loop-before.img.zst"));
  const vesk_sparse_image shrunk =
      vesk_sparse_image_load(vesk_fixture_image("kernel/btrfs-loop-shrunk.img.zst"));
  ASSERT_GT(before.size, 0u);
  ASSERT_EQ(before.size, shrunk.size);
  const std::vector<changed_sector> changed = changed_sectors(before, shrunk);
  vesk_memdisk *mem = vesk_sparse_memdisk("cow", before);
  ASSERT_EQ(loopback({"L", "(cow)/inner.img"}), 0) << vesk_errmsg;
  vesk_disk *held = vesk_disk_open("L");
  ASSERT_NE(held, nullptr) << vesk_errmsg;
  ASSERT_EQ(held->sector_count, 2048u);
  std::vector<char> buf(1024);
  ASSERT_EQ(vesk_disk_read(held, 1500, 0, 512, buf.data()), 0) << vesk_errmsg;

  write_sectors("cow", changed, 1);
  vesk_disk *fresh = vesk_disk_open("L");
  ASSERT_NE(fresh, nullptr) << vesk_errmsg;
  EXPECT_EQ(fresh->sector_count, 1024u);
  // (sector, count): past the end, and across it; each on the held handle
  // twice, then on the new one.
  for (const auto &[sector, count] : {std::pair{1500u, 1u}, std::pair{1023u, 2u}})
    for (vesk_disk *disk : {held, held, fresh}) {
      SCOPED_TRACE(std::to_string(sector) + (disk == held ? " held" : " fresh"));
      vesk_errno = 0;
      EXPECT_EQ(vesk_disk_read(disk, sector, 0, count * 512, buf.data()), vesk_err_range);
      EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `L'");
    }
  vesk_errno = 0;
  EXPECT_EQ(held->sector_count, 1024u);
  std::vector<char> a(1024 * 512), b(a.size());
  ASSERT_EQ(vesk_disk_read(fresh, 0, 0, a.size(), a.data()), 0) << vesk_errmsg;
  ASSERT_EQ(vesk_disk_read(held, 0, 0, b.size(), b.data()), 0) << vesk_errmsg;
  EXPECT_TRUE(a == b);
  vesk_disk_close(fresh);
  vesk_disk_close(held);
  ASSERT_EQ(loopback({"-d", "L"}), 0);
  created.clear();
  vesk_memdisk_remove(mem);
}

// The host disk under a device grows (tar -r appends a copy of the
// device's image to the archive holding it, and the host program drops the
// disk): the device, which keeps the disk it was made over open, reads the
// appended copy, as a new device does.
TEST_F(Loopback, HostDiskUnderItGrows)
{
  char dir_template[] = "/tmp/vesk-loop-grow-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::vector<unsigned char> inner = vesk_fixture_bytes("loopback/inner-disk.img.zst");
  std::ofstream(dir + "/disk.img", std::ios::binary).write((const char *) inner.data(), inner.size());
  const std::string tar = "tar -C " + dir + " -f " + dir + "/w.tar ";
  ASSERT_EQ(std::system((tar + "-c disk.img").c_str()), 0);
  ASSERT_EQ(vesk_hostdisk_attach("hd0", (dir + "/w.tar").c_str()), 0) << vesk_errmsg;
  ASSERT_EQ(loopback({"L", "(hd0)/disk.img"}), 0) << vesk_errmsg;
  const std::string hello = "Hello from a disk inside a disk\n";
  EXPECT_EQ(file_text("(L,gpt1)/hello.txt"), hello);

  ASSERT_EQ(std::system((tar + "-r disk.img").c_str()), 0);
  vesk_disk *hd0 = vesk_disk_open("hd0");
  ASSERT_NE(hd0, nullptr);
  vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, hd0->id);
  vesk_disk_close(hd0);
  EXPECT_EQ(file_text("(L,gpt1)/hello.txt"), hello);
  ASSERT_EQ(loopback({"fresh", "(hd0)/disk.img"}), 0) << vesk_errmsg;
  EXPECT_EQ(file_text("(fresh,gpt1)/hello.txt"), hello);
  std::filesystem::remove_all(dir);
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
  EXPECT_EQ(vesk_disk_bytes(now), 1500u);
  vesk_disk_close(now);
  std::vector<char> got(512);
  ASSERT_EQ(vesk_disk_read(held, 0, 0, 512, got.data()), 0) << vesk_errmsg;
  EXPECT_EQ(held->sector_count, 3u);
  EXPECT_TRUE(got == first);

  // The volume holding it unreadable (its boot sector zeroed), or the file
  // renamed (its directory entry's name changed), then back. The error
  // names the device.
  const uint64_t boot = 2048;
  struct {
    uint64_t at;
    std::string bytes;
    int code;
    const char *message;
  } gone[] = {
      {boot * 512, std::string(512, '\0'), vesk_err_no_fs, "loopback `odd': unknown filesystem"},
      {entry, "ODX", vesk_err_not_found, "loopback `odd': file `/odd.bin' not found"},
  };
  for (const auto &g : gone) {
    SCOPED_TRACE(g.message);
    ASSERT_EQ(vesk_disk_write(rg, 0, g.at, g.bytes.size(), g.bytes.data()), 0);
    EXPECT_EQ(vesk_disk_read(held, 0, 0, 512, got.data()), g.code);
    EXPECT_STREQ(vesk_errmsg, g.message);
    vesk_errno = 0;
    EXPECT_EQ(vesk_disk_open("odd"), nullptr);
    EXPECT_EQ(vesk_errno, g.code);
    EXPECT_STREQ(vesk_errmsg, g.message);
    vesk_errno = 0;
    ASSERT_EQ(vesk_disk_write(rg, 0, g.at, g.bytes.size(), outer.data() + g.at), 0);
    ASSERT_EQ(vesk_disk_read(held, 0, 0, 512, got.data()), 0) << vesk_errmsg;
    EXPECT_TRUE(got == first);
  }
  vesk_disk_close(rg);
  vesk_disk_close(held);

  ASSERT_EQ(loopback({"-d", "odd"}), 0);
  created.clear();
  vesk_memdisk_remove(mem);
}

// A device whose reads would reach itself: it lies on a relay disk, whose
// name under it comes to name the device. Its reads fail with an error
// naming it, never recursing until the stack runs out, and read again once
// the name under it means the old disk again.
TEST_F(Loopback, ADeviceThatWouldLieOnItself)
{
  const std::vector<unsigned char> outer = vesk_fixture_bytes("loopback/fat-outer.img.zst");
  vesk_memdisk *mem = vesk_memdisk_add("fo", outer.data(), outer.size());
  vesk_relay_target = "fo";
  vesk_disk_dev_register(&vesk_relay_dev);
  ASSERT_EQ(loopback({"L", "(relay,msdos1)/disk.img"}), 0) << vesk_errmsg;
  const std::string hello = "Hello from a disk inside a disk\n";
  EXPECT_EQ(file_text("(L,gpt1)/hello.txt"), hello);
  for (const char *target : {"L", "fo"}) {
    SCOPED_TRACE(target);
    vesk_relay_target = target;
    vesk_disk_cache_drop(vesk_relay_driver_id, 1);
    if (vesk_relay_target == "fo") {
      EXPECT_EQ(file_text("(L,gpt1)/hello.txt"), hello);
      continue;
    }
    vesk_errno = 0;
    vesk_disk *disk = vesk_disk_open("L");
    EXPECT_EQ(disk, nullptr);
    vesk_disk_close(disk);
    EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
    EXPECT_STREQ(vesk_errmsg, "loopback `L' would lie on itself");
    vesk_errno = 0;
    EXPECT_EQ(file_text("(L,gpt1)/hello.txt"), "!loopback `L' would lie on itself");
    vesk_errno = 0;
  }
  ASSERT_EQ(loopback({"-d", "L"}), 0);
  created.clear();
  vesk_disk_dev_unregister(&vesk_relay_dev);
  vesk_memdisk_remove(mem);
}

// Devices within devices, 33 deep: an ISO 9660 image whose disk.img is
// the whole image (its directory record patched: extent 0, the image's
// size), each device made over disk.img of the one before. 32 read
// through to the image; the 33rd fails (naming the device where the bound
// was met) where the stack of calls would grow with the depth.
TEST_F(Loopback, DeepStacksAreBounded)
{
  attach_as("hd1", "loopback/ext4-outer.img.zst");
  std::string iso = file_text("(hd1)/nested.iso");
  ASSERT_GT(iso.size(), 2048u) << iso;
  const std::string name = "DISK.IMG;1";
  const size_t record = iso.find(name) - 33;
  ASSERT_LT(record, iso.size());
  for (int i = 0; i < 4; i++) {
    iso[record + 2 + i] = iso[record + 9 - i] = 0;  // extent: both byte orders
    iso[record + 10 + i] = iso[record + 17 - i] = (char) (iso.size() >> (8 * i));
  }
  vesk_memdisk *mem = vesk_memdisk_add("self", iso.data(), iso.size());
  std::string under = "self";
  for (int depth = 1; depth <= 33; depth++) {
    const std::string device = "s" + std::to_string(depth);
    ASSERT_EQ(loopback({device, "(" + under + ")/disk.img"}), 0) << device << ": " << vesk_errmsg;
    under = device;
  }
  vesk_disk *disk = vesk_disk_open("s32");
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  std::string got(iso.size(), '\0');
  ASSERT_EQ(vesk_disk_read(disk, 0, 0, got.size(), got.data()), 0) << vesk_errmsg;
  EXPECT_TRUE(got == iso);
  vesk_disk_close(disk);
  disk = vesk_disk_open("s33");
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  EXPECT_EQ(vesk_disk_read(disk, 0, 0, got.size(), got.data()), vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "loopback `s1' lies under more than 32 loopback devices");
  vesk_errno = 0;
  vesk_disk_close(disk);
  for (auto it = created.rbegin(); it != created.rend(); ++it)
    ASSERT_EQ(loopback({"-d", *it}), 0);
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

// Names given to other devices, as a user meets them in vesk-shell: a
// device keeps the disk it was made over when that disk's name is deleted
// and given to another device, and after a write under them
// (mactelbless on the HFS volume holding the images, which changes no byte
// of them) reads what it read before, as a fresh process shows. Images
// (tests/fixtures/loopback/make_images.py): a.img holds b.img, which
// holds Y.TXT "from A" and c.img (Z.TXT "from C"); a2.img holds another
// b.img, whose Y.TXT says "from A2".
TEST(LoopbackShell, NamesGivenToOtherDevices)
{
  struct {
    const char *what;
    std::vector<std::string> script;
    std::string out;
    std::vector<std::string> fresh;  // the same devices made anew, after the write
  } cases[] = {
      {"loop0 made again over another image",
       {"loopback loop0 (hd0)/a.img", "loopback loop1 (loop0)/b.img", "cat (loop1)/Y.TXT",
        "loopback -d loop0", "loopback loop0 (hd0)/a2.img", "mactelbless (hd0)/boot.efi",
        "cat (loop1)/Y.TXT", "loopback loop2 (loop0)/b.img", "cat (loop2)/Y.TXT"},
       "from A\nfrom A\nfrom A2\n",
       {"loopback x (hd0)/a.img", "loopback y (x)/b.img", "cat (y)/Y.TXT", "cat (y)/Y.TXT",
        "loopback x2 (hd0)/a2.img", "loopback y2 (x2)/b.img", "cat (y2)/Y.TXT"}},
      {"loop0 made again over a file of loop1, which lies on the old loop0",
       {"loopback loop0 (hd0)/a.img", "loopback loop1 (loop0)/b.img", "loopback -d loop0",
        "loopback loop0 (loop1)/c.img", "mactelbless (hd0)/boot.efi", "cat (loop0)/Z.TXT",
        "cat (loop1)/Y.TXT"},
       "from C\nfrom A\n",
       {"loopback x (hd0)/a.img", "loopback y (x)/b.img", "loopback z (y)/c.img",
        "cat (z)/Z.TXT", "cat (y)/Y.TXT"}},
  };
  const std::vector<unsigned char> hfs = vesk_fixture_bytes("loopback/names-hfs.img.zst");
  std::string image = std::string(VESK_BINARY_DIR) + "/loopback-names-" + std::to_string(getpid());
  std::string out = image + ".out";
  auto run = [&](const char *attach, const std::vector<std::string> &script, int *status) {
    std::string cmd = vesk_build_program("vesk-shell") + " " + attach + " hd0=" + image;
    for (const std::string &line : script)
      cmd += " -c '" + line + "'";
    cmd += " </dev/null >'" + out + "' 2>&1";
    int st = std::system(cmd.c_str());
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(image, std::ios::binary).write((const char *) hfs.data(), hfs.size());
    int status;
    EXPECT_EQ(run("-w", c.script, &status), c.out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run("-d", c.fresh, &status), c.out);
    EXPECT_EQ(status, 0);
  }
  std::remove(image.c_str());
  std::remove(out.c_str());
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
