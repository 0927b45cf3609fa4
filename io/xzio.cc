// Module "xzio": the file filter in slot 2. A file that is one .xz stream
// (its header decodes, and its index can be found from the footer) opens as
// its uncompressed contents, decoded on demand; reading backwards decodes
// again from the start.
#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/xz.h>

#include <cstring>

namespace {

constexpr size_t buffer_size = 8192;
constexpr uint32_t start_dictionary = 65536;
constexpr uint64_t stream_header_size = 12;
constexpr uint64_t stream_footer_size = 12;

struct xzio_state {
  vesk_file *file;
  xz_dec_buf buf;
  xz_dec_state *dec;
  uint8_t input_buffer[buffer_size];
  uint8_t output_buffer[buffer_size];
  uint64_t decoded_end;
};

// A variable-length integer of the index at the inner file's offset: the
// number of bytes it used (the file is left just after them), 0 when it is
// missing or malformed, -1 on a read error.
int read_varint(vesk_file *file, uint64_t *value)
{
  uint8_t b[9];
  vesk_off_t at = file->offset;
  vesk_ssize_t n = vesk_file_read(file, b, sizeof b);
  if (n < 0)
    return -1;
  if (n == 0)
    return 0;
  uint64_t v = b[0] & 0x7F;
  int i = 0;
  while (b[i] & 0x80) {
    if (i + 1 >= n || i + 1 >= 9 || b[i + 1] == 0)
      return 0;
    i++;
    v |= (uint64_t) (b[i] & 0x7F) << (7 * i);
  }
  *value = v;
  if (vesk_file_seek(file, at + i + 1) == (vesk_off_t) -1)
    return -1;
  return i + 1;
}

// The total uncompressed size from the index that the footer points at.
bool read_index(vesk_file *file, uint64_t *total)
{
  uint64_t size = file->size;
  uint8_t magic[2], backward[4], indicator;
  if (size < stream_header_size + stream_footer_size)
    return false;
  if (vesk_file_seek(file, size - 2) == (vesk_off_t) -1 || vesk_file_read(file, magic, 2) != 2
      || magic[0] != 'Y' || magic[1] != 'Z')
    return false;
  if (vesk_file_seek(file, size - 8) == (vesk_off_t) -1 || vesk_file_read(file, backward, 4) != 4)
    return false;
  uint32_t index_size = (vesk_le32(backward) + 1) * 4;
  if ((uint64_t) index_size > size - stream_footer_size - stream_header_size)
    return false;
  if (vesk_file_seek(file, size - stream_footer_size - index_size) == (vesk_off_t) -1
      || vesk_file_read(file, &indicator, 1) != 1 || indicator != 0)
    return false;
  uint64_t count, unpadded, uncompressed;
  if (read_varint(file, &count) <= 0)
    return false;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (read_varint(file, &unpadded) <= 0 || read_varint(file, &uncompressed) <= 0)
      return false;
    sum += uncompressed;
  }
  *total = sum;
  return vesk_file_seek(file, stream_header_size) != (vesk_off_t) -1;
}

vesk_ssize_t xzio_filter_read(vesk_file *file, char *out, size_t len)
{
  auto *st = static_cast<xzio_state *>(file->data);
  xz_dec_buf *b = &st->buf;
  uint64_t offset = file->offset;
  if (offset < st->decoded_end) {
    xz_dec_reset(st->dec);
    st->decoded_end = 0;
    b->output_pos = b->input_pos = b->input_size = 0;
    if (vesk_file_seek(st->file, 0) == (vesk_off_t) -1)
      return -1;
  }
  uint64_t current = st->decoded_end;
  uint64_t count = 0;
  while (len > 0) {
    // Never past the end of the request: what is decoded stays decoded.
    uint64_t room = offset + count + len - current;
    b->output_size = room < buffer_size ? room : buffer_size;
    if (b->input_pos == b->input_size) {
      vesk_ssize_t n = vesk_file_read(st->file, st->input_buffer, buffer_size);
      if (n < 0)
        return -1;
      b->input_size = (uint64_t) n;
      b->input_pos = 0;
    }
    int status = xz_dec_run(st->dec, b);
    if (status != xz_status_ok && status != xz_status_end) {
      vesk_error(vesk_err_decompress, "xz file corrupted or unsupported block options");
      return -1;
    }
    current += b->output_pos;
    if (current >= offset) {
      uint64_t n = current - (offset + count);
      std::memcpy(out + count, st->output_buffer + b->output_pos - n, n);
      count += n;
      len -= n;
    }
    b->output_pos = 0;
    if (status == xz_status_end)
      break;
  }
  st->decoded_end = offset + count;
  return (vesk_ssize_t) count;
}

