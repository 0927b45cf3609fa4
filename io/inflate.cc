// Deflate decoder: table-driven, 64-bit bit buffer, word-wise match copies.
//
// Table entries are 32-bit words:
//   bits 0-7   code bits consumed at this level
//   bits 8-11  extra bits of a length or distance, or the index bits of a
//              sub-table
//   bits 12-15 flags
//   bits 16-31 literal byte, length or distance base, precode symbol, or the
//              index of a sub-table
#include "inflate.h"

#include <vesk/byteorder.h>
#include <vesk/err.h>

#include <algorithm>
#include <cstring>

namespace vesk::inflate {

namespace {

constexpr uint32_t e_literal = 1u << 15;
constexpr uint32_t e_end_of_block = 1u << 14;
constexpr uint32_t e_subtable = 1u << 13;
constexpr uint32_t e_invalid = 1u << 12;

constexpr uint32_t entry(uint32_t value, uint32_t extra) { return value << 16 | extra << 8; }

// Decoding of the 288 literal/length symbols (codes 286 and 287 never occur
// in valid data).
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct symbol_tables {
  uint32_t litlen[288];
  uint32_t dist[32];
  uint32_t precode[19];
};

constexpr symbol_tables make_symbol_tables()
{
  symbol_tables t{};
  for (unsigned s = 0; s < 256; s++)
    t.litlen[s] = e_literal | entry(s, 0);
  t.litlen[256] = e_end_of_block;
  for (unsigned s = 257; s < 286; s++)
    t.litlen[s] = entry(length_base[s - 257], length_extra[s - 257]);
  t.litlen[286] = t.litlen[287] = e_invalid;
  for (unsigned s = 0; s < 30; s++)
    t.dist[s] = entry(dist_base[s], dist_extra[s]);
  t.dist[30] = t.dist[31] = e_invalid;
  for (unsigned s = 0; s < 19; s++)
    t.precode[s] = entry(s, 0);
  return t;
}

constexpr symbol_tables symbols = make_symbol_tables();

constexpr uint8_t precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class build_result { complete, incomplete, invalid };

inline uint32_t reverse_bits(uint32_t code, unsigned len)
{
  uint32_t r = 0;
  for (unsigned i = 0; i < len; i++, code >>= 1)
    r = r << 1 | (code & 1);
  return r;
}

// Builds a canonical Huffman decoding table from n code lengths (0-15).
// All lengths 0 gives no table (*bits = 0 and a single invalid entry, so a
// lookup lands on it) and counts as complete. An over-subscribed set is
// invalid; an incomplete one is invalid when some symbol has no code, and
// otherwise keeps invalid entries in its free slots and counts as incomplete
// unless its longest code has one bit.
build_result build_table(uint32_t *table, unsigned cap, const uint8_t *lens, unsigned n,
                         const uint32_t *templ, unsigned max_root, unsigned *bits, bool *present)
{
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; i++)
    count[lens[i]]++;
  if (count[0] == n) {
    table[0] = e_invalid;
    *bits = 0;
    *present = false;
    return build_result::complete;
  }
  int left = 1;
  for (unsigned len = 1; len <= 15; len++) {
    left = (left << 1) - (int)count[len];
    if (left < 0)
      return build_result::invalid;
  }
  bool incomplete = left > 0;
  if (incomplete && count[0] > 0)
    return build_result::invalid;

  unsigned maxlen = 15;
  while (!count[maxlen])
    maxlen--;
  unsigned root = maxlen < max_root ? maxlen : max_root;

  uint16_t sorted[288];
  unsigned offs[16];
  offs[1] = 0;
  for (unsigned len = 1; len < 15; len++)
    offs[len + 1] = offs[len] + count[len];
  for (unsigned s = 0; s < n; s++)
    if (lens[s])
      sorted[offs[lens[s]]++] = (uint16_t)s;

  unsigned main_size = 1u << root;
  if (main_size > cap)
    return build_result::invalid;
  for (unsigned i = 0; i < main_size; i++)
    table[i] = e_invalid;

