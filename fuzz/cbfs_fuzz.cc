// The CBFS driver over a memory disk holding the input (the master header
// is found from its last four bytes): every directory the names make,
// every entry opened and read. A corrupt image may fail anywhere, but must
// not crash, hang or leak.
//
// Seeds: small cbfstool images (tests/fixtures/cbfs/make_images.py).
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    fuzz_fs::walk(dev, fuzz_fs::find_fs("cbfs"), "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
