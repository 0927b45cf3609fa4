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

#include "../lib/adler32.h"
#include "filter_wrapper.h"
#include "inflate.h"

#include <cstring>
#include <new>

namespace {

using namespace vesk::inflate;

constexpr uint32_t window_size = 32768;
constexpr uint32_t input_size = 8192;
constexpr uint64_t trailer_bytes = 8;
// A member the filter reads holds less than this: its trailer keeps the
// size modulo 4 GiB, which would not tell a larger one from a smaller one.
constexpr uint64_t max_member_size = 1ull << 32;
// Deflate's largest ratio: a match of 258 bytes in two bits (a length code
// and a distance code of one bit each), 1032 bytes a byte of input.
constexpr uint64_t max_deflate_ratio = 1032;

// One decoder, over memory (mem_input) or over the inner file of the filter
// (file). In window mode the decompressed stream is produced one window
// of 32768 bytes at a time into the upper half of `window`; the lower half
// keeps the window before it, so every match source lies in one flat buffer
// and the last 32768 bytes stay servable. Offset cur_start sits at
// window[window_size].
//
// Whatever stops at the end of what is wanted (the trailer's size in the
// filter, the caller's last byte or the room of a whole chunk in memory)
// decodes on as long as no byte comes out: a stream that ends there has its
// check value compared; one that goes on is cut short by the caller's
// choice (a prefix in memory), or longer than its trailer says (filter) or
// than its room (a whole chunk): damaged.
struct gzio_state {
  vesk_file *file;
  const uint8_t *mem_input;
  uint64_t mem_input_size;
  uint64_t data_offset;
  uint64_t data_end;  // filter: inner offset of the trailer
  bool trailer_known; // filter: data_end and the trailer are known (else the pass at open finds them)
  bool zlib;          // memory: an Adler-32 trailer follows the data
  bool whole;         // memory: the stream must end within the output room

  uint8_t *window;  // 2 * window_size bytes; null in direct memory mode
  uint64_t cur_start;
  uint32_t cur_len;
  uint64_t decoded_end;
  uint64_t limit;  // the end of what is wanted: the trailer's size, or the caller's
  bool broken;  // the last fill failed: decoding starts over on the next
  bool ended;   // the final block has been decoded

