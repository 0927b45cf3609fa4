// The six Minix builds over a 16 MiB memory disk: each lists every
// directory it can reach, opens and reads every file and follows links. A
// corrupt volume may fail anywhere, but must not crash, hang or leak.
//
// Input: records of a sector number and that sector's bytes (see
// fuzz_fs::on_sector_records); the seeds are the non-zero sectors of small
// volumes of every version and byte order made by
// tests/fixtures/minix/make_images.py.
#include <vesk/startup.h>
#include <vesk/util.h>

#include "fs_walk.h"

#include <cstdint>

namespace {

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    // Listings report inodes they cannot read.
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  fuzz_fs::on_sector_records(data, size, [](vesk_device *dev) {
    for (const char *name : {"minix", "minix_be", "minix2", "minix2_be", "minix3", "minix3_be"})
      fuzz_fs::walk(dev, fuzz_fs::find_fs(name), "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
