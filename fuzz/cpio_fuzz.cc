// The four cpio drivers over a memory disk holding the input: each lists
// every directory it can reach (links followed by the archive walker),
// opens and reads every file. A corrupt archive may fail anywhere, but must
// not crash, hang or leak.
//
// Seeds: small archives of every header form (tests/fixtures/cpio/make_images.py).
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    for (const char *name : {"cpiofs", "cpiofs_be", "newc", "odc"})
      fuzz_fs::walk(dev, fuzz_fs::find_fs(name), "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
