// NTFS compressed attributes: LZNT1 chunks in compression units of 16
// clusters. The "ntfs" driver hands every read of a compressed value to
// ntfs_comp_read through vesk_ntfscomp_func while this module runs.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/ntfs.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "../kern/corrupt.h"

namespace {

using run_cursor = vesk_ntfs_run_cursor;
using comp_state = vesk_ntfs_comp_state;

// Every chunk decodes to one block of 4096 bytes.
constexpr size_t block = 4096;
constexpr unsigned block_bits = 12;
constexpr uint64_t unit_clusters = 16;
// Clusters above 4096 bytes would hold parts of several blocks.
constexpr int max_cluster_shift = 3;
// The attribute header's log2 of the clusters per compression unit.
constexpr size_t attr_compression_unit = 0x22;
constexpr unsigned unit_log = 4;

constexpr uint16_t chunk_size_mask = 0x0FFF;
constexpr uint16_t chunk_compressed = 0x8000;

bool sparse(const run_cursor *ctx) { return ctx->flags & VESK_NTFS_RUN_SPARSE; }
size_t cluster_bytes(const comp_state *s) { return (size_t) 512 << s->cluster_shift; }
// Clusters in one 4096-byte block, as a shift.
unsigned block_cluster_shift(const comp_state *s) { return (unsigned) (max_cluster_shift - s->cluster_shift); }

void report(const run_cursor *ctx, size_t bytes)
{
  if (vesk_file_progress_hook && ctx->file)
    vesk_file_progress_hook(0, 0, (unsigned) bytes, ctx->file);
}

// Loads the next allocated cluster of the unit into the cluster buffer.
int ntfs_comp_next_cluster(comp_state *s)
{
  if (s->head >= s->tail)
    return vesk_corrupt("compression block overflown");
  const vesk_ntfs_comp_run &e = s->table[s->head];
  uint64_t lcn = e.end_lcn - (e.end_vcn - s->buf_vcn);
  if (vesk_disk_read(s->disk, lcn << s->cluster_shift, 0, cluster_bytes(s), s->cluster_buf))
    return vesk_errno;
  s->buf_vcn++;
  if (s->buf_vcn >= e.end_vcn)
    s->head++;
  s->buf_offset = 0;
  return vesk_err_success;
}

// Takes n stored bytes of the unit (to dest, unless null).
int take(comp_state *s, uint8_t *dest, size_t n)
{
  const size_t size = cluster_bytes(s);
  while (n) {
    if (s->buf_offset >= size && ntfs_comp_next_cluster(s))
      return vesk_errno;
    size_t k = size - s->buf_offset;
    if (k > n)
      k = n;
    if (dest) {
      vesk_memcpy(dest, s->cluster_buf + s->buf_offset, k);
      dest += k;
    }
    s->buf_offset += (uint32_t) k;
    n -= k;
  }
  return vesk_err_success;
}

// One LZNT1 chunk of `count` stored bytes into a block; the part of the
// block the chunk does not reach reads as zeros.
int decode_chunk(const uint8_t *in, size_t count, uint8_t *out)
{
  size_t ip = 0, op = 0;
  while (ip < count) {
    unsigned flags = in[ip++];
    for (int bit = 0; bit < 8 && ip < count; bit++, flags >>= 1) {
      if (!(flags & 1)) {
        if (op >= block)
          return vesk_corrupt("compression block too large");
        out[op++] = in[ip++];
        continue;
      }
      if (count - ip < 2)
        return vesk_corrupt("NTFS compressed chunk ends inside a back-reference");
      unsigned code = vesk_le16(in + ip);
      ip += 2;
      if (op == 0)
        return vesk_corrupt("nontext window empty");
      // The further into the block, the more bits the distance takes.
      unsigned shift = 12, mask = 0xFFF;
      for (size_t i = op - 1; i >= 16; i >>= 1) {
        shift--;
        mask >>= 1;
      }
      size_t distance = (code >> shift) + 1;
      size_t length = (code & mask) + 3;
      if (distance > op)
        return vesk_corrupt(
            "NTFS compressed chunk: back-reference %u bytes back at %u, before its block",
            (unsigned) distance, (unsigned) op);
      if (length > block - op)
        return vesk_corrupt("compression block too large");
      // One byte at a time: an overlapping copy repeats bytes.
      const uint8_t *from = out + op - distance;
      for (size_t k = 0; k < length; k++)
        out[op + k] = from[k];
      op += length;
    }
  }
  vesk_memset(out + op, 0, block - op);
  return vesk_err_success;
}

// One chunk: decoded into dest, or skipped when dest is null. A chunk
// header of 0 ends the unit's stored data: the rest of the unit is zeros.
int ntfs_comp_chunk(comp_state *s, uint8_t *dest)
{
  if (s->unit_ended) {
    if (dest)
      vesk_memset(dest, 0, block);
    return vesk_err_success;
  }
  uint8_t head[2];
  if (take(s, head, 2))
    return vesk_errno;
  uint16_t header = vesk_le16(head);
  if (header == 0) {
    s->unit_ended = 1;
    if (dest)
      vesk_memset(dest, 0, block);
    return vesk_err_success;
  }
  size_t count = (size_t) (header & chunk_size_mask) + 1;
  if (!dest)
    return take(s, nullptr, count);
  if (!(header & chunk_compressed)) {
    if (count != block)
      return vesk_corrupt("invalid compression block size");
    return take(s, dest, block);
  }
  uint8_t in[block];
  if (take(s, in, count))
    return vesk_errno;
  return decode_chunk(in, count, dest);
}

int read_clusters(run_cursor *ctx, uint64_t lcn, uint64_t clusters, uint8_t *&dest)
{
  comp_state *s = &ctx->comp;
  size_t bytes = (size_t) clusters << (s->cluster_shift + 9);
  if (!dest)
    return vesk_err_success;
  if (vesk_disk_read(s->disk, lcn << s->cluster_shift, 0, bytes, dest))
    return vesk_errno;
  dest += bytes;
  report(ctx, bytes);
  return vesk_err_success;
}

// At the start of a unit: the table of the allocated runs that end
// inside it.
int start_unit(run_cursor *ctx)
{
  comp_state *s = &ctx->comp;
  if (s->head != s->tail && !sparse(ctx))
    return vesk_corrupt("invalid compression block");
  s->head = s->tail = 0;
  s->buf_vcn = ctx->wanted_vcn;
  s->buf_offset = (uint32_t) cluster_bytes(s);
  s->unit_ended = 0;
  while (ctx->wanted_vcn >= ctx->next_run_vcn)
    if (vesk_ntfs_read_run_list(ctx))
      return vesk_errno;
  while (ctx->next_run_vcn < ctx->wanted_vcn + unit_clusters && !sparse(ctx)) {
    if (s->tail == VESK_NTFS_COMP_RUNS)
      return vesk_corrupt("NTFS compression unit at VCN 0x%llx lies in more than %d runs",
                          (unsigned long long) ctx->wanted_vcn, VESK_NTFS_COMP_RUNS);
    s->table[s->tail].end_vcn = ctx->next_run_vcn;
    s->table[s->tail].end_lcn = ctx->run_lcn + (ctx->next_run_vcn - ctx->run_vcn);
    s->tail++;
    if (vesk_ntfs_read_run_list(ctx))
      return vesk_errno;
  }
  return vesk_err_success;
}

// n blocks of a unit that ends in a sparse run: decoded from its chunks,
// or zeros when nothing of it is stored.
int compressed_blocks(run_cursor *ctx, uint8_t *&dest, uint64_t n)
{
  comp_state *s = &ctx->comp;
  ctx->wanted_vcn += n << block_cluster_shift(s);
  if (s->tail == 0) {
    if (dest) {
      vesk_memset(dest, 0, (size_t) n * block);
      dest += n * block;
      report(ctx, (size_t) n * block);
    }
    return vesk_err_success;
  }
  for (uint64_t i = 0; i < n; i++) {
    if (ntfs_comp_chunk(s, dest))
      return vesk_errno;
    if (dest) {
      dest += block;
      report(ctx, block);
    }
  }
  return vesk_err_success;
}

// n blocks of a unit stored as is: the clusters of the runs in the table,
// then those of the current run.
int stored_blocks(run_cursor *ctx, uint8_t *&dest, uint64_t n)
{
  comp_state *s = &ctx->comp;
  uint64_t clusters = n << block_cluster_shift(s);
  while (clusters && s->head < s->tail) {
    const vesk_ntfs_comp_run &e = s->table[s->head];
    if (e.end_vcn <= ctx->wanted_vcn) {
      s->head++;
      continue;
    }
    uint64_t t = e.end_vcn - ctx->wanted_vcn;
    if (t > clusters)
      t = clusters;
    if (read_clusters(ctx, e.end_lcn - (e.end_vcn - ctx->wanted_vcn), t, dest))
      return vesk_errno;
    ctx->wanted_vcn += t;
    clusters -= t;
    if (ctx->wanted_vcn == e.end_vcn)
      s->head++;
  }
  if (clusters) {
    if (ctx->wanted_vcn < ctx->run_vcn || clusters > ctx->next_run_vcn - ctx->wanted_vcn)
      return vesk_corrupt("invalid compression block");
    if (read_clusters(ctx, ctx->wanted_vcn - ctx->run_vcn + ctx->run_lcn, clusters, dest))
      return vesk_errno;
    ctx->wanted_vcn += clusters;
  }
  return vesk_err_success;
}

// Produces `count` blocks from wanted_vcn on, into dest or (null)
// nowhere.
int ntfs_comp_blocks(run_cursor *ctx, uint8_t *dest, uint64_t count)
{
  const unsigned per_block = block_cluster_shift(&ctx->comp);
  while (count > 0) {
    if ((ctx->wanted_vcn & (unit_clusters - 1)) == 0 && start_unit(ctx))
      return vesk_errno;
    uint64_t n = (unit_clusters - (ctx->wanted_vcn & (unit_clusters - 1))) >> per_block;
    if (n > count)
      n = count;
    if (sparse(ctx) ? compressed_blocks(ctx, dest, n) : stored_blocks(ctx, dest, n))
      return vesk_errno;
    count -= n;
  }
  return vesk_err_success;
}

// Decodes the next block into the cache, without progress reports.
int block_to_cache(run_cursor *ctx)
{
  vesk_ntfs_attr_cursor *c = ctx->attrs;
  struct vesk_file *file = ctx->file;
  ctx->file = nullptr;
  c->block_pos = 1;
  uint64_t at = ctx->wanted_vcn << (ctx->comp.cluster_shift + 9);
  int err = ntfs_comp_blocks(ctx, c->block_buf, 1);
  ctx->file = file;
  if (!err)
    c->block_pos = at;
  return err;
}

// Copies from the cached block at `offset` (inside it).
size_t from_cache(run_cursor *ctx, uint8_t *dest, uint64_t offset, size_t length)
{
  vesk_ntfs_attr_cursor *c = ctx->attrs;
  size_t within = (size_t) (offset & (block - 1));
  size_t n = block - within;
  if (n > length)
    n = length;
  vesk_memcpy(dest, c->block_buf + within, n);
  report(ctx, n);
  return n;
}

int ntfs_comp_read(uint8_t *dest, uint64_t offset, size_t length, run_cursor *ctx)
{
  vesk_ntfs_attr_cursor *c = ctx->attrs;
  comp_state *s = &ctx->comp;
  if (s->cluster_shift > max_cluster_shift)
    return vesk_corrupt("compressed NTFS files with clusters of %u bytes are not supported",
                        512u << s->cluster_shift);
  if (ctx->attr[attr_compression_unit] != unit_log)
    return vesk_corrupt("NTFS compression unit of 2^%u clusters is not supported",
                        ctx->attr[attr_compression_unit]);
  if (length == 0)
    return vesk_err_success;

  if (c->block_buf && (offset & ~(uint64_t) (block - 1)) == c->block_pos) {
    size_t n = from_cache(ctx, dest, offset, length);
    dest += n;
    offset += n;
    length -= n;
    if (!length)
      return vesk_err_success;
  }
  if (!c->block_buf) {
    c->block_buf = (uint8_t *) vesk_malloc(block);
    if (!c->block_buf)
      return vesk_errno;
    c->block_pos = 1;
  }

  const unsigned per_block = block_cluster_shift(s);
  uint64_t vcn = (offset >> block_bits) << per_block;
  ctx->wanted_vcn = vcn & ~(unit_clusters - 1);
  if (ctx->next_run_vcn > ctx->wanted_vcn)
    return vesk_corrupt("NTFS compressed attribute starts at VCN 0x%llx, after its unit at 0x%llx",
                        (unsigned long long) ctx->next_run_vcn,
                        (unsigned long long) ctx->wanted_vcn);
  while (ctx->next_run_vcn <= ctx->wanted_vcn)
    if (vesk_ntfs_read_run_list(ctx))
      return vesk_errno;
  s->head = s->tail = 0;
  vesk_unique_ptr<uint8_t> cluster((uint8_t *) vesk_malloc(cluster_bytes(s)));
  if (!cluster)
    return vesk_errno;
  s->cluster_buf = cluster.get();
  int err = vesk_err_success;
  do {
    if (vcn > ctx->wanted_vcn
        && (err = ntfs_comp_blocks(ctx, nullptr, (vcn - ctx->wanted_vcn) >> per_block)))
      break;
    if (offset & (block - 1)) {
      if ((err = block_to_cache(ctx)))
        break;
      size_t n = from_cache(ctx, dest, offset, length);
      dest += n;
      offset += n;
      length -= n;
      if (!length)
        break;
    }
    if ((err = ntfs_comp_blocks(ctx, dest, length / block)))
      break;
    dest += length & ~(block - 1);
    offset += length & ~(block - 1);
    length &= block - 1;
    if (length) {
      if ((err = block_to_cache(ctx)))
        break;
      from_cache(ctx, dest, offset, length);
    }
  } while (false);
  s->cluster_buf = nullptr;
  return err;
}

}  // namespace

extern "C" VESK_EXPORT void vesk_ntfscomp_init(void)
{
  vesk_ntfscomp_func = ntfs_comp_read;
}

extern "C" VESK_EXPORT void vesk_ntfscomp_fini(void)
{
  vesk_ntfscomp_func = nullptr;
}
