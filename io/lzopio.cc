// Module "lzopio": the file filter in slot 3. A file that begins with the
// lzop magic is an lzop file: when its header checks out and its chain of
// blocks can be walked to its end marker it opens as its uncompressed
// contents, otherwise it does not open at all. Blocks are decoded with
// LZO1X one at a time, and the current block stays decoded so that reads
// inside it cost nothing more. Checksums use the digests "crc32" and "adler32" of the crypto
// registry; one whose digest is not registered is read and skipped.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/xz.h>

#include <lzo/lzo1x.h>

#include "filter_wrapper.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint8_t lzop_magic[9] = {0x89, 0x4C, 0x5A, 0x4F, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};

// The fixed header, in the layout its version field says: from version
// 0x0940 on, a version-needed field, the level and the time's high word
// lie among the others; before, none of them. Offsets of what is read
// (the mode and the time are not), and the size up to the name's length.
struct header_layout {
  size_t version_needed;  // 0: absent
  size_t flags;
  size_t name_len;
  size_t size;
};
constexpr size_t hdr_version = 9;
constexpr size_t hdr_checked_from = 9;  // the header checksum starts after the magic
constexpr header_layout wide_layout = {13, 17, 33, 34};
constexpr header_layout narrow_layout = {0, 14, 26, 27};
static_assert(wide_layout.name_len + 1 == wide_layout.size);
static_assert(narrow_layout.name_len + 1 == narrow_layout.size);
constexpr uint16_t first_wide_version = 0x0940;
// lzop reads no header whose version is older than this.
constexpr uint16_t first_version = 0x0900;

constexpr uint16_t max_version_needed = 0x2080;

constexpr uint32_t flag_adler32_d = 0x0001;
constexpr uint32_t flag_adler32_c = 0x0002;
constexpr uint32_t flag_crc32_d = 0x0100;
constexpr uint32_t flag_crc32_c = 0x0200;
constexpr uint32_t flag_h_crc32 = 0x1000;

// lzop itself never writes a block larger than this. The sizes come from
// the file, so larger ones are refused before they size an allocation.
constexpr uint32_t max_block_size = 64u << 20;

// A block header: the two sizes and at most two checksums.
constexpr size_t max_block_header = 16;
// A block's data are read on past their end, through the next block's
// header to the next multiple of this in the inner file, and the bytes
// past the data are kept for what comes next. So the next header costs no
// read of its own (a small read goes through the disk's sector cache,
// which reads the 32 KiB around it), and the inner reads of a file read in
// order begin and end on sector boundaries: the disk reads each byte once.
constexpr size_t read_align = 4096;
constexpr size_t max_ahead = read_align + max_block_header;
// The walk over the block headers at open reads the inner file in aligned
// windows of a cache block: the disk core reads those straight into the
// window, so the walk fills no cache block for a header (filling one per
// block, in fresh memory until the cache is full, cost more than reading
// all the data, and evicted what the file system keeps there), and a
// header that lies in a window already read costs nothing.
constexpr size_t walk_window = VESK_DISK_CACHE_SIZE;
static_assert(walk_window % read_align == 0 && walk_window >= max_ahead);
constexpr uintptr_t cache_line = 64;

struct lzopio_state {
  vesk_file *file;
  int has_ccheck;
  int has_ucheck;
  const vesk_md_spec *ucheck_spec;
  const vesk_md_spec *ccheck_spec;
  uint64_t block_start;
  uint64_t first_block;
  uint32_t usize;
  uint32_t csize;
  uint8_t ucheck[4];
  uint8_t ccheck[4];
  uint8_t *cdata;
  uint8_t *udata;
  // The room cdata and udata point into, kept from block to block so that
  // a file of many blocks allocates twice, not twice per block.
  uint8_t *cbuf;
  uint8_t *ubuf;
  uint32_t cbuf_size;
  uint32_t ubuf_size;
  // Whether the walk at open is reading (block headers in windows).
  int walking;
  // The inner file's bytes from the reader's position on, read ahead of
  // it: ahead_len of them at ahead + ahead_at. The inner offset is the
  // reader's position plus ahead_len. A whole window is read straight into
  // it (bypassing the sector cache): on the first cache line of its room
  // (the allocator gives no such alignment), since the host's copy into a
  // buffer a few bytes past one can cost several times more.
  uint32_t ahead_at;
  uint32_t ahead_len;
  uint8_t *ahead;
  uint8_t ahead_room[walk_window + cache_line - 1];
};