  unsigned remaining[16];
  std::memcpy(remaining, count, sizeof remaining);
  unsigned next_free = main_size;
  unsigned cur_prefix = ~0u, sub_start = 0, sub_bits = 0;
  uint32_t code = 0;
  unsigned idx = 0;
  for (unsigned len = 1; len <= maxlen; len++, code <<= 1) {
    for (unsigned k = 0; k < count[len]; k++, idx++, code++) {
      uint32_t rev = reverse_bits(code, len);
      uint32_t e = templ[sorted[idx]];
      if (len <= root) {
        e |= len;
        for (uint32_t i = rev; i < main_size; i += 1u << len)
          table[i] = e;
      } else {
        unsigned prefix = rev & (main_size - 1);
        if (prefix != cur_prefix) {
          // Size the sub-table to hold every code that shares this prefix.
          unsigned curr = len - root;
          int room = 1 << curr;
          while (curr + root < maxlen) {
            room -= (int)remaining[curr + root];
            if (room <= 0)
              break;
            curr++;
            room <<= 1;
          }
          if (next_free + (1u << curr) > cap)
            return build_result::invalid;
          sub_start = next_free;
          sub_bits = curr;
          next_free += 1u << curr;
          for (unsigned i = 0; i < (1u << curr); i++)
            table[sub_start + i] = e_invalid;
          table[prefix] = e_subtable | entry(sub_start, sub_bits) | root;
          cur_prefix = prefix;
        }
        e |= len - root;
        for (uint32_t i = rev >> root; i < (1u << sub_bits); i += 1u << (len - root))
          table[sub_start + i] = e;
      }
      remaining[len]--;
    }
  }
  *bits = root;
  *present = true;
  return incomplete && maxlen != 1 ? build_result::incomplete : build_result::complete;
}

inline void copy8(uint8_t *dst, const uint8_t *src) { std::memcpy(dst, src, 8); }

// Output room the fast loop needs: two literals, the longest match and the
// overshoot of a word-wise copy.
constexpr ptrdiff_t fast_out_room = 2 + 258 + 16 + 8;
// Input the fast loop needs: two 8-byte refills per iteration.
constexpr ptrdiff_t fast_in_room = 16;

// Copies len bytes from dist bytes back (never before the history, which
// the caller has checked), one at a time, stopping when the output is full.
// Returns what is left.
uint32_t copy_slow(uint8_t *&out, uint8_t *out_end, uint32_t dist, uint32_t len)
{
  while (len && out < out_end) {
    *out = out[-(ptrdiff_t)dist];
    out++;
    len--;
  }
  return len;
}

// A match that reaches before the first byte of the stream's output: the
// data are corrupt (they would copy bytes that never existed).
bool distance_too_far(uint32_t dist, uint64_t history)
{
  vesk_error(vesk_err_decompress, "invalid distance too far back (%u, only %llu bytes before it)", dist,
             (unsigned long long)history);
  return false;
}

// Copies a match whose source lies wholly in the output, a word at a time:
// up to 16 bytes past op + len are overwritten (the fast loop's room).
[[gnu::always_inline]] inline void copy_match_wordwise(uint8_t *op, uint32_t dist, uint32_t len)
{
  uint8_t *end = op + len;
  const uint8_t *src = op - dist;
  if (dist >= 16) {
    do {
      copy8(op, src);
      copy8(op + 8, src + 8);
      op += 16;
      src += 16;
    } while (op < end);
  } else if (dist >= 8) {
    do {
      copy8(op, src);
      op += 8;
      src += 8;
    } while (op < end);
  } else if (dist == 1) {
    uint64_t v = 0x0101010101010101ull * *src;
    do {
      std::memcpy(op, &v, 8);
      op += 8;
    } while (op < end);
  } else {
    do
      *op++ = *src++;
    while (op < end);
  }
}

// A decoding table as the decoder walks it: the entries and the number of
// bits its first level looks at.
struct code_table {
  const uint32_t *entries;
  unsigned root_bits;
  uint64_t root_mask;

  code_table(const uint32_t *t, unsigned bits) : entries(t), root_bits(bits), root_mask((1u << bits) - 1) {}

