// The three UFS drivers (ufs1, ufs1_be, ufs2) over a 16 MiB memory disk:
// each lists every directory it can reach, opens and reads every file,
// follows links and reports label, UUID and time. A corrupt volume may fail
// anywhere, but must not crash, hang or leak.
//
// Input: records of a sector number and that sector's bytes (see
// fuzz_fs::on_sector_records); the seeds are the non-zero sectors of small
// volumes of each variant made by tests/fixtures/ufs/make_images.py.
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_sector_records(data, size, [](vesk_device *dev) {
    for (const char *name : {"ufs1", "ufs1_be", "ufs2"}) {
      vesk_fs *fs = fuzz_fs::find_fs(name);
      fuzz_fs::ask_names(dev, fs, true);
      fuzz_fs::walk(dev, fs, "/", 0, 32, fuzz_fs::read_through_driver);
    }
  });
  return 0;
}
