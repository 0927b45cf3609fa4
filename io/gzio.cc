// Module "gzio": the zlib and raw deflate memory decompressors and the gzip
// file filter, all on the deflate decoder of inflate.cc.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/gzio.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "inflate.h"

#include <cstring>
#include <new>

namespace {

using namespace vesk::inflate;

constexpr uint32_t window_size = 32768;
constexpr uint32_t input_size = 8192;

// One decoder, over memory (mem_input) or over the inner file of the filter
// (file). In window mode the decompressed stream is produced one window
// of 32768 bytes at a time into the upper half of `window`; the lower half
// keeps the window before it, so every match source lies in one flat buffer
// and the last 32768 bytes stay servable. Offset cur_start sits at
// window[window_size].
struct gzio_state {
  vesk_file *file;
  const uint8_t *mem_input;
  uint64_t mem_input_size;
  uint64_t data_offset;

  uint8_t *window;  // 2 * window_size bytes; null in direct memory mode
  uint64_t cur_start;
  uint32_t cur_len;
  uint64_t decoded_end;
  bool broken;  // the last fill failed: decoding starts over on the next

  // Filter mode: the trailer and the running CRC-32 of what was produced.
  uint32_t trailer_crc;
  uint64_t trailer_size;
  const vesk_md_spec *crc_spec;
  void *crc_context;  // null: no checksum

