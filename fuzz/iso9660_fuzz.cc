// The ISO 9660 driver over a memory disk holding the input: list every
// directory it can reach (following links through the path walk), open and
// read every file, ask label, UUID and time. A corrupt volume may fail
// anywhere, but must not crash, hang or leak.
//
// Seeds: xorriso images with Rock Ridge and Joliet, and with Joliet alone,
// of a tree with a 200-byte name and a 300-byte link target (continuation
// areas), cut after their last non-zero byte; and the test images of a
// tree xorriso relocated (Rock Ridge CL, PL and RE entries) and of a
// zisofs-compressed file (a ZF entry), cut the same way; an image cut
// inside a directory record before its name length (an input of odd size
// ends inside its last sector), and one whose record names nothing
// (tests/fixtures/oddsize/make_images.py).
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    vesk_fs *fs = fuzz_fs::find_fs("iso9660");
    fuzz_fs::ask_names(dev, fs, true);
    // Every open walks its directory again: a few entries keep one run fast.
    // Links are read through the path walk like files.
    fuzz_fs::walk(dev, fs, "/", 0, 16, fuzz_fs::read_through_driver);
  });
  return 0;
}
