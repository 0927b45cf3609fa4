// Limits and epochs that several file-system formats share.
#ifndef VESK_FS_FS_LIMITS_H
#define VESK_FS_FS_LIMITS_H 1

#include <vesk/disk.h>

#include <cstdint>

namespace vesk_fs_internal {

// The bytes a disk holds: the bound of every offset read from it
// (UINT64_MAX when the disk does not know its size). The zeros past the
// end of an image whose last sector is partial are not among them.
inline uint64_t disk_bytes(struct vesk_disk *disk) { return vesk_disk_bytes(disk); }

// No system hands out a longer symbolic-link target (the usual path
// limit); a longer one is damage and must not size an allocation. Formats
// with a smaller limit of their own keep it.
constexpr uint32_t max_symlink_size = 4096;

// Seconds from an epoch to 1970-01-01: subtract from a time counted from
// 1904-01-01 (Mac OS), add to one counted from 1978-01-01 (AmigaOS). Both
// fit 32 bits, so stored 32-bit times convert with 32-bit wrap-around
// where a format wants it.
constexpr uint32_t mac_epoch_offset = 2082844800u;   // 66 years, 17 of them leap years
constexpr uint32_t amiga_epoch_offset = 252460800u;  // 8 years, 2 of them leap years
static_assert(mac_epoch_offset == (66u * 365 + 17) * 86400);
static_assert(amiga_epoch_offset == (8u * 365 + 2) * 86400);

// A Mac OS date (HFS, HFS+): unsigned seconds since 1904-01-01, so 1904 to
// 2040-02-06, as Mac OS reads it. (Linux reads the dates before 1970 as
// 2040 to 2106 instead, the years it writes there.)
constexpr int64_t mac_time(uint32_t date) { return (int64_t) date - (int64_t) mac_epoch_offset; }

}  // namespace vesk_fs_internal

#endif
