// LUKS2 headers: see luks_fuzz.h. The input always starts with the primary
// magic and version, and the secondary magic is put where the primary's
// header size points when that lies on the disk.
#include "luks_fuzz.h"

#include <cstring>

namespace {

// Cuts the number after every "iterations": to two digits.
void cut_iterations(std::vector<uint8_t> &img, size_t limit)
{
  static const char key[] = "\"iterations\"";
  const size_t klen = sizeof key - 1;
  for (size_t i = 0; i + klen < limit; i++) {
    if (std::memcmp(&img[i], key, klen) != 0)
      continue;
    size_t p = i + klen;
    while (p < limit && (img[p] == ':' || img[p] == ' ' || img[p] == '"'))
      p++;
    size_t digits = 0;
    while (p < limit && img[p] >= '0' && img[p] <= '9') {
      if (++digits > 2)
        img[p] = ' ';
      p++;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz_luks::start();
  std::vector<uint8_t> img = fuzz_luks::disk_from(data, size);
  static const uint8_t primary[8] = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 0, 2};
  static const uint8_t secondary[8] = {'S', 'K', 'U', 'L', 0xBA, 0xBE, 0, 2};
  std::copy(primary, primary + 8, img.begin());
  uint64_t hdr = 0;
  for (int i = 0; i < 8; i++)
    hdr = hdr << 8 | img[8 + i];
  if (hdr < img.size() && img.size() - hdr >= 4096)
    std::copy(secondary, secondary + 8, img.begin() + (long) hdr);
  cut_iterations(img, img.size() < (4u << 20) ? img.size() : (4u << 20));
  fuzz_luks::run(img, "pbkdf2\n");
  return 0;
}
