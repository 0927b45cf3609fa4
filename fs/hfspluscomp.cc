// Files that HFS+ stores compressed: an empty data fork and an attribute
// "com.apple.decmpfs" whose header gives the size and the method. Type 3
// holds a zlib stream in the attribute itself, type 4 zlib streams of 64 KiB
// chunks in the resource fork, listed by a chunk index. Writers store data
// that does not compress as it is, behind a byte 0xFF (never the first byte
// of a zlib stream). This module registers no file system: it fills the two
// hooks of the "hfsplus" driver.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/gzio.h>
#include <vesk/hfsplus.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../kern/corrupt.h"

namespace {

// The attribute's name, big-endian UTF-16 as stored in attribute keys.
constexpr char decmpfs_name[] = "com.apple.decmpfs";
constexpr size_t decmpfs_len = sizeof decmpfs_name - 1;

// Attribute data record (big-endian): type, reserved, size, data.
constexpr size_t attr_type_byte = 3;
constexpr uint8_t attr_inline = 0x10;
constexpr size_t attr_size = 8;
constexpr size_t attr_data = 16;

// Compression header (little-endian).
constexpr uint32_t fpmc_magic = 0x636D7066;  // "fpmc"
constexpr size_t ch_magic = 0;
constexpr size_t ch_type = 4;
constexpr size_t ch_size = 8;
constexpr size_t ch_header = 16;
constexpr uint32_t type_attribute = 3;
constexpr uint32_t type_resource = 4;

// Resource fork of a type 4 file: the chunk count, then the index of
// (offset from count_at, size) pairs.
constexpr uint64_t count_at = 0x104;
constexpr uint64_t index_at = 0x108;
constexpr uint64_t chunk_size = 65536;
constexpr unsigned chunk_bits = 16;
// A chunk stored as it is: the marker byte and a whole chunk.
constexpr uint64_t max_chunk_input = chunk_size + 1;
constexpr uint8_t raw_marker = 0xFF;
// Deflate never expands data more than this.
constexpr uint64_t max_inflate_ratio = 1032;

constexpr uint32_t no_chunk = 0xFFFFFFFF;

void progress(vesk_hfsplus_node *node, size_t len)
{
  if (vesk_file_progress_hook && node->file)
    vesk_file_progress_hook(0, 0, (unsigned) len, node->file);
}

// Decodes `in` (a zlib stream, or the marker and the data as they are)
// into exactly `want` bytes at out.
int unpack(const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t want)
{
  if (in_size > 0 && in[0] == raw_marker) {
    if (in_size - 1 != want)
      return vesk_error(vesk_err_decompress, "premature end of compressed");
    vesk_memcpy(out, in + 1, want);
    return vesk_err_success;
  }
  vesk_ssize_t got = vesk_zlib_decompress_whole(in, in_size, out, want);
  if (got != (vesk_ssize_t) want && !vesk_errno)
    vesk_error(vesk_err_decompress, "premature end of compressed");
  return vesk_errno;
}

// The resource fork's chunk count and index.
int open_chunked(vesk_hfsplus_node *node)
{
  node->compressed = VESK_HFSPLUS_CHUNKED;
  uint8_t count_le[4];
  if (vesk_hfsplus_read_file(node, nullptr, nullptr, count_at, 4, (char *) count_le) != 4) {
    node->compressed = VESK_HFSPLUS_PLAIN;
    vesk_errno = vesk_err_success;
    return vesk_err_success;
  }
  uint64_t count = vesk_le32(count_le);
  // The index lies in the fork, and the fork on the disk.
  uint64_t room = node->resource_size;
  uint64_t disk = vesk_disk_native_sectors(node->volume->disk);
  if (disk != VESK_DISK_SIZE_UNKNOWN && disk < (UINT64_MAX >> 9) && (disk << 9) < room)
    room = disk << 9;
  uint64_t fits = room > index_at ? (room - index_at) / 8 : 0;
  if (count > fits) {
    node->compressed = VESK_HFSPLUS_PLAIN;
    return vesk_corrupt_value("chunk count", count, fits, "HFS+ compressed file");
  }
  node->chunk_index = (uint8_t *) vesk_malloc(count * 8 + 1);
  if (!node->chunk_index) {
    node->compressed = VESK_HFSPLUS_PLAIN;
    return vesk_errno;
  }
  if (vesk_hfsplus_read_file(node, nullptr, nullptr, index_at, count * 8,
                             (char *) node->chunk_index)
      != (vesk_ssize_t) (count * 8)) {
    node->compressed = VESK_HFSPLUS_PLAIN;
    vesk_free(node->chunk_index);
    node->chunk_index = nullptr;
    vesk_errno = vesk_err_success;
    return vesk_err_success;
  }
  node->chunk_count = (uint32_t) count;
  node->buffered_chunk = no_chunk;
  node->decompressed = (uint8_t *) vesk_malloc(chunk_size);
  if (!node->decompressed) {
    node->compressed = VESK_HFSPLUS_PLAIN;
    vesk_free(node->chunk_index);
    node->chunk_index = nullptr;
    return vesk_errno;
  }
  return vesk_err_success;
}

int open_compressed(vesk_hfsplus_node *node)
{
  if (node->size != 0)
    return vesk_err_success;
  uint16_t name[decmpfs_len];
  for (size_t i = 0; i < decmpfs_len; i++)
    vesk_put_be16(&name[i], (uint16_t) decmpfs_name[i]);
  vesk_hfsplus_search_key k{};
  k.u.attribute.file_id = node->id;
  k.u.attribute.name = name;
  k.u.attribute.name_len = decmpfs_len;
  vesk_hfsplus_tree *tree = &node->volume->attributes;
  if (!tree->node_size && node->volume->attributes_error)
    return vesk_error((vesk_err_code) node->volume->attributes_error,
                      "HFS+ attributes tree unreadable: cannot tell whether file %u is compressed",
                      (unsigned) node->id);
  uint8_t *found = nullptr;
  uint64_t index;
  // Without the attribute the file is plainly empty; an attributes tree
  // that cannot be read leaves that unknown, and an empty file read
  // without an error would be wrong bytes.
  if (vesk_hfsplus_btree_search(tree, &k, vesk_hfsplus_compare_attribute, &found, &index))
    return vesk_errno;
  if (!found)
    return vesk_err_success;
  vesk_unique_ptr<uint8_t> held(found);
  const uint8_t *key, *data;
  size_t key_size, data_size;
  if (vesk_hfsplus_record(tree, found, index, &key, &key_size, &data, &data_size))
    return vesk_errno;
  if (data_size < attr_data)
    return vesk_corrupt_value("attribute record of", data_size, attr_data, "HFS+ compressed file");
  uint64_t size = vesk_be64(data + attr_size);
  if (data[attr_type_byte] != attr_inline || size < ch_header)
    return vesk_err_success;
  if (size > data_size - attr_data)
    return vesk_corrupt_value("attribute of", size, data_size - attr_data, "HFS+ compressed file");
  const uint8_t *header = data + attr_data;
  if (vesk_le32(header + ch_magic) != fpmc_magic)
    return vesk_err_success;
  uint32_t type = vesk_le32(header + ch_type);
  node->size = vesk_le64(header + ch_size);
  if (type == type_resource)
    return open_chunked(node);
  if (type != type_attribute) {
    // LZVN, LZFSE and the like: their bytes are not in the data fork, so
    // reading on would only fail later with a message about blocks.
    node->size = 0;
    return vesk_error(vesk_err_unsupported, "HFS+ compression type %u not supported", type);
  }

  const uint8_t *stream = header + ch_header;
  uint64_t stream_size = size - ch_header;
  uint64_t limit = stream_size * max_inflate_ratio;
  if (node->size > limit)
    return vesk_corrupt_value("uncompressed size", node->size, limit, "HFS+ compressed file");
  vesk_unique_ptr<uint8_t> out((uint8_t *) vesk_malloc(node->size + 1));
  if (!out)
    return vesk_errno;
  if (unpack(stream, stream_size, out.get(), node->size))
    return vesk_errno;
  node->decompressed = out.release();
  node->compressed = VESK_HFSPLUS_WHOLE;
  return vesk_err_success;
}

vesk_ssize_t read_compressed(vesk_hfsplus_node *node, vesk_off_t pos, vesk_off_t len, char *buf)
{
  if (pos >= node->size)
    return 0;
  if (len > node->size - pos)
    len = node->size - pos;
  if (node->compressed == VESK_HFSPLUS_WHOLE) {
    vesk_memcpy(buf, node->decompressed + pos, len);
    progress(node, len);
    return (vesk_ssize_t) len;
  }
  vesk_unique_ptr<uint8_t> input;
  const vesk_off_t total = len;
  while (len) {
    uint64_t chunk = pos >> chunk_bits;
    uint64_t skip = pos & (chunk_size - 1);
    uint64_t piece = chunk_size - skip < len ? chunk_size - skip : len;
    if (chunk != node->buffered_chunk) {
      if (chunk >= node->chunk_count) {
        vesk_corrupt_value("chunk", chunk, node->chunk_count, "HFS+ compressed file");
        return -1;
      }
      const uint8_t *entry = node->chunk_index + 8 * chunk;
      uint64_t offset = vesk_le32(entry), size = vesk_le32(entry + 4);
      if (size > max_chunk_input) {
        vesk_corrupt_value("chunk of", size, max_chunk_input, "HFS+ compressed file");
        return -1;
      }
      if (!input) {
        input.reset((uint8_t *) vesk_malloc(max_chunk_input));
        if (!input)
          return -1;
      }
      if (vesk_hfsplus_read_file(node, nullptr, nullptr, count_at + offset, size,
                                 (char *) input.get())
          != (vesk_ssize_t) size) {
        if (!vesk_errno)
          vesk_error(vesk_err_decompress, "premature end of compressed");
        return -1;
      }
      uint64_t left = node->size - (chunk << chunk_bits);
      uint64_t expected = left < chunk_size ? left : chunk_size;
      node->buffered_chunk = no_chunk;
      if (unpack(input.get(), size, node->decompressed, expected))
        return -1;
      node->buffered_chunk = (uint32_t) chunk;
    }
    vesk_memcpy(buf, node->decompressed + skip, piece);
    progress(node, piece);
    buf += piece;
    pos += piece;
    len -= piece;
  }
  return (vesk_ssize_t) total;
}

}  // namespace

extern "C" void vesk_hfspluscomp_init(void)
{
  vesk_hfsplus_open_compressed = open_compressed;
  vesk_hfsplus_read_compressed = read_compressed;
}

extern "C" void vesk_hfspluscomp_fini(void)
{
  vesk_hfsplus_open_compressed = nullptr;
  vesk_hfsplus_read_compressed = nullptr;
}
