// Block decoders of the pool format: LZ4 (with the pool's 4-byte length
// prefix), LZJB, ZLE and gzip through our inflater. Each one writes only
// inside its output and reads only inside its input.
#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/gzio.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "zfs.h"

// The LZ4 block decoder. Its name is the one other LZ4 libraries export
// too, so it stays private to this library: a program that links both
// must get each library's own.
extern "C" int LZ4_uncompress_unknownOutputSize(const char *source, char *dest, int isize,
                                                int maxOutputSize)
  __attribute__((visibility("hidden")));

namespace {

// Literal and match lengths of 15 go on in bytes of 255.
bool extend_length(const uint8_t *in, size_t end, size_t *ip, size_t *len)
{
  uint8_t s;
  do {
    if (*ip >= end)
      return false;
    s = in[(*ip)++];
    *len += s;
  } while (s == 255);
  return true;
}

// Copies a match that may overlap its own output as a forward byte copy
// would: by whole runs of the repeating period.
void copy_match(uint8_t *out, size_t op, size_t offset, size_t len)
{
  uint8_t *d = out + op;
  const uint8_t *s = d - offset;
  if (offset >= len) {
    vesk_memcpy(d, s, len);
    return;
  }
  size_t done = 0;
  while (done < len) {
    size_t chunk = offset + done;  // the repeated part grows each round
    if (chunk > len - done)
      chunk = len - done;
    vesk_memmove(d + done, s, chunk);
    done += chunk;
  }
}

}  // namespace

extern "C" int LZ4_uncompress_unknownOutputSize(const char *source, char *dest, int isize,
                                                int maxOutputSize)
{
  if (isize < 0 || maxOutputSize < 0)
    return -1;
  const auto *in = (const uint8_t *) source;
  auto *out = (uint8_t *) dest;
  const size_t iend = (size_t) isize;
  const size_t oend = (size_t) maxOutputSize;
  constexpr size_t tail = 8;  // the last bytes only the final literals may fill
  size_t ip = 0, op = 0;
  while (ip < iend) {
    const uint8_t token = in[ip++];
    size_t len = token >> 4;
    if (len == 15 && !extend_length(in, iend, &ip, &len))
      return -(int) ip;
    if (len > oend - op || len > iend - ip)
      return -(int) ip;
    if (op + len + tail > oend || ip + len + tail > iend) {
      // Only the last sequence reaches so close to either end.
      if (ip + len != iend)
        return -(int) ip;
      vesk_memcpy(out + op, in + ip, len);
      op += len;
      break;
    }
    vesk_memcpy(out + op, in + ip, len);
    op += len;
    ip += len;
    // ip + tail <= iend here, so the offset is inside the input.
    const size_t offset = vesk_le16(in + ip);
    ip += 2;
    if (offset == 0 || offset > op)
      return -(int) ip;
    size_t mlen = token & 15;
    if (mlen == 15 && !extend_length(in, iend, &ip, &mlen))
      return -(int) ip;
    mlen += 4;
    if (mlen > oend - op)
      return -(int) ip;
    copy_match(out, op, offset, mlen);
    op += mlen;
    if (op == oend)
      break;
  }
  return (int) op;
}

extern "C" {

int lz4_decompress(void *in, void *out, size_t in_size, size_t out_size)
{
  if (in_size < 4 || out_size > INT32_MAX)
    return vesk_corrupt("lz4 decompression failed.");
  uint32_t len = vesk_be32(in);
  if (len > in_size - 4 || len > INT32_MAX)
    return vesk_corrupt("lz4 decompression failed.");
  if (LZ4_uncompress_unknownOutputSize((const char *) in + 4, (char *) out, (int) len,
                                       (int) out_size)
      < 0)
    return vesk_corrupt("lz4 decompression failed.");
  return vesk_err_success;
}

int lzjb_decompress(void *in, void *out, size_t in_size, size_t out_size)
{
  const auto *src = (const uint8_t *) in;
  auto *dst = (uint8_t *) out;
  size_t ip = 0, op = 0;
  unsigned mask = 0x80, map = 0;
  while (op < out_size) {
    mask <<= 1;
    if (mask == 0x100) {
      mask = 1;
      if (ip >= in_size)
        return vesk_corrupt("lzjb decompression failed");
      map = src[ip++];
    }
    if (map & mask) {
      if (in_size - ip < 2)
        return vesk_corrupt("lzjb decompression failed");
      size_t len = (src[ip] >> 2) + 3;
      size_t offset = ((size_t) src[ip] << 8 | src[ip + 1]) & 0x3FF;
      ip += 2;
      // Offset 0 would copy bytes not written yet; the format never has it.
      if (offset == 0 || offset > op)
        return vesk_corrupt("lzjb decompression failed");
      if (len > out_size - op)
        len = out_size - op;
      for (size_t i = 0; i < len; i++, op++)
        dst[op] = dst[op - offset];
    } else {
      if (ip >= in_size)
        return vesk_corrupt("lzjb decompression failed");
      dst[op++] = src[ip++];
    }
  }
  return vesk_err_success;
}

}

namespace vesk::zfs {

int zle_decompress(void *in, void *out, size_t in_size, size_t out_size)
{
  const auto *src = (const uint8_t *) in;
  auto *dst = (uint8_t *) out;
  size_t ip = 0, op = 0;
  while (ip < in_size && op < out_size) {
    uint8_t c = src[ip++];
    size_t count = (c & 0x80) ? (size_t) (c & 0x7F) + 65 : (size_t) (c & 0x3F) + 1;
    if (count > out_size - op)
      count = out_size - op;
    if (c & 0xC0) {
      vesk_memset(dst + op, 0, count);
    } else {
      if (count > in_size - ip)
        count = in_size - ip;
      vesk_memcpy(dst + op, src + ip, count);
      ip += count;
    }
    op += count;
  }
  vesk_memset(dst + op, 0, out_size - op);
  return vesk_err_success;
}

int gzip_decompress(void *in, void *out, size_t in_size, size_t out_size)
{
  vesk_errno = vesk_err_success;
  vesk_ssize_t got = vesk_zlib_decompress_whole(in, in_size, out, out_size);
  if (got >= 0 && (size_t) got == out_size)
    return vesk_err_success;
  if (vesk_errno)
    return vesk_errno;
  return vesk_error(vesk_err_decompress, "premature end of compressed");
}

}  // namespace vesk::zfs
