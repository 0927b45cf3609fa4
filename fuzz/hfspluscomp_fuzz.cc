// The HFS+ decompression over a 16 MiB memory disk: open every file of the
// folder /comp and read it in pieces that cross chunk boundaries, forwards
// and back, so that the attribute header, the chunk index and the chunks
// themselves meet every mutation. A corrupt file may fail to open or read,
// but must not crash, hang or leak.
//
// Input: records of a sector number and that sector's bytes (see
// fuzz_fs::on_sector_records); the seed is the non-zero sectors of the
// compressed-files volume made by tests/fixtures/hfsplus/make_images.py.
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "fs_walk.h"

#include <cstdint>
#include <string>

namespace {

// After the reads from the start: one piece across the first chunk
// boundary, then one from the start again.
void across_chunks(vesk_file *f, char *buf)
{
  if (f->size > 65536 + 16 && vesk_file_seek(f, 65536 - 16) != (vesk_off_t) -1)
    vesk_file_read(f, buf, 32);
  if (vesk_file_seek(f, 0) != (vesk_off_t) -1)
    vesk_file_read(f, buf, 100);
}

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 4, across_chunks);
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
    fuzz_fs::walk(dev, fuzz_fs::find_fs("hfsplus"), "/comp/", 0, 32, read_file);
  });
  return 0;
}
