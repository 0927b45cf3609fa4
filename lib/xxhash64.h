// XXH64 (seed 0) of many blocks of one length side by side; internal to the
// modules library (the tests run every path on the same data).
#ifndef VESK_LIB_XXHASH64_H
#define VESK_LIB_XXHASH64_H 1

#include <cstddef>
#include <cstdint>

namespace vesk::xxhash64 {

// The digest of len bytes: the library's XXH64, inlined (the shared
// library's build runs at half the speed on blocks of a few KiB).
uint64_t digest(const uint8_t *p, size_t len);
// out[i] = digest(p + i * len, len) for i below count: on the path
// selected (AVX2 where available, unless VESK_PORTABLE asks for the
// portable one), or each way by itself (avx2 only where avx2_available()).
void blocks(const uint8_t *p, size_t len, size_t count, uint64_t *out);
void blocks_portable(const uint8_t *p, size_t len, size_t count, uint64_t *out);
void blocks_avx2(const uint8_t *p, size_t len, size_t count, uint64_t *out);
bool avx2_available();
bool avx2_selected();

}  // namespace vesk::xxhash64

#endif
