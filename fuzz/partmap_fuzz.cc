// The partition layer with every partition map over an image given as
// bytes, on a disk of 512-byte and one of 4096-byte sectors: every
// partition listed is opened and read, and a few names are probed.
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>
#include <vesk/util.h>

#include <cstdint>

#include "hostdisk.h"

namespace {

// Opens at most this many of the names a walk lists: a hostile table lists
// tens of thousands, and each open walks the chain again.
constexpr int max_opens = 64;

int open_and_read(const char *name, void *data)
{
  int *opens = static_cast<int *>(data);
  if (opens && ++*opens > max_opens)
    return 0;
  vesk_device *dev = vesk_device_open(name);
  if (dev) {
    char buf[1024];
    vesk_disk_read(dev->disk, 0, 100, sizeof(buf), buf);
    uint64_t n = vesk_disk_native_sectors(dev->disk);
    if (n > 0 && n != UINT64_MAX)
      vesk_disk_read(dev->disk, n - 1, 0, 512, buf);
    vesk_device_close(dev);
  }
  vesk_errno = 0;
  return 0;
}

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_part_acorn_init();
    vesk_part_amiga_init();
    vesk_part_apple_init();
    vesk_part_bsd_init();
    vesk_part_dfly_init();
    vesk_part_dvh_init();
    vesk_part_gpt_init();
    vesk_part_msdos_init();
    vesk_part_plan_init();
    vesk_part_sun_init();
    vesk_part_sunpc_init();
    // Console output (debug lines) is not what is being fuzzed. The warnings
    // about discarded partitions go to standard error; run the fuzzer with
    // -close_fd_mask=2 to keep them out of its log.
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  if (size > (8u << 20))
    return 0;
  for (unsigned shift : {9u, 12u}) {
    vesk_memdisk *mem = vesk_memdisk_add("fz", data, size, shift);
    int opens = 0;
    vesk_device_iterate(open_and_read, &opens);
    for (const char *name : {"fz,1", "fz,gpt2", "fz,msdos5", "fz,msdos1,msdos1", "fz,msdos1,bsd1",
                             "fz,netbsd2", "fz,apple3", "fz,amiga2", "fz,msdos1,plan2"})
      open_and_read(name, nullptr);
    vesk_memdisk_remove(mem);
    vesk_errno = 0;
  }
  return 0;
}
