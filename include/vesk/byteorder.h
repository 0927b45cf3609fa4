/* Unaligned-safe loads and stores in a given byte order. On-disk structures
   are read field by field through these, never through a pointer cast. */
#ifndef VESK_BYTEORDER_H
#define VESK_BYTEORDER_H 1

#include <string.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

static inline uint16_t vesk_le16(const void *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static inline uint32_t vesk_le32(const void *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline uint64_t vesk_le64(const void *p) { uint64_t v; memcpy(&v, p, 8); return v; }
static inline uint16_t vesk_be16(const void *p) { return __builtin_bswap16(vesk_le16(p)); }
static inline uint32_t vesk_be32(const void *p) { return __builtin_bswap32(vesk_le32(p)); }
static inline uint64_t vesk_be64(const void *p) { return __builtin_bswap64(vesk_le64(p)); }

static inline void vesk_put_le16(void *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void vesk_put_le32(void *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void vesk_put_le64(void *p, uint64_t v) { memcpy(p, &v, 8); }
static inline void vesk_put_be16(void *p, uint16_t v) { v = __builtin_bswap16(v); memcpy(p, &v, 2); }
static inline void vesk_put_be32(void *p, uint32_t v) { v = __builtin_bswap32(v); memcpy(p, &v, 4); }
static inline void vesk_put_be64(void *p, uint64_t v) { v = __builtin_bswap64(v); memcpy(p, &v, 8); }

VESK_END_DECLS

#endif
