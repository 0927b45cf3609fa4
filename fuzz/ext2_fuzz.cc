// The ext2 driver over a memory disk holding the input: list every directory
// it can reach, open and read every file, ask label, UUID and time. A
// corrupt image may fail anywhere, but must not crash, hang or leak.
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>
#include <string>

namespace {

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    vesk_fs *fs = vesk_fs_probe(dev);
    vesk_errno = 0;
    if (fs) {
      fuzz_fs::ask_names(dev, fs, true);
      fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
    }
  });
  return 0;
}