  decoder dec;
  uint8_t input_buffer[input_size];  // filter mode: read ahead from `file`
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
  vesk_free(st->crc_context);
  vesk_free(st->window);
  vesk_free(st);
}

pull_status pull_file(void *ctx, const uint8_t **begin, const uint8_t **end)
{
  auto *st = static_cast<gzio_state *>(ctx);
  vesk_ssize_t n = vesk_file_read(st->file, st->input_buffer, input_size);
  if (n < 0)
    return pull_status::error;
  if (n == 0)
    return pull_status::end;
  *begin = st->input_buffer;
  *end = st->input_buffer + n;
  return pull_status::chunk;
}

// Starts the running CRC-32 afresh; without a usable context the filter
// works without a checksum.
void crc_start(gzio_state *st)
{
  if (!st->crc_context)
    return;
  st->crc_spec->init(st->crc_context);
  if (vesk_errno) {
    vesk_errno = vesk_err_success;
    vesk_free(st->crc_context);
    st->crc_context = nullptr;
  }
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
  if (st->file) {
    if (vesk_file_seek(st->file, st->data_offset) == (vesk_off_t)-1)
      return false;
    st->dec.start_stream(pull_file, st);
    crc_start(st);
    return true;
  }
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
  if (st->crc_context && n) {
    st->crc_spec->write(st->crc_context, start, n);
    if (st->decoded_end == st->trailer_size) {
      st->crc_spec->final(st->crc_context);
      uint32_t crc = vesk_be32(st->crc_spec->read(st->crc_context));
      if (crc != st->trailer_crc)
        vesk_error(vesk_err_decompress, "checksum mismatch %08x/%08x", st->trailer_crc, crc);
    }
  }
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

// ---- the file filter ----

// Reads one byte; false at the end of the file or on a read error.
bool read_byte(vesk_file *io, uint8_t *b) { return vesk_file_read(io, b, 1) == 1; }

// Skips a zero-terminated field (name or comment) of the header.
bool skip_text(vesk_file *io)
{
  uint8_t b;
  do
    if (!read_byte(io, &b))
      return false;
  while (b);
  return true;
}

// Recognises a gzip header on the inner file and reads the trailer; leaves
// the decoder at the start of the data.
bool test_header(gzio_state *st)
{
  vesk_file *io = st->file;
  if (io->offset != 0 && vesk_file_seek(io, 0) == (vesk_off_t)-1)
    return false;
  uint8_t h[10];
  if (vesk_file_read(io, h, sizeof h) != (vesk_ssize_t)sizeof h)
    return false;
  if (h[0] != 0x1f || (h[1] != 0x8b && h[1] != 0x9e) || h[2] != 8)
    return false;
  // A header checksum, the reserved bits: not a file this filter reads.
  uint8_t flags = h[3];
  if (flags & (0x02 | 0x20 | 0x40 | 0x80))
    return false;
  if (flags & 0x04) {
    uint8_t len[2];
    if (vesk_file_read(io, len, 2) != 2)
      return false;
    uint64_t skip = vesk_le16(len);
    if (io->offset + skip > io->size || vesk_file_seek(io, io->offset + skip) == (vesk_off_t)-1)
      return false;
  }
  if ((flags & 0x08) && !skip_text(io))
    return false;
  if ((flags & 0x10) && !skip_text(io))
    return false;
  st->data_offset = io->offset;

  uint8_t t[8];
  if (io->size < 8 || vesk_file_seek(io, io->size - 8) == (vesk_off_t)-1 ||
      vesk_file_read(io, t, 8) != 8)
    return false;
  st->trailer_crc = vesk_le32(t);
  st->trailer_size = vesk_le32(t + 4);
  return state_reset(st);
}

vesk_ssize_t gzio_filter_read(vesk_file *file, char *buf, size_t len)
{
  auto *st = static_cast<gzio_state *>(file->data);
  vesk_ssize_t n = window_read(st, file->offset, reinterpret_cast<uint8_t *>(buf), len, UINT64_MAX);
  if (n < 0 || vesk_errno)
    return -1;
  if ((uint64_t)n < len) {
    vesk_error(vesk_err_decompress, "premature end of compressed");
    return -1;
  }
  return n;
}

int gzio_filter_close(vesk_file *file)
{
  auto *st = static_cast<gzio_state *>(file->data);
  vesk_file_close(st->file);
  state_free(st);
  file->data = nullptr;
  // The inner file owned the device and has closed it. The name is the
  // wrapper's own copy: free it here, since the caller no longer will.
  file->device = nullptr;
  vesk_free(file->name);
  file->name = nullptr;
  return vesk_errno;
}

vesk_fs gzio_fs = {
    nullptr, nullptr, "gzio", nullptr, nullptr, gzio_filter_read, gzio_filter_close,
    nullptr, nullptr, nullptr, nullptr, 0,       0,
};

// Whether the file begins like a gzip member this filter reads (magic,
// method, no reserved flag); the file is left at offset 0. Lets the filter
// pass over other files without setting up a decoder for them.
bool starts_like_gzip(vesk_file *io)
{
  uint8_t h[10];
  if (io->offset != 0 && vesk_file_seek(io, 0) == (vesk_off_t)-1) {
    vesk_errno = vesk_err_success;
    return false;
  }
  bool like = vesk_file_read(io, h, sizeof h) == (vesk_ssize_t)sizeof h && h[0] == 0x1f
              && (h[1] == 0x8b || h[1] == 0x9e) && h[2] == 8
              && !(h[3] & (0x02 | 0x20 | 0x40 | 0x80));
  vesk_errno = vesk_err_success;
  vesk_file_seek(io, 0);
  return like;
}

vesk_file *gzio_filter_open(vesk_file *io, unsigned type)
{
  if (type & vesk_file_raw)
    return io;
  if (!starts_like_gzip(io))
    return io;
  auto *file = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  gzio_state *st = file ? state_new(true) : nullptr;
  if (!st) {
    vesk_free(file);
    return nullptr;
  }
  st->file = io;
  st->crc_spec = &_gcry_digest_spec_crc32;
  st->crc_context = vesk_malloc(st->crc_spec->contextsize);
  if (!st->crc_context)
    vesk_errno = vesk_err_success;  // decompress without the checksum
  file->device = io->device;
  file->data = st;
  file->fs = &gzio_fs;
  file->slow_seek = 1;

  if (!test_header(st)) {
    vesk_errno = vesk_err_success;
    state_free(st);
    vesk_free(file);
    vesk_file_seek(io, 0);
    return io;
  }
  file->size = st->trailer_size;
  return file;
}

}  // namespace

extern "C" {

void vesk_gzio_init(void) { vesk_file_filter_register(vesk_file_filter_gzio, gzio_filter_open); }

void vesk_gzio_fini(void) { vesk_file_filter_unregister(vesk_file_filter_gzio); }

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
