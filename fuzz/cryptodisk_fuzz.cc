// Cipher names, mode texts and key lengths come from volume headers, and the
// sector engine then runs over whatever the disk holds: none of it may read
// or write outside its buffers, whatever the combination.
// Input: cipher name '\n' mode text '\n' key length byte, key, log sector
// size byte, 8 bytes of first sector, direction byte, data.
#include <vesk/cryptodisk.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../disk/cryptodisk_internal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool registered = [] {
    vesk_gcry_init_all();
    return true;
  }();
  (void) registered;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t a = text.find('\n');
  size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos)
    return 0;
  std::string name = text.substr(0, a), mode = text.substr(a + 1, b - a - 1);
  const uint8_t *p = data + b + 1, *end = data + size;
  if (end - p < 11)
    return 0;
  size_t keylen = *p++;
  if ((size_t) (end - p) < keylen + 10)
    return 0;
  std::vector<uint8_t> key(p, p + keylen);
  p += keylen;
  size_t shift = *p++;
  uint64_t sector;
  std::memcpy(&sector, p, 8);
  p += 8;
  int encrypt = *p++ & 1;
  std::vector<uint8_t> buf(p, end);

  auto *dev = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof(struct vesk_cryptodisk)));
  dev->sector_shift = (int) (shift & 31);
  if (vesk_cryptodisk_setcipher(dev, name.c_str(), mode.c_str()) == 0 &&
      vesk_cryptodisk_setkey(dev, key.data(), key.size()) == 0)
    vesk_cryptodisk_endecrypt(dev, buf.data(), buf.size(), sector, shift, encrypt);
  vesk_free(dev->cipher);
  vesk_free(dev->tweak_cipher);
  vesk_free(dev->essiv_cipher);
  vesk_free(dev->lrw_table);
  vesk_free(dev);
  vesk_errno = 0;
  return 0;
}
