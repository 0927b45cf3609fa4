// Module "xzio": the file filter in slot 2. A file that is one .xz stream
// (its header decodes, and its footer and index check out) opens as its
// uncompressed contents, decoded on demand; reading backwards decodes again
// from the start. A file that begins with the xz magic but whose header,
// footer or index does not check out is a damaged xz file: its open fails,
// naming the part.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/xz.h>

#include "filter_wrapper.h"

#include <cstring>
#include <memory>

namespace {

constexpr size_t buffer_size = 8192;
constexpr uint32_t start_dictionary = 65536;
constexpr uint64_t stream_header_size = 12;
constexpr uint64_t stream_footer_size = 12;
constexpr uint8_t stream_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Stream flags: bytes 6-7 of the header, 8-9 of the footer.
constexpr size_t header_flags = 6;
constexpr size_t footer_crc = 0;
constexpr size_t footer_backward_size = 4;
constexpr size_t footer_flags = 8;
constexpr size_t footer_magic = 10;

const char *const footer_damaged = "xz stream footer missing or damaged";
const char *const index_damaged = "xz index damaged";

struct xzio_state {
  vesk_file *file;
  xz_dec_buf buf;
  xz_dec_state *dec;
  uint8_t input_buffer[buffer_size];
  uint8_t output_buffer[buffer_size];
  uint64_t decoded_end;
  bool ended;  // the decoder has verified the stream's end
};

struct free_deleter {
  void operator()(void *p) const { vesk_free(p); }
};
using context_ptr = std::unique_ptr<void, free_deleter>;

bool damaged(const char *what)
{
  if (!vesk_errno)
    vesk_error(vesk_err_decompress, "%s", what);
  return false;
}

// The digest "CRC32" when it is registered: without it no CRC32 field is
// compared, as in the stream decoder.
struct crc32_check {
  const vesk_md_spec *spec;
  context_ptr ctx;

  // False when memory runs out.
  bool start()
  {
    spec = vesk_crypto_lookup_md_by_name("CRC32");
    if (!spec || spec->mdlen != 4) {
      spec = nullptr;
      return true;
    }
    ctx.reset(vesk_malloc(spec->contextsize));
    if (!ctx)
      return false;
    spec->init(ctx.get());
    return true;
  }

  void write(const uint8_t *p, size_t n)
  {
    if (spec)
      spec->write(ctx.get(), p, n);
  }

  // The field is stored least significant byte first.
  bool matches(const uint8_t *stored)
  {
    if (!spec)
      return true;
    spec->final(ctx.get());
    return vesk_be32(spec->read(ctx.get())) == vesk_le32(stored);
  }
};

// The index, read forward from its indicator byte; every byte before its
// CRC32 field goes into the CRC32.
struct index_reader {
  vesk_file *file;
  uint8_t *buf;
  uint64_t at;    // inner offset of the next chunk
  uint64_t left;  // index bytes not yet read into buf
  uint64_t unchecked;  // index bytes before the CRC32 field not yet summed
  crc32_check &crc;
  size_t pos = 0, len = 0;
  uint64_t read = 0;

  bool byte(uint8_t *b)
  {
    if (pos == len) {
      if (!left)
        return false;
      size_t n = left < buffer_size ? (size_t) left : buffer_size;
      if (vesk_file_seek(file, at) == (vesk_off_t) -1 || vesk_file_read(file, buf, n) != (vesk_ssize_t) n)
        return false;
      crc.write(buf, unchecked < n ? (size_t) unchecked : n);
      unchecked -= unchecked < n ? unchecked : n;
      at += n;
      left -= n;
      pos = 0;
      len = n;
    }
    *b = buf[pos++];
    read++;
    return true;
  }