  // The entry of the code at the bottom of `bits`. A first-level entry that
  // points to a sub-table is followed: the first-level bits are consumed
  // here, the entry found counts only the bits past them.
  [[gnu::always_inline]] uint32_t lookup(uint64_t &bits, unsigned &count) const
  {
    uint32_t e = entries[bits & root_mask];
    if (e & e_subtable) {
      bits >>= root_bits;
      count -= root_bits;
      e = entries[(e >> 16) + (bits & ((1u << (e >> 8 & 15)) - 1))];
    }
    return e;
  }
};

// The bits a lookup of `bits` looks at to find its entry: those of the
// first level, and of the sub-table it points to. (What an invalid entry
// takes, for lack of a code length.)
inline unsigned index_bits(const uint32_t *table, unsigned root_bits, uint64_t bits)
{
  uint32_t e = table[bits & ((1u << root_bits) - 1)];
  return e & e_subtable ? root_bits + (e >> 8 & 15) : root_bits;
}

// Consumes an entry's code bits.
[[gnu::always_inline]] inline void consume(uint32_t e, uint64_t &bits, unsigned &count)
{
  bits >>= e & 0xff;
  count -= e & 0xff;
}

// Consumes the code bits and the extra bits of a length or distance entry;
// the value is its base plus the extra bits.
[[gnu::always_inline]] inline uint32_t take_value(uint32_t e, uint64_t &bits, unsigned &count)
{
  unsigned code_bits = e & 0xff, extra = e >> 8 & 15;
  bits >>= code_bits;
  uint32_t value = (e >> 16) + (uint32_t)(bits & ((1u << extra) - 1));
  bits >>= extra;
  count -= code_bits + extra;
  return value;
}

// Tops the bit buffer up to at least 56 bits with one unchecked 8-byte load
// (the fast loop's input room).
[[gnu::always_inline]] inline void refill_fast(uint64_t &bits, unsigned &count, const uint8_t *&ip)
{
  bits |= vesk_le64(ip) << count;
  ip += (63 - count) >> 3;
  count |= 56;
}

}  // namespace

void decoder::reset_blocks()
{
  bitbuf = 0;
  bitcount = 0;
  pad_bits = 0;
  ran_dry = false;
  block_active = false;
  last_block = false;
  block_type = 0;
  block_len = 0;
  copy_remaining = 0;
  copy_dist = 0;
  produced = 0;
  tl_present = td_present = false;
  fixed_loaded = false;
}

void decoder::start_memory(const uint8_t *input, size_t size, bool strict)
{
  in = chunk_start = input;
  in_end = input + size;
  chunk_base = 0;
  pull = nullptr;
  pull_ctx = nullptr;
  input_done = true;
  strict_end = strict;
  reset_blocks();
}

void decoder::start_stream(pull_fn fn, void *ctx, bool strict)
{
  in = in_end = chunk_start = nullptr;
  chunk_base = 0;
  pull = fn;
  pull_ctx = ctx;
  input_done = false;
  strict_end = strict;
  reset_blocks();
}

// Asks for the next input chunk; false only on a read error.
bool decoder::next_chunk()
{
  if (input_done)
    return true;
  const uint8_t *b, *e;
  switch (pull(pull_ctx, &b, &e)) {
  case pull_status::chunk:
    chunk_base += (uint64_t)(in_end - chunk_start);
    in = chunk_start = b;
    in_end = e;
    return true;
  case pull_status::end:
    input_done = true;
    in = in_end;
    return true;
  case pull_status::error:
    break;
  }
  return false;
}

// Tops the bit buffer up to at least 49 bits, byte by byte, with zero bytes
// past the end of the input. False only on a read error of the input.
bool decoder::refill_slow()
{
  while (bitcount <= 48) {
    if (in == in_end) {
      if (!next_chunk())
        return false;
      if (in == in_end) {
        bitcount += 8;  // a zero byte past the end
        pad_bits += 8;
        continue;
      }
    }
    bitbuf |= (uint64_t)*in++ << bitcount;
    bitcount += 8;
  }
  return true;
}

bool decoder::table_error(bool litlen)
{
  if (litlen && !tl_present)
    vesk_error(vesk_err_decompress, "NULL gzio->tl");
  else if (!litlen && !td_present)
    vesk_error(vesk_err_decompress, "NULL gzio->td");
  else
    vesk_error(vesk_err_decompress, "an unused code found");
  return false;
}

bool decoder::load_fixed()
{
  if (fixed_loaded) {
    tl_present = td_present = true;
    return true;
  }
  uint8_t lens[288];
  std::memset(lens, 8, 144);
  std::memset(lens + 144, 9, 112);
  std::memset(lens + 256, 7, 24);
  std::memset(lens + 280, 8, 8);
  if (build_table(tl, litlen_table_size, lens, 288, symbols.litlen, litlen_root_bits, &tl_bits, &tl_present) !=
      build_result::complete) {
    vesk_error(vesk_err_decompress, "failed in building a Huffman code table");
    return false;
  }
  std::memset(lens, 5, 30);
  if (build_table(td, dist_table_size, lens, 30, symbols.dist, dist_root_bits, &td_bits, &td_present) ==
      build_result::invalid) {
    tl_present = false;
    vesk_error(vesk_err_decompress, "failed in building a Huffman code table");
    return false;
  }
  fixed_loaded = true;
  return true;
}

