// The deflate decoder against zlib on arbitrary streams. The first four bytes
// choose the framing (bit 0 of byte 0), a prefix or the whole stream (bit
// 3), the offset and the output size; the rest is the stream. Whatever zlib decodes, ours must
// decode alike: the same bytes where zlib gives bytes, and the same
// verdict. Given room up to the same uncompressed offset, a stream zlib
// reads to its end (its Adler-32 matching, in zlib framing) ours accepts,
// unless it uses a code set that this decoder refuses (an incomplete code
// with unused symbols); a stream zlib rejects ours rejects (a distance
// before the start of the output among them), unless for what ours reads
// differently by design (the window size of the zlib header and a code
// without end of block are not checked; a repeat of the previous length
// before any reads zeros). Asked for the whole stream, ours accepts only a
// stream that zlib reads to its end within the room. Output never goes
// past the asked size (the buffer is exactly that size, so the sanitizer
// sees any overrun).
#include <vesk/err.h>
#include <vesk/gzio.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class verdict { complete, rejected, open };

// zlib's output up to the end of the stream, its first error or `limit`
// bytes, and what it made of the stream.
std::vector<uint8_t> zlib_inflate(const uint8_t *in, size_t size, int window_bits, size_t limit, verdict *v,
                                  std::string *msg)
{
  std::vector<uint8_t> out(limit);
  z_stream zs{};
  inflateInit2(&zs, window_bits);
  zs.next_in = const_cast<uint8_t *>(in);
  zs.avail_in = (uInt)size;
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  int rc = inflate(&zs, Z_FINISH);
  *v = rc == Z_STREAM_END ? verdict::complete : rc == Z_DATA_ERROR ? verdict::rejected : verdict::open;
  *msg = zs.msg ? zs.msg : "";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

bool read_differently_by_design(const std::string &zlib_msg)
{
  for (const char *m : {"invalid window size", "invalid code -- missing end-of-block", "invalid bit length repeat"})
    if (zlib_msg == m)
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4)
    return 0;
  bool zlib = data[0] & 1;
  bool whole = data[0] & 8;
  uint64_t off;
  switch (data[0] >> 1 & 3) {
  case 0: off = 0; break;
  case 1: off = data[3]; break;
  case 2: off = 32768 - 3 + data[3]; break;
  default: off = data[3] * 1000u; break;
  }
  uint64_t out_size = 1 + ((uint64_t)(data[1] << 8 | data[2]) * 37) % (1u << 17);
  if (whole) {
    // Every room from 0 to 128 KiB, 8 KiB (a SquashFS metadata block)
    // among them.
    off = 0;
    out_size = (uint64_t)(data[1] << 8 | data[2]) + (data[0] & 0x10 ? 65536 : 0);
  }
  const uint8_t *in = data + 4;
  size_t in_size = size - 4;

  std::vector<uint8_t> out(out_size);
  vesk_errno = 0;
  vesk_ssize_t n;
  if (whole) {
    auto fn = zlib ? vesk_zlib_decompress_whole : vesk_deflate_decompress_whole;
    n = fn(in, in_size, out.data(), out_size);
  } else {
    auto fn = zlib ? vesk_zlib_decompress : vesk_deflate_decompress;
    n = fn(in, in_size, off, out.data(), out_size);
  }
  int err = vesk_errno;
  std::string msg = vesk_errmsg;
  vesk_errno = 0;

  if (n < -1 || n > (vesk_ssize_t)out_size)
    abort();
  if (n == -1 && err == 0)
    abort();  // a failure must say why

  if (whole) {
    // zlib with one byte more room: a stream that fills it goes on past ours.
    verdict v;
    std::string zmsg;
    std::vector<uint8_t> ref = zlib_inflate(in, in_size, zlib ? 15 : -15, out_size + 1, &v, &zmsg);
    bool fits = v == verdict::complete && ref.size() <= out_size;
    if (n >= 0) {
      if (!fits && !(v == verdict::rejected && read_differently_by_design(zmsg)))
        abort();
      if (fits && (ref.size() != (uint64_t)n || !std::equal(ref.begin(), ref.end(), out.begin())))
        abort();
    } else if (fits && msg != "failed in building a Huffman code table") {
      abort();
    }
    return 0;
  }

  verdict v;
  std::string zmsg;
  std::vector<uint8_t> ref = zlib_inflate(in, in_size, zlib ? 15 : -15, off + out_size, &v, &zmsg);
  if (n >= 0) {
    // Where zlib produced bytes, they are ours too.
    for (uint64_t i = off; i < ref.size() && i - off < (uint64_t)n; i++)
      if (out[i - off] != ref[i])
        abort();
    // A stream zlib reads to its end gives exactly the bytes that exist.
    if (v == verdict::complete && (uint64_t)n != (ref.size() > off ? ref.size() - off : 0))
      abort();
    if (v == verdict::rejected && !read_differently_by_design(zmsg))
      abort();
  } else if (v == verdict::complete && msg != "failed in building a Huffman code table") {
    abort();
  }
  return 0;
}
