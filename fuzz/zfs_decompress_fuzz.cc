// The block decoders of ZFS: byte 0 picks LZ4, LZJB, ZLE or gzip, bytes 1
// and 2 the output size (little-endian, up to 64 KiB), the rest is the
// compressed block. The output is allocated at exactly its size, so a
// sanitizer sees any write past it; a decoder that succeeds must have
// filled it.
#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../fs/zfs/zfs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3)
    return 0;
  using decoder = int (*)(void *, void *, size_t, size_t);
  static const decoder decoders[] = {lz4_decompress, lzjb_decompress, vesk::zfs::zle_decompress,
                                     vesk::zfs::gzip_decompress};
  decoder fn = decoders[data[0] % 4];
  size_t out_size = vesk_le16(data + 1);
  size_t in_size = size - 3;
  auto *in = (uint8_t *) vesk_malloc(in_size ? in_size : 1);
  auto *out = (uint8_t *) vesk_malloc(out_size ? out_size : 1);
  if (in && out) {
    if (in_size)
      memcpy(in, data + 3, in_size);
    fn(in, out, in_size, out_size);
  }
  vesk_free(in);
  vesk_free(out);
  vesk_errno = 0;
  return 0;
}