// Room for `need` bytes in *buf; false when memory runs out.
bool room(uint8_t **buf, uint32_t *size, uint32_t need)
{
  if (*buf && *size >= need)
    return true;
  vesk_free(*buf);
  *size = 0;
  *buf = static_cast<uint8_t *>(vesk_malloc(need ? need : 1));
  if (!*buf)
    return false;
  *size = need;
  return true;
}

bool read_exact(vesk_file *file, void *buf, size_t len)
{
  return vesk_file_read(file, buf, len) == (vesk_ssize_t) len;
}

// The reader's position in the inner file: what was read ahead is not
// yet taken.
uint64_t inner_position(const lzopio_state *st) { return st->file->offset - st->ahead_len; }

bool seek_inner(lzopio_state *st, uint64_t offset)
{
  st->ahead_len = 0;
  return offset <= st->file->size && vesk_file_seek(st->file, offset) != (vesk_off_t) -1;
}

// Takes up to `len` bytes read ahead; the count taken.
size_t take_ahead(lzopio_state *st, uint8_t *out, size_t len)
{
  size_t n = len < st->ahead_len ? len : st->ahead_len;
  std::memcpy(out, st->ahead + st->ahead_at, n);
  st->ahead_at += (uint32_t) n;
  st->ahead_len -= (uint32_t) n;
  return n;
}

// Makes sure `want` bytes (at most max_block_header) are read ahead, or
// all that the inner file has left. While walking, the aligned window
// around the reader's position is read.
bool read_ahead(lzopio_state *st, size_t want)
{
  if (st->ahead_len >= want || st->file->offset == st->file->size)
    return true;
  if (st->walking) {
    uint64_t at = inner_position(st);
    uint64_t start = at / read_align * read_align;
    if (!seek_inner(st, start))
      return false;
    vesk_ssize_t got = vesk_file_read(st->file, st->ahead, walk_window);
    if (got < 0 || (uint64_t) got < at - start)
      return false;
    st->ahead_at = (uint32_t) (at - start);
    st->ahead_len = (uint32_t) ((uint64_t) got - (at - start));
    return true;
  }
  std::memmove(st->ahead, st->ahead + st->ahead_at, st->ahead_len);
  st->ahead_at = 0;
  vesk_ssize_t got = vesk_file_read(st->file, st->ahead + st->ahead_len, want - st->ahead_len);
  if (got < 0)
    return false;
  st->ahead_len += (uint32_t) got;
  return true;
}

// Takes `len` bytes into `out`, which has room for max_ahead bytes more:
// those read ahead first, then one inner read of the rest and of what
// follows it up to the next aligned offset past a block header, whose
// bytes are kept read ahead.
bool take_data(lzopio_state *st, uint8_t *out, size_t len)
{
  size_t have = take_ahead(st, out, len);
  if (have == len)
    return true;
  uint64_t end = st->file->offset + (len - have);
  uint64_t want = (end + max_block_header + read_align - 1) / read_align * read_align - st->file->offset;
  vesk_ssize_t got = vesk_file_read(st->file, out + have, want);
  if (got < 0 || (uint64_t) got < len - have)
    return false;
  st->ahead_at = 0;
  st->ahead_len = (uint32_t) (have + (uint64_t) got - len);
  std::memcpy(st->ahead, out + len, st->ahead_len);
  return true;
}

void release_block(lzopio_state *st)
{
  st->cdata = nullptr;
  st->udata = nullptr;
}