  // A variable-length integer: at most nine bytes, no needless zero byte
  // at its end.
  bool varint(uint64_t *v)
  {
    *v = 0;
    for (unsigned i = 0; i < 9; i++) {
      uint8_t b;
      if (!byte(&b))
        return false;
      *v |= (uint64_t) (b & 0x7F) << (7 * i);
      if (!(b & 0x80))
        return i == 0 || b != 0;
    }
    return false;
  }
};

// Where the stream ends: before the groups of four zero bytes that may pad
// it (stream padding).
bool stream_end(xzio_state *st, uint64_t *end)
{
  vesk_file *file = st->file;
  *end = file->size;
  constexpr uint64_t least = stream_header_size + stream_footer_size;
  while (*end % 4 == 0 && *end >= least + 4) {
    size_t n = *end - least < buffer_size ? (size_t) (*end - least) & ~(size_t) 3 : buffer_size;
    if (vesk_file_seek(file, *end - n) == (vesk_off_t) -1
        || vesk_file_read(file, st->input_buffer, n) != (vesk_ssize_t) n)
      return false;
    size_t zeros = 0;
    while (zeros < n && st->input_buffer[n - 1 - zeros] == 0)
      zeros++;
    *end -= zeros & ~(size_t) 3;
    if (zeros < n)
      break;
  }
  return true;
}

// The footer at the end of the file and the index it points at, checked
// field by field against each other and against the stream header; *total
// is the uncompressed size the index gives. False with the error state
// set.
bool read_index(xzio_state *st, const uint8_t *header, uint64_t *total)
{
  vesk_file *file = st->file;
  uint64_t end;
  if (!stream_end(st, &end))
    return damaged(footer_damaged);
  uint8_t f[stream_footer_size];
  if (end < stream_header_size + stream_footer_size || vesk_file_seek(file, end - stream_footer_size) == (vesk_off_t) -1
      || vesk_file_read(file, f, sizeof f) != (vesk_ssize_t) sizeof f)
    return damaged(footer_damaged);
  crc32_check footer_crc32;
  if (!footer_crc32.start())
    return false;
  footer_crc32.write(f + footer_backward_size, 6);
  uint64_t index_size = ((uint64_t) vesk_le32(f + footer_backward_size) + 1) * 4;
  if (f[footer_magic] != 'Y' || f[footer_magic + 1] != 'Z' || !footer_crc32.matches(f + footer_crc)
      || std::memcmp(f + footer_flags, header + header_flags, 2) != 0
      || index_size > end - stream_header_size - stream_footer_size)
    return damaged(footer_damaged);

  // Indicator, record count, records, zero padding to four bytes, CRC32.
  crc32_check index_crc32;
  if (!index_crc32.start())
    return false;
  uint64_t index_start = end - stream_footer_size - index_size;
  index_reader r{file, st->input_buffer, index_start, index_size, index_size - 4, index_crc32};
  uint8_t b;
  uint64_t count, sum = 0, blocks = 0;
  bool ok = r.byte(&b) && b == 0 && r.varint(&count);
  // Every record takes two bytes at least: a count the index cannot hold
  // ends the walk when its bytes run out.
  for (uint64_t i = 0; ok && i < count; i++) {
    uint64_t unpadded, uncompressed;
    ok = r.varint(&unpadded) && r.varint(&uncompressed) && unpadded != 0 && unpadded <= (UINT64_MAX >> 2);
    uint64_t padded = (unpadded + 3) & ~3ull;
    ok = ok && blocks + padded >= blocks && sum + uncompressed >= sum;
    if (ok) {
      blocks += padded;
      sum += uncompressed;
    }
  }
  while (ok && r.read % 4)
    ok = r.byte(&b) && b == 0;
  uint8_t stored[4];
  for (auto &c : stored)
    ok = ok && r.byte(&c);
  if (!ok || r.read != index_size || !index_crc32.matches(stored))
    return damaged(index_damaged);

  // The index describes one stream from its header to its footer: it must
  // begin where the file does.
  uint64_t stream_size = stream_header_size + blocks + index_size + stream_footer_size;
  if (blocks >= end || stream_size != end) {
    uint8_t magic[sizeof stream_magic];
    if (blocks < end && stream_size < end && vesk_file_seek(file, end - stream_size) != (vesk_off_t) -1
        && vesk_file_read(file, magic, sizeof magic) == (vesk_ssize_t) sizeof magic
        && std::memcmp(magic, stream_magic, sizeof magic) == 0)
      return damaged("concatenated xz streams are not supported");
    return damaged(index_damaged);
  }
  *total = sum;
  return vesk_file_seek(file, stream_header_size) != (vesk_off_t) -1;
}

// Every byte the index counts has been produced: the stream must end
// here, with its last block check, its index and its footer verified. One
// byte of room shows a stream that goes on.
bool finish_stream(xzio_state *st)
{
  xz_dec_buf *b = &st->buf;
  uint8_t extra;
  int status;
  do {
    if (b->input_pos == b->input_size) {
      vesk_ssize_t n = vesk_file_read(st->file, st->input_buffer, buffer_size);
      if (n < 0)
        return false;
      b->input_size = (uint64_t) n;
      b->input_pos = 0;
    }
    b->output_data = &extra;
    b->output_pos = 0;
    b->output_size = 1;
    status = xz_dec_run(st->dec, b);
    bool more = b->output_pos != 0;
    b->output_data = st->output_buffer;
    b->output_pos = 0;
    if (more || (status != xz_status_ok && status != xz_status_end)) {
      vesk_error(vesk_err_decompress, "xz file corrupted or unsupported block options");
      return false;
    }
  } while (status != xz_status_end);
  st->ended = true;
  return true;
}

vesk_ssize_t xzio_filter_read(vesk_file *file, char *out, size_t len)
{
  auto *st = static_cast<xzio_state *>(file->data);
  xz_dec_buf *b = &st->buf;
  uint64_t offset = file->offset;
  if (offset < st->decoded_end) {
    xz_dec_reset(st->dec);
    st->decoded_end = 0;
    st->ended = false;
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
    if (status == xz_status_end) {
      st->ended = true;
      break;
    }
  }
  st->decoded_end = offset + count;
  if (st->decoded_end == file->size && !st->ended && !finish_stream(st))
    return -1;
  return (vesk_ssize_t) count;
}

void state_free(xzio_state *st)
{
  xz_dec_end(st->dec);
  vesk_free(st);
}

vesk_fs xzio_fs = {
    nullptr, nullptr, "xzio", nullptr, nullptr, xzio_filter_read, vesk::filter::close<xzio_state, state_free>,
    nullptr, nullptr, nullptr, nullptr, 0,       0,
};

// Whether the file begins with the magic bytes of an xz stream header: then
// it is an xz file, and a header that does not decode is damage. The file
// is left at offset 0. Lets the filter pass over other files without
// setting up a decoder for them.
bool starts_like_xz(vesk_file *io)
{
  uint8_t head[sizeof stream_magic];
  if (io->offset != 0)
    vesk_file_seek(io, 0);
  bool like = vesk_file_read(io, head, sizeof head) == (vesk_ssize_t) sizeof head
              && vesk_memcmp(head, stream_magic, sizeof stream_magic) == 0;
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
  vesk::filter::wrap(file, io, &xzio_fs, st);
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

  // The magic makes an xz file: its stream header (flags and their CRC32)
  // must decode, and its footer and index check out; otherwise it is
  // damaged or uses options this decoder does not take.
  uint8_t header[stream_header_size];
  vesk_ssize_t n = vesk_file_read(io, st->input_buffer, stream_header_size);
  bool ok = n == (vesk_ssize_t) stream_header_size;
  if (ok) {
    std::memcpy(header, st->input_buffer, sizeof header);
    st->buf.input_size = (uint64_t) n;
    ok = xz_dec_run(st->dec, &st->buf) == xz_status_ok;
  }
  if (!ok && !vesk_errno)
    vesk_error(vesk_err_decompress, "xz file corrupted or unsupported block options");
  uint64_t total = 0;
  ok = ok && read_index(st, header, &total);
  if (!ok) {
    state_free(st);
    vesk_free(file);
    return nullptr;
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
