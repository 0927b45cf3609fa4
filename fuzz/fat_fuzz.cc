// The FAT and exFAT drivers over a memory disk holding the input: each
// driver lists every directory it can reach, opens and reads every file,
// and reports label, UUID and the start of its cluster area. A corrupt
// volume may fail anywhere, but must not crash, hang or leak.
//
// Seeds: a FAT12 and an exFAT volume populated by mtools and exfat-fuse
// (cut after their last non-zero byte), and a small FAT32 volume from
// mkfs.fat whose entries (a long name, a two-cluster file, a directory)
// were written by hand. The input lies at the start of a sparse 64 MiB
// disk, so a cut image reads as the whole volume it was.
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fat.h>
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

namespace {
constexpr uint64_t disk_size = 64ull << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    for (const char *name : {"fat", "exfat"}) {
      vesk_fs *fs = fuzz_fs::find_fs(name);
      fuzz_fs::ask_names(dev, fs, false);
      // Every open walks its directory again: a few entries keep one run fast.
      fuzz_fs::walk(dev, fs, "/", 0, 16, fuzz_fs::read_through_driver);
    }
    uint64_t spc;
    vesk_fat_get_cluster_sector(dev->disk, &spc);
    vesk_exfat_get_cluster_sector(dev->disk, &spc);
    vesk_errno = 0;
  }, disk_size);
  return 0;
}