// After the end marker, checked by the walk at open: the end of the file,
// or zeros to it (padding to a block, as tape and dd leave it), which
// lzop -d passes over too. Another lzop file there makes a multi-part
// file, which is not read; any other byte is damage.
bool only_padding_follows(lzopio_state *st)
{
  if (!read_ahead(st, sizeof lzop_magic))
    return false;
  if (st->ahead_len >= sizeof lzop_magic && std::memcmp(st->ahead + st->ahead_at, lzop_magic, sizeof lzop_magic) == 0) {
    vesk_error(vesk_err_decompress, "multi-part lzop file not supported");
    return false;
  }
  while (st->ahead_len > 0) {
    const uint8_t *p = st->ahead + st->ahead_at;
    if (std::any_of(p, p + st->ahead_len, [](uint8_t b) { return b != 0; }))
      return false;
    st->ahead_at += st->ahead_len;
    st->ahead_len = 0;
    if (!read_ahead(st, 1))
      return false;
  }
  return inner_position(st) == st->file->size;
}

// Moves from the current block to the header of the next.
bool read_block_header(lzopio_state *st)
{
  st->block_start += st->usize;
  release_block(st);
  st->usize = st->csize = 0;
  if (!read_ahead(st, max_block_header))
    return false;
  uint8_t b[4];
  if (take_ahead(st, b, 4) != 4)
    return false;
  uint32_t usize = vesk_be32(b);
  if (usize == 0)
    return !st->walking || only_padding_follows(st);
  if (take_ahead(st, b, 4) != 4)
    return false;
  uint32_t csize = vesk_be32(b);
  if (csize > usize || usize > max_block_size)
    return false;
  if (st->has_ucheck && take_ahead(st, st->ucheck, 4) != 4)
    return false;
  // A block stored as it is carries no checksum of its compressed side:
  // that of its uncompressed data covers its bytes.
  if (st->has_ccheck && csize < usize && take_ahead(st, st->ccheck, 4) != 4)
    return false;
  st->usize = usize;
  st->csize = csize;
  return true;
}

bool check_matches(const vesk_md_spec *spec, const uint8_t *data, size_t len, const uint8_t *stored)
{
  if (spec->mdlen > VESK_CRYPTO_MAX_MDLEN || spec->mdlen < 4)
    return false;
  uint8_t out[VESK_CRYPTO_MAX_MDLEN];
  return vesk_crypto_hash(spec, out, data, len) == vesk_cipher_ok &&
         std::memcmp(out, stored, 4) == 0;
}

bool decode_block(lzopio_state *st)
{
  if (!room(&st->cbuf, &st->cbuf_size, st->csize + (uint32_t) max_ahead))
    return false;
  st->cdata = st->cbuf;
  if (!take_data(st, st->cdata, st->csize))
    return false;
  if (st->csize == st->usize) {
    // Stored as it is: its bytes are the uncompressed data, and the
    // checksum of those is the one the block carries (lzop -t compares it
    // too; a changed byte must not read as good).
    st->udata = st->cdata;
    return !st->ucheck_spec || check_matches(st->ucheck_spec, st->udata, st->usize, st->ucheck);
  }
  if (st->ccheck_spec && !check_matches(st->ccheck_spec, st->cdata, st->csize, st->ccheck))
    return false;
  if (!room(&st->ubuf, &st->ubuf_size, st->usize))
    return false;
  st->udata = st->ubuf;
  lzo_uint out_len = st->usize;
  if (lzo1x_decompress_safe(st->cdata, st->csize, st->udata, &out_len, nullptr) != LZO_E_OK
      || out_len != st->usize)
    return false;
  if (st->ucheck_spec && !check_matches(st->ucheck_spec, st->udata, st->usize, st->ucheck))
    return false;
  st->cdata = nullptr;
  return true;
}

bool skip_block(lzopio_state *st)
{
  if (!st->udata) {
    // Its data were not read: past them, within what was read ahead or
    // by a seek.
    if (st->csize <= st->ahead_len) {
      st->ahead_at += st->csize;
      st->ahead_len -= st->csize;
    } else if (!seek_inner(st, inner_position(st) + st->csize)) {
      return false;
    }
  }
  return read_block_header(st);
}

