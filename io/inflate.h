// Deflate decoder shared by the gzip file filter and the memory
// decompressors. Internal to the modules library.
//
// The decoder writes into a caller-supplied output range and treats the bytes
// before the write position, back to `hist` but never before the first byte
// the stream produced, as its history; a distance that reaches further back
// is corrupt data. It stops when the range is full (a
// cut length/distance copy is kept and resumed by the next run), at the end
// of the final block, or on an error (reported through vesk_error).
//
// Input comes from one memory range or from a pull function that hands out
// chunks. Past the end of the input the decoder reads zero bits; it keeps
// count of them, so that a caller can tell whether the decoding it got
// needed any (overran), and a strict decoder fails with "premature end of
// compressed" instead.
#ifndef VESK_IO_INFLATE_H
#define VESK_IO_INFLATE_H 1

#include <cstddef>
#include <cstdint>

namespace vesk::inflate {

enum class run_status { output_full, stream_end, failed };

// Result of a chunk request: a new non-empty chunk, the end of the input, or
// a read error (already reported through vesk_error).
enum class pull_status { chunk, end, error };
using pull_fn = pull_status (*)(void *ctx, const uint8_t **begin, const uint8_t **end);

// First-level lookup bits of the literal/length and distance tables, and the
// room their second-level tables can take: every code longer than the first
// level sits in a sub-table of at most 2^(15 - root bits) entries, and there
// are at most as many sub-tables as codes.
inline constexpr unsigned litlen_root_bits = 11;
inline constexpr unsigned dist_root_bits = 8;
inline constexpr unsigned litlen_table_size = (1u << litlen_root_bits) + 288 * (1u << (15 - litlen_root_bits));
inline constexpr unsigned dist_table_size = (1u << dist_root_bits) + 32 * (1u << (15 - dist_root_bits));

struct decoder {
  // Input.
  const uint8_t *in;
  const uint8_t *in_end;
  pull_fn pull;
  void *pull_ctx;
  bool input_done;
  bool strict_end;  // needing input past the end is an error
  bool ran_dry;     // a stored block went on past the end of the input
  uint64_t bitbuf;  // bits above bitcount are zero outside the fast loop
  unsigned bitcount;
  unsigned pad_bits;  // the zero bits past the end at the top of bitbuf
  const uint8_t *chunk_start;
  uint64_t chunk_base;  // input offset of chunk_start

  // Block state.
  bool block_active;
  bool last_block;
  int block_type;
  uint32_t block_len;       // stored block: bytes still to copy
  uint32_t copy_remaining;  // a length/distance copy cut by a full output
  uint32_t copy_dist;
  uint64_t produced;  // bytes output since the start of the stream

  // Decoding tables of the current block.
  bool tl_present;
  bool td_present;
  bool fixed_loaded;  // the tables hold the fixed codes
  unsigned tl_bits;
  unsigned td_bits;
  uint32_t tl[litlen_table_size];
  uint32_t td[dist_table_size];

  // Starts over on `size` bytes at `in` (memory input) or on the chunks
  // `fn` hands out; `strict`: decoding that needs input past their end
  // fails.
  void start_memory(const uint8_t *input, size_t size, bool strict);
  void start_stream(pull_fn fn, void *ctx, bool strict);

  // Decodes into [out, out_end), advancing out. hist <= out.
  run_status run(uint8_t *hist, uint8_t *&out, uint8_t *out_end);
  // Decodes on without producing a byte: stream_end when the stream ends
  // before its next byte, output_full when another byte follows.
  run_status finish();

  // Whether the decoding so far took zero bits from past the end.
  bool overran() const { return ran_dry || pad_bits > bitcount; }
  // Input offset of the first byte after the final block; valid once the
  // stream has ended without overrunning.
  uint64_t end_offset() const
  {
    return chunk_base + (uint64_t)(in - chunk_start) - (bitcount - pad_bits) / 8;
  }

private:
  run_status run_blocks(uint8_t *hist, uint8_t *&out, uint8_t *out_end);
  run_status finish_blocks();
  run_status checked(run_status s);
  void reset_blocks();
  bool refill_slow();
  bool next_chunk();
  bool read_block_header();
  bool load_fixed();
  bool load_dynamic();
  enum class code_status { output_full, block_end, failed };
  code_status decode_codes(uint8_t *hist, uint8_t *&out, uint8_t *out_end);
  bool decode_fast(uint8_t *hist, uint8_t *&out, uint8_t *out_end, code_status &result);
  bool decode_careful(uint8_t *hist, uint8_t *&out, uint8_t *out_end, code_status &result);
  bool table_error(bool litlen);
};

}  // namespace vesk::inflate

#endif
