// The romfs driver over a memory disk holding the input: the label, then
// every directory it can reach (links followed by the path walk), every
// file opened and read. A corrupt image may fail anywhere, but must not
// crash, hang or leak.
//
// Seeds: genromfs images of a small tree (tests/fixtures/romfs/make_images.py).
#include <vesk/mm.h>
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    vesk_fs *fs = fuzz_fs::find_fs("romfs");
    char *label = nullptr;
    fs->label(dev, &label);
    vesk_free(label);
    vesk_errno = 0;
    fuzz_fs::walk(dev, fs, "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
