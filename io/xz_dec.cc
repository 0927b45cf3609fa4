// The .xz container: stream header, block headers, block data through the
// LZMA2 (and BCJ) decoders, block padding and checks, index, stream footer.
// Every integrity value is computed with a digest found by name in the
// crypto registry; a value whose digest is not registered is read and
// skipped. Each step can stop for more input or output room and resume;
// everything kept between calls is in the state.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/xz.h>

#include "xz_filters.h"

#include <cstring>

namespace {

// Decodes one .xz stream as a resumable state machine: run_steps switches on s->step, gathers the
// fixed-size headers into gather_buf, hands block data to the LZMA2 decoder (through the BCJ
// decoder when a block has two filters), then matches padding, checks, index and footer byte by
// byte. Every partial value, such as varint bits, the position in a check field and running sums,
// lives in xz_dec_state, so each step can resume with the next buffer. Sizes summed while blocks
// decode are compared with the sums the index gives. xz_dec_init creates the state, xz_dec_run
// drives it, xz_dec_reset restarts it for a new stream and xz_dec_end frees it.
constexpr uint8_t stream_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;
constexpr uint8_t filter_lzma2 = 0x21;
constexpr uint32_t header_flags_reserved = 0x3E;
constexpr uint32_t header_has_compressed = 0x40;
constexpr uint32_t header_has_uncompressed = 0x80;
constexpr uint32_t header_two_filters = 0x01;
// Marks a size the block header leaves out; as all ones it is above any running size, so the bound
// checks in block_data pass it.
constexpr uint64_t absent = ~0ull;

// The values run in stream order; run_steps moves through them, and from step_block_check it
// returns to step_block_start once per block.
enum step : uint32_t {
  step_stream_header = 0,
  step_block_start = 1,
  step_block_header = 2,
  step_block_data = 3,
  step_block_padding = 4,
  step_block_check = 5,
  step_index = 6,
  step_index_padding = 7,
  step_index_crc32 = 8,
  step_stream_footer = 9,
};

// size is the check field's length in bytes; known is false for ids this decoder rejects, and a
// null digest means no check field is present.
struct check_kind {
  const char *digest;
  uint64_t size;
  bool known;
};

// By check id; ids the format reserves are not known.
check_kind check_of(uint8_t id)
{
  switch (id) {
  case 0: return {nullptr, 0, true};
  case 1: return {"CRC32", 4, true};
  case 4: return {"CRC64", 8, true};
  case 10: return {"SHA256", 32, true};
  default: return {nullptr, 0, false};
  }
}

}  // namespace

// Everything the decoder keeps between xz_dec_run calls; xz_dec_init zero-fills it, so the spec
// and context pointers start out null.
struct xz_dec_state {
  uint32_t step;
  uint32_t bit_pos;  // in a variable-length integer, or 8 per byte of a check field
  uint64_t varint;
  // Input and output positions where the current call or step began; consumed and produced byte
  // counts are measured from them.
  uint64_t step_input_start;
  uint64_t step_output_start;
  uint8_t check_value[VESK_CRYPTO_MAX_MDLEN];
  // Set once the finished digest has been copied into check_value, so a check field split across
  // calls finalizes the digest only once.
  int check_ready;
  void *check_context;
  void *crc32_context;
  const vesk_md_spec *check_spec;
  const vesk_md_spec *crc32_spec;
  uint8_t check_id;
  uint64_t check_size;
  int single_call;
  // Set after one call without progress; a second such call in a row reports xz_status_stalled.
  int stalled_once;
  uint64_t header_compressed;
  uint64_t header_uncompressed;
  uint64_t header_size;
  uint64_t block_compressed;
  uint64_t block_uncompressed;
  uint64_t block_count;
  uint64_t block_sums[2];  // unpadded, uncompressed
  void *block_sums_context;
  int index_step;
  uint64_t index_size;
  uint64_t index_count;
  uint64_t index_sums[2];
  void *index_sums_context;
  uint64_t gather_pos;
  uint64_t gather_size;
  // 1024 bytes is the largest block header, (255 + 1) * 4, and it also holds the 12-byte stream
  // header and footer.
  uint8_t gather_buf[1024];
  xz_dec_lzma2 *lzma2;
  xz_dec_bcj *bcj;
  int two_filters;
};

