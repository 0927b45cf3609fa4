// Deflate decoder shared by the gzip file filter and the memory
// decompressors. Internal to the modules library.
//
// The decoder writes into a caller-supplied output range and treats the bytes
// before the write position, back to `hist`, as its history; a distance that
// reaches before `hist` reads zero bytes. It stops when the range is full (a
// cut length/distance copy is kept and resumed by the next run), at the end
// of the final block, or on an error (reported through vesk_error).
//
// Input comes from one memory range or from a pull function that hands out
// chunks; past the end of the input the decoder reads zero bits.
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
  uint64_t bitbuf;  // bits above bitcount are zero outside the fast loop
  unsigned bitcount;

  // Block state.
  bool block_active;
  bool last_block;
  int block_type;
  uint32_t block_len;       // stored block: bytes still to copy
  uint32_t copy_remaining;  // a length/distance copy cut by a full output
  uint32_t copy_dist;

  // Decoding tables of the current block.
  bool tl_present;
  bool td_present;
  bool fixed_loaded;  // the tables hold the fixed codes
  unsigned tl_bits;
  unsigned td_bits;
  uint32_t tl[litlen_table_size];
  uint32_t td[dist_table_size];

  // Starts over on `size` bytes at `in` (memory input) ...
  void start_memory(const uint8_t *input, size_t size);
  // ... or on the chunks `fn` hands out.
  void start_stream(pull_fn fn, void *ctx);

  // Decodes into [out, out_end), advancing out. hist <= out.
  run_status run(uint8_t *hist, uint8_t *&out, uint8_t *out_end);

private:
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
