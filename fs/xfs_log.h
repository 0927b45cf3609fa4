// XFS: whether the log holds changes not written in place (fs/xfs_log.cc).
#ifndef VESK_FS_XFS_LOG_H
#define VESK_FS_XFS_LOG_H 1

#include <vesk/disk.h>

#include "volume_log.h"

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk::xfs {

// Reads basic block `bb` (512 bytes) of the log into buf; false when it
// cannot.
using log_reader = bool (*)(void *data, uint64_t bb, uint8_t *buf);

// What a log of `bbs` basic blocks says: pending when its last record is
// not an unmount record and its tail does not meet its head; clean also
// when it cannot be told (a log of no shape the format writes).
vesk_fs_internal::log_state log_state_of(uint64_t bbs, log_reader read, void *data);

// Warns once when the internal log of the volume whose superblock (its
// first 224 bytes, checked by the mount) is sb holds changes.
void note_log(struct vesk_disk *disk, const uint8_t *sb);

}  // namespace vesk::xfs

#pragma GCC visibility pop

#endif
