// LUKS1 headers: see luks_fuzz.h. The input always starts with the LUKS1
// magic and version.
#include "luks_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz_luks::start();
  std::vector<uint8_t> img = fuzz_luks::disk_from(data, size);
  static const uint8_t magic[8] = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 0, 1};
  std::copy(magic, magic + 8, img.begin());
  // Iteration counts of the volume key digest and of the eight slots.
  size_t iters[9] = {164};
  for (int i = 0; i < 8; i++)
    iters[i + 1] = 208 + 48 * i + 4;
  for (size_t off : iters) {
    img[off] = img[off + 1] = 0;
    img[off + 2] &= 0x07;
  }
  fuzz_luks::run(img, "slot zero\n");
  return 0;
}