  // Memory mode: the Adler-32 sums of what was produced (window mode), or
  // the output to sum once the stream ends (direct mode).
  uint32_t adler_a, adler_b;
  const uint8_t *direct_out;
  size_t direct_len;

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

// The compressed data end where the trailer begins: the decoder never
// takes the trailer, or what a cut file left there, for data.
pull_status pull_file(void *ctx, const uint8_t **begin, const uint8_t **end)
{
  auto *st = static_cast<gzio_state *>(ctx);
  uint64_t at = st->file->offset;
  if (at >= st->data_end)
    return pull_status::end;
  uint64_t want = st->data_end - at < input_size ? st->data_end - at : input_size;
  vesk_ssize_t n = vesk_file_read(st->file, st->input_buffer, want);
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
  st->ended = false;
  st->adler_a = 1;
  st->adler_b = 0;
  if (st->window)
    std::memset(st->window, 0, window_size);
  if (st->file) {
    if (vesk_file_seek(st->file, st->data_offset) == (vesk_off_t)-1)
      return false;
    st->dec.start_stream(pull_file, st, true);
    crc_start(st);
    return true;
  }
  if (st->data_offset > st->mem_input_size) {
    vesk_error(vesk_err_range, "attempt to seek outside of the file");
    return false;
  }
  // A zlib stream carries its check after the data: decoding never needs
  // to go past the input, and what it would make of zeros there could not
  // be checked; nor does a whole chunk end past its input. A prefix of raw
  // deflate is read as if zeros followed.
  st->dec.start_memory(st->mem_input + st->data_offset, st->mem_input_size - st->data_offset,
                       st->zlib || st->whole);
  return true;
}

// The zlib trailer after the final block: the Adler-32 of the data, most
// significant byte first.
bool check_adler(gzio_state *st)
{
  uint64_t at = st->dec.overran() ? UINT64_MAX : st->data_offset + st->dec.end_offset();
  if (at > st->mem_input_size || st->mem_input_size - at < 4) {
    vesk_error(vesk_err_decompress, "premature end of compressed");
    return false;
  }
  uint32_t stored = vesk_be32(st->mem_input + at);
  uint32_t computed = st->adler_b << 16 | st->adler_a;
  if (stored != computed) {
    vesk_error(vesk_err_decompress, "checksum mismatch %08x/%08x", stored, computed);
    return false;
  }
  return true;
}

// ---- where a member ends in the filter ----
//
// Deflate data carry no length: a member ends where its final block does,
// and its trailer follows. When the file's last byte is not zero, that
// byte is the top byte of the trailer's size and the trailer is the file's
// last eight bytes: the decoder works lazily within them. When it is zero,
// zero padding may follow the member (to a block, as tape and dd leave
// it), or the size is below 16 MiB. The last eight bytes of a member
// followed by p zero bytes claim its size shifted down by 8p bits (its low
// bytes, then the zeros): at most 1/256 of a size deflate data that long
// can hold. A claim above that is no padded member's: that trailer is the
// file's last eight bytes, read lazily as any other (every gzip file of
// text, which compresses more than 4:1). Otherwise no bounded check tells
// the two apart (a trailer and the data before it may end in zeros
// themselves), so the member is decoded once at open to find its end.

// Whether the file's last eight bytes, claiming a member of `claimed`
// bytes, are the member's trailer whatever else the file may be: more
// than a member followed by one zero byte or more could claim, as its
// data take `compressed` bytes or less.
bool trailer_beyond_doubt(uint32_t claimed, uint64_t compressed)
{
  return (uint64_t) claimed * 256 > max_deflate_ratio * compressed;
}

// Whether p holds the start of a gzip member: the magic (either form) and
// method 8.
bool is_member_start(const uint8_t *p) { return p[0] == 0x1f && (p[1] == 0x8b || p[1] == 0x9e) && p[2] == 8; }

// Reads n bytes of the inner file at `at`. False when they are not all
// there, with the error state set if a read failed.
bool read_inner(gzio_state *st, uint64_t at, uint8_t *p, size_t n)
{
  return at <= st->file->size && n <= st->file->size - at && vesk_file_seek(st->file, at) != (vesk_off_t)-1 &&
         vesk_file_read(st->file, p, n) == (vesk_ssize_t)n;
}

// Whether the inner file holds only zero bytes from `from` to its end.
// False too when it cannot be read (the error state set).
bool zeros_to_end(gzio_state *st, uint64_t from)
{
  static const uint8_t zeros[input_size] = {};
  uint64_t size = st->file->size;
  if (from < size && vesk_file_seek(st->file, from) == (vesk_off_t)-1)
    return false;
  for (uint64_t at = from; at < size;) {
    size_t want = size - at < input_size ? (size_t)(size - at) : input_size;
    if (vesk_file_read(st->file, st->input_buffer, want) != (vesk_ssize_t)want) {
      if (!vesk_errno)
        vesk_error(vesk_err_decompress, "premature end of compressed");
      return false;
    }
    if (std::memcmp(st->input_buffer, zeros, want) != 0)
      return false;
    at += want;
  }
  return true;
}

// The CRC-32 of what the stream produced, in *crc, once it has ended;
// false when the filter works without a checksum.
bool produced_crc(gzio_state *st, uint32_t *crc)
{
  if (!st->crc_context)
    return false;
  st->crc_spec->final(st->crc_context);
  *crc = vesk_be32(st->crc_spec->read(st->crc_context));
  return true;
}

// Whether the trailer t is that of what the stream produced: its size
// and, when it was summed, its CRC-32.
bool trailer_agrees(const gzio_state *st, const uint8_t *t, bool summed, uint32_t crc)
{
  return st->decoded_end < max_member_size && vesk_le32(t + 4) == st->decoded_end && (!summed || vesk_le32(t) == crc);
}

// Whether another member begins at `at`: then files of several members
// are refused. True too when the file cannot be read (the error state set).
bool another_member_follows(gzio_state *st, uint64_t at)
{
  uint8_t next[3];
  if (read_inner(st, at, next, sizeof next) && is_member_start(next))
    vesk_error(vesk_err_decompress, "concatenated gzip members are not supported");
  return vesk_errno != 0;
}

void followed_by_other_bytes(uint64_t end)
{
  vesk_error(vesk_err_decompress, "the gzip member ends at offset %llu, and other bytes follow it",
             (unsigned long long)end);
}

// The stream ended at `at`, short of the trailer at the end of the file.
// Whether it is a whole member followed by something else: another member,
// or its own trailer and then other bytes. True with the error state set
// saying which (or why the file could not be read).
bool whole_member_then_more(gzio_state *st, uint64_t at, bool summed, uint32_t crc)
{
  if (another_member_follows(st, at + trailer_bytes))
    return true;
  uint8_t t[trailer_bytes];
  if (read_inner(st, at, t, sizeof t) && trailer_agrees(st, t, summed, crc)) {
    followed_by_other_bytes(at + trailer_bytes);
    return true;
  }
  return vesk_errno != 0;
}

// The pass at open has found the end of the data at `at`: the member's
// trailer follows, then nothing or zeros to the end of the file. The
// trailer checked, the file reads as the member within those bounds.
bool take_trailer(gzio_state *st, uint64_t at, bool summed, uint32_t crc)
{
  // The data end where the trailer still fits (they are read up to there).
  uint64_t end = at + trailer_bytes;
  uint8_t t[trailer_bytes];
  if (!read_inner(st, at, t, sizeof t)) {
    if (!vesk_errno)
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return false;
  }
  bool agrees = trailer_agrees(st, t, summed, crc);
  if (another_member_follows(st, end))
    return false;
  if (!zeros_to_end(st, end)) {
    if (vesk_errno)
      return false;
    if (agrees)
      followed_by_other_bytes(end);
    else
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return false;
  }
  if (!agrees) {
    // The member's own trailer disagrees with its data.
    uint32_t size = vesk_le32(t + 4);
    if (st->decoded_end > size)
      vesk_error(vesk_err_decompress,
                 "uncompressed data longer than the trailer says (%llu bytes, the size modulo 4 GiB)",
                 (unsigned long long)size);
    else if (st->decoded_end < size)
      vesk_error(vesk_err_decompress, "premature end of compressed");
    else
      vesk_error(vesk_err_decompress, "checksum mismatch %08x/%08x", vesk_le32(t), crc);
    return false;
  }
  st->data_end = at;
  st->trailer_crc = vesk_le32(t);
  st->trailer_size = st->limit = st->decoded_end;
  st->trailer_known = true;
  return true;
}

// The final block of a member has been decoded. Its end is where the
// trailer was taken from (or, in the pass at open, the trailer is taken
// from there); the CRC-32 covers the trailer's size: a stream that ended
// short of it fails in the read that wants more.
bool member_ended(gzio_state *st)
{
  uint64_t at = st->data_offset + st->dec.end_offset();
  uint32_t crc = 0;
  bool summed = produced_crc(st, &crc);
  if (!st->trailer_known)
    return take_trailer(st, at, summed, crc);
  if (at != st->data_end) {
    if (!whole_member_then_more(st, at, summed, crc))
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return false;
  }
  if (!summed || st->decoded_end != st->trailer_size)
    return true;
  if (crc != st->trailer_crc) {
    vesk_error(vesk_err_decompress, "checksum mismatch %08x/%08x", st->trailer_crc, crc);
    return false;
  }
  return true;
}

// The final block has been decoded: compare the check value where the
// stream has one.
bool stream_ended(gzio_state *st)
{
  st->ended = true;
  if (st->file)
    return member_ended(st);
  if (!st->zlib)
    return true;
  if (st->direct_out)
    vesk::adler32::update(st->adler_a, st->adler_b, st->direct_out, st->direct_len);
  return check_adler(st);
}

// Decodes the next piece of the stream into the window, up to uncompressed
// offset want_end and at most to the end of the current window; what comes
// out is counted and summed.
run_status produce(gzio_state *st, uint64_t want_end)
{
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
  run_status status = st->dec.run(st->window, out, start + room);
  if (status == run_status::failed || vesk_errno)
    return run_status::failed;
  auto n = (uint32_t)(out - start);
  st->cur_len += n;
  st->decoded_end += n;
  if (st->crc_context && n)
    st->crc_spec->write(st->crc_context, start, n);
  if (!st->file && st->zlib)
    vesk::adler32::update(st->adler_a, st->adler_b, start, n);
  return status;
}

// Decodes on to the end of the stream, or to max_member_size bytes in all
// (output_full).
run_status decode_to_end(gzio_state *st)
{
  for (;;) {
    run_status status = produce(st, max_member_size);
    if (status != run_status::output_full || st->decoded_end == max_member_size)
      return status;
  }
}

// The data go on past the size the trailer at the end of the file gives.
// When they are a whole member followed by other bytes, that trailer is
// not the member's: decode on to the end of the stream to tell. Always
// false, with the error state set.
bool overran_trailer(gzio_state *st)
{
  uint64_t claimed = st->trailer_size;
  if (decode_to_end(st) == run_status::stream_end) {
    uint64_t at = st->data_offset + st->dec.end_offset();
    uint32_t crc = 0;
    bool summed = produced_crc(st, &crc);
    if (at != st->data_end && whole_member_then_more(st, at, summed, crc))
      return false;
  }
  // A read failure of the inner file says more than what it cut short.
  if (vesk_errno && vesk_errno != vesk_err_decompress)
    return false;
  vesk_errno = vesk_err_success;
  vesk_error(vesk_err_decompress, "uncompressed data longer than the trailer says (%llu bytes, the size modulo 4 GiB)",
             (unsigned long long)claimed);
  return false;
}

// Every byte wanted has been produced: decode on without output to learn
// whether the stream ends here. False with the error state set.
bool finish_at_limit(gzio_state *st)
{
  switch (st->dec.finish()) {
  case run_status::failed:
    // In memory, a prefix of a stream that goes on past the input the
    // caller gave was cut by the caller: what zeros there decode to says
    // nothing.
    if (!st->file && !st->whole && st->dec.overran()) {
      vesk_errno = vesk_err_success;
      return true;
    }
    return false;
  case run_status::output_full:
    // The trailer keeps the size modulo 4 GiB: a file of 4 GiB or more
    // comes here too, with what is left of its size.
    if (st->file)
      return overran_trailer(st);
    // A chunk whose room the format bounds does not go on past it.
    if (st->whole) {
      vesk_error(vesk_err_decompress, "uncompressed data longer than the %llu bytes of room",
                 (unsigned long long)st->limit);
      return false;
    }
    return true;
  case run_status::stream_end:
    break;
  }
  return stream_ended(st);
}

// Produces the next piece of the stream, at most up to uncompressed offset
// want_end (at most the limit) and at most to the end of the current
// window. Returns the bytes produced; 0 at the end of the stream, at
// want_end or with the error state set.
uint32_t fill_window(gzio_state *st, uint64_t want_end)
{
  if (st->broken && !state_reset(st))
    return 0;
  if (st->ended || st->decoded_end >= want_end)
    return 0;
  uint64_t before = st->decoded_end;
  run_status status = produce(st, want_end);
  if (status == run_status::failed) {
    st->broken = true;
    return 0;
  }
  bool ok = true;
  if (status == run_status::stream_end)
    ok = stream_ended(st);
  else if (st->decoded_end == st->limit)
    ok = finish_at_limit(st);
  if (!ok) {
    // Nothing of what failed its check is served, not even to a later
    // read that a caller makes after clearing the error.
    st->decoded_end = st->cur_start = st->cur_len = 0;
    st->broken = true;
    return 0;
  }
  return (uint32_t)(st->decoded_end - before);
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
    // off may lie in the window before the current one: its place is
    // window_size - (cur_start - off), taken without a wrap.
    std::memcpy(buf, st->window + (off + window_size - st->cur_start), n);
    off += n;
    buf += n;
    len -= n;
    count += (vesk_ssize_t)n;
  }
  return vesk_errno ? -1 : count;
}

// Straight into the caller's buffer, from the start of the stream.
vesk_ssize_t direct_read(gzio_state *st, uint8_t *dst, uint64_t out_size)
{
  uint8_t *pos = dst;
  run_status status = st->dec.run(dst, pos, dst + out_size);
  if (status == run_status::failed || vesk_errno)
    return -1;
  st->direct_out = dst;
  st->direct_len = (size_t)(pos - dst);
  if (status == run_status::stream_end ? !stream_ended(st) : !finish_at_limit(st))
    return -1;
  return pos - dst;
}

// A prefix (`whole` false: out_size bytes from off, of a stream that may go
// on) or a whole stream (from its start; it must end within out_size).
vesk_ssize_t memory_decompress(const void *in, uint64_t in_size, uint64_t off, void *out, uint64_t out_size,
                               bool zlib, bool whole)
{
  if (vesk_errno)
    return -1;
  if (zlib) {
    const auto *p = static_cast<const uint8_t *>(in);
    unsigned cmf = in_size > 0 ? p[0] : 0;
    unsigned flg = in_size > 1 ? p[1] : 0;
    if ((cmf & 15) != 8 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
      vesk_error(vesk_err_decompress, "unsupported gzip format");
      return -1;
    }
  }
  // A prefix of nothing needs no decoding; a whole stream of nothing is
  // still decoded to its end.
  if (out_size == 0 && !whole)
    return 0;
  gzio_state *st = state_new(off != 0);
  if (!st)
    return -1;
  st->mem_input = static_cast<const uint8_t *>(in);
  st->mem_input_size = in_size;
  st->zlib = zlib;
  st->whole = whole;
  st->data_offset = zlib ? 2 : 0;
  vesk_ssize_t result = -1;
  if (state_reset(st)) {
    auto *dst = static_cast<uint8_t *>(out);
    // Keep the end pointer inside the address space whatever size is claimed.
    uint64_t room = UINTPTR_MAX - (uintptr_t)dst;
    if (out_size > room)
      out_size = room;
    st->limit = out_size;
    if (off == 0) {
      result = direct_read(st, dst, out_size);
    } else {
      st->limit = off + out_size < off ? UINT64_MAX : off + out_size;
      result = window_read(st, off, dst, out_size, st->limit);
    }
  }
  state_free(st);
  return result;
}

// ---- the file filter ----

// Header flags: a header CRC16, an extra field, a name, a comment; the
// others are reserved.
constexpr uint8_t flag_hcrc = 0x02;
constexpr uint8_t flag_extra = 0x04;
constexpr uint8_t flag_name = 0x08;
constexpr uint8_t flag_comment = 0x10;
constexpr uint8_t flags_reserved = 0xE0;

// The header's bytes as they are read, summed for its CRC16 when the
// member has one (and the CRC-32 context exists).
struct header_reader {
  gzio_state *st;
  bool sum;

