// Module "gzio": the zlib and raw deflate memory decompressors and the gzip
// file filter, all on the deflate decoder of inflate.cc.
#include <vesk/err.h>
#include <vesk/gzio.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "inflate.h"

#include <cstring>
#include <new>

namespace {

using namespace vesk::inflate;

constexpr uint32_t window_size = 32768;

// One decoder. In window mode the decompressed stream is produced one window
// of 32768 bytes at a time into the upper half of `window`; the lower half
// keeps the window before it, so every match source lies in one flat buffer
// and the last 32768 bytes stay servable. Offset cur_start sits at
// window[window_size].
struct gzio_state {
  const uint8_t *mem_input;
  uint64_t mem_input_size;
  uint64_t data_offset;

  uint8_t *window;  // 2 * window_size bytes; null in direct memory mode
  uint64_t cur_start;
  uint32_t cur_len;
  uint64_t decoded_end;
  bool broken;  // the last fill failed: decoding starts over on the next

  decoder dec;
};

gzio_state *state_new(bool with_window)
{
  auto *st = static_cast<gzio_state *>(vesk_malloc(sizeof(gzio_state)));
  if (!st)
    return nullptr;
  std::memset(static_cast<void *>(st), 0, offsetof(gzio_state, dec));
  if (with_window) {
    st->window = static_cast<uint8_t *>(vesk_malloc(2 * window_size));
    if (!st->window) {
      vesk_free(st);
      return nullptr;
    }
  }
  return st;
}

void state_free(gzio_state *st)
{
  if (!st)
    return;
  vesk_free(st->window);
  vesk_free(st);
}

// Back to the start of the compressed data.
bool state_reset(gzio_state *st)
{
  st->decoded_end = 0;
  st->cur_start = 0;
  st->cur_len = 0;
  st->broken = false;
  if (st->window)
    std::memset(st->window, 0, window_size);
  if (st->data_offset > st->mem_input_size) {
    vesk_error(vesk_err_range, "attempt to seek outside of the file");
    return false;
  }
  st->dec.start_memory(st->mem_input + st->data_offset, st->mem_input_size - st->data_offset);
  return true;
}

// Produces the next piece of the stream, at most up to uncompressed offset
// want_end and at most to the end of the current window. Returns the bytes
// produced; 0 at the end of the stream or with the error state set.
uint32_t fill_window(gzio_state *st, uint64_t want_end)
{
  if (st->broken && !state_reset(st))
    return 0;
  if (st->cur_len == window_size) {
    std::memcpy(st->window, st->window + window_size, window_size);
    st->cur_start += window_size;
    st->cur_len = 0;
  }
  uint32_t room = window_size - st->cur_len;
  if (want_end - st->decoded_end < room)
    room = (uint32_t)(want_end - st->decoded_end);
  uint8_t *start = st->window + window_size + st->cur_len;
  uint8_t *out = start;
  if (st->dec.run(st->window, out, start + room) == run_status::failed || vesk_errno) {
    st->broken = true;
    return 0;
  }
  auto n = (uint32_t)(out - start);
  st->cur_len += n;
  st->decoded_end += n;
  return n;
}

// Copies len bytes from uncompressed offset off, decoding as needed. Returns
// the count (short at the end of the stream) or -1 with the error state set.
vesk_ssize_t window_read(gzio_state *st, uint64_t off, uint8_t *buf, uint64_t len, uint64_t want_end)
{
  if (vesk_errno)
    return -1;
  if (off < st->decoded_end && st->decoded_end - off > window_size && !state_reset(st))
    return -1;
  vesk_ssize_t count = 0;
  while (len > 0 && !vesk_errno) {
    while (off >= st->decoded_end)
      if (!fill_window(st, want_end))
        return vesk_errno ? -1 : count;
    uint64_t n = st->decoded_end - off;
    if (n > len)
      n = len;
    std::memcpy(buf, st->window + window_size + (off - st->cur_start), n);
    off += n;
    buf += n;
    len -= n;
    count += (vesk_ssize_t)n;
  }
  return vesk_errno ? -1 : count;
}

vesk_ssize_t memory_decompress(const void *in, uint64_t in_size, uint64_t off, void *out, uint64_t out_size,
                               bool zlib)
{
  if (vesk_errno)
    return -1;
  gzio_state *st = state_new(off != 0);
  if (!st)
    return -1;
  st->mem_input = static_cast<const uint8_t *>(in);
  st->mem_input_size = in_size;
  if (zlib) {
    const auto *p = static_cast<const uint8_t *>(in);
    unsigned cmf = in_size > 0 ? p[0] : 0;
    unsigned flg = in_size > 1 ? p[1] : 0;
    if ((cmf & 15) != 8 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
      state_free(st);
      vesk_error(vesk_err_decompress, "unsupported gzip format");
      return -1;
    }
    st->data_offset = 2;
  }
  vesk_ssize_t result = -1;
  if (state_reset(st)) {
    auto *dst = static_cast<uint8_t *>(out);
    // Keep the end pointer inside the address space whatever size is claimed.
    uint64_t room = UINTPTR_MAX - (uintptr_t)dst;
    if (out_size > room)
      out_size = room;
    if (off == 0) {
      uint8_t *pos = dst;
      if (st->dec.run(dst, pos, dst + out_size) != run_status::failed && !vesk_errno)
        result = pos - dst;
    } else {
      uint64_t want_end = off + out_size < off ? UINT64_MAX : off + out_size;
      result = window_read(st, off, dst, out_size, want_end);
    }
  }
  state_free(st);
  return result;
}

}  // namespace

extern "C" {

vesk_ssize_t vesk_zlib_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out, uint64_t out_size)
{
  return memory_decompress(in, in_size, off, out, out_size, true);
}

vesk_ssize_t vesk_deflate_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out,
                                     uint64_t out_size)
{
  return memory_decompress(in, in_size, off, out, out_size, false);
}

}  // extern "C"
