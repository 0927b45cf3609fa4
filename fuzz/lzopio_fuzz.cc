// The lzop file filter on arbitrary files, against a plain reference reader
// of the same files (liblzo2 for the blocks, zlib's Adler-32 and CRC-32 for
// the checksums). The first byte chooses the read sizes; the rest is the
// file. When the filter takes the file, its size is the reference's, and
// every byte a read returns is the reference's, in sequential reads and in
// reads that jump back; a corrupt block fails the read, never a crash; a
// file it refuses to open as damaged has a header that fails its checksum
// or no block list to its end (zero padding after it is read), one it
// refuses as multi-part has another lzop file after its end marker; a file
// with the lzop magic is never left as it is.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <lzo/lzo1x.h>
#include <zlib.h>

#include "memfile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The uncompressed bytes of every block, with a mark on each byte of a
// block that decodes and checks out; `whole` when the block headers lead
// to an end marker after which the file holds nothing or zeros (padding,
// which lzop -d passes over), `multipart` when another lzop file follows
// it, and `total` their sizes' sum.
struct reference {
  struct block {
    uint64_t start, size;
    bool ok;  // decodes and checks out; only such blocks keep their bytes
    std::vector<uint8_t> data;
  };
  std::vector<block> blocks;
  bool header_ok = false;  // the magic, the header checksum, versions read
  bool whole = false;
  bool multipart = false;
  uint64_t total = 0;
  void add(const uint8_t *p, uint64_t n, bool ok)
  {
    blocks.push_back({total, n, ok, ok ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>()});
    total += n;
  }
  // Whether [off, off + n) lies in good blocks and holds these bytes.
  bool holds(uint64_t off, const uint8_t *p, uint64_t n) const
  {
    for (auto &b : blocks) {
      if (n == 0)
        break;
      if (off >= b.start + b.size)
        continue;
      if (!b.ok)
        return false;
      uint64_t k = std::min<uint64_t>(n, b.start + b.size - off);
      if (memcmp(b.data.data() + (off - b.start), p, k) != 0)
        return false;
      off += k;
      p += k;
      n -= k;
    }
    return n == 0;
  }
};

uint32_t checksum(bool crc, const uint8_t *p, size_t n)
{
  return crc ? (uint32_t) crc32(0, p, (uInt) n) : (uint32_t) adler32(1, p, (uInt) n);
}

const uint8_t lzop_magic[9] = {0x89, 0x4C, 0x5A, 0x4F, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};

reference decode(const uint8_t *d, size_t n)
{
  reference r;
  if (n < 11)
    return r;
  // Versions from 0x0940 on have the wide header (with the version needed,
  // the level and the time's high word), 0x0900 to 0x093F the narrow one.
  uint16_t version = vesk_be16(d + 9);
  bool wide = version >= 0x0940;
  size_t fixed = wide ? 34 : 27;
  if (n < fixed + 4 || version < 0x0900)
    return r;
  uint32_t flags = vesk_be32(d + (wide ? 17 : 14));
  size_t at = fixed + d[fixed - 1] + 4;
  if (at > n || memcmp(d, lzop_magic, 9) != 0 || checksum(flags & 0x1000, d + 9, at - 13) != vesk_be32(d + at - 4)
      || (wide && vesk_be16(d + 13) > 0x2080))
    return r;
  r.header_ok = true;
  bool ucheck = flags & 0x101, ccheck = flags & 0x202;
  auto u32 = [&](uint32_t *v) {
    if (at + 4 > n)
      return false;
    *v = vesk_be32(d + at);
    at += 4;
    return true;
  };
  for (;;) {
    uint32_t u, c, uc = 0, cc = 0;
    if (!u32(&u))
      return r;
    if (u == 0) {
      r.whole = std::all_of(d + at, d + n, [](uint8_t b) { return b == 0; });
      r.multipart = n - at >= 9 && memcmp(d + at, lzop_magic, 9) == 0;
      return r;
    }
    if (!u32(&c) || c > u || u > (64u << 20) || (ucheck && !u32(&uc)))
      return r;
    if (ccheck && c < u && !u32(&cc))
      return r;
    if (c > n - at)
      return r;
    const uint8_t *cdata = d + at;
    at += c;
    if (c == u) {
      // Stored: the checksum of the uncompressed data covers its bytes.
      r.add(cdata, c, !ucheck || checksum(flags & 0x100, cdata, c) == uc);
      continue;
    }
    if (u > (4u << 20)) {
      // Larger than any block this target's inputs can decode to.
      r.add(nullptr, u, false);
      continue;
    }
    std::vector<uint8_t> u8(u);
    lzo_uint len = u;
    bool ok = (!ccheck || checksum(flags & 0x200, cdata, c) == cc)
              && lzo1x_decompress_safe(cdata, c, u8.data(), &len, nullptr) == LZO_E_OK && len == u
              && (!ucheck || checksum(flags & 0x100, u8.data(), u) == uc);
    r.add(u8.data(), u, ok);
  }
}

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    vesk_gcry_init_all();
    vesk_xputs = silence;
    return lzo_init() == LZO_E_OK;
  }();
  (void) started;
  if (size < 1)
    return 0;
  static const size_t pieces[] = {1, 1000, 65536, 300000};
  size_t piece = pieces[data[0] & 3];
  vesk_errno = 0;
  vesk_file *f = fuzz_memfile::open_bytes(data + 1, size - 1);
  if (!f) {
    // Refused as a damaged lzop file: its header fails its checksum, or
    // its block list does not end where the file does (zeros aside); as a
    // multi-part file: another lzop file follows the end marker.
    if (std::strcmp(vesk_errmsg, "lzop file corrupted") == 0) {
      reference ref = decode(data + 1, size - 1);
      if (ref.header_ok && ref.whole)
        abort();
    } else if (std::strcmp(vesk_errmsg, "multi-part lzop file not supported") == 0) {
      reference ref = decode(data + 1, size - 1);
      if (!ref.header_ok || !ref.multipart)
        abort();
    }
    vesk_errno = 0;
    return 0;
  }
  if (std::strcmp(f->fs->name, "lzopio") == 0) {
    reference ref = decode(data + 1, size - 1);
    if (!ref.whole || f->size != ref.total)
      abort();
    std::vector<uint8_t> buf(piece);
    for (int pass = 0; pass < 2; pass++) {
      // First from the start, then from the middle backwards.
      uint64_t off = pass == 0 ? 0 : f->size / 2;
      for (int i = 0; i < 64 && off < f->size; i++) {
        vesk_file_seek(f, off);
        vesk_ssize_t r = vesk_file_read(f, buf.data(), piece);
        if (r < 0) {
          vesk_errno = 0;
          break;
        }
        // Only bytes of blocks that decode and check out come back.
        if (r == 0 || (uint64_t) r > f->size - off || !ref.holds(off, buf.data(), (uint64_t) r))
          abort();
        if (pass == 0)
          off += (uint64_t) r;
        else if (off < piece)
          break;
        else
          off -= piece;
      }
    }
  } else if (std::strcmp(f->fs->name, "fuzzmem") == 0
             && (f->size != size - 1 || (size - 1 >= 9 && memcmp(data + 1, lzop_magic, 9) == 0))) {
    abort();  // left as it is (another filter may have taken it), but never an lzop file
  }
  vesk_file_close(f);
  vesk_errno = 0;
  return 0;
}
