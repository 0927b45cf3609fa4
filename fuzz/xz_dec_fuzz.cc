// The xz stream decoder against liblzma on arbitrary streams. The first
// byte chooses how the input and the output room are handed out (whole, in
// small steps, byte by byte); the rest is the stream. Whatever liblzma
// decodes to its end, ours must decode alike, unless ours refuses it as
// unsupported (the reserved check ids, the largest dictionary byte); a
// stream ours ends must be one liblzma ends with the same bytes. Output
// never goes past the room given (the buffers are exactly that size).
#include <vesk/crypto.h>
#include <vesk/startup.h>
#include <vesk/util.h>
#include <vesk/xz.h>

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t max_output = 128 << 10;

struct reference {
  bool complete;
  std::vector<uint8_t> out;
};

reference liblzma_decode(const uint8_t *in, size_t size)
{
  reference r{false, std::vector<uint8_t>(max_output)};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, 1ull << 32, 0) != LZMA_OK)
    abort();
  s.next_in = in;
  s.avail_in = size;
  s.next_out = r.out.data();
  s.avail_out = r.out.size();
  lzma_ret ret = lzma_code(&s, LZMA_FINISH);
  r.complete = ret == LZMA_STREAM_END;
  r.out.resize(r.out.size() - s.avail_out);
  lzma_end(&s);
  return r;
}

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    vesk_gcry_init_all();
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  if (size < 1)
    return 0;
  static const size_t steps[] = {1, 3, 512, 1 << 20};
  size_t in_step = steps[data[0] & 3];
  size_t out_step = steps[(data[0] >> 2) & 3];
  bool single = data[0] & 0x10;
  const uint8_t *in = data + 1;
  size = size - 1;

  std::vector<uint8_t> out(max_output);
  int status;
  uint64_t produced;
  xz_dec_state *dec = xz_dec_init(single ? 0 : 65536);
  if (!dec)
    return 0;
  if (single) {
    xz_dec_buf b{in, 0, size, out.data(), 0, out.size()};
    status = xz_dec_run(dec, &b);
    if (status != xz_status_end && (b.input_pos != 0 || b.output_pos != 0))
      abort();
    produced = b.output_pos;
  } else {
    xz_dec_buf b{in, 0, 0, out.data(), 0, 0};
    for (int calls = 0;; calls++) {
      if (b.input_pos == b.input_size)
        b.input_size = std::min<uint64_t>(size, b.input_size + in_step);
      if (b.output_pos == b.output_size)
        b.output_size = std::min<uint64_t>(out.size(), b.output_pos + out_step);
      uint64_t ip = b.input_pos, op = b.output_pos;
      status = xz_dec_run(dec, &b);
      if (b.input_pos < ip || b.input_pos > b.input_size || b.output_pos < op || b.output_pos > b.output_size)
        abort();
      if (status != xz_status_ok)
        break;
      if (calls > 10000000)
        abort();  // no progress and no stall: a hang
    }
    produced = b.output_pos;
  }
  xz_dec_end(dec);
  if (status < xz_status_end || status > xz_status_stalled)
    abort();

  reference ref = liblzma_decode(in, size);
  if (status == xz_status_end) {
    if (!ref.complete || ref.out.size() != produced || memcmp(ref.out.data(), out.data(), produced) != 0)
      abort();
  } else if (ref.complete && ref.out.size() < max_output) {
    // liblzma read it whole; ours may only have refused an option.
    if (status != xz_status_unsupported && !(single && status == xz_status_stalled))
      abort();
  }
  // What ours produced before it stopped is what liblzma produced there.
  if (ref.complete && produced <= ref.out.size() && memcmp(ref.out.data(), out.data(), produced) != 0)
    abort();
  return 0;
}
