// The tar driver over a memory disk holding the input: list every
// directory the archive walker can reach, open and read every member,
// follow links. A corrupt archive may fail anywhere, but must not crash,
// hang or leak.
//
// Seeds: small archives of GNU tar in the gnu, posix and ustar formats
// (long names and link names, hard and symbolic links, extended headers),
// made by tests/fixtures/tar/make_images.py.
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    fuzz_fs::walk(dev, fuzz_fs::find_fs("tarfs"), "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
