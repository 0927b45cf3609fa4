// Btrfs compressed extents: a whole extent decoded at once, with zlib,
// LZO (the format's own segmented stream) or Zstandard, into the mount
// context's buffer. The Zstandard context takes its memory from our
// allocator and lives as long as the mount.
#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/gzio.h>
#include <vesk/mm.h>

#include <lzo/lzo1x.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: our allocator
#include <zstd.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"

namespace vesk::btrfs {

namespace {

// LZO streams: segments of at most 4096 decoded bytes, each behind a
// 32-bit length; a length never reaches past the worst case of LZO1X.
constexpr uint32_t lzo_page = 4096;
constexpr uint32_t lzo_max_segment = 4096 + 256 + 64 + 3;

void *zstd_alloc(void *, size_t size) { return vesk_malloc(size); }
void zstd_free(void *, void *block) { vesk_free(block); }

// Decoders: the whole of one compressed extent into `out` (room for
// max_compressed bytes). The count decoded, or -1; -1 with the error state
// clear means the data ended early or were not valid.
vesk_ssize_t decode_lzo(const uint8_t *in, uint64_t in_size, uint8_t *out)
{
  if (in_size < 4)
    return -1;
  uint32_t total = vesk_le32(in);
  if (total > in_size)
    return -1;
  uint64_t pos = 4, done = 0;
  while (pos < total && done < max_compressed) {
    // A length never straddles a page of the stream.
    if (lzo_page - pos % lzo_page < 4)
      pos += lzo_page - pos % lzo_page;
    if (pos >= total)
      break;
    if (total - pos < 4) {
      vesk_corrupt("LZO segment length at %llu past the %u-byte stream", ull(pos), total);
      return -1;
    }
    uint32_t len = vesk_le32(in + pos);
    pos += 4;
    if (len > lzo_max_segment) {
      vesk_corrupt("LZO segment of %u bytes, at most %u", len, lzo_max_segment);
      return -1;
    }
    if (len > total - pos) {
      vesk_corrupt("LZO segment of %u bytes at %llu past the %u-byte stream", len, ull(pos),
                   total);
      return -1;
    }
    lzo_uint out_len = (lzo_uint) (max_compressed - done < lzo_page ? max_compressed - done
                                                                    : lzo_page);
    if (lzo1x_decompress_safe(in + pos, len, out + done, &out_len, nullptr) != LZO_E_OK)
      return -1;
    done += out_len;
    pos += len;
  }
  // A stream with segments left once the extent's room is full decodes to
  // more than any extent holds: damaged, not a file cut at 128 KiB.
  if (pos < total && lzo_page - pos % lzo_page < 4)
    pos += lzo_page - pos % lzo_page;
  if (pos < total) {
    vesk_error(vesk_err_decompress, "uncompressed data longer than the %llu bytes of room",
               ull(max_compressed));
    return -1;
  }
  return (vesk_ssize_t) done;
}

vesk_ssize_t decode_zstd(mount_ctx *m, const uint8_t *in, uint64_t in_size, uint8_t *out)
{
  if (!m->zstd) {
    m->zstd = ZSTD_createDCtx_advanced(ZSTD_customMem{zstd_alloc, zstd_free, nullptr});
    if (!m->zstd) {
      vesk_error(vesk_err_nomem, "failed to create a zstd context");
      return -1;
    }
  }
  size_t frame = ZSTD_findFrameCompressedSize(in, in_size);
  if (ZSTD_isError(frame)) {
    vesk_error(vesk_err_decompress, "zstd data corrupted");
    return -1;
  }
  size_t n = ZSTD_decompressDCtx(m->zstd, out, max_compressed, in, frame);
  if (ZSTD_isError(n)) {
    vesk_error(vesk_err_decompress, "zstd data corrupted");
    return -1;
  }
  return (vesk_ssize_t) n;
}

}  // namespace

vesk_ssize_t decode(mount_ctx *m, uint8_t kind, const uint8_t *in, uint64_t in_size)
{
  if (!m->decoded) {
    m->decoded = (uint8_t *) vesk_malloc(max_compressed);
    if (!m->decoded) {
      if (kind == compress_zstd)
        vesk_error(vesk_err_nomem, "failed allocate a zstd buffer");
      return -1;
    }
  }
  m->decoded_addr = 0;
  switch (kind) {
  case compress_zlib: return vesk_zlib_decompress_whole(in, in_size, m->decoded, max_compressed);
  case compress_lzo: return decode_lzo(in, in_size, m->decoded);
  default: return decode_zstd(m, in, in_size, m->decoded);
  }
}

void drop_decoders(mount_ctx *m)
{
  vesk_free(m->stored);
  vesk_free(m->decoded);
  ZSTD_freeDCtx(m->zstd);
  m->stored = m->decoded = nullptr;
  m->zstd = nullptr;
}

}  // namespace vesk::btrfs
