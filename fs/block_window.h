// Small reads of a file, such as the heads and names of a directory's
// records, through a window of one of its blocks. A driver whose every
// read maps a block anew (through a block tree, an address translation,
// indirect blocks) would otherwise map and read the same block once per
// record. A read that lies in one block is served from the window, which
// takes in that whole block first; a read across a block's end, and any
// read when the whole block cannot be read (a device that ends inside the
// block), goes to the driver's read as before, so every result is the one
// the driver's own read gives.
//
//   block_window w(block_size, file_size, [&](uint64_t pos, size_t len, void *out) {
//     return read_node(dir, pos, len, out);  // count read, or -1 (error set)
//   });
//   if (w.read(pos, sizeof head, head) != (vesk_ssize_t) sizeof head) ...
#ifndef VESK_FS_BLOCK_WINDOW_H
#define VESK_FS_BLOCK_WINDOW_H 1

#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/types.h>

#include "../kern/saved_error.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vesk_fs_internal {

template <class Read> class block_window {
 public:
  // Blocks larger than this are not windowed: every read goes straight to
  // the driver (a block size from a damaged volume must not size a buffer).
  static constexpr uint64_t max_block = 65536;

  block_window(uint64_t block_size, uint64_t file_size, Read read)
      : block_size_(block_size), file_size_(file_size), read_(std::move(read))
  {
  }

  // Reads len bytes at pos into out: the count read (short at the end of
  // the file), or -1 with the error state set, as the driver's read.
  vesk_ssize_t read(uint64_t pos, size_t len, void *out)
  {
    if (len != 0 && load(pos, len)) {
      vesk_memcpy(out, buf_.get() + (pos - start_), len);
      return (vesk_ssize_t) len;
    }
    return read_(pos, len, out);
  }

 private:
  // Whether [pos, pos + len) now lies in the window.
  bool load(uint64_t pos, size_t len)
  {
    if (block_size_ == 0 || block_size_ > max_block || (block_size_ & (block_size_ - 1))
        || pos >= file_size_)
      return false;
    uint64_t start = pos & ~(block_size_ - 1);
    if (len > block_size_ - (pos - start))
      return false;  // crosses the block's end
    if (!buf_ || start != start_) {
      // The window's own failures are forgotten: the driver's read then
      // meets them, or not, as it would have.
      vesk::saved_error before;
      before.take();
      if (!buf_)
        buf_.reset((uint8_t *) vesk_malloc(block_size_));
      vesk_ssize_t got = -1;
      if (buf_) {
        uint64_t want = file_size_ - start < block_size_ ? file_size_ - start : block_size_;
        got = read_(start, (size_t) want, buf_.get());
      }
      before.restore();
      if (!buf_)
        return false;
      start_ = start;
      have_ = got < 0 ? 0 : (uint64_t) got;
    }
    return pos + len <= start_ + have_;
  }

  uint64_t block_size_;
  uint64_t file_size_;
  Read read_;
  vesk_unique_ptr<uint8_t> buf_;
  uint64_t start_ = 0;
  uint64_t have_ = 0;
};

}  // namespace vesk_fs_internal

#endif
