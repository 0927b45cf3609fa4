// CRC-32C (Castagnoli, polynomial 0x1EDC6F41 reflected). On x86 processors
// with SSE4.2, and on AArch64 processors with the CRC32 extension, the
// processor's crc32c instructions do the work without tables; elsewhere
// slicing-by-8 over compile-time tables. The path is chosen once, at the
// first call (VESK_PORTABLE forces the tables).
#include <vesk/checksum.h>

#include "../kern/portable.h"
#include "crc32c.h"
#include "crc_tables.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define VESK_CRC32C_SSE42 1
#elif defined(__aarch64__) && defined(__linux__)
#include <arm_acle.h>
#include <sys/auxv.h>
#define VESK_CRC32C_ARMV8 1
#endif

namespace vesk::crc32c {

namespace {

constexpr auto tables = crc::make_tables<uint32_t>(0x82F63B78u);

}  // namespace

uint32_t update_portable(uint32_t reg, const uint8_t *p, size_t n)
{
  while (n && ((uintptr_t) p & 7)) {
    reg = tables[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    n--;
  }
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    lo ^= reg;
    reg = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF]
          ^ tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF]
          ^ tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--)
    reg = tables[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
  return reg;
}

#ifdef VESK_CRC32C_SSE42
__attribute__((target("sse4.2"))) uint32_t update_hardware(uint32_t reg, const uint8_t *p, size_t n)
{
  while (n && ((uintptr_t) p & 7)) {
    reg = _mm_crc32_u8(reg, *p++);
    n--;
  }
  uint64_t r = reg;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    r = _mm_crc32_u64(r, v);
    p += 8;
    n -= 8;
  }
  reg = (uint32_t) r;
  while (n--)
    reg = _mm_crc32_u8(reg, *p++);
  return reg;
}

bool hardware_available()
{
  return __builtin_cpu_supports("sse4.2");
}
#elif defined(VESK_CRC32C_ARMV8)
// The CRC32 extension is optional before ARMv8.1: the kernel says whether
// this processor has it.
__attribute__((target("+crc"))) uint32_t update_hardware(uint32_t reg, const uint8_t *p, size_t n)
{
  while (n && ((uintptr_t) p & 7)) {
    reg = __crc32cb(reg, *p++);
    n--;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    reg = __crc32cd(reg, v);
    p += 8;
    n -= 8;
  }
  while (n--)
    reg = __crc32cb(reg, *p++);
  return reg;
}

bool hardware_available()
{
  return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
}
#else
uint32_t update_hardware(uint32_t reg, const uint8_t *p, size_t n)
{
  return update_portable(reg, p, n);
}

bool hardware_available()
{
  return false;
}
#endif

bool hardware_selected()
{
  static const bool selected = hardware_available() && !portable_only();
  return selected;
}

}  // namespace vesk::crc32c

extern "C" uint32_t vesk_getcrc32c(uint32_t crc, const void *buf, int32_t size)
{
  using update_fn = uint32_t (*)(uint32_t, const uint8_t *, size_t);
  static const update_fn update =
      vesk::crc32c::hardware_selected() ? vesk::crc32c::update_hardware : vesk::crc32c::update_portable;
  if (size <= 0)
    return crc;
  return ~update(~crc, static_cast<const uint8_t *>(buf), (size_t) size);
}
