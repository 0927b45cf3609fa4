// Image files as disks, and the host device lookups.
#include <gtest/gtest.h>

#include <vesk/disk.h>
#include <vesk/hostdev.h>
#include <vesk/mm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>

#include <vesk/device.h>
#include <vesk/file.h>
#include <vesk/partition.h>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/run.h"
#include "hostdisk.h"

namespace {

std::string temp_image(size_t size)
{
  char path[] = "/tmp/vesk-hostdisk-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  for (size_t i = 0; i < size; i++) {
    unsigned char b = (unsigned char) (i % 251);
    EXPECT_EQ(write(fd, &b, 1), 1);
  }
  close(fd);
  return path;
}

TEST(HostDisk, ReadsWritesAndRefusals)
{
  // The partial last sector is part of the disk up to the end of the
  // file; the zeros past it are not the disk's.
  std::string path = temp_image(10 * 512 + 100);
  ASSERT_EQ(vesk_hostdisk_attach("hd0", path.c_str(), true), 0);
  EXPECT_EQ(vesk_hostdisk_attach("hd0", path.c_str()), vesk_err_invalid_arg);
  vesk_errno = 0;

  vesk_disk *disk = vesk_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(vesk_disk_native_sectors(disk), 11u);
  unsigned char buf[600];
  ASSERT_EQ(vesk_disk_read(disk, 2, 100, sizeof(buf), buf), 0);
  for (size_t i = 0; i < sizeof(buf); i++)
    ASSERT_EQ(buf[i], (unsigned char) ((1124 + i) % 251)) << i;
  // Up to the end of the file, its last bytes; one byte more fails as a
  // read past the last sector does.
  ASSERT_EQ(vesk_disk_read(disk, 9, 412, 200, buf), 0);
  for (size_t i = 0; i < 200; i++)
    ASSERT_EQ(buf[i], (unsigned char) ((9 * 512 + 412 + i) % 251)) << i;
  for (auto [sector, offset, size] : {std::tuple{9, 412, 201}, {10, 100, 1}, {10, 0, 512}, {11, 0, 1}}) {
    EXPECT_EQ(vesk_disk_read(disk, sector, offset, size, buf), vesk_err_range) << sector << "+" << offset;
    EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `hd0'");
    vesk_errno = 0;
  }

  memset(buf, 0x5a, sizeof(buf));
  ASSERT_EQ(vesk_disk_write(disk, 9, 500, 12, buf), 0);
  // The zeros past the end are not written into the file: it keeps its size.
  EXPECT_EQ(vesk_disk_write(disk, 10, 0, 1, buf), vesk_err_range);
  EXPECT_NE(std::string(vesk_errmsg).find("runs past its end"), std::string::npos) << vesk_errmsg;
  vesk_errno = 0;
  // A write past the file's last byte fails in the range check.
  EXPECT_EQ(vesk_disk_write(disk, 10, 99, 2, buf), -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `hd0'");
  vesk_errno = 0;
  vesk_disk_close(disk);
  vesk_hostdisk_detach_all();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10 * 512 + 100);

  // The write reached the file.
  FILE *f = fopen(path.c_str(), "rb");
  fseek(f, 9 * 512 + 500, SEEK_SET);
  unsigned char back[13];
  ASSERT_EQ(fread(back, 1, 13, f), 13u);
  fclose(f);
  EXPECT_EQ(memcmp(back, buf, 12), 0);
  EXPECT_EQ(back[12], (unsigned char) ((9 * 512 + 512) % 251));

  // Attached read-only, a write fails and says so.
  ASSERT_EQ(vesk_hostdisk_attach("hd0", path.c_str()), 0);
  disk = vesk_disk_open("hd0");
  EXPECT_EQ(vesk_disk_write(disk, 0, 0, 512, buf), vesk_err_io_failure);
  vesk_errno = 0;
  vesk_disk_close(disk);
  vesk_hostdisk_detach_all();
  unlink(path.c_str());
}

