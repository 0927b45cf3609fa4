// Reads the pieces of a file that a driver finds one after another (block
// by block, cluster by cluster) in as few disk reads as it can: a piece
// that continues the previous one both on disk and in the caller's buffer
// joins it, up to the disk's transfer limit, and the run is read when the
// next piece does not continue it, or at the end. The disk core reports
// each piece it reads to the notification with its own sector, offset and
// length, so merged reads still show where every byte came from.
#ifndef VESK_FS_RUN_READER_H
#define VESK_FS_RUN_READER_H 1

#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/str.h>

#include "../kern/saved_error.h"

#include <cstddef>
#include <cstdint>

namespace vesk_fs_internal {

class run_reader {
 public:
  // notify and notify_data go to the disk's read notification for each
  // read, which is cleared after it.
  run_reader(struct vesk_disk *disk, vesk_disk_read_hook_t notify, void *notify_data)
      : disk_(disk), notify_(notify), notify_data_(notify_data)
  {
    max_ = (uint64_t) disk->transfer_limit << 15;
    if (max_ > (1ULL << 30))
      max_ = 1ULL << 30;
  }

  // Adds len bytes at 512-byte sector `sector` plus byte `offset` of the
  // disk, for dest. False when a read this caused failed (error set).
  bool add(uint64_t sector, uint64_t offset, size_t len, char *dest)
  {
    if (len == 0)
      return true;
    uint64_t at = sector * VESK_DISK_SECTOR_SIZE + offset;
    if (bytes_ != 0 && dest == dest_ + bytes_ && at == start_ + bytes_
        && bytes_ + len <= max_) {
      bytes_ += len;
      return true;
    }
    if (!flush())
      return false;
    sector_ = sector;
    offset_ = offset;
    start_ = at;
    dest_ = dest;
    bytes_ = len;
    return true;
  }

  // Reads what is gathered. False on failure (error set).
  bool flush()
  {
    if (bytes_ == 0)
      return true;
    size_t len = bytes_;
    bytes_ = 0;
    disk_->read_notify = notify_;
    disk_->read_notify_data = notify_data_;
    int err = vesk_disk_read(disk_, sector_, offset_, len, dest_);
    disk_->read_notify = nullptr;
    return err == 0 && vesk_errno == vesk_err_success;
  }

  // A failure found after the pieces before it were added: they are read
  // first (as reading piece by piece would have), then the failure's error
  // stands, unless reading them failed first. Returns -1.
  long fail()
  {
    vesk::saved_error e;
    e.take();
    if (flush())
      e.restore();
    return -1;
  }

 private:
  struct vesk_disk *disk_;
  vesk_disk_read_hook_t notify_;
  void *notify_data_;
  uint64_t max_;
  uint64_t sector_ = 0, offset_ = 0, start_ = 0;
  char *dest_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace vesk_fs_internal

#endif