// Whether the file begins with the lzop magic: then it is an lzop file, and
// a header that does not check out is damage. The file is left at offset 0.
bool starts_like_lzop(vesk_file *io)
{
  uint8_t magic[sizeof lzop_magic];
  if (io->offset != 0)
    vesk_file_seek(io, 0);
  bool like = read_exact(io, magic, sizeof magic) && std::memcmp(magic, lzop_magic, sizeof magic) == 0;
  vesk_errno = vesk_err_success;
  vesk_file_seek(io, 0);
  return like;
}

bool header_corrupted()
{
  if (!vesk_errno)
    vesk_error(vesk_err_decompress, "lzop file corrupted");
  return false;
}

// Reads the header of a file that begins with the lzop magic, its checksum
// compared, and leaves the inner file at the first block. False with the
// error state set when the header is cut short or damaged, or needs a
// newer reader than this filter is. The library version the header names
// is that of the writer's compressor; lzop reads every file whatever it
// says, and so does this filter (a file lzop -d reads must not fail here).
bool test_header(lzopio_state *st)
{
  vesk_file *io = st->file;
  uint8_t h[wide_layout.size];
  constexpr size_t version_end = hdr_version + 2;
  if (!read_exact(io, h, version_end) || std::memcmp(h, lzop_magic, sizeof lzop_magic) != 0)
    return header_corrupted();
  // Files written before lzop 0.94 have the narrow layout, and lzop still
  // reads them: the version field, not the newest layout, decides.
  uint16_t version = vesk_be16(h + hdr_version);
  if (version < first_version)
    return header_corrupted();
  const header_layout &layout = version >= first_wide_version ? wide_layout : narrow_layout;
  if (!read_exact(io, h + version_end, layout.size - version_end))
    return header_corrupted();
  uint32_t flags = vesk_be32(h + layout.flags);
  if (flags & flag_crc32_d) {
    st->has_ucheck = 1;
    st->ucheck_spec = vesk_crypto_lookup_md_by_name("crc32");
  } else if (flags & flag_adler32_d) {
    st->has_ucheck = 1;
    st->ucheck_spec = vesk_crypto_lookup_md_by_name("adler32");
  }
  if (flags & flag_crc32_c) {
    st->has_ccheck = 1;
    st->ccheck_spec = vesk_crypto_lookup_md_by_name("crc32");
  } else if (flags & flag_adler32_c) {
    st->has_ccheck = 1;
    st->ccheck_spec = vesk_crypto_lookup_md_by_name("adler32");
  }

  const vesk_md_spec *hspec = vesk_crypto_lookup_md_by_name(flags & flag_h_crc32 ? "crc32" : "adler32");
  void *ctx = nullptr;
  if (hspec) {
    if (hspec->mdlen < 4)
      return header_corrupted();
    if (!(ctx = vesk_malloc(hspec->contextsize)))
      return false;
    hspec->init(ctx);
    hspec->write(ctx, h + hdr_checked_from, layout.size - hdr_checked_from);
  }
  bool ok = true;
  if (uint8_t name_len = h[layout.name_len]) {
    uint8_t name[255];
    ok = read_exact(io, name, name_len);
    if (ok && hspec)
      hspec->write(ctx, name, name_len);
  }
  uint8_t stored[4];
  ok = ok && read_exact(io, stored, 4);
  if (ok && hspec) {
    hspec->final(ctx);
    ok = std::memcmp(hspec->read(ctx), stored, 4) == 0;
  }
  vesk_free(ctx);
  if (!ok)
    return header_corrupted();
  // Checked after the checksum: a changed version byte is damage.
  if (layout.version_needed) {
    uint16_t needed = vesk_be16(h + layout.version_needed);
    if (needed > max_version_needed)
      return vesk_error(vesk_err_decompress, "unsupported lzop file (needs version 0x%04x)", needed),
             false;
  }
  st->first_block = io->offset;
  return true;
}