  bool read(uint8_t *p, size_t n)
  {
    if (vesk_file_read(st->file, p, n) != (vesk_ssize_t)n)
      return false;
    if (sum)
      st->crc_spec->write(st->crc_context, p, n);
    return true;
  }

  // n bytes of the extra field, read in pieces.
  bool pass(uint64_t n)
  {
    while (n > 0) {
      size_t piece = n < input_size ? (size_t)n : input_size;
      if (!read(st->input_buffer, piece))
        return false;
      n -= piece;
    }
    return true;
  }

  // A zero-terminated field (name or comment).
  bool text()
  {
    uint8_t b;
    do
      if (!read(&b, 1))
        return false;
    while (b);
    return true;
  }
};

// The pass at open of a file whose last byte is zero: decodes the member
// to its end, which places its trailer; the trailer's size and CRC-32 are
// compared, and only zeros may follow it. A member of at most 32 KiB
// stays whole in the window, so reading it decodes nothing more.
bool find_member_end(gzio_state *st)
{
  st->trailer_known = false;
  st->limit = max_member_size;
  if (!state_reset(st))
    return false;
  switch (decode_to_end(st)) {
  case run_status::failed:
    if (!vesk_errno)
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return false;
  case run_status::output_full:
    vesk_error(vesk_err_decompress, "uncompressed data of 4 GiB or more not supported");
    return false;
  case run_status::stream_end:
    break;
  }
  return stream_ended(st);
}

// Reads the header of a file that begins like a gzip member (magic and
// method), and the trailer: the file's last eight bytes, or, when the file
// ends in a zero byte and they could be padding, those the pass at open
// finds. False with the error state set when the header is cut short,
// damaged or sets a reserved flag, when that pass fails, or when the file
// cannot be read.
bool test_header(gzio_state *st)
{
  vesk_file *io = st->file;
  if (io->offset != 0 && vesk_file_seek(io, 0) == (vesk_off_t)-1)
    return false;
  uint8_t h[10] = {};
  uint8_t flags = 0;
  bool whole = vesk_file_read(io, h, sizeof h) == (vesk_ssize_t)sizeof h;
  if (whole) {
    flags = h[3];
    if (flags & flags_reserved) {
      vesk_error(vesk_err_decompress, "unsupported gzip format (reserved flags 0x%02x)", flags & flags_reserved);
      return false;
    }
  }
  header_reader r{st, (flags & flag_hcrc) && st->crc_context};
  if (r.sum) {
    st->crc_spec->init(st->crc_context);
    st->crc_spec->write(st->crc_context, h, sizeof h);
  }
  if (whole && (flags & flag_extra)) {
    uint8_t len[2];
    whole = r.read(len, 2) && io->offset + vesk_le16(len) <= io->size && r.pass(vesk_le16(len));
  }
  if (whole && (flags & flag_name))
    whole = r.text();
  if (whole && (flags & flag_comment))
    whole = r.text();
  if (whole && (flags & flag_hcrc)) {
    // The low 16 bits of the CRC-32 of every header byte before it.
    uint8_t stored[2];
    whole = vesk_file_read(io, stored, 2) == 2;
    if (whole && r.sum) {
      st->crc_spec->final(st->crc_context);
      uint16_t computed = (uint16_t)vesk_be32(st->crc_spec->read(st->crc_context));
      if (computed != vesk_le16(stored)) {
        vesk_error(vesk_err_decompress, "gzip header checksum mismatch %04x/%04x", vesk_le16(stored), computed);
        return false;
      }
    }
  }
  st->data_offset = io->offset;

  uint8_t t[trailer_bytes];
  whole = whole && io->size >= st->data_offset + trailer_bytes &&
          vesk_file_seek(io, io->size - trailer_bytes) != (vesk_off_t)-1 &&
          vesk_file_read(io, t, trailer_bytes) == (vesk_ssize_t)trailer_bytes;
  if (!whole) {
    if (!vesk_errno)
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return false;
  }
  st->data_end = io->size - trailer_bytes;
  if (t[trailer_bytes - 1] == 0
      && !trailer_beyond_doubt(vesk_le32(t + 4), st->data_end - st->data_offset))
    return find_member_end(st);
  st->trailer_known = true;
  st->trailer_crc = vesk_le32(t);
  st->trailer_size = st->limit = vesk_le32(t + 4);
  return state_reset(st);
}

vesk_ssize_t gzio_filter_read(vesk_file *file, char *buf, size_t len)
{
  auto *st = static_cast<gzio_state *>(file->data);
  // Decoding stops where the read does (the file layer keeps reads within
  // the trailer's size): a read that stops short of the damage succeeds.
  vesk_ssize_t n = window_read(st, file->offset, reinterpret_cast<uint8_t *>(buf), len, file->offset + len);
  if (n < 0 || vesk_errno)
    return -1;
  if ((uint64_t)n < len) {
    vesk_error(vesk_err_decompress, "premature end of compressed");
    return -1;
  }
  return n;
}

vesk_fs gzio_fs = {
    nullptr, nullptr, "gzio", nullptr, nullptr, gzio_filter_read, vesk::filter::close<gzio_state, state_free>,
    nullptr, nullptr, nullptr, nullptr, 0,       0,
};

// Whether the file begins like a gzip member (magic and method 8): then it
// is one, and a header that does not check out is damage. The file is
// left at offset 0. Lets the filter pass over other files without setting
// up a decoder for them.
bool starts_like_gzip(vesk_file *io)
{
  uint8_t h[3];
  if (io->offset != 0 && vesk_file_seek(io, 0) == (vesk_off_t)-1) {
    vesk_errno = vesk_err_success;
    return false;
  }
  bool like = vesk_file_read(io, h, sizeof h) == (vesk_ssize_t)sizeof h && is_member_start(h);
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
  vesk::filter::wrap(file, io, &gzio_fs, st);

  // A gzip member, but one that cannot be read: an error, never its
  // compressed bytes as if they were the contents.
  if (!test_header(st)) {
    state_free(st);
    vesk_free(file);
    return nullptr;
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
  return memory_decompress(in, in_size, off, out, out_size, true, false);
}

vesk_ssize_t vesk_deflate_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out,
                                     uint64_t out_size)
{
  return memory_decompress(in, in_size, off, out, out_size, false, false);
}

vesk_ssize_t vesk_zlib_decompress_whole(const void *in, uint64_t in_size, void *out, uint64_t room)
{
  return memory_decompress(in, in_size, 0, out, room, true, true);
}

vesk_ssize_t vesk_deflate_decompress_whole(const void *in, uint64_t in_size, void *out, uint64_t room)
{
  return memory_decompress(in, in_size, 0, out, room, false, true);
}

}  // extern "C"
