/* Basic types shared by every public header. */
#ifndef VESK_TYPES_H
#define VESK_TYPES_H 1

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VESK_BEGIN_DECLS extern "C" {
#define VESK_END_DECLS }
#else
#define VESK_BEGIN_DECLS
#define VESK_END_DECLS
#endif

#define VESK_EXPORT __attribute__((visibility("default")))
#define VESK_NORETURN __attribute__((noreturn))
#define VESK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

/* Sector numbers and offsets given to the disk layer count 512-byte units. */
#define VESK_DISK_SECTOR_BITS 9
#define VESK_DISK_SECTOR_SIZE 512

typedef uint64_t vesk_disk_addr_t;
typedef uint64_t vesk_off_t;
typedef int64_t vesk_ssize_t;
/* Fixed-width names used by generated sources (the trigonometric tables). */
typedef int16_t vesk_int16_t;

#endif
