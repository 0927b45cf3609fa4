// The buffered reader ("bufio"): one aligned block of the inner file kept
// in memory. A read is served from it where it can be; otherwise all but
// the last block of the read goes straight into the caller's buffer and
// the last block into ours, so sequential small reads hit the buffer.
// The buffer holds bytes of the inner file as its disk read then: it serves
// only while the inner file holds (kern/disk_stamp.h); after a change the
// read goes to the inner file, which says what changed.
#include <vesk/bufio.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "filter_wrapper.h"
#include "../kern/disk_stamp.h"

#include <cstring>

namespace {

constexpr uint64_t default_block = 8192;
constexpr uint64_t max_block = 1 << 20;

struct bufio_state {
  vesk_file *file;
  uint64_t block_size;  // a power of two; 0 for an empty inner file
  uint64_t buffer_len;
  uint64_t buffer_at;
  uint8_t buffer[];
};

uint64_t block_size_for(uint64_t wanted, uint64_t inner_size)
{
  uint64_t size = wanted ? wanted : default_block;
  if (size > max_block)
    size = max_block;
  if (inner_size < size)
    size = inner_size;
  // Up to the next power of two; 0 stays 0 (an empty file has no block).
  while (size & (size - 1))
    size = (size | (size - 1)) + 1;
  return size;
}

void refresh_size(vesk_file *file, const bufio_state *st)
{
  if (file->size == ~0ull)
    file->size = st->file->size;
}

vesk_ssize_t bufio_read(vesk_file *file, char *buf, size_t len)
{
  auto *st = static_cast<bufio_state *>(file->data);
  refresh_size(file, st);
  uint64_t offset = file->offset;
  uint64_t done = 0;
  if (!vesk::disk_stamp::open_file_holds(st->file)) [[unlikely]]
    st->buffer_len = 0;
  if (st->buffer_at <= offset && offset - st->buffer_at < st->buffer_len) {
    uint64_t n = st->buffer_at + st->buffer_len - offset;
    if (n > len)
      n = len;
    std::memcpy(buf, st->buffer + (offset - st->buffer_at), n);
    done = n;
    if (done == len)
      return (vesk_ssize_t) done;
  }
  uint64_t pos = offset + done;
  uint64_t left = len - done;
  if (st->block_size == 0) {
    // No buffer (the inner file was empty when opened): read straight.
    if (vesk_file_seek(st->file, pos) == (vesk_off_t) -1)
      return -1;
    vesk_ssize_t n = vesk_file_read(st->file, buf + done, left);
    refresh_size(file, st);
    return n < 0 ? -1 : (vesk_ssize_t) (done + (uint64_t) n);
  }
  uint64_t next_block = (pos + left - 1) & ~(st->block_size - 1);
  if (pos < next_block) {
    uint64_t want = next_block - pos;
    if (vesk_file_seek(st->file, pos) == (vesk_off_t) -1)
      return -1;
    vesk_ssize_t n = vesk_file_read(st->file, buf + done, want);
    refresh_size(file, st);
    if (n < 0)
      return -1;
    if ((uint64_t) n < want) {
      // The inner file ended: keep the tail of what came.
      uint64_t keep = (uint64_t) n < st->block_size ? (uint64_t) n : st->block_size;
      std::memcpy(st->buffer, buf + done + (uint64_t) n - keep, keep);
      st->buffer_len = keep;
      st->buffer_at = pos + (uint64_t) n - keep;
      return (vesk_ssize_t) (done + (uint64_t) n);
    }
    done += want;
    left -= want;
    pos += want;
  }
  if (vesk_file_seek(st->file, next_block) == (vesk_off_t) -1)
    return -1;
  vesk_ssize_t n = vesk_file_read(st->file, st->buffer, st->block_size);
  refresh_size(file, st);
  if (n < 0)
    return -1;
  st->buffer_at = next_block;
  st->buffer_len = (uint64_t) n;
  uint64_t from = pos - next_block;
  uint64_t avail = st->buffer_len > from ? st->buffer_len - from : 0;
  if (left > avail)
    left = avail;
  std::memcpy(buf + done, st->buffer + from, left);
  return (vesk_ssize_t) (done + left);
}

void state_free(bufio_state *st) { vesk_free(st); }

vesk_fs bufio_fs = {
    nullptr, nullptr, "bufio", nullptr, nullptr, bufio_read, vesk::filter::close<bufio_state, state_free>,
    nullptr, nullptr, nullptr, nullptr, 0,       0,
};

}  // namespace

extern "C" {

struct vesk_file *vesk_bufio_open(struct vesk_file *io, uint64_t size)
{
  auto *file = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  if (!file)
    return nullptr;
  uint64_t block = block_size_for(size, io->size);
  auto *st = static_cast<bufio_state *>(vesk_zalloc(sizeof(bufio_state) + block));
  if (!st) {
    vesk_free(file);
    return nullptr;
  }
  // Named and stamped as the file it wraps: a read of a buffer made over
  // bytes that changed fails before it looks at the size, as the inner
  // file's would.
  char *name = io->name ? vesk_strdup(io->name) : nullptr;
  if (io->name && !name) {
    vesk_free(st);
    vesk_free(file);
    return nullptr;
  }
  st->file = io;
  st->block_size = block;
  file->name = name;
  file->device = io->device;
  file->size = io->size;
  file->data = st;
  file->fs = &bufio_fs;
  file->slow_seek = io->slow_seek;
  file->opened_under = io->opened_under;
  return file;
}

struct vesk_file *vesk_buffile_open(const char *name, unsigned type, uint64_t size)
{
  vesk_file *io = vesk_file_open(name, type);
  if (!io)
    return nullptr;
  vesk_file *file = vesk_bufio_open(io, size);
  if (!file) {
    vesk_error_push();
    vesk_file_close(io);
    vesk_error_pop();
  }
  return file;
}

}