namespace {

// Digest contexts are plain blocks; an allocation failure is reported by
// the status alone, so the error state the caller had is kept.
void *context_new(const vesk_md_spec *spec)
{
  vesk_error_push();
  void *ctx = vesk_malloc(spec->contextsize);
  vesk_error_pop();
  if (ctx)
    spec->init(ctx);
  return ctx;
}

void context_free(void **ctx)
{
  // Nulling the pointer lets the contexts be released more than once, for example by stream_header
  // and again by xz_dec_end.
  vesk_free(*ctx);
  *ctx = nullptr;
}

void release_contexts(xz_dec_state *s)
{
  context_free(&s->check_context);
  context_free(&s->crc32_context);
  context_free(&s->block_sums_context);
  context_free(&s->index_sums_context);
}

// Copies input into gather_buf until gather_size bytes are there.
bool gather(xz_dec_state *s, xz_dec_buf *b)
{
  // Takes the smaller of what the input has left and what is still missing, so a header may arrive
  // across any number of calls.
  uint64_t n = b->input_size - b->input_pos;
  if (n > s->gather_size - s->gather_pos)
    n = s->gather_size - s->gather_pos;
  if (n)
    std::memcpy(s->gather_buf + s->gather_pos, b->input_data + b->input_pos, n);
  s->gather_pos += n;
  b->input_pos += n;
  if (s->gather_pos < s->gather_size)
    return false;
  s->gather_pos = 0;
  return true;
}

// CRC32 of `len` bytes compared with the little-endian value at `stored`;
// true when "CRC32" is not registered.
int crc32_matches(const xz_dec_state *s, const uint8_t *data, size_t len, const uint8_t *stored)
{
  if (!s->crc32_spec)
    return 1;
  // A registered "CRC32" of another length cannot produce the four-byte field, so the comparison
  // fails.
  if (s->crc32_spec->mdlen != 4)
    return 0;
  uint8_t out[4];
  if (vesk_crypto_hash(s->crc32_spec, out, data, len) != vesk_cipher_ok)
    return 0;
  // The digest bytes are compared in reverse order against the little-endian stored field.
  return out[0] == stored[3] && out[1] == stored[2] && out[2] == stored[1] && out[3] == stored[0];
}

enum class vli { done, more, error };

// One variable-length integer from in[*pos, end), resumable through
// bit_pos and varint.
vli read_varint(xz_dec_state *s, const uint8_t *in, uint64_t *pos, uint64_t end)
{
  // bit_pos 0 means a new integer; otherwise the call continues one that an earlier buffer ended
  // in the middle of.
  if (s->bit_pos == 0)
    s->varint = 0;
  while (*pos < end) {
    uint8_t byte = in[(*pos)++];
    s->varint |= (uint64_t) (byte & 0x7F) << s->bit_pos;
    if (!(byte & 0x80)) {
      if (byte == 0 && s->bit_pos != 0)
        return vli::error;  // not the shortest form
      s->bit_pos = 0;
      return vli::done;
    }
    s->bit_pos += 7;
    // Allows at most nine bytes: a ninth byte that still has its continuation bit set gives
    // bit_pos 63 and is rejected.
    if (s->bit_pos == 63)
      return vli::error;
  }
  return vli::more;
}

int stream_header(xz_dec_state *s)
{
  const uint8_t *h = s->gather_buf;
  if (std::memcmp(h, stream_magic, sizeof stream_magic) != 0)
    return xz_status_not_xz;
  s->crc32_spec = vesk_crypto_lookup_md_by_name("CRC32");
  // The CRC32 covers only the two flag bytes 6-7, and it is stored in bytes 8-11.
  if (!crc32_matches(s, h + 6, 2, h + 8))
    return xz_status_corrupt;
  check_kind check = check_of(h[7]);
  if (h[6] != 0 || h[7] > 10 || !check.known)
    return xz_status_unsupported;
  s->check_id = h[7];

  // Contexts of an earlier stream are dropped, because this stream may name a different check
  // whose digest has another context size.
  release_contexts(s);
  s->check_spec = nullptr;
  if (s->crc32_spec && !(s->crc32_context = context_new(s->crc32_spec)))
    return xz_status_no_memory;
  s->check_size = check.size;
  // With no digest registered under the check's name, check_spec stays null: the block checks are
  // still read for their length but not compared.
  if (check.digest) {
    const vesk_md_spec *spec = vesk_crypto_lookup_md_by_name(check.digest);
    if (spec) {
      // The format fixes each check's length, so a registered digest of another length cannot be
      // compared.
      if (spec->mdlen != check.size)
        return xz_status_unsupported;
      s->check_context = context_new(spec);
      s->index_sums_context = context_new(spec);
      s->block_sums_context = context_new(spec);
      if (!s->check_context || !s->index_sums_context || !s->block_sums_context) {
        context_free(&s->check_context);
        context_free(&s->index_sums_context);
        context_free(&s->block_sums_context);
        return xz_status_no_memory;
      }
      s->check_spec = spec;
    }
  }
  s->check_ready = 0;
  s->step = step_block_start;
  return xz_status_ok;
}

int block_header(xz_dec_state *s)
{
  const uint8_t *h = s->gather_buf;
  // The last four header bytes are the CRC32, so fields are parsed only in [2, end); byte 0 is the
  // size byte and byte 1 the flags.
  uint64_t end = s->header_size - 4;
  if (!crc32_matches(s, h, end, h + end))
    return xz_status_corrupt;
  uint8_t flags = h[1];
  if (flags & header_flags_reserved)
    return xz_status_unsupported;
  uint64_t pos = 2;
  s->header_compressed = absent;
  s->header_uncompressed = absent;
  s->bit_pos = 0;
  if (flags & header_has_compressed) {
    if (read_varint(s, h, &pos, end) != vli::done)
      return xz_status_corrupt;
    s->header_compressed = s->varint;
  }
  if (flags & header_has_uncompressed) {
    if (read_varint(s, h, &pos, end) != vli::done)
      return xz_status_corrupt;
    s->header_uncompressed = s->varint;
  }
  s->bit_pos = 0;
  s->two_filters = flags & header_two_filters;
  if (s->two_filters) {
    if (end - pos < 2)
      return xz_status_unsupported;
    // The branch filter's id is taken as one byte, and the next byte, its property size, must be
    // 0.
    int st = xz_dec_bcj_reset(s->bcj, h[pos++]);
    if (st != xz_status_ok)
      return st;
    if (h[pos++] != 0)
      return xz_status_unsupported;
  }
  if (end - pos < 2)
    return xz_status_corrupt;
  // The last filter must be LZMA2 (0x21) with exactly one property byte, the dictionary size byte
  // handed to the LZMA2 reset.
  if (h[pos] != filter_lzma2 || h[pos + 1] != 1)
    return xz_status_unsupported;
  pos += 2;
  if (end - pos < 1)
    return xz_status_corrupt;
  int st = xz_dec_lzma2_reset(s->lzma2, h[pos++]);
  if (st != xz_status_ok)
    return st;
  // The remaining space up to the CRC32 is header padding and must be zero.
  for (; pos < end; pos++)
    if (h[pos] != 0)
      return xz_status_unsupported;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  s->step = step_block_data;
  return xz_status_ok;
}

int block_data(xz_dec_state *s, xz_dec_buf *b)
{
  s->step_input_start = b->input_pos;
  s->step_output_start = b->output_pos;
  // The filter decoders advance input_pos and output_pos in b; the counts below come from those
  // moves.
  int st = s->two_filters ? xz_dec_bcj_run(s->bcj, s->lzma2, b) : xz_dec_lzma2_run(s->lzma2, b);
  uint64_t consumed = b->input_pos - s->step_input_start;
  uint64_t produced = b->output_pos - s->step_output_start;
  s->block_compressed += consumed;
  s->block_uncompressed += produced;
  // The stated sizes bound the data; absent sizes (all ones) cannot be
  // passed.
  if (s->block_compressed > s->header_compressed || s->block_uncompressed > s->header_uncompressed)
    return xz_status_corrupt;
  // Only the bytes produced in this call go into the check digest, so the whole block output is
  // hashed in order across calls.
  if (s->check_spec && produced)
    s->check_spec->write(s->check_context, b->output_data + s->step_output_start, produced);
  if (st != xz_status_end)
    return st;
  if ((s->header_compressed != absent && s->header_compressed != s->block_compressed)
      || (s->header_uncompressed != absent && s->header_uncompressed != s->block_uncompressed))
    return xz_status_corrupt;
  // Unpadded size as the index records it: for example a 12-byte header, 100 compressed bytes and
  // an 8-byte CRC64 add 120.
  s->block_sums[0] += s->header_size + s->block_compressed + s->check_size;
  s->block_sums[1] += s->block_uncompressed;
  // The running pair is written after each block, so the digest covers the whole sequence of sums;
  // index_records writes its pairs in the same shape.
  if (s->check_spec)
    s->check_spec->write(s->block_sums_context, s->block_sums, sizeof s->block_sums);
  s->block_count++;
  s->step = step_block_padding;
  return xz_status_ok;
}

// A check field of `size` bytes compared with the finished digest in
// `ctx`; `reverse` for a CRC32, stored little-endian.
int integrity_field(xz_dec_state *s, xz_dec_buf *b, const vesk_md_spec *spec, void *ctx, uint64_t size,
                    bool reverse, bool *done)
{
  *done = false;
  if (!s->check_ready && spec) {
    spec->final(ctx);
    std::memcpy(s->check_value, spec->read(ctx), spec->mdlen);
    if (reverse) {
      std::swap(s->check_value[0], s->check_value[3]);
      // Swapping bytes 0-3 and 1-2 puts the CRC32 digest in the stored little-endian order, so the
      // field can be compared byte by byte.
      std::swap(s->check_value[1], s->check_value[2]);
    }
    s->check_ready = 1;
  }
  // bit_pos counts 8 per byte matched, so bit_pos / 8 is the next field byte and the loop resumes
  // mid-field on the next call.
  while ((uint64_t) (s->bit_pos / 8) < size) {
    if (b->input_pos == b->input_size)
      return xz_status_ok;
    uint8_t byte = b->input_data[b->input_pos++];
    if (spec && byte != s->check_value[s->bit_pos / 8])
      return xz_status_corrupt;
    s->bit_pos += 8;
  }
  // Both contexts start over after each check field, so the CRC32 context later holds only the
  // index bytes that index_update feeds it.
  if (s->check_spec)
    s->check_spec->init(s->check_context);
  if (s->crc32_spec)
    s->crc32_spec->init(s->crc32_context);
  s->check_ready = 0;
  s->bit_pos = 0;
  *done = true;
  return xz_status_ok;
}

// Adds the index bytes consumed in this call to the index size and CRC32.
void index_update(xz_dec_state *s, const xz_dec_buf *b)
{
  uint64_t n = b->input_pos - s->step_input_start;
  s->index_size += n;
  if (s->crc32_spec)
    s->crc32_spec->write(s->crc32_context, b->input_data + s->step_input_start, n);
}

int index_records(xz_dec_state *s, xz_dec_buf *b)
{
  for (;;) {
    vli r = read_varint(s, b->input_data, &b->input_pos, b->input_size);
    if (r == vli::more) {
      index_update(s, b);
      return xz_status_ok;
    }
    if (r == vli::error)
      return xz_status_corrupt;
    // index_step 0 reads the record count, 1 a record's unpadded size and 2 its uncompressed size,
    // after which it goes back to 1.
    switch (s->index_step) {
    case 0:
      if (s->varint != s->block_count)
        return xz_status_corrupt;
      s->index_count = s->varint;
      s->index_step = 1;
      break;
    case 1:
      s->index_sums[0] += s->varint;
      s->index_step = 2;
      break;
    default:
      s->index_sums[1] += s->varint;
      if (s->check_spec)
        s->check_spec->write(s->index_sums_context, s->index_sums, sizeof s->index_sums);
      s->index_count--;
      s->index_step = 1;
      break;
    }
    // Also ends at once for a stream with no blocks, where the count is 0.
    if (s->index_step == 1 && s->index_count == 0)
      break;
  }
  s->step = step_index_padding;
  return xz_status_ok;
}

int index_padding(xz_dec_state *s, xz_dec_buf *b)
{
  // The index size includes bytes consumed in this call but not yet added by index_update, so
  // padding stops at the right four-byte boundary.
  while ((s->index_size + (b->input_pos - s->step_input_start)) & 3) {
    if (b->input_pos == b->input_size) {
      index_update(s, b);
      return xz_status_ok;
    }
    if (b->input_data[b->input_pos++] != 0)
      return xz_status_corrupt;
  }
  index_update(s, b);
  // The index must describe the blocks that were decoded: the sums always,
  // and the record by record digests when the check's digest is there.
  if (s->block_sums[0] != s->index_sums[0] || s->block_sums[1] != s->index_sums[1])
    return xz_status_corrupt;
  if (s->check_spec) {
    const vesk_md_spec *spec = s->check_spec;
    // Both contexts are finalized only here, after the last block and the last record have been
    // written into them.
    spec->final(s->block_sums_context);
    spec->final(s->index_sums_context);
    if (std::memcmp(spec->read(s->block_sums_context), spec->read(s->index_sums_context), spec->mdlen) != 0)
      return xz_status_corrupt;
  }
  s->step = step_index_crc32;
  return xz_status_ok;
}

int stream_footer(xz_dec_state *s)
{
  const uint8_t *f = s->gather_buf;
  if (f[10] != 'Y' || f[11] != 'Z')
    return xz_status_corrupt;
  if (!crc32_matches(s, f + 4, 6, f))
    return xz_status_corrupt;
  // index_size leaves out the four CRC32 bytes, so an index of 8 counted bytes must match a stored
  // 2, and byte 9 must repeat the header's check id.
  if (s->index_size / 4 != vesk_le32(f + 4) || f[8] != 0 || f[9] != s->check_id)
    return xz_status_corrupt;
  return xz_status_end;
}

int run_steps(xz_dec_state *s, xz_dec_buf *b)
{
  // Each call measures index bytes from where it started; index_update uses this as its starting
  // point.
  s->step_input_start = b->input_pos;
  for (;;) {
    switch (s->step) {
    case step_stream_header:
      if (!gather(s, b))
        return xz_status_ok;
      if (int st = stream_header(s))
        return st;
      break;

    case step_block_start:
      if (b->input_pos == b->input_size)
        return xz_status_ok;
      // A block header's size byte is never 0, so a 0 byte here is the index indicator, and it is
      // counted as the index's first byte.
      if (b->input_data[b->input_pos] == 0) {
        s->step_input_start = b->input_pos++;
        s->index_step = 0;
        s->bit_pos = 0;
        s->step = step_index;
        break;
      }
      // The size byte gives the header length in four-byte units: a byte of 2 means (2 + 1) * 4 =
      // 12 bytes.
      s->header_size = ((uint64_t) b->input_data[b->input_pos] + 1) * 4;
      s->gather_size = s->header_size;
      s->gather_pos = 0;
      s->step = step_block_header;
      break;

    case step_block_header:
      if (!gather(s, b))
        return xz_status_ok;
      if (int st = block_header(s))
        return st;
      break;

    case step_block_data:
      if (int st = block_data(s, b))
        return st;
      // block_data returns ok both when the block ended and when it needs more data; only a step
      // change shows that the block ended.
      if (s->step == step_block_data)
        return xz_status_ok;
      break;

    case step_block_padding:
      while (s->block_compressed & 3) {
        if (b->input_pos == b->input_size)
          return xz_status_ok;
        if (b->input_data[b->input_pos++] != 0)
          return xz_status_corrupt;
        s->block_compressed++;
      }
      // integrity_field counts check bytes in bit_pos, so it must start from zero.
      s->bit_pos = 0;
      s->step = step_block_check;
      break;

    case step_block_check: {
      bool done;
      if (int st = integrity_field(s, b, s->check_spec, s->check_context, s->check_size,
                                   s->check_id == 1, &done))
        return st;
      if (!done)
        return xz_status_ok;
      s->step = step_block_start;
      break;
    }

    case step_index:
      if (int st = index_records(s, b))
        return st;
      if (s->step == step_index)
        return xz_status_ok;
      break;

    case step_index_padding:
      if (int st = index_padding(s, b))
        return st;
      if (s->step == step_index_padding)
        return xz_status_ok;
      s->bit_pos = 0;
      break;

    case step_index_crc32: {
      bool done;
      // The index CRC32 is compared against the digest of the bytes index_update wrote, and it is
      // reversed like a block CRC32.
      if (int st = integrity_field(s, b, s->crc32_spec, s->crc32_context, 4, true, &done))
        return st;
      if (!done)
        return xz_status_ok;
      s->gather_size = stream_footer_size;
      s->gather_pos = 0;
      s->step = step_stream_footer;
      break;
    }

    case step_stream_footer:
      if (!gather(s, b))
        return xz_status_ok;
      // The footer ends the stream: its status is returned, and no step follows it.
      return stream_footer(s);

    default:
      return xz_status_corrupt;
    }
  }
}

}  // namespace

