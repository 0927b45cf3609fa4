// The tar driver over a memory disk holding the input: list every
// directory the archive walker can reach, open and read every member,
// follow links. A corrupt archive may fail anywhere, but must not crash,
// hang or leak.
//
// Seeds: small archives of GNU tar in the gnu, posix and ustar formats
// (long names and link names, hard and symbolic links, extended headers),
// made by tests/fixtures/tar/make_images.py, and those of bsdtar in the
// same formats (tests/fixtures/tar/tar-bsd-*, cut after their end); the
// header shapes of other writers (tests/fixtures/tar/make_headers.py:
// blank-padded numbers, sizes on directories and hard links, empty names,
// no end blocks, cuts inside an entry).
//
// A changed byte of a header fails its checksum, which would stop nearly
// every input at the header it hits: before the walk the target stamps
// the checksum of every block that holds the magic where a header does,
// so that what lies behind the checksums is reached. An input whose first
// byte has its top bit set (the first byte of the first name, which no
// seed has) is left as it is, so that the checksum refusals run too.
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>

#include "fs_walk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void seal(vesk_memdisk *disk)
{
  std::vector<unsigned char> &b = disk->bytes;
  for (size_t at = 0; at + 512 <= b.size(); at += 512) {
    unsigned char *h = b.data() + at;
    if (memcmp(h + 257, "ustar", 5) != 0)
      continue;
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; i++)
      sum += h[i];
    snprintf((char *) h + 148, 8, "%06o", sum);
    h[155] = ' ';
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  const bool as_is = size > 0 && (data[0] & 0x80);
  fuzz_fs::on_input_disk(data, size, [as_is](vesk_device *dev) {
    if (!as_is)
      seal((vesk_memdisk *) dev->disk->data);
    fuzz_fs::walk(dev, fuzz_fs::find_fs("tarfs"), "/", 0, 32, fuzz_fs::read_through_driver);
  });
  return 0;
}
