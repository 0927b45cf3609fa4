// The Btrfs driver over a 16 MiB memory disk: list every directory it can
// reach, open and read every file, follow links, ask label and UUID. A
// corrupt volume may fail anywhere, but must not crash, hang or leak.
//
// Input: records of a sector number and that sector's bytes (see
// fuzz_fs::on_sector_records); the seeds are the non-zero sectors of the
// single-device volumes btrfs-small and btrfs-names (a directory whose
// items fill many leaves, some names sharing a hash) made by
// tests/fixtures/btrfs/make_images.py.
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "fs_walk.h"

#include <cstdint>
#include <string>

namespace {

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 8);
}

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  fuzz_fs::on_sector_records(data, size, [](vesk_device *dev) {
    vesk_fs *fs = fuzz_fs::find_fs("btrfs");
    fuzz_fs::ask_names(dev, fs, false);
    fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
  });
  return 0;
}
