// The FAT and exFAT drivers over a memory disk holding the input: each
// driver lists every directory it can reach, opens and reads every file,
// and reports label, UUID and the start of its cluster area. A corrupt
// volume may fail anywhere, but must not crash, hang or leak.
//
// Seeds: a FAT12 and an exFAT volume populated by mtools and exfat-fuse
// (cut after their last non-zero byte), and a small FAT32 volume from
// mkfs.fat whose entries (a long name, a two-cluster file, a directory)
// were written by hand.
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fat.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/startup.h>

#include "hostdisk.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct entry {
  std::string name;
  bool dir;
};

int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *out = (std::vector<entry> *) data;
  // Every open walks its directory again: a few entries keep one run fast.
  if (out->size() >= 16)
    return 1;
  out->push_back({name, (bool) info->is_dir});
  return 0;
}

void read_file(vesk_device *dev, vesk_fs *fs, const std::string &path)
{
  vesk_file file;
  memset(&file, 0, sizeof(file));
  file.device = dev;
  file.fs = fs;
  if (fs->open(&file, path.c_str()) == 0) {
    static char buf[16384];
    // Bounded: a corrupt size may claim exabytes.
    for (int i = 0; i < 16 && file.offset < file.size; i++) {
      uint64_t n = file.size - file.offset < sizeof buf ? file.size - file.offset : sizeof buf;
      vesk_ssize_t r = fs->read(&file, buf, (size_t) n);
      if (r <= 0)
        break;
      file.offset += (uint64_t) r;
    }
    fs->close(&file);
  }
  vesk_errno = 0;
}

void walk(vesk_device *dev, vesk_fs *fs, const std::string &path, int depth)
{
  std::vector<entry> entries;
  fs->dir(dev, path.c_str(), collect, &entries);
  vesk_errno = 0;
  for (auto &e : entries) {
    if (e.name == "." || e.name == "..")
      continue;
    std::string p = path + e.name;
    if (!e.dir)
      read_file(dev, fs, p);
    else if (depth < 3)
      walk(dev, fs, p + "/", depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  size &= ~(size_t) 511;
  if (size == 0)
    return 0;
  vesk_memdisk *disk = vesk_memdisk_add("fz", data, size);
  vesk_device *dev = vesk_device_open("fz");
  if (dev) {
    for (const char *name : {"fat", "exfat"}) {
      auto *fs = (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, name);
      char *text = nullptr;
      fs->label(dev, &text);
      vesk_free(text);
      text = nullptr;
      fs->uuid(dev, &text);
      vesk_free(text);
      vesk_errno = 0;
      walk(dev, fs, "/", 0);
    }
    uint64_t spc;
    vesk_fat_get_cluster_sector(dev->disk, &spc);
    vesk_exfat_get_cluster_sector(dev->disk, &spc);
    vesk_errno = 0;
    vesk_device_close(dev);
  }
  vesk_memdisk_remove(disk);
  vesk_errno = 0;
  return 0;
}