bool decoder::load_dynamic()
{
  fixed_loaded = false;
  tl_present = td_present = false;
  if (bitcount < 14 && !refill_slow())
    return false;
  unsigned nlit = (unsigned)(bitbuf & 31) + 257;
  unsigned ndist = (unsigned)(bitbuf >> 5 & 31) + 1;
  unsigned nclen = (unsigned)(bitbuf >> 10 & 15) + 4;
  bitbuf >>= 14;
  bitcount -= 14;
  if (nlit > 286 || ndist > 30) {
    vesk_error(vesk_err_decompress, "too much data");
    return false;
  }

  uint8_t lens[286 + 30] = {};
  for (unsigned i = 0; i < nclen; i++) {
    if (bitcount < 3 && !refill_slow())
      return false;
    lens[precode_order[i]] = (uint8_t)(bitbuf & 7);
    bitbuf >>= 3;
    bitcount -= 3;
  }
  unsigned pbits;
  bool ppresent;
  if (build_table(tl, litlen_table_size, lens, 19, symbols.precode, 7, &pbits, &ppresent) !=
      build_result::complete) {
    vesk_error(vesk_err_decompress, "failed in building a Huffman code table");
    return false;
  }
  if (!ppresent) {
    vesk_error(vesk_err_decompress, "NULL gzio->tl");
    return false;
  }

  unsigned total = nlit + ndist;
  unsigned i = 0;
  uint8_t prev = 0;
  std::memset(lens, 0, 19);
  const uint64_t pmask = (1u << pbits) - 1;
  while (i < total) {
    if (bitcount < 14 && !refill_slow())
      return false;
    uint32_t e = tl[bitbuf & pmask];
    unsigned cl = e & 0xff;
    bitbuf >>= cl;
    bitcount -= cl;
    unsigned sym = e >> 16;
    if (sym < 16) {
      lens[i++] = prev = (uint8_t)sym;
      continue;
    }
    unsigned rep;
    uint8_t val;
    if (sym == 16) {
      rep = 3 + (unsigned)(bitbuf & 3);
      bitbuf >>= 2;
      bitcount -= 2;
      val = prev;
    } else if (sym == 17) {
      rep = 3 + (unsigned)(bitbuf & 7);
      bitbuf >>= 3;
      bitcount -= 3;
      val = prev = 0;
    } else {
      rep = 11 + (unsigned)(bitbuf & 127);
      bitbuf >>= 7;
      bitcount -= 7;
      val = prev = 0;
    }
    if (rep > total - i) {
      vesk_error(vesk_err_decompress, "too many codes found");
      return false;
    }
    std::memset(lens + i, val, rep);
    i += rep;
  }

  if (build_table(tl, litlen_table_size, lens, nlit, symbols.litlen, litlen_root_bits, &tl_bits, &tl_present) !=
          build_result::complete ||
      build_table(td, dist_table_size, lens + nlit, ndist, symbols.dist, dist_root_bits, &td_bits, &td_present) !=
          build_result::complete) {
    tl_present = td_present = false;
    vesk_error(vesk_err_decompress, "failed in building a Huffman code table");
    return false;
  }
  return true;
}

bool decoder::read_block_header()
{
  if (bitcount < 3 && !refill_slow())
    return false;
  last_block = bitbuf & 1;
  block_type = (int)(bitbuf >> 1 & 3);
  bitbuf >>= 3;
  bitcount -= 3;
  switch (block_type) {
  case 0: {
    unsigned drop = bitcount & 7;
    bitbuf >>= drop;
    bitcount -= drop;
    if (bitcount < 32 && !refill_slow())
      return false;
    uint32_t len = (uint32_t)(bitbuf & 0xffff);
    uint32_t nlen = (uint32_t)(bitbuf >> 16 & 0xffff);
    bitbuf >>= 32;
    bitcount -= 32;
    if (len != (~nlen & 0xffff)) {
      vesk_error(vesk_err_decompress, "the length of a stored block does not match");
      return false;
    }
    block_len = len;
    block_active = len != 0;
    return true;
  }
  case 1:
    if (!load_fixed())
      return false;
    break;
  case 2:
    if (!load_dynamic())
      return false;
    break;
  default:
    vesk_error(vesk_err_decompress, "unknown block type %d", block_type);
    return false;
  }
  copy_remaining = 0;
  block_active = true;
  return true;
}

