// The UDF driver over a 16 MiB memory disk: list every directory it can
// reach, open and read every file, follow links, ask label and UUID and
// the partition start that host tools ask for. A corrupt volume may fail
// anywhere, but must not crash, hang or leak.
//
// Input: records of a sector number and that sector's bytes (see
// fuzz_fs::on_sector_records); the seeds are the non-zero sectors of small
// volumes (512-byte and 2 KiB blocks) made by
// tests/fixtures/udf/make_images.py.
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/udf.h>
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
    vesk_xputs = silence;  // entries whose names cannot be decoded are reported
    return true;
  }();
  (void) started;
  fuzz_fs::on_sector_records(data, size, [](vesk_device *dev) {
    vesk_fs *fs = fuzz_fs::find_fs("udf");
    uint64_t per_block = 0;
    vesk_udf_get_cluster_sector(dev->disk, &per_block);
    vesk_errno = 0;
    fuzz_fs::ask_names(dev, fs, false);
    fuzz_fs::walk(dev, fs, "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
