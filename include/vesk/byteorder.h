/* Unaligned-safe loads and stores in a given byte order. On-disk structures
   are read field by field through these, never through a pointer cast.

   One implementation serves both host orders: a field is copied in host
   order and swapped exactly when its order differs from the host's. The
   compiler folds the test away, so each helper is one load or store and at
   most one byte swap. Only <stdint.h> and <stddef.h> are needed. */
#ifndef VESK_BYTEORDER_H
#define VESK_BYTEORDER_H 1

#include <vesk/types.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define VESK_HOST_BIG_ENDIAN 1
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VESK_HOST_BIG_ENDIAN 0
#else
#error "the host byte order is unknown"
#endif

VESK_BEGIN_DECLS

/* big: whether the bytes at p are in big-endian order. */
static inline uint16_t vesk_load16(const void *p, int big)
{
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return big != VESK_HOST_BIG_ENDIAN ? __builtin_bswap16(v) : v;
}
static inline uint32_t vesk_load32(const void *p, int big)
{
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return big != VESK_HOST_BIG_ENDIAN ? __builtin_bswap32(v) : v;
}
static inline uint64_t vesk_load64(const void *p, int big)
{
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return big != VESK_HOST_BIG_ENDIAN ? __builtin_bswap64(v) : v;
}
static inline void vesk_store16(void *p, uint16_t v, int big)
{
  if (big != VESK_HOST_BIG_ENDIAN)
    v = __builtin_bswap16(v);
  __builtin_memcpy(p, &v, 2);
}
static inline void vesk_store32(void *p, uint32_t v, int big)
{
  if (big != VESK_HOST_BIG_ENDIAN)
    v = __builtin_bswap32(v);
  __builtin_memcpy(p, &v, 4);
}
static inline void vesk_store64(void *p, uint64_t v, int big)
{
  if (big != VESK_HOST_BIG_ENDIAN)
    v = __builtin_bswap64(v);
  __builtin_memcpy(p, &v, 8);
}

static inline uint16_t vesk_le16(const void *p) { return vesk_load16(p, 0); }
static inline uint32_t vesk_le32(const void *p) { return vesk_load32(p, 0); }
static inline uint64_t vesk_le64(const void *p) { return vesk_load64(p, 0); }
static inline uint16_t vesk_be16(const void *p) { return vesk_load16(p, 1); }
static inline uint32_t vesk_be32(const void *p) { return vesk_load32(p, 1); }
static inline uint64_t vesk_be64(const void *p) { return vesk_load64(p, 1); }

static inline void vesk_put_le16(void *p, uint16_t v) { vesk_store16(p, v, 0); }
static inline void vesk_put_le32(void *p, uint32_t v) { vesk_store32(p, v, 0); }
static inline void vesk_put_le64(void *p, uint64_t v) { vesk_store64(p, v, 0); }
static inline void vesk_put_be16(void *p, uint16_t v) { vesk_store16(p, v, 1); }
static inline void vesk_put_be32(void *p, uint32_t v) { vesk_store32(p, v, 1); }
static inline void vesk_put_be64(void *p, uint64_t v) { vesk_store64(p, v, 1); }

VESK_END_DECLS

#endif