extern "C" {

struct xz_dec_state *xz_dec_init(uint32_t dict_max)
{
  auto *s = static_cast<xz_dec_state *>(std::calloc(1, sizeof(xz_dec_state)));
  if (!s)
    return nullptr;
  // dict_max 0 selects single-call mode, in which each xz_dec_run decodes a whole stream from one
  // buffer.
  s->single_call = dict_max == 0;
  s->bcj = xz_dec_bcj_create(s->single_call);
  s->lzma2 = xz_dec_lzma2_create(dict_max);
  if (!s->bcj || !s->lzma2) {
    xz_dec_end(s);
    return nullptr;
  }
  xz_dec_reset(s);
  return s;
}

void xz_dec_reset(struct xz_dec_state *s)
{
  s->step = step_stream_header;
  s->stalled_once = 0;
  s->bit_pos = 0;
  s->block_count = 0;
  s->block_sums[0] = s->block_sums[1] = 0;
  s->index_size = 0;
  s->index_count = 0;
  s->index_step = 0;
  s->index_sums[0] = s->index_sums[1] = 0;
  s->gather_pos = 0;
  s->gather_size = stream_header_size;
  if (s->check_spec) {
    s->check_spec->init(s->check_context);
    s->check_spec->init(s->block_sums_context);
    s->check_spec->init(s->index_sums_context);
  }
  if (s->crc32_spec && s->crc32_context)
    s->crc32_spec->init(s->crc32_context);
  s->check_ready = 0;
}

int xz_dec_run(struct xz_dec_state *s, struct xz_dec_buf *b)
{
  if (b->input_pos > b->input_size || b->output_pos > b->output_size)
    return xz_status_corrupt;
  uint64_t in_start = b->input_pos, out_start = b->output_pos;
  // A single call always decodes from the stream header on, so any state left by an earlier call
  // is cleared first.
  if (s->single_call)
    xz_dec_reset(s);
  int st = run_steps(s, b);
  if (s->single_call) {
    // Here ok means the decoder wanted more: having used all input means the stream is cut short,
    // otherwise the output ran out of room.
    if (st == xz_status_ok)
      st = b->input_pos == b->input_size ? xz_status_corrupt : xz_status_stalled;
    if (st != xz_status_end) {
      // When the stream did not end, the positions go back, so a failed single call leaves the
      // buffer as it was passed.
      b->input_pos = in_start;
      b->output_pos = out_start;
    }
    return st;
  }
  // A call with no progress is forgiven once, and a second one in a row reports a stall.
  if (st == xz_status_ok && b->input_pos == in_start && b->output_pos == out_start) {
    if (s->stalled_once)
      return xz_status_stalled;
    s->stalled_once = 1;
    return xz_status_ok;
  }
  s->stalled_once = 0;
  return st;
}

void xz_dec_end(struct xz_dec_state *s)
{
  if (!s)
    return;
  xz_dec_lzma2_end(s->lzma2);
  std::free(s->bcj);
  // Frees the digest contexts that stream_header allocated; nothing else releases them while the
  // state lives.
  release_contexts(s);
  std::free(s);
}

}