int xzio_filter_close(vesk_file *file)
{
  auto *st = static_cast<xzio_state *>(file->data);
  xz_dec_end(st->dec);
  vesk_file_close(st->file);
  vesk_free(st);
  file->data = nullptr;
  // The inner file owned the device and has closed it. The name is the
  // wrapper's own copy: free it here, since the caller no longer will.
  file->device = nullptr;
  vesk_free(file->name);
  file->name = nullptr;
  return vesk_errno;
}

vesk_fs xzio_fs = {
    nullptr, nullptr, "xzio", nullptr, nullptr, xzio_filter_read, xzio_filter_close,
    nullptr, nullptr, nullptr, nullptr, 0,       0,
};

// Whether the file begins with the magic bytes of an xz stream header; the
// file is left at offset 0. Lets the filter pass over other files without
// setting up a decoder for them.
bool starts_like_xz(vesk_file *io)
{
  static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  uint8_t head[stream_header_size];
  if (io->offset != 0)
    vesk_file_seek(io, 0);
  bool like = vesk_file_read(io, head, sizeof head) == (vesk_ssize_t) sizeof head
              && vesk_memcmp(head, magic, sizeof magic) == 0;
  vesk_errno = vesk_err_success;
  vesk_file_seek(io, 0);
  return like;
}

vesk_file *xzio_filter_open(vesk_file *io, unsigned type)
{
  if (type & vesk_file_raw)
    return io;
  if (!starts_like_xz(io))
    return io;
  auto *file = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  auto *st = file ? static_cast<xzio_state *>(vesk_zalloc(sizeof(xzio_state))) : nullptr;
  if (!st) {
    vesk_free(file);
    return nullptr;
  }
  file->device = io->device;
  file->data = st;
  file->fs = &xzio_fs;
  file->size = ~0ull;
  file->slow_seek = 1;
  st->file = io;
  if (io->offset != 0)
    vesk_file_seek(io, 0);
  st->dec = xz_dec_init(start_dictionary);
  if (!st->dec) {
    vesk_free(st);
    vesk_free(file);
    return vesk_error(vesk_err_nomem, "out of memory"), nullptr;
  }
  st->buf.input_data = st->input_buffer;
  st->buf.output_data = st->output_buffer;
  st->buf.output_size = buffer_size;

  // The stream header must decode; the index must be where the footer says.
  uint64_t total = 0;
  vesk_ssize_t n = vesk_file_read(io, st->input_buffer, stream_header_size);
  bool ok = n == (vesk_ssize_t) stream_header_size;
  if (ok) {
    st->buf.input_size = (uint64_t) n;
    ok = xz_dec_run(st->dec, &st->buf) == xz_status_ok && read_index(io, &total);
  }
  if (!ok) {
    vesk_errno = vesk_err_success;
    vesk_file_seek(io, 0);
    xz_dec_end(st->dec);
    vesk_free(st);
    vesk_free(file);
    return io;
  }
  file->size = total;
  // Decoding goes on from the first byte after the stream header.
  st->buf.input_pos = st->buf.input_size = stream_header_size;
  return file;
}

}  // namespace

extern "C" {

void vesk_xzio_init(void) { vesk_file_filter_register(vesk_file_filter_xzio, xzio_filter_open); }

void vesk_xzio_fini(void) { vesk_file_filter_unregister(vesk_file_filter_xzio); }

}