// A loop device over `path` (losetup with `options`), or "" with the
// reason in *why.
std::string loop_device(const std::string &path, std::string *why,
                        const std::string &options = "")
{
  if (geteuid() != 0) {
    *why = "needs root for losetup";
    return "";
  }
  FILE *p = popen(("losetup " + options + " -f --show '" + path + "' 2>/dev/null").c_str(), "r");
  char dev[64] = {};
  bool attached = p && fgets(dev, sizeof(dev), p) && dev[0] == '/';
  if (p)
    pclose(p);
  if (!attached) {
    *why = "losetup " + options + " is not possible here (no loop devices?)";
    return "";
  }
  dev[strcspn(dev, "\n")] = '\0';
  return dev;
}

// A read into several buffers gives each the bytes one read of it at the
// place where the buffer before ended gives, whether the image driver
// takes the run in one call (whole sectors, many buffers, more than one
// call's worth of them) or the core reads buffer by buffer (pieces of
// sectors, buffers that follow one another in memory), and fails as that
// read fails past the disk's end.
TEST(HostDisk, SpansReadAsReadsOfEachSpan)
{
  const size_t image = 600 * 512 + 100;
  std::string path = temp_image(image);
  ASSERT_EQ(vesk_hostdisk_attach("spans", path.c_str()), 0) << vesk_errmsg;
  vesk_disk *disk = vesk_disk_open("spans");
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  struct {
    const char *what;
    uint64_t sector;
    std::vector<size_t> sizes;
    bool adjacent;  // the buffers follow one another in memory
    int err;
  } cases[] = {
      {"whole sectors in three buffers", 3, {65536, 512, 4096}, false, 0},
      {"a hundred buffers", 0, std::vector<size_t>(100, 2048), false, 0},
      {"pieces of sectors", 7, {100, 1000, 40000, 3}, false, 0},
      {"adjacent buffers", 1, {100, 412, 1000}, true, 0},
      {"whole sectors under a cache block", 2, {512, 1024}, false, 0},
      {"up to the last whole sector", 536, {16384, 8192, 8192}, false, 0},
      {"the partial last sector whole", 536, {16384, 8192, 8704}, false, vesk_err_range},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    size_t total = 0;
    for (size_t n : c.sizes)
      total += n;
    std::vector<unsigned char> one(total + c.sizes.size() * 64, 0xee);
    std::vector<vesk_disk_span> spans;
    size_t at = 0;
    for (size_t n : c.sizes) {
      spans.push_back({one.data() + at, n});
      at += n + (c.adjacent ? 0 : 64);
    }
    ASSERT_EQ(vesk_disk_read_spans(disk, c.sector, spans.data(), spans.size()), c.err)
        << vesk_errmsg;
    if (c.err) {
      EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `spans'");
      vesk_errno = 0;
      continue;
    }
    size_t pos = c.sector * 512;
    for (const vesk_disk_span &sp : spans) {
      const unsigned char *b = static_cast<const unsigned char *>(sp.buf);
      for (size_t i = 0; i < sp.size; i++)
        ASSERT_EQ(b[i], (unsigned char) ((pos + i) % 251)) << pos + i;
      if (!c.adjacent) {
        EXPECT_EQ(b[sp.size], 0xee) << "past the buffer at " << pos;
      }
      pos += sp.size;
    }
  }
  vesk_disk_close(disk);
  vesk_hostdisk_detach_all();
  unlink(path.c_str());
}

// One image attached under two names: the second through another link to
// the file, or a loop device showing it (whose pages the host keeps apart
// from the file's). A write through either, or the file rewritten on the
// host and one name dropped, is read through the other; a copy of the image
// under a third name keeps its bytes and its write generation.
TEST(HostDisk, OneImageUnderTwoNames)
{
  for (const char *second_kind : {"link", "loop device"}) {
    SCOPED_TRACE(second_kind);
    std::string path = temp_image(40 * 1024);
    std::string copy = temp_image(40 * 1024);
    std::string second = path + "-link", why;
    if (std::string(second_kind) == "link") {
      ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    } else {
      second = loop_device(path, &why);
      if (second.empty()) {
        unlink(path.c_str());
        unlink(copy.c_str());
        GTEST_SKIP() << why;
      }
    }
    ASSERT_EQ(vesk_hostdisk_attach("hd0", path.c_str(), true), 0);
    ASSERT_EQ(vesk_hostdisk_attach("hd1", second.c_str(), true), 0) << vesk_errmsg;
    ASSERT_EQ(vesk_hostdisk_attach("hd2", copy.c_str(), true), 0);
    vesk_disk *d[3] = {vesk_disk_open("hd0"), vesk_disk_open("hd1"), vesk_disk_open("hd2")};
    for (vesk_disk *disk : d)
      ASSERT_NE(disk, nullptr);
    unsigned char buf[512];
    // Each read fills the disk's cache block (and the host's pages).
    for (vesk_disk *disk : d)
      ASSERT_EQ(vesk_disk_read(disk, 5, 0, 512, buf), 0);
    const uint64_t copy_generation = vesk_disk_generation(d[2]);

    auto expect_sector = [&](vesk_disk *disk, unsigned char fill) {
      unsigned char got[512];
      ASSERT_EQ(vesk_disk_read(disk, 5, 0, 512, got), 0) << vesk_errmsg;
      for (unsigned char c : got)
        ASSERT_EQ(c, fill) << disk->name;
    };
    struct step {
      int through;  // the name written or dropped; -1: the file rewritten on the host
      int dropped;
      int read;
      unsigned char fill;
    } steps[] = {{0, -1, 1, 0x11}, {1, -1, 0, 0x22}, {-1, 0, 1, 0x33}, {-1, 1, 0, 0x44}};
    for (const step &s : steps) {
      const uint64_t before = vesk_disk_generation(d[s.read]);
      memset(buf, s.fill, sizeof(buf));
      if (s.through >= 0) {
        ASSERT_EQ(vesk_disk_write(d[s.through], 5, 0, 512, buf), 0) << vesk_errmsg;
      } else {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, buf, 512, 5 * 512), 512);
        close(fd);
        vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, d[s.dropped]->id);
      }
      expect_sector(d[s.read], s.fill);
      EXPECT_GT(vesk_disk_generation(d[s.read]), before);
    }
    EXPECT_EQ(vesk_disk_generation(d[2]), copy_generation);
    ASSERT_EQ(vesk_disk_read(d[2], 5, 0, 512, buf), 0);
    EXPECT_EQ(buf[0], (unsigned char) ((5 * 512) % 251));

    for (vesk_disk *disk : d)
      vesk_disk_close(disk);
    vesk_hostdisk_detach_all();
    if (std::string(second_kind) == "link")
      unlink(second.c_str());
    else
      std::system(("losetup -d " + second).c_str());
    unlink(path.c_str());
    unlink(copy.c_str());
  }
}

// A loop device whose file is switched (LOOP_CHANGE_FD, as installers do)
// and then dropped is paired with its new file, attached under another
// name: a write through that name is read through the loop device. Needs
// root (losetup); skipped elsewhere.
TEST(HostDisk, LoopDeviceSwitchedToAnotherFile)
{
  const std::string a = temp_image(40 * 1024), b = temp_image(40 * 1024);
  auto fill = [](const std::string &path, char c) {
    std::ofstream(path, std::ios::binary) << std::string(40 * 1024, c);
  };
  fill(a, 'a');
  fill(b, 'b');
  std::string why;
  const std::string dev = loop_device(a, &why, "-r");
  if (dev.empty()) {
    unlink(a.c_str());
    unlink(b.c_str());
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(vesk_hostdisk_attach("hd0", dev.c_str()), 0) << vesk_errmsg;
  ASSERT_EQ(vesk_hostdisk_attach("hd1", b.c_str(), true), 0) << vesk_errmsg;
  vesk_disk *loop = vesk_disk_open("hd0"), *file = vesk_disk_open("hd1");
  ASSERT_TRUE(loop && file) << vesk_errmsg;
  auto sector_of = [](vesk_disk *disk) {
    std::string got(512, '?');
    EXPECT_EQ(vesk_disk_read(disk, 5, 0, got.size(), got.data()), 0) << vesk_errmsg;
    return got;
  };
  EXPECT_EQ(sector_of(loop), std::string(512, 'a'));

  const int loop_fd = open(dev.c_str(), O_RDONLY), b_fd = open(b.c_str(), O_RDONLY);
  ASSERT_EQ(ioctl(loop_fd, LOOP_CHANGE_FD, b_fd), 0) << strerror(errno);
  close(b_fd);
  close(loop_fd);
  vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, loop->id);
  EXPECT_EQ(sector_of(loop), std::string(512, 'b'));
  const std::string written(512, 'c');
  ASSERT_EQ(vesk_disk_write(file, 5, 0, written.size(), written.data()), 0) << vesk_errmsg;
  EXPECT_EQ(sector_of(loop), written);

  vesk_disk_close(loop);
  vesk_disk_close(file);
  vesk_hostdisk_detach_all();
  std::system(("losetup -d " + dev).c_str());
  unlink(a.c_str());
  unlink(b.c_str());
}

// A host program that rewrites an image larger and then smaller, dropping
// the disk each time as <vesk/disk.h> tells it to: new handles, and the one
// it holds, take the image's new size. What the new tail holds (members
// appended with tar -r, a partition added with sfdisk and mkfs.fat) reads
// as a fresh process reads it; once the image is cut back, reads past its
// end fail, on the held handle at once, and the file fails as in a fresh
// process.
TEST(HostDisk, SizeTakenAgainWhenDropped)
{
  vesk_test_start_modules();
  char dir_template[] = "/tmp/vesk-resize-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, image = dir + "/w.img";
  std::string appended;
  for (int i = 0; appended.size() < 20000; i++)
    appended += "appended line " + std::to_string(i) + "\n";
  std::ofstream(dir + "/a.txt") << "first\n";
  std::ofstream(dir + "/b.txt") << appended;
  struct {
    const char *what;
    std::string make, grow, shrink;
    std::string name;  // what the grown tail holds
  } cases[] = {
      {"tar -r", "tar -cf IMG -C DIR a.txt", "tar -rf IMG -C DIR b.txt", "tar --delete -f IMG b.txt",
       "(hd0)/b.txt"},
      {"partition added",
       "truncate -s 1M IMG && echo start=1024,size=1024,type=6 | sfdisk -q IMG"
       " && mkfs.fat --invariant --offset=1024 IMG 512 && mcopy -i IMG@@524288 DIR/a.txt ::",
       "truncate -s 2M IMG && echo start=2048,size=2048,type=6 | sfdisk -q --append IMG"
       " && mkfs.fat --invariant --offset=2048 IMG 1024 && mcopy -i IMG@@1048576 DIR/b.txt ::",
       "truncate -s 1M IMG", "(hd0,msdos2)/b.txt"},
  };
  auto host = [&](std::string command) {
    for (const auto &[word, value] : {std::pair{"IMG", image}, std::pair{"DIR", dir}})
      for (size_t at; (at = command.find(word)) != std::string::npos;)
        command.replace(at, 3, value);
    return std::system(("(MTOOLS_SKIP_CHECK=1; export MTOOLS_SKIP_CHECK; " + command +
                        ") >/dev/null 2>&1")
                           .c_str());
  };
  auto sectors = [&] {
    struct stat st;
    return stat(image.c_str(), &st) == 0 ? ((uint64_t) st.st_size + 511) / 512 : 0;
  };
  // The text, or the error a fresh process gives (its message, without the
  // place).
  auto fresh = [&](const std::string &name) {
    int status;
    std::string out = vesk_test_run(vesk_build_program("vesk-shell") + " -d hd0=" + image +
                                        " -c 'cat " + name + "' 2>&1",
                                    &status);
    const std::string place = "-c 1:1: error: ";
    if (out.rfind(place, 0) == 0)
      out = "!" + out.substr(place.size(), out.size() - place.size() - 2);
    return out;
  };
  auto here = [&](const std::string &name) {
    vesk_file *f = vesk_file_open(name.c_str(), 0);
    std::string text = f ? std::string(f->size, '\0') : "!" + std::string(vesk_errmsg);
    if (f && vesk_file_read(f, text.data(), text.size()) != (vesk_ssize_t) text.size())
      text = "!" + std::string(vesk_errmsg);
    if (f)
      vesk_file_close(f);
    vesk_errno = 0;
    return text;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(image.c_str());
    ASSERT_EQ(host(c.make), 0);
    ASSERT_EQ(vesk_hostdisk_attach("hd0", image.c_str()), 0) << vesk_errmsg;
    vesk_disk *held = vesk_disk_open("hd0");
    ASSERT_NE(held, nullptr) << vesk_errmsg;
    const uint64_t last = sectors() - 1;
    EXPECT_EQ(here(c.name)[0], '!');

    ASSERT_EQ(host(c.grow), 0);
    ASSERT_GT(sectors(), last + 1);
    vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, held->id);
    vesk_disk *now = vesk_disk_open("hd0");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(vesk_disk_native_sectors(now), sectors());
    vesk_disk_close(now);
    EXPECT_EQ(vesk_disk_native_sectors(held), sectors());
    for (const std::string &text : {here(c.name), fresh(c.name)})
      EXPECT_TRUE(text == appended) << text.substr(0, 200);

    ASSERT_EQ(host(c.shrink), 0);
    ASSERT_LT(sectors(), vesk_disk_native_sectors(held));
    const uint64_t grown_last = vesk_disk_native_sectors(held) - 1;
    vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, held->id);
    EXPECT_EQ(vesk_disk_native_sectors(held), sectors());
    char buf[512];
    EXPECT_EQ(vesk_disk_read(held, grown_last, 0, 512, buf), vesk_err_range);
    EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `hd0'");
    vesk_errno = 0;
    ASSERT_EQ(vesk_disk_read(held, sectors() - 1, 0, 512, buf), 0) << vesk_errmsg;
    const std::string gone = here(c.name);
    EXPECT_EQ(gone[0], '!');
    EXPECT_EQ(gone, fresh(c.name));
    vesk_disk_close(held);
    vesk_hostdisk_detach_all();
  }
  std::filesystem::remove_all(dir);
}

// What is not an image file or a block device is refused when attached,
// with a message naming the path and the disk.
TEST(HostDisk, AttachRefusals)
{
  struct {
    const char *path;
    const char *message;
  } cases[] = {
      {"/nonexistent/image", "cannot attach `/nonexistent/image' as hd1: No such file or directory"},
      {"/tmp", "cannot attach `/tmp' as hd1: Is a directory"},
      {"/dev/null", "cannot attach `/dev/null' as hd1: not an image file or block device"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vesk_hostdisk_attach("hd1", c.path, 0), vesk_err_io_failure) << c.path;
    EXPECT_STREQ(vesk_errmsg, c.message);
    vesk_errno = 0;
  }
  vesk_errno = 0;
  EXPECT_EQ(vesk_disk_open("hd1"), nullptr);
  vesk_errno = 0;
}

// A sparse memory disk stores only what was written into it; the rest
// reads as zeros, through the disk core like any other disk.
TEST(MemDisk, SparseDiskReadsZerosWhereNothingWasWritten)
{
  const uint64_t size = 64ull << 20;
  vesk_memdisk *m = vesk_memdisk_add_sparse("sp", size, 12);
  std::string text(6000, 'x');
  for (size_t i = 0; i < text.size(); i++)
    text[i] = (char) ('a' + i % 26);
  vesk_memdisk_put(m, 40000, text.data(), text.size());  // across two page boundaries
  EXPECT_EQ(m->pages.size(), 3u);
  vesk_disk *d = vesk_disk_open("sp");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(vesk_disk_native_sectors(d), size / 512);
  std::string got(8000, '?');
  ASSERT_EQ(vesk_disk_read(d, 39000 / 512, 39000 % 512, got.size(), got.data()), 0);
  EXPECT_EQ(got, std::string(1000, '\0') + text + std::string(1000, '\0'));
  char last[512];
  ASSERT_EQ(vesk_disk_read(d, size / 512 - 1, 0, sizeof last, last), 0);
  EXPECT_EQ(std::string(last, sizeof last), std::string(sizeof last, '\0'));
  std::string block(4096, 'w');
  ASSERT_EQ(vesk_disk_write(d, 8, 0, block.size(), block.data()), 0);
  ASSERT_EQ(vesk_disk_read(d, 8, 0, got.size(), got.data()), 0);
  EXPECT_EQ(got.substr(0, 4096), block);
  EXPECT_EQ(m->pages.size(), 4u);
  vesk_disk_close(d);
  vesk_memdisk_remove(m);
}

TEST(HostDevices, SizeAndLookup)
{
  std::string path = temp_image(4096);
  int fd = open(path.c_str(), O_RDONLY);
  unsigned shift = 0;
  EXPECT_EQ(vesk_util_get_fd_size_os(fd, path.c_str(), &shift), UINT64_MAX);  // not a device
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(vesk_find_device("/dev", makedev(4095, 4095)), nullptr);

  // Any block device of this machine is found by its number.
  DIR *d = opendir("/dev");
  ASSERT_NE(d, nullptr);
  std::string dev;
  struct stat st = {};
  while (struct dirent *e = readdir(d)) {
    std::string p = std::string("/dev/") + e->d_name;
    if (lstat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      dev = p;
      break;
    }
  }
  closedir(d);
  if (dev.empty())
    GTEST_SKIP() << "no block device under /dev";
  char *found = vesk_find_device("/dev", st.st_rdev);
  ASSERT_NE(found, nullptr);
  struct stat st2;
  ASSERT_EQ(stat(found, &st2), 0);
  EXPECT_EQ(st2.st_rdev, st.st_rdev);
  free(found);

  fd = open(dev.c_str(), O_RDONLY);
  if (fd >= 0) {
    uint64_t size = vesk_util_get_fd_size_os(fd, dev.c_str(), &shift);
    EXPECT_NE(size, UINT64_MAX);
    EXPECT_GE(shift, 9u);
    close(fd);
  }
}

// A block device takes its size and sector size from the host: the GPT
// image made for 4096-byte sectors, on a loop device with such sectors.
// Needs root (losetup); skipped elsewhere.
TEST(HostDisk, BlockDeviceWith4096ByteSectors)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for losetup";
  std::string image = vesk_fixture_path("partmaps/gpt4k.img.gz");
  std::string copy = std::string(VESK_BINARY_DIR) + "/loop-test-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("cp '" + image + "' '" + copy + "'").c_str()), 0);
  std::string why;
  const std::string dev = loop_device(copy, &why, "--sector-size 4096");
  if (dev.empty()) {
    unlink(copy.c_str());
    GTEST_SKIP() << why;
  }

  ASSERT_EQ(vesk_hostdisk_attach("hd0", dev.c_str()), 0) << vesk_errmsg;
  vesk_disk *disk = vesk_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->sector_shift, 12u);
  EXPECT_EQ(disk->sector_count, 2048u);
  vesk_disk_close(disk);
  vesk_part_gpt_init();
  vesk_device *part = vesk_device_open("hd0,gpt2");
  ASSERT_NE(part, nullptr) << vesk_errmsg;
  EXPECT_EQ(vesk_partition_get_start(part->disk->partition), 512u * 8);
  char marker[10] = {};
  ASSERT_EQ(vesk_disk_read(part->disk, 0, 0, 9, marker), 0);
  EXPECT_STREQ(marker, "vesk:gpt2");
  vesk_device_close(part);
  vesk_hostdisk_detach_all();
  std::system(("losetup -d " + dev).c_str());
  unlink(copy.c_str());
}

}  // namespace