// Decodes while the input holds two unchecked refills and the output a
// whole match with overshoot. True when the block ended or the data is bad
// (`result` says which); false when the room ran out first.
bool decoder::decode_fast(uint8_t *hist, uint8_t *&out, uint8_t *out_end, code_status &result)
{
  const code_table lt(tl, tl_bits), dt(td, td_bits);
  uint64_t bb = bitbuf;
  unsigned bc = bitcount;
  const uint8_t *ip = in;
  uint8_t *op = out;
  bool leave = false;
  do {
    refill_fast(bb, bc, ip);
    uint32_t e = lt.lookup(bb, bc);
    if (e & e_literal) {
      consume(e, bb, bc);
      *op++ = (uint8_t)(e >> 16);
      e = lt.lookup(bb, bc);
      if (e & e_literal) {
        consume(e, bb, bc);
        *op++ = (uint8_t)(e >> 16);
        continue;
      }
    }
    if (__builtin_expect(e & (e_end_of_block | e_invalid), 0)) {
      if (e & e_invalid) {
        table_error(true);
        result = code_status::failed;
      } else {
        consume(e, bb, bc);
        result = code_status::block_end;
      }
      leave = true;
      break;
    }
    uint32_t length = take_value(e, bb, bc);

    refill_fast(bb, bc, ip);
    e = dt.lookup(bb, bc);
    if (__builtin_expect(e & e_invalid, 0)) {
      table_error(false);
      result = code_status::failed;
      leave = true;
      break;
    }
    uint32_t dist = take_value(e, bb, bc);

    if (__builtin_expect(dist > (uint64_t)(op - hist), 0)) {
      distance_too_far(dist, (uint64_t)(op - hist));
      result = code_status::failed;
      leave = true;
      break;
    }
    copy_match_wordwise(op, dist, length);
    op += length;
  } while (in_end - ip >= fast_in_room && out_end - op >= fast_out_room);

  // Bits above bitcount are the next input bytes, already counted in ip:
  // clear them so the careful path can add bytes by OR.
  bitbuf = bb & ((1ull << bc) - 1);
  bitcount = bc;
  in = ip;
  out = op;
  return leave;
}

// Decodes one literal, the end of the block or one match, checking input
// and output. True when decode_codes returns `result`.
bool decoder::decode_careful(uint8_t *hist, uint8_t *&out, uint8_t *out_end, code_status &result)
{
  result = code_status::failed;
  if (out == out_end) {
    result = code_status::output_full;
    return true;
  }
  if (bitcount < 49 && !refill_slow())
    return true;
  uint32_t e = code_table(tl, tl_bits).lookup(bitbuf, bitcount);
  if (e & e_invalid) {
    table_error(true);
    return true;
  }
  if (e & (e_literal | e_end_of_block)) {
    consume(e, bitbuf, bitcount);
    if (e & e_literal) {
      *out++ = (uint8_t)(e >> 16);
      return false;
    }
    block_active = false;
    result = code_status::block_end;
    return true;
  }
  uint32_t length = take_value(e, bitbuf, bitcount);

  if (bitcount < 49 && !refill_slow())
    return true;
  e = code_table(td, td_bits).lookup(bitbuf, bitcount);
  if (e & e_invalid) {
    table_error(false);
    return true;
  }
  uint32_t dist = take_value(e, bitbuf, bitcount);
  if (dist > (uint64_t)(out - hist)) {
    distance_too_far(dist, (uint64_t)(out - hist));
    return true;
  }

  uint32_t left = copy_slow(out, out_end, dist, length);
  if (!left)
    return false;
  copy_remaining = left;
  copy_dist = dist;
  result = code_status::output_full;
  return true;
}

decoder::code_status decoder::decode_codes(uint8_t *hist, uint8_t *&out, uint8_t *out_end)
{
  code_status result = code_status::failed;
  for (;;) {
    if (in_end - in >= fast_in_room && out_end - out >= fast_out_room &&
        decode_fast(hist, out, out_end, result)) {
      if (result == code_status::block_end)
        block_active = false;
      return result;
    }
    if (decode_careful(hist, out, out_end, result))
      return result;
  }
}

