// The four cpio drivers over a memory disk holding the input: each lists
// every directory it can reach (links followed by the archive walker),
// opens and reads every file. newc walks once more with notes that hold
// one name and one entry that carries shared data, so that opens past
// their end read on for the data of names of a file with several links.
// A corrupt archive may fail anywhere, but must not crash, hang or leak.
//
// Seeds: small archives of every header form (tests/fixtures/cpio/make_images.py).
#include <vesk/startup.h>

#include "../fs/archive_lookup.h"
#include "fs_walk.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    for (const char *name : {"cpiofs", "cpiofs_be", "newc", "odc"})
      fuzz_fs::walk(dev, fuzz_fs::find_fs(name), "/", 0, 32, fuzz_fs::read_through_driver);
    vesk_fs_internal::archive_notes_cap(1);
    fuzz_fs::walk(dev, fuzz_fs::find_fs("newc"), "/", 0, 32, fuzz_fs::read_through_driver);
    vesk_fs_internal::archive_notes_cap(0);
  });
  return 0;
}
