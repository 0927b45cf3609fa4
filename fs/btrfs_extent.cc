// Btrfs file extents: the bytes of a file (a regular file, or the target
// of a symbolic link) from its extent items, the last item read kept in
// the mount context. Inline extents hold their bytes in the item, regular
// ones point at them, preallocated ones read as zeros; gaps between items
// of a volume without hole items read as zeros too.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"

namespace vesk::btrfs {

namespace {

// Keeps the extent item `data` (or, with none, a hole) as the one that
// covers [start, end) of the file.
int keep_extent(mount_ctx *m, uint64_t ino, uint64_t tree, uint64_t start, uint64_t end,
                const uint8_t *data, uint32_t size)
{
  if (data) {
    // Items lie inside their leaf: a node's worth holds any of them.
    if (!m->extent) {
      m->extent = (uint8_t *) vesk_malloc(m->nodesize);
      if (!m->extent)
        return vesk_errno;
    }
    vesk_memcpy(m->extent, data, size);
  }
  m->extent_size = data ? size : 0;
  m->extent_start = start;
  m->extent_end = end;
  m->extent_hole = !data;
  m->extent_ino = ino;
  m->extent_tree = tree;
  m->extent_valid = true;
  return vesk_err_success;
}

// Where the extent item found ends in the file.
int extent_end(uint64_t ino, const key &found, const uint8_t *data, uint32_t size, uint64_t *end)
{
  if (size < fe_inline_data)
    return vesk_corrupt("extent descriptor is too short");
  uint8_t type = data[fe_type];
  uint64_t covered;
  if (type == extent_regular || type == extent_prealloc) {
    if (size < fe_regular_size)
      return vesk_corrupt("extent descriptor is too short");
    covered = vesk_le64(data + fe_num_bytes);
  } else {
    covered = vesk_le64(data + fe_ram_bytes);
  }
  *end = found.offset + covered;
  if (*end < found.offset)
    return vesk_corrupt("Btrfs extent of inode %llu at %llu runs past 2^64", ull(ino),
                        ull(found.offset));
  return vesk_err_success;
}

// Loads the extent item that covers `pos`, or the hole that does.
int load_extent(mount_ctx *m, uint64_t ino, const tree_root &tree, uint64_t pos)
{
  m->extent_valid = false;
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{ino, type_extent_data, pos}, tree, path, &found, &data, &size, 0))
    return vesk_errno;
  if (data && found.objectid == ino && found.type == type_extent_data) {
    uint64_t end = 0;
    if (extent_end(ino, found, data, size, &end))
      return vesk_errno;
    if (end > pos) {
      btrfs_debug("regular extent 0x%llx+0x%llx\n", ull(found.offset),
                  ull(vesk_le64(data + fe_ram_bytes)));
      return keep_extent(m, ino, tree.addr, found.offset, end, data, size);
    }
  }
  // Volumes without hole items leave gaps between extents: they read as
  // zeros up to the next extent of the file.
  if (!m->no_holes)
    return vesk_corrupt("extent not found");
  uint64_t hole_end = UINT64_MAX;
  int r = next_item(m, path, &found, &data, &size);
  if (r < 0)
    return -r;
  if (r > 0 && found.objectid == ino && found.type == type_extent_data)
    hole_end = found.offset;
  return keep_extent(m, ino, tree.addr, pos, hole_end, nullptr, 0);
}

// Copies `run` bytes from `skip` of the extent decoded (`count` bytes, or
// -1 when decoding failed).
int copy_decoded(mount_ctx *m, vesk_ssize_t count, uint64_t skip, uint64_t run, uint8_t *buf)
{
  if (count < 0 || skip > (uint64_t) count || run > (uint64_t) count - skip) {
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return vesk_errno;
  }
  vesk_memcpy(buf, m->decoded + skip, run);
  return vesk_err_success;
}

// Run bytes from `off` of the cached inline extent (its bytes lie in the
// leaf, whose checksum covers them).
int read_inline(mount_ctx *m, uint64_t ino, uint64_t off, uint64_t run, uint8_t *buf)
{
  const uint8_t *item = m->extent;
  const uint8_t *stored = item + fe_inline_data;
  uint64_t stored_len = m->extent_size - fe_inline_data;
  uint8_t compression = item[fe_compression];
  if (compression != compress_none)
    return copy_decoded(m, decode(m, compression, stored, stored_len), off, run, buf);
  if (off > stored_len || run > stored_len - off)
    return vesk_corrupt("Btrfs inline extent of inode %llu holds %llu bytes, %llu wanted",
                        ull(ino), ull(stored_len), ull(off + run));
  vesk_memcpy(buf, stored + off, run);
  return vesk_err_success;
}

