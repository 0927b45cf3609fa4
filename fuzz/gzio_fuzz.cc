// The gzip file filter on arbitrary files, against zlib reading the same
// file as gzip -dc reads its first member: the member must end with its
// trailer's CRC-32 and size, and only zero bytes may follow it (gzip -dc
// reads further members too, which the filter refuses). The first byte
// chooses the read sizes; the rest is the file, put under the file layer
// through `memfile.h`. A file the filter takes has the reference's size
// when the reference reads it, and every byte a read returns is the
// reference's; a file the reference reads reads whole, one it refuses
// fails (at open or in a read), never a crash; a file that begins with the
// magic and method is never left as it is. Where the inflater is meant to
// differ from zlib (fuzz/inflate_fuzz.cc says where), only the bytes are
// compared.
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <zlib.h>

#include "memfile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What zlib makes of the file's first member, and whether the file reads
// as gzip -dc reads a file of one member.
struct reference {
  std::vector<uint8_t> out;  // what zlib produced, up to its end or error
  bool reads = false;        // the member checks out and only zeros follow
  bool by_design = false;    // zlib's verdict is one the inflater differs from
};

constexpr size_t max_out = 64u << 20;

reference decode(const uint8_t *d, size_t n)
{
  reference r;
  // zlib knows the common magic only.
  std::vector<uint8_t> in(d, d + n);
  if (n > 1 && in[1] == 0x9e)
    in[1] = 0x8b;
  z_stream zs{};
  inflateInit2(&zs, 16 + 15);
  zs.next_in = in.data();
  zs.avail_in = (uInt)in.size();
  int rc = Z_OK;
  uint8_t piece[65536];
  while (rc == Z_OK && r.out.size() < max_out) {
    zs.next_out = piece;
    zs.avail_out = sizeof piece;
    rc = inflate(&zs, Z_NO_FLUSH);
    r.out.insert(r.out.end(), piece, piece + (sizeof piece - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      break;  // cut short
  }
  if (rc == Z_DATA_ERROR && zs.msg) {
    std::string m = zs.msg;
    r.by_design = m == "invalid code -- missing end-of-block" || m == "invalid bit length repeat";
  }
  if (rc == Z_STREAM_END)
    r.reads = std::all_of(zs.next_in, zs.next_in + zs.avail_in, [](uint8_t b) { return b == 0; });
  inflateEnd(&zs);
  return r;
}

bool starts_like_gzip(const uint8_t *d, size_t n)
{
  return n >= 3 && d[0] == 0x1f && (d[1] == 0x8b || d[1] == 0x9e) && d[2] == 8;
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
  (void)started;
  if (size < 1)
    return 0;
  static const size_t pieces[] = {1, 1000, 32768, 300000};
  size_t piece = pieces[data[0] & 3];
  const uint8_t *file = data + 1;
  size_t file_size = size - 1;
  vesk_errno = 0;
  vesk_file *f = fuzz_memfile::open_bytes(file, file_size);
  if (!f) {
    // Refused: a member gzip -dc reads alone (with zeros after it or not)
    // must open, unless the inflater refuses its codes by design, or it is
    // the multi-member case the reference does not read either.
    if (starts_like_gzip(file, file_size)) {
      reference ref = decode(file, file_size);
      if (ref.reads && std::strcmp(vesk_errmsg, "failed in building a Huffman code table") != 0)
        abort();
    }
    vesk_errno = 0;
    return 0;
  }
  if (std::strcmp(f->fs->name, "gzio") == 0) {
    reference ref = decode(file, file_size);
    if (ref.reads && f->size != ref.out.size())
      abort();
    // In order from the start, then from the middle backwards: every byte
    // returned is the reference's, where it produced them.
    std::vector<uint8_t> buf(piece);
    uint64_t end = 0;
    bool failed = false, refused_codes = false;
    // (Each step back decodes from the start again: a few of them.)
    for (int pass = 0; pass < 2 && !failed; pass++) {
      uint64_t off = pass == 0 ? 0 : f->size / 2;
      for (int i = 0; i < (pass == 0 ? 64 : 4) && off < f->size && off < max_out; i++) {
        vesk_file_seek(f, off);
        vesk_ssize_t r = vesk_file_read(f, buf.data(), piece);
        if (r < 0) {
          if (vesk_errno == 0)
            abort();  // a failure says why
          failed = true;
          refused_codes = std::strcmp(vesk_errmsg, "failed in building a Huffman code table") == 0;
          vesk_errno = 0;
          break;
        }
        if (r == 0 || (uint64_t)r > f->size - off)
          abort();
        for (uint64_t k = 0; k < (uint64_t)r && off + k < ref.out.size(); k++)
          if (buf[k] != ref.out[off + k])
            abort();
        if (pass == 0) {
          off += (uint64_t)r;
          end = off;
        } else if (off < piece) {
          break;
        } else {
          off -= piece;
        }
      }
    }
    // A file the reference reads never fails (but for codes the inflater
    // refuses by design); one it refuses does not read whole in order
    // (but for codes the inflater reads by design).
    if (ref.reads && failed && !refused_codes)
      abort();
    if (!ref.reads && !ref.by_design && end == f->size && !failed)
      abort();
  } else if (std::strcmp(f->fs->name, "fuzzmem") == 0 && starts_like_gzip(file, file_size)) {
    abort();  // left as it is, but a gzip member
  }
  vesk_file_close(f);
  vesk_errno = 0;
  return 0;
}