// A strict decoder that took bits from past the end fails for that
// reason, whatever else went wrong with them.
run_status decoder::checked(run_status s)
{
  if (!strict_end || !overran())
    return s;
  vesk_error(vesk_err_decompress, "premature end of compressed");
  return run_status::failed;
}

run_status decoder::run(uint8_t *hist, uint8_t *&out, uint8_t *out_end)
{
  // The history the caller keeps may begin before the stream's first byte
  // (a window not yet filled): only what the stream produced counts.
  if ((uint64_t)(out - hist) > produced)
    hist = out - produced;
  uint8_t *start = out;
  run_status s = checked(run_blocks(hist, out, out_end));
  produced += (uint64_t)(out - start);
  return s;
}

run_status decoder::finish() { return checked(finish_blocks()); }

// Block headers, empty stored blocks and end-of-block codes produce no
// byte; the first literal, match or stored byte ends the look. Of a match
// the distance code is looked at too (an invalid one is an error however
// much room there is). Codes that would take bits from past the end of the
// input count as running dry there.
run_status decoder::finish_blocks()
{
  for (;;) {
    if (copy_remaining)
      return run_status::output_full;
    if (!block_active) {
      if (last_block)
        return run_status::stream_end;
      if (!read_block_header())
        return run_status::failed;
      continue;
    }
    if (block_type == 0)
      return run_status::output_full;  // an active stored block has bytes left
    if (bitcount < 49 && !refill_slow())
      return run_status::failed;
    const unsigned real = bitcount > pad_bits ? bitcount - pad_bits : 0;
    uint64_t bits = bitbuf;
    unsigned count = bitcount;
    uint32_t e = code_table(tl, tl_bits).lookup(bits, count);
    unsigned used = bitcount - count + (e & 0xff);
    if (e & e_invalid) {
      if (index_bits(tl, tl_bits, bitbuf) > real)
        break;
      table_error(true);
      return run_status::failed;
    }
    if (used > real)
      break;
    if (e & e_literal)
      return run_status::output_full;
    if (e & e_end_of_block) {
      consume(e, bits, count);
      bitbuf = bits;
      bitcount = count;
      block_active = false;
      continue;
    }
    take_value(e, bits, count);
    used = bitcount - count;
    e = code_table(td, td_bits).lookup(bits, count);
    if ((e & e_invalid) && used + index_bits(td, td_bits, bits) <= real) {
      table_error(false);
      return run_status::failed;
    }
    return run_status::output_full;
  }
  ran_dry = true;
  return run_status::output_full;
}

run_status decoder::run_blocks(uint8_t *hist, uint8_t *&out, uint8_t *out_end)
{
  for (;;) {
    if (copy_remaining) {
      copy_remaining = copy_slow(out, out_end, copy_dist, copy_remaining);
      if (copy_remaining)
        return run_status::output_full;
    }
    if (!block_active) {
      if (last_block)
        return run_status::stream_end;
      if (out == out_end)
        return run_status::output_full;
      if (!read_block_header())
        return run_status::failed;
      continue;
    }
    if (out == out_end)
      return run_status::output_full;
    if (block_type == 0) {
      // Whole bytes still in the bit buffer come first, then the input.
      while (block_len && out < out_end && bitcount >= 8) {
        *out++ = (uint8_t)bitbuf;
        bitbuf >>= 8;
        bitcount -= 8;
        block_len--;
      }
      while (block_len && out < out_end) {
        if (in == in_end) {
          if (!next_chunk())
            return run_status::failed;
          if (in == in_end) {
            ran_dry = true;
            if (strict_end)
              return run_status::failed;
            // Past the end of the input the block reads as zero bytes.
            size_t n = std::min<size_t>(block_len, (size_t)(out_end - out));
            std::memset(out, 0, n);
            out += n;
            block_len -= (uint32_t)n;
            break;
          }
        }
        size_t n = std::min<size_t>({(size_t)block_len, (size_t)(out_end - out), (size_t)(in_end - in)});
        std::memcpy(out, in, n);
        out += n;
        in += n;
        block_len -= (uint32_t)n;
      }
      if (block_len == 0)
        block_active = false;
      continue;
    }
    switch (decode_codes(hist, out, out_end)) {
    case code_status::output_full:
      return run_status::output_full;
    case code_status::failed:
      return run_status::failed;
    case code_status::block_end:
      break;
    }
  }
}

}  // namespace vesk::inflate
