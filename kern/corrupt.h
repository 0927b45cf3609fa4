// The corruption funnel of both libraries (file systems, composite and
// encrypted volumes, RAID rebuild): every report of damaged on-disk
// metadata goes through vesk_vcorrupt, so one breakpoint there
// (`break vesk_vcorrupt`) stops at every refusal of a damaged volume.
//
//   return vesk_corrupt("XFS inode %llu claims %u extents, room for %u", ino, n, room);
//   return vesk_corrupt_value("size", size, max_symlink_size, "romfs symbolic link at %llu", at);
//     -> "romfs symbolic link at 96: size 5000, limit 4096"
//
// Both set vesk_err_fs_invalid with the message and return that code. A
// message the format's documentation spells out comes first, as it is, and
// any detail follows it after ": " ("not an ext2 filesystem: 0 inodes per
// group"), so a caller that knows the message still finds it; our own
// messages name the structure, the field, its value and the limit it broke.
// The functions are internal to each library (hidden): kern/corrupt.cc is
// linked into libveskkern and libveskmods alike.
#ifndef VESK_KERN_CORRUPT_H
#define VESK_KERN_CORRUPT_H 1

#include <vesk/types.h>

#include <cstdarg>
#include <cstdint>

#pragma GCC visibility push(hidden)

extern "C" {

// The funnel itself; returns vesk_err_fs_invalid.
int vesk_vcorrupt(const char *fmt, va_list ap) VESK_PRINTF(1, 0);
int vesk_corrupt(const char *fmt, ...) VESK_PRINTF(1, 2);
// A field whose value lies beyond its limit: the message, then
// ": FIELD VALUE, limit LIMIT".
int vesk_corrupt_value(const char *field, uint64_t value, uint64_t limit, const char *fmt, ...)
    VESK_PRINTF(4, 5);
// The error in hand as a refusal with the format's own message: that
// message, then ": " and the error's ("not an XFS filesystem: attempt to
// read or write outside of disk `hd0'" for a volume cut short), or the
// message alone when the error has none.
int vesk_corrupt_because(const char *message);
}

#pragma GCC visibility pop

#endif
