// The ext2 driver over a memory disk holding the input: list every directory
// it can reach, open and read every file, ask label, UUID and time. A
// corrupt image may fail anywhere, but must not crash, hang or leak.
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/startup.h>

#include "hostdisk.h"

#include <cstdint>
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
  if (out->size() >= 64)
    return 1;
  out->push_back({name, (bool) info->is_dir});
  return 0;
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
    if (e.dir) {
      if (depth < 3)
        walk(dev, fs, p + "/", depth + 1);
      continue;
    }
    vesk_file *f = vesk_file_open(("(fz)" + p).c_str(), vesk_file_raw);
    if (f) {
      static char buf[65536];
      // Bounded: a corrupt size may claim exabytes.
      for (int i = 0; i < 16 && vesk_file_read(f, buf, sizeof buf) > 0; i++)
        ;
      vesk_file_close(f);
    }
    vesk_errno = 0;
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
    vesk_fs *fs = vesk_fs_probe(dev);
    vesk_errno = 0;
    if (fs) {
      char *text = nullptr;
      fs->label(dev, &text);
      vesk_free(text);
      text = nullptr;
      fs->uuid(dev, &text);
      vesk_free(text);
      int64_t t;
      fs->mtime(dev, &t);
      vesk_errno = 0;
      walk(dev, fs, "/", 0);
    }
    vesk_device_close(dev);
  }
  vesk_memdisk_remove(disk);
  vesk_errno = 0;
  return 0;
}