// Run bytes from `off` of the file's part of the compressed extent stored
// at addr, which starts `in_extent` bytes into what the extent decodes
// to. The last extent decoded stays decoded: a file is read in pieces
// much smaller than an extent. The stored bytes are checked (in whole
// sectors) before they are decoded.
int read_compressed(mount_ctx *m, const file_view &f, uint64_t addr, uint64_t in_extent,
                    uint64_t off, uint64_t run, uint8_t *buf)
{
  const uint8_t *item = m->extent;
  uint8_t compression = item[fe_compression];
  uint64_t stored_len = vesk_le64(item + fe_disk_num_bytes);
  if (stored_len > max_compressed)
    return vesk_corrupt("Btrfs compressed extent of %llu bytes, at most %llu", ull(stored_len),
                        ull(max_compressed));
  if (in_extent > max_compressed || off > max_compressed)
    return vesk_error(vesk_err_decompress, "premature end of compressed");
  if (m->decoded_addr != addr || m->decoded_kind != compression) {
    if (!m->stored) {
      m->stored = (uint8_t *) vesk_malloc(max_compressed);
      if (!m->stored)
        return vesk_errno;
    }
    if (read_data(m, f, addr, m->stored, stored_len, addr + stored_len,
                  data_place{m->extent_start, true}))
      return vesk_errno;
    vesk_ssize_t count = decode(m, compression, m->stored, stored_len);
    if (count < 0) {
      if (vesk_errno == vesk_err_success)
        vesk_error(vesk_err_decompress, "premature end of compressed");
      return vesk_errno;
    }
    m->decoded_addr = addr;
    m->decoded_kind = compression;
    m->decoded_size = (uint64_t) count;
  }
  return copy_decoded(m, (vesk_ssize_t) m->decoded_size, in_extent + off, run, buf);
}

// Run bytes from `off` of the cached regular extent.
int read_regular(mount_ctx *m, const file_view &f, uint64_t off, uint64_t run, uint8_t *buf)
{
  const uint8_t *item = m->extent;
  uint64_t addr = vesk_le64(item + fe_disk_bytenr);
  uint64_t in_extent = vesk_le64(item + fe_offset);
  if (addr == 0) {
    vesk_memset(buf, 0, run);
    return vesk_err_success;
  }
  if (item[fe_compression] != compress_none)
    return read_compressed(m, f, addr, in_extent, off, run, buf);
  uint64_t at = addr + in_extent;
  uint64_t covered = m->extent_end - m->extent_start;
  if (at < addr || at + off < at || at + covered < at)
    return vesk_corrupt("Btrfs extent of inode %llu at 0x%llx+0x%llx runs past 2^64", ull(f.ino),
                        ull(addr), ull(in_extent));
  return read_data(m, f, at + off, buf, run, at + covered,
                   data_place{m->extent_start + off, false});
}

// Run bytes from `off` of the cached extent (not a hole), by its type.
int read_extent_bytes(mount_ctx *m, const file_view &f, uint64_t off, uint64_t run, uint8_t *buf)
{
  const uint8_t *item = m->extent;
  uint8_t compression = item[fe_compression];
  if (item[fe_encryption])
    return vesk_error(vesk_err_unsupported, "encryption not supported");
  if (compression > compress_zstd)
    return vesk_error(vesk_err_unsupported, "compression type 0x%x not supported", compression);
  if (vesk_le16(item + fe_other_encoding))
    return vesk_error(vesk_err_unsupported, "encoding not supported");
  switch (item[fe_type]) {
  case extent_inline:
    return read_inline(m, f.ino, off, run, buf);
  case extent_regular:
    return read_regular(m, f, off, run, buf);
  case extent_prealloc:
    // Allocated, never written: zeros.
    vesk_memset(buf, 0, run);
    return vesk_err_success;
  default:
    return vesk_error(vesk_err_unsupported, "unsupported extent type 0x%x", item[fe_type]);
  }
}

bool extent_covers(const mount_ctx *m, uint64_t ino, uint64_t tree, uint64_t pos)
{
  return m->extent_valid && m->extent_start <= pos && pos < m->extent_end && m->extent_ino == ino
         && m->extent_tree == tree;
}

}  // namespace

vesk_ssize_t read_extents(mount_ctx *m, const file_view &f, uint64_t pos, void *out,
                          uint64_t len)
{
  auto *buf = (uint8_t *) out;
  uint64_t total = len;
  while (len > 0) {
    if (!extent_covers(m, f.ino, f.tree.addr, pos) && load_extent(m, f.ino, f.tree, pos))
      return -1;
    // Every turn must advance: a hole that ends where it starts (the next
    // extent item found at or before the offset its search passed over,
    // in a tree whose keys lie) would be handed out again and again.
    if (m->extent_end <= pos) {
      vesk_corrupt("Btrfs inode %llu: the extent item after offset %llu begins at %llu",
                   ull(f.ino), ull(pos), ull(m->extent_end));
      return -1;
    }
    uint64_t run = m->extent_end - pos < len ? m->extent_end - pos : len;
    uint64_t off = pos - m->extent_start;
    if (m->extent_hole)
      vesk_memset(buf, 0, run);
    else if (read_extent_bytes(m, f, off, run, buf))
      return -1;
    buf += run;
    pos += run;
    len -= run;
  }
  return (vesk_ssize_t) total;
}

}  // namespace vesk::btrfs
