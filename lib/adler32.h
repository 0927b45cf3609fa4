// The two ways the Adler-32 digest sums its bytes; internal to the modules
// library (the tests run both on the same data).
#ifndef VESK_LIB_ADLER32_H
#define VESK_LIB_ADLER32_H 1

#include <cstddef>
#include <cstdint>

namespace vesk::adler32 {

// Both take the sums a and b (below 65521) and leave them reduced.
void update_portable(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len);
// Only where ssse3_available() says so.
void update_ssse3(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len);
bool ssse3_available();
// The path the digest takes: SSSE3 where available, unless VESK_PORTABLE
// asks for the portable one.
bool ssse3_selected();
// The sums over len more bytes on that path (the zlib trailer check of the
// inflater uses it too).
void update(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len);

}  // namespace vesk::adler32

#endif
