// The NTFS driver and its compression module over a 16 MiB memory disk:
// list every directory it can reach, open and read every file (near its
// end too), follow links and junctions, ask label and UUID. A corrupt
// volume may fail anywhere, but must not crash, hang or leak.
//
// Input: records of a little-endian u16 sector number and the 512 bytes
// of that sector; every other sector is zero. The seeds are the non-zero
// sectors of small volumes made by mkntfs and ntfs-3g (tests/fixtures/ntfs/
// make_images.py writes them), so the fuzzer mutates metadata instead of
// megabytes of empty space.
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "fs_walk.h"

#include <cstdint>
#include <string>

namespace {

// And near the end, from an offset inside a block: runs far out, and a
// compression unit entered in its middle.
void read_far_end(vesk_file *f, char *buf)
{
  if (f->size > 8 * 65536 && vesk_file_seek(f, f->size - 5000) != (vesk_off_t) -1)
    vesk_file_read(f, buf, 5000);
}

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 8, read_far_end);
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
    vesk_fs *fs = fuzz_fs::find_fs("ntfs");
    if (!fs)
      return;
    fuzz_fs::ask_names(dev, fs, false);
    fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
  });
  return 0;
}
