// The SquashFS driver over a memory disk holding the input: list every
// directory it can reach, open and read every file, follow links, ask the
// time. A corrupt image may fail anywhere, but must not crash, hang or
// leak. Seeds: small images made by mksquashfs with each compression
// (tests/fixtures/squashfs/make_images.py), cut after their last byte.
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "fs_walk.h"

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
    vesk_gcry_init_all();
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  fuzz_fs::on_input_disk(data, size, [](vesk_device *dev) {
    vesk_fs *fs = fuzz_fs::find_fs("squash4");
    int64_t t;
    fs->mtime(dev, &t);
    vesk_errno = 0;
    fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
  });
  return 0;
}