// Walks the block headers to the end marker, skipping the data: *total is
// the sum of the uncompressed sizes. False with the error state set.
bool walk_blocks(lzopio_state *st, uint64_t *total)
{
  st->walking = 1;
  uint64_t sum = 0;
  bool ok = read_block_header(st);
  while (ok && st->usize != 0) {
    sum += st->usize;
    ok = skip_block(st);
  }
  st->walking = 0;
  if (!ok)
    return false;
  *total = sum;
  if (!seek_inner(st, st->first_block) || !read_block_header(st))
    return false;
  st->block_start = 0;
  return true;
}

// After a failure the current block's buffers and the inner offset no
// longer match: drop the block and start the next read from the first one,
// so that no partly decoded block is ever served.
vesk_ssize_t corrupted(lzopio_state *st)
{
  release_block(st);
  st->usize = 0;
  st->block_start = UINT64_MAX;
  vesk_error(vesk_err_decompress, "lzop file corrupted");
  return -1;
}

vesk_ssize_t lzopio_filter_read(vesk_file *file, char *buf, size_t len)
{
  auto *st = static_cast<lzopio_state *>(file->data);
  uint64_t offset = file->offset;
  if (st->block_start > offset) {
    st->usize = 0;
    if (!seek_inner(st, st->first_block) || !read_block_header(st))
      return corrupted(st);
    st->block_start = 0;
  }
  while (st->block_start + st->usize <= offset) {
    if (st->usize == 0)
      return 0;
    if (!skip_block(st))
      return corrupted(st);
  }
  uint64_t off = offset - st->block_start;
  vesk_ssize_t count = 0;
  while (len > 0 && st->usize != 0) {
    if (!st->udata && !decode_block(st))
      return corrupted(st);
    uint64_t n = st->usize - off;
    if (n > len)
      n = len;
    std::memcpy(buf + count, st->udata + off, n);
    len -= n;
    count += (vesk_ssize_t) n;
    off = 0;
    if (len > 0 && !read_block_header(st))
      return corrupted(st);
  }
  return count;
}

void state_free(lzopio_state *st)
{
  vesk_free(st->cbuf);
  vesk_free(st->ubuf);
  vesk_free(st);
}

vesk_fs lzopio_fs = {
    nullptr, nullptr, "lzopio", nullptr, nullptr, lzopio_filter_read, vesk::filter::close<lzopio_state, state_free>,
    nullptr, nullptr, nullptr,  nullptr, 0,       0,
};

vesk_file *lzopio_filter_open(vesk_file *io, unsigned type)
{
  if (type & vesk_file_raw)
    return io;
  if (!starts_like_lzop(io))
    return io;
  auto *file = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  auto *st = file ? static_cast<lzopio_state *>(vesk_zalloc(sizeof(lzopio_state))) : nullptr;
  if (!st) {
    vesk_free(file);
    return nullptr;
  }
  vesk::filter::wrap(file, io, &lzopio_fs, st);
  st->file = io;
  st->ahead = st->ahead_room + (-(uintptr_t) st->ahead_room & (cache_line - 1));
  if (io->offset != 0)
    vesk_file_seek(io, 0);
  // The magic makes an lzop file: a header that does not check out, or a
  // block list that cannot be walked to its end marker (the file's last
  // bytes), makes a damaged one: an error, never the compressed bytes as
  // the contents.
  uint64_t total = 0;
  if (!test_header(st) || !walk_blocks(st, &total)) {
    if (!vesk_errno)
      vesk_error(vesk_err_decompress, "lzop file corrupted");
    state_free(st);
    vesk_free(file);
    return nullptr;
  }
  file->size = total;
  return file;
}

}  // namespace

extern "C" {

void vesk_lzopio_init(void)
{
  lzo_init();
  vesk_file_filter_register(vesk_file_filter_lzopio, lzopio_filter_open);
}

void vesk_lzopio_fini(void) { vesk_file_filter_unregister(vesk_file_filter_lzopio); }

}
