// ext2/3/4 directories: the walk over their entries, each block checked
// against its checksum; name hashes and the hash index search; the lookup
// and the listing.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/corrupt.h"
#include "../kern/entry_error.h"
#include "../kern/saved_error.h"
#include "ext2_internal.h"
#include "file_kind.h"
#include "lookup_hint.h"

#include <algorithm>

namespace vesk::ext2 {

// The kind an entry's file type records; 0 when none is recorded.
int kind_of_file_type(uint8_t file_type) { return vesk_fs_internal::entry_type::kind(file_type); }

int kind_of_mode(const uint8_t *inode)
{
  return vesk_fs_internal::unix_mode::kind(vesk_le16(inode + ino_mode));
}

// A node for a directory entry, with its inode when it is already read.
node *make_node(node *dir, uint32_t ino, const uint8_t *inode)
{
  auto *n = (node *) vesk_zalloc(sizeof(node));
  if (!n)
    return nullptr;
  n->m = dir->m;
  n->ino = ino;
  if (inode) {
    vesk_memcpy(n->inode, inode, inode_read_size);
    n->inode_read = 1;
  }
  return n;
}

// A node for a directory entry found, with its inode read, and its kind:
// what the inode's mode says, as Linux takes it, whatever file type the
// entry records (an entry typed as a file over a symbolic link's inode is
// a link). Null on failure.
node *entry_node(node *dir, uint32_t ino, int *kind)
{
  uint8_t inode[inode_read_size];
  if (read_inode(dir->m, ino, inode))
    return nullptr;
  *kind = kind_of_mode(inode);
  return make_node(dir, ino, inode);
}

// A directory whose data has a hole where a block of entries belongs:
// the entries of the other blocks are read, then this is the error.
int hole_error(const node *dir, uint64_t block)
{
  return vesk_corrupt("ext2 directory %u has a hole at block %llu", dir->ino,
                      (unsigned long long) block);
}

// A record length as stored. Blocks of 64 KiB and more keep bits 16 and 17
// of a length in its low two bits (which lengths, multiples of 4, leave
// clear otherwise), and 0 or 65535 stands for the whole block.
uint32_t rec_len_of(const uint8_t *de, uint32_t block_size)
{
  uint32_t len = vesk_le16(de + de_rec_len);
  if (block_size < 65536)
    return len;
  if (len == 0 || len == 65535)
    return block_size;
  return (len & 65532) | ((len & 3) << 16);
}

// Where an index block keeps its limit and count: after the "." and ".."
// entries and the root information in the root (block 0), after the one
// empty entry over the whole block in a block below it. 0 for a block not
// of the shape its place asks for.
size_t dx_count_at(const uint8_t *b, uint64_t block, uint32_t block_size)
{
  uint32_t first = rec_len_of(b, block_size);
  if (block != 0)
    return first == block_size && vesk_le32(b + de_inode) == 0 ? dx_node_entries : 0;
  if (first == 12 && rec_len_of(b + 12, block_size) == block_size - 12
      && vesk_le32(b + dx_root_info) == 0 && b[dx_root_info + dx_info_length] == dx_info_size)
    return dx_root_info + dx_info_size;
  return 0;
}

// An index block's checksum: the limit and count sit at `at`, then the
// room for `limit` pairs, then 4 reserved bytes and the checksum. The
// checksum covers the block up to the pairs in use, then the reserved bytes
// as they are stored (the kernel leaves there what the block held before
// it became an index block: often the old leaf's tail), then the checksum
// field as zeros.
int index_csum(const node *dir, uint64_t block, const uint8_t *b, size_t at, dir_sum *sum)
{
  const uint32_t bs = dir->m->block_size;
  unsigned limit = vesk_le16(b + at), count = vesk_le16(b + at + 2);
  size_t room = (bs - at - 8) / dx_entry_size;
  if (limit > room)
    return vesk_corrupt_value("limit", limit, room, "ext2 directory %u index block %llu",
                              dir->ino, (unsigned long long) block);
  if (count > limit)
    return vesk_corrupt_value("count", count, limit, "ext2 directory %u index block %llu",
                              dir->ino, (unsigned long long) block);
  const size_t tail = at + (size_t) limit * dx_entry_size;
  const uint8_t zero[4] = {};
  uint32_t c = crc_on(node_seed(dir), b,
                      at + (size_t) count * dx_entry_size);
  c = crc_on(crc_on(c, b + tail, 4), zero, 4);
  *sum = {tail + 4, ~c, true};
  return vesk_err_success;
}

// Where one whole block of a directory keeps its checksum, on volumes that
// have them. In a directory with a hash index, a block of an index block's
// shape (dx_count_at) is one, whatever else it holds: a root made from a
// leaf keeps that leaf's tail where its own reserved bytes lie, so it must
// not be read as a leaf. Any other block is a block of entries, which keeps
// its checksum in an entry of its own at its end covering the entries
// before it. Where no index flag is set, a block of entries is looked for
// first; an index block left behind by a cleared flag still passes on its
// own checksum.
int dir_csum(const node *dir, uint64_t block, const uint8_t *b, dir_sum *sum)
{
  const uint32_t bs = dir->m->block_size;
  const size_t index_at = dx_count_at(b, block, bs);
  const bool indexed = vesk_le32(dir->inode + ino_flags) & flag_index;
  if (indexed && index_at)
    return index_csum(dir, block, b, index_at, sum);
  const uint8_t *tail = b + bs - de_tail_size;
  if (vesk_le32(tail + de_inode) == 0 && rec_len_of(tail, bs) == de_tail_size
      && tail[de_name_len] == 0 && tail[de_file_type] == de_tail_type) {
    *sum = {bs - de_tail_size + de_tail_checksum,
            ~crc_on(node_seed(dir), b, bs - de_tail_size), false};
    return vesk_err_success;
  }
  if (index_at)
    return index_csum(dir, block, b, index_at, sum);
  return vesk_corrupt("ext2 directory %u block %llu carries no checksum", dir->ino,
                      (unsigned long long) block);
}

// Whether the record at byte `off` of a directory block of bs bytes is
// sound, as Linux checks every record it reads: at least 12 bytes (its
// header and a name of one byte, in 4-byte steps), a multiple of 4, within
// its block and long enough for its name, deleted ones (inode 0) too; a
// block ends where its last record does, leaving no end too short for a
// record. A record length of 0 (an all-zero block) is not sound: it ends
// no walk quietly. The records every writer makes are: the checksum entry
// at the end of a leaf (12 bytes, no name), the empty entry over a whole
// index block, and "." and ".." over an index root. Inline: the walk asks
// it of every record.
inline bool record_sound(const uint8_t *b, size_t off, uint32_t bs)
{
  if (bs - off < de_min_rec_len)
    return false;
  const uint32_t rec_len = rec_len_of(b + off, bs);
  return rec_len >= de_min_rec_len && rec_len % 4 == 0 && rec_len <= bs - off
         && b[off + de_name_len] + de_header <= rec_len;
}

// What is wrong with a record that is not sound (record_sound), written
// to problem: the field, its value and its limit.
void record_fault(const uint8_t *b, size_t off, uint32_t bs, char *problem, size_t size)
{
  if (bs - off < de_min_rec_len) {
    vesk_snprintf(problem, size, "%u bytes left in its block, too few for a record",
                  (unsigned) (bs - off));
    return;
  }
  const uint8_t *de = b + off;
  const uint32_t rec_len = rec_len_of(de, bs);
  const unsigned name_len = de[de_name_len];
  if (rec_len < de_min_rec_len)
    vesk_snprintf(problem, size, "record length %u, below the least of %u", rec_len,
                  (unsigned) de_min_rec_len);
  else if (rec_len % 4 != 0)
    vesk_snprintf(problem, size, "record length %u, not a multiple of 4", rec_len);
  else if (rec_len > bs - off)
    vesk_snprintf(problem, size, "record length %u, limit %u", rec_len, (unsigned) (bs - off));
  else
    vesk_snprintf(problem, size, "name length %u, limit %u", name_len,
                  (unsigned) (rec_len - de_header));
}

// Whether every record of a whole block of a directory (bs bytes) is
// sound, from its first to its last.
bool block_records_sound(const uint8_t *b, uint32_t bs)
{
  for (size_t off = 0; off < bs; off += rec_len_of(b + off, bs))
    if (!record_sound(b, off, bs))
      return false;
  return true;
}

// Checks one block of a directory (len bytes of it, the block's whole size
// unless the directory ends inside it) against its checksum, on volumes
// that have them; stamp is its bytes' (0 when they have none). With
// records_sound, also says whether every record of the block is sound
// (record_sound), so that a walk over it need not ask each record: a whole
// block is checked once as its bytes stand, with its checksum where the
// volume has one, and a block whose bytes were found so before (the same
// stamp, or the same bytes) is not checked again. A block with a record
// that is not sound is not refused here: the walk that meets that record
// names it, after the entries before it.
int check_dir_block(const node *dir, uint64_t block, const uint8_t *b, size_t len,
                    uint64_t stamp, bool *records_sound)
{
  const mount *m = dir->m;
  const uint32_t bs = m->block_size;
  bool sound = false;
  if (m->csum) {
    if (len < bs)
      return vesk_corrupt_value("size", len, bs, "ext2 directory %u block %llu", dir->ino,
                                (unsigned long long) block);
    // The check depends on the directory's seed, its index flag, whether
    // this is block 0 (an index root's shape) and the bytes: all in the
    // key. Only a block whose records are sound as well is remembered.
    const sound_key key{node_seed(dir),
                        (vesk_le32(dir->inode + ino_flags) & flag_index)
                            ? sound_kind::ext2_dir_block_indexed
                            : sound_kind::ext2_dir_block,
                        block};
    sound = known_sound(key, b, len, stamp);
    if (!sound) {
      dir_sum sum;
      if (dir_csum(dir, block, b, &sum))
        return vesk_errno;
      if (check_csum(vesk_le32(b + sum.at), sum.computed, "ext2 directory %u %sblock %llu",
                     dir->ino, sum.index ? "index " : "", (unsigned long long) block))
        return vesk_errno;
      sound = block_records_sound(b, bs);
      if (sound)
        remember_sound(key, b, len, stamp);
    }
  } else if (records_sound && len == bs) {
    // The records depend on the bytes alone.
    const sound_key key{0, sound_kind::ext2_dir_records, block};
    sound = known_sound(key, b, len, stamp);
    if (!sound && (sound = block_records_sound(b, bs)))
      remember_sound(key, b, len, stamp);
  }
  if (records_sound)
    *records_sound = sound;
  return vesk_err_success;
}

// An entry of a directory as walk_entries meets it. The name is not
// NUL-terminated and may be shorter than the entry says (cut by the end of
// the directory).
struct dir_entry {
  uint32_t pos;  // of its record in the directory
  const uint8_t *header;
  uint32_t rec_len;
  uint32_t ino;
  const char *name;
  size_t name_len;
  uint8_t file_type;
};

// Calls fn(entry) for each entry of a directory that has an inode and a
// name, in stored order from byte `from` (0, or the start of a record or
// of a block). A non-zero result stops the walk, a negative one as a
// failure. Returns 1 when stopped, 0 at the end or on failure (error set).
//
// The directory is read a block at a time, each block checked against its
// checksum where the volume has them. Each record is checked as Linux
// checks it (record_sound; once for a whole block as its bytes stand,
// check_dir_block): damage never carries the walk into the middle of
// other records, and never ends it quietly; the walk fails there, with
// the directory, the block, the record and the field in the message. A
// block that is a hole holds no entries: the walk goes on after it, and
// *hole keeps the first such block (UINT64_MAX while none), for the caller
// to report as damage once it has what the other blocks hold.
template <typename Fn>
int walk_entries(node *dir, uint32_t from, Fn fn, uint64_t *hole)
{
  if (read_node_inode(dir))
    return 0;
  if (vesk_le32(dir->inode + ino_flags) & flag_encrypt) {
    vesk_error(vesk_err_unsupported, "directory is encrypted");
    return 0;
  }
  const uint32_t bs = dir->m->block_size;
  const unsigned shift = dir->m->log_block + 10;
  const uint64_t size = vesk_le32(dir->inode + ino_size);
  if (from >= size)
    return 0;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf)
    return 0;
  const uint8_t *b = buf.get();
  uint64_t pos = from;
  while (pos < size) {
    const uint64_t index = pos >> shift, start = index << shift;
    uint64_t stamp;
    bool is_hole;
    vesk_ssize_t got = read_node_block(dir, index, buf.get(), &stamp, &is_hole);
    if (got < 0)
      return 0;
    if (is_hole) {
      if (*hole == UINT64_MAX)
        *hole = index;
      pos = start + bs;
      continue;
    }
    bool sound;
    if (check_dir_block(dir, index, b, (size_t) got, stamp, &sound))
      return 0;
    // Records known sound are those met from the start of the block.
    sound = sound && pos == start;
    // Bytes of the block within the directory: all of it but at its end.
    const size_t len = (size_t) got;
    for (size_t off = (size_t) (pos - start); off < len && pos < size;) {
      // A header cut by the end of the directory.
      if (len < bs && off + de_header > len)
        return 0;
      if (!sound && !record_sound(b, off, bs)) {
        char problem[80];
        record_fault(b, off, bs, problem, sizeof problem);
        vesk_corrupt("ext2 directory %u block %llu, entry at byte %llu: %s", dir->ino,
                     (unsigned long long) index, (unsigned long long) pos, problem);
        return 0;
      }
      const uint8_t *de = b + off;
      const uint32_t rec_len = rec_len_of(de, bs);
      const uint32_t ino = vesk_le32(de + de_inode);
      const uint8_t name_len = de[de_name_len];
      if (ino && name_len) {
        size_t have = len - off - de_header;
        int res = fn(dir_entry{(uint32_t) pos, de, rec_len, ino, (const char *) de + de_header,
                               name_len < have ? name_len : have, de[de_file_type]});
        if (res < 0)
          return 0;
        if (res)
          return 1;
      }
      off += rec_len;
      pos += rec_len;
    }
  }
  return 0;
}

// Whether a stored name of len bytes, read as text (up to its first NUL),
// is `want` of want_len bytes.
bool name_is(const char *name, size_t len, const char *want, size_t want_len)
{
  if (len < want_len)
    return false;
  if (len > want_len && name[want_len] != '\0')
    return false;
  return __builtin_memcmp(name, want, want_len) == 0;
}

// Directory name hashes, as the format defines them: a "legacy" hash and
// two that fold the name in blocks through half of MD4 or through TEA,
// each over signed or unsigned chars.
namespace dirhash {

enum version : unsigned {
  legacy = 0,
  half_md4 = 1,
  tea = 2,
  legacy_unsigned = 3,
  half_md4_unsigned = 4,
  tea_unsigned = 5,
};

uint32_t rol(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

int char_value(uint8_t c, bool is_signed) { return is_signed ? (int) (int8_t) c : (int) c; }

uint32_t legacy_hash(const uint8_t *name, size_t len, bool is_signed)
{
  uint32_t hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
  for (size_t i = 0; i < len; i++) {
    uint32_t hash = hash1 + (hash0 ^ (uint32_t) (char_value(name[i], is_signed) * 7152373));
    if (hash & 0x80000000u)
      hash -= 0x7fffffffu;
    hash1 = hash0;
    hash0 = hash;
  }
  return hash0 << 1;
}

// Packs the name (len bytes left of it) into num words, padded with its
// length.
void pack(const uint8_t *msg, size_t len, uint32_t *buf, int num, bool is_signed)
{
  uint32_t pad = (uint32_t) len | ((uint32_t) len << 8);
  pad |= pad << 16;
  uint32_t val = pad;
  if (len > (size_t) num * 4)
    len = (size_t) num * 4;
  for (size_t i = 0; i < len; i++) {
    val = (uint32_t) char_value(msg[i], is_signed) + (val << 8);
    if (i % 4 == 3) {
      *buf++ = val;
      val = pad;
      num--;
    }
  }
  if (--num >= 0)
    *buf++ = val;
  while (--num >= 0)
    *buf++ = pad;
}

void half_md4_round(uint32_t buf[4], const uint32_t in[8])
{
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  constexpr uint32_t k2 = 013240474631u, k3 = 015666365641u;
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
#define VESK_MD4_STEP(fn, w, x, y, z, v, s) (w += fn(x, y, z) + (v), w = rol(w, s))
  VESK_MD4_STEP(f, a, b, c, d, in[0], 3);
  VESK_MD4_STEP(f, d, a, b, c, in[1], 7);
  VESK_MD4_STEP(f, c, d, a, b, in[2], 11);
  VESK_MD4_STEP(f, b, c, d, a, in[3], 19);
  VESK_MD4_STEP(f, a, b, c, d, in[4], 3);
  VESK_MD4_STEP(f, d, a, b, c, in[5], 7);
  VESK_MD4_STEP(f, c, d, a, b, in[6], 11);
  VESK_MD4_STEP(f, b, c, d, a, in[7], 19);
  VESK_MD4_STEP(g, a, b, c, d, in[1] + k2, 3);
  VESK_MD4_STEP(g, d, a, b, c, in[3] + k2, 5);
  VESK_MD4_STEP(g, c, d, a, b, in[5] + k2, 9);
  VESK_MD4_STEP(g, b, c, d, a, in[7] + k2, 13);
  VESK_MD4_STEP(g, a, b, c, d, in[0] + k2, 3);
  VESK_MD4_STEP(g, d, a, b, c, in[2] + k2, 5);
  VESK_MD4_STEP(g, c, d, a, b, in[4] + k2, 9);
  VESK_MD4_STEP(g, b, c, d, a, in[6] + k2, 13);
  VESK_MD4_STEP(h, a, b, c, d, in[3] + k3, 3);
  VESK_MD4_STEP(h, d, a, b, c, in[7] + k3, 9);
  VESK_MD4_STEP(h, c, d, a, b, in[2] + k3, 11);
  VESK_MD4_STEP(h, b, c, d, a, in[6] + k3, 15);
  VESK_MD4_STEP(h, a, b, c, d, in[1] + k3, 3);
  VESK_MD4_STEP(h, d, a, b, c, in[5] + k3, 9);
  VESK_MD4_STEP(h, c, d, a, b, in[0] + k3, 11);
  VESK_MD4_STEP(h, b, c, d, a, in[4] + k3, 15);
#undef VESK_MD4_STEP
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

void tea_round(uint32_t buf[4], const uint32_t in[4])
{
  uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
  uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 0; n < 16; n++) {
    sum += 0x9E3779B9u;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  buf[0] += b0;
  buf[1] += b1;
}

// The hash of a name under the directory's hash version and the volume's
// seed; false for a version this driver does not know.
bool hash(unsigned v, const uint8_t seed[16], const char *text, size_t len, uint32_t *out)
{
  const auto *name = (const uint8_t *) text;
  uint32_t buf[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  uint32_t words[4];
  for (int i = 0; i < 4; i++)
    words[i] = vesk_le32(seed + 4 * i);
  if (words[0] || words[1] || words[2] || words[3])
    vesk_memcpy(buf, words, sizeof buf);
  uint32_t h;
  uint32_t in[8];
  switch (v) {
  case legacy:
  case legacy_unsigned:
    h = legacy_hash(name, len, v == legacy);
    break;
  case half_md4:
  case half_md4_unsigned:
    for (size_t at = 0; at < len; at += 32) {
      pack(name + at, len - at, in, 8, v == half_md4);
      half_md4_round(buf, in);
    }
    h = buf[1];
    break;
  case tea:
  case tea_unsigned:
    for (size_t at = 0; at < len; at += 16) {
      pack(name + at, len - at, in, 4, v == tea);
      tea_round(buf, in);
    }
    h = buf[0];
    break;
  default:
    return false;
  }
  h &= ~1u;
  // The top value marks the end of a listing in the format's readers.
  if (h == 0xfffffffeu)
    h = 0xfffffffcu;
  *out = h;
  return true;
}

}  // namespace dirhash

// One block of a directory, whole, checked against its checksum; with
// records_sound, whether its records are all known sound (check_dir_block).
bool read_dir_block(node *dir, uint64_t block, uint8_t *buf, bool *records_sound = nullptr)
{
  uint32_t bs = dir->m->block_size;
  uint64_t size = vesk_le32(dir->inode + ino_size);
  if (block >= size / bs)
    return false;
  uint64_t stamp;
  return read_node_block(dir, block, buf, &stamp) == (vesk_ssize_t) bs
         && check_dir_block(dir, block, buf, bs, stamp, records_sound) == vesk_err_success;
}

// The index pairs at `at` of an index block: limit and count, then count
// pairs, the first of which carries no hash. Picks the pair for `hash`
// (the last whose hash is not above it) and stores its index; false when
// the header does not fit the block.
bool dx_pick(const uint8_t *b, size_t at, uint32_t block_size, uint32_t hash, unsigned *pick,
             unsigned *count)
{
  if (at + dx_entry_size > block_size)
    return false;
  unsigned limit = vesk_le16(b + at), n = vesk_le16(b + at + 2);
  if (n == 0 || n > limit || at + (size_t) limit * dx_entry_size > block_size)
    return false;
  unsigned lo = 1, hi = n;
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    if (vesk_le32(b + at + (size_t) mid * dx_entry_size) > hash)
      hi = mid;
    else
      lo = mid + 1;
  }
  *pick = lo - 1;
  *count = n;
  return true;
}

// Looks the name up in a leaf block of entries (sound: its records are
// known sound); a node, or null (also where a damaged record ends the
// block before the name).
node *leaf_find(node *dir, const uint8_t *b, bool sound, const char *name, size_t name_len,
                int *kind)
{
  uint32_t bs = dir->m->block_size;
  for (size_t pos = 0; pos < bs;) {
    // A damaged record: the scan of the whole directory says where.
    if (!sound && !record_sound(b, pos, bs))
      return nullptr;
    unsigned rec_len = rec_len_of(b + pos, bs);
    unsigned n = b[pos + de_name_len];
    if (vesk_le32(b + pos + de_inode) && n == name_len
        && __builtin_memcmp(b + pos + de_header, name, n) == 0) {
      node *found = entry_node(dir, vesk_le32(b + pos + de_inode), kind);
      if (found && *kind == vesk_fshelp_kind_skip) {
        vesk_free(found);
        return nullptr;
      }
      return found;
    }
    pos += rec_len;
  }
  return nullptr;
}

// Finds a name through a directory's hash index: the root, at most two
// index blocks and the leaf the hash leads to (and the leaves after it
// while their first hash continues a run of equal hashes). Null when the
// index does not lead to the name, for whatever reason: the caller then
// reads the directory whole, so a damaged index hides nothing.
node *index_find(node *dir, const char *name, int *kind)
{
  mount *m = dir->m;
  uint32_t bs = m->block_size;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(bs));
  if (!buf || !read_dir_block(dir, 0, buf.get()))
    return nullptr;
  uint8_t *b = buf.get();
  const uint8_t *info = b + dx_root_info;
  unsigned version = info[dx_info_hash_version];
  unsigned levels = info[dx_info_levels];
  if (vesk_le32(info) != 0 || info[dx_info_length] != dx_info_size || levels > dx_max_levels)
    return nullptr;
  if (version <= dirhash::tea && (sb32(m, sb_flags) & sb_flag_unsigned_hash))
    version += dirhash::legacy_unsigned;
  size_t len = vesk_strlen(name);
  uint32_t hash;
  if (len == 0 || len > 255 || !dirhash::hash(version, m->sb + sb_hash_seed, name, len, &hash))
    return nullptr;

  size_t at = dx_root_info + dx_info_size;
  for (unsigned level = 0;; level++) {
    unsigned pick, count;
    if (!dx_pick(b, at, bs, hash, &pick, &count))
      return nullptr;
    if (level < levels) {
      uint32_t child = vesk_le32(b + at + (size_t) pick * dx_entry_size + 4);
      if (!read_dir_block(dir, child, b))
        return nullptr;
      at = dx_node_entries;
      continue;
    }
    // The last index level: its pair's leaf, then the leaves of the pairs
    // after it whose hash continues this one (the low bit marks a run of
    // equal hashes split across leaves).
    vesk_unique_ptr<uint8_t> leaf((uint8_t *) vesk_malloc(bs));
    if (!leaf)
      return nullptr;
    for (unsigned i = pick; i < count; i++) {
      const uint8_t *pair = b + at + (size_t) i * dx_entry_size;
      if (i > pick && (vesk_le32(pair) & ~1u) != hash)
        break;
      bool sound;
      if (!read_dir_block(dir, vesk_le32(pair + 4), leaf.get(), &sound))
        return nullptr;
      if (node *n = leaf_find(dir, leaf.get(), sound, name, len, kind))
        return n;
      if (i + 1 < count && !(vesk_le32(pair + dx_entry_size) & 1))
        break;
    }
    return nullptr;
  }
}

// Looks a name up entry by entry, from where the last lookup in the
// directory found its name (the shared resume hint). Only the entry found
// becomes a node; an entry that records no file type still has its inode
// read on the way, as its kind decides whether it can match.
//
// A resumed walk starts at the start of the block that holds the hinted
// entry, as records never cross a block: it then follows the block's
// records as they stand now, so an entry deleted since (merged into the
// record before it, its bytes left in place) is not met where it was, and
// the hint is dropped.
int scan_find(node *dir, const char *want, node **found, int *kind)
{
  *found = nullptr;
  mount *m = dir->m;
  const size_t want_len = vesk_strlen(want);
  const uint32_t block_mask = ~(m->block_size - 1);
  auto key = vesk_fs_internal::hint_dir_of(
      "ext2", m->disk, vesk_le64(m->sb + sb_uuid) ^ vesk_le64(m->sb + sb_uuid + 8), dir->ino);
  uint64_t hole = UINT64_MAX;
  int err = vesk_fs_internal::hinted_scan(key, [&](uint64_t from, uint64_t,
                                                   vesk_fs_internal::hint_search &search) {
    walk_entries(
        dir, (uint32_t) from,
        [&](const dir_entry &e) {
          uint64_t fp = vesk_fs_internal::fingerprint(e.header, de_header);
          fp = vesk_fs_internal::fingerprint(e.name, e.name_len, fp);
          vesk_fs_internal::hint_entry at{e.pos & block_mask, (uint64_t) e.pos + e.rec_len, fp,
                                          0};
          return search.visit(at, [&] {
            if (!name_is(e.name, e.name_len, want, want_len))
              return 0;
            int k;
            node *n = entry_node(dir, e.ino, &k);
            if (!n)
              return -1;
            // An inode of a type no system writes: not a name the walk can take.
            if (k == vesk_fshelp_kind_skip) {
              vesk_free(n);
              return 0;
            }
            *found = n;
            *kind = k;
            return 1;
          }) ? 1 : 0;
        },
        &hole);
    return vesk_errno;
  });
  // A name not found in a directory with a hole may have been in it.
  if (!err && !*found && hole != UINT64_MAX)
    return hole_error(dir, hole);
  return err;
}

// The path walk's lookup: through the hash index when the directory has
// one, else (or when the index misses) entry by entry.
int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  *found = nullptr;
  if (read_node_inode(dir))
    return vesk_errno;
  uint32_t flags = vesk_le32(dir->inode + ino_flags);
  if ((flags & flag_index) && !(flags & flag_encrypt)) {
    if (node *n = index_find(dir, name, kind)) {
      *found = (vesk_fshelp_node_t) n;
      return vesk_err_success;
    }
    vesk_errno = vesk_err_success;
    vesk_dprintf("ext2", "hash index of directory %u does not lead to `%s'; reading it whole\n",
                 dir->ino, name);
  }
  node *n = nullptr;
  int err = scan_find(dir, name, &n, kind);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

// A directory listing. Every entry is reported with its inode's
// modification time, and those inodes lie all over the inode tables (a
// hashed directory stores its entries in hash order). So the entries are
// taken in batches: each batch's inodes are read in the order of their
// numbers, a stretch of inode table at a time, and the batch is then
// reported in stored order. The first batch is one entry (a probe stops at
// the first entry: it reads one inode); the others are as large as a few
// megabytes of memory allow, so that even a directory of a few hundred
// thousand entries passes over its inode table once.
class lister {
 public:
  lister(node *dir, vesk_fs_dir_hook_t hook, void *hook_data)
      : dir_(dir), m_(dir->m), hook_(hook), hook_data_(hook_data)
  {
  }

  // Returns with the error state of the listing.
  void run()
  {
    uint64_t hole = UINT64_MAX;
    int stopped = walk_entries(
        dir_, 0,
        [&](const dir_entry &e) { return add(e.ino, e.name, e.name_len, e.file_type) ? 0 : -1; },
        &hole);
    if (stopped || done_)
      return;
    // The entries gathered before the walk ended, then the walk's error,
    // or else a hole met among the directory's blocks, or else the first
    // inode refused as damaged.
    if (vesk_errno == vesk_err_success && hole != UINT64_MAX)
      hole_error(dir_, hole);
    vesk::saved_error e;
    e.take();
    report();
    if (done_)
      return;
    if (e.code || !damaged_.code)
      e.restore();
    else
      damaged_.restore();
  }

 private:
  static constexpr unsigned max_batch = 262144;
  static constexpr size_t max_names = 4 * 1024 * 1024;
  static constexpr uint32_t max_window = 256 * 1024;

  struct entry {
    uint32_t ino;
    uint32_t name_at;
    uint8_t file_type;
    uint8_t state;  // unread, read_ok or unreadable
    uint8_t kind;   // from the inode's mode, once read
    int64_t mtime;
  };
  enum : uint8_t { unread, read_ok, unreadable };

  // Adds an entry; reports the batch when it is full. False when the
  // listing ends here (stopped by the hook, failed, or out of memory).
  bool add(uint32_t ino, const char *name, size_t name_len, uint8_t file_type)
  {
    // The name as text: up to its first NUL.
    size_t text = 0;
    while (text < name_len && name[text])
      text++;
    name_len = text;
    size_t len = name_len + 1;
    if (count_ == room_ && !grow())
      return false;
    if (names_used_ + len > names_room_ && !grow_names(len))
      return false;
    vesk_memcpy(names_.get() + names_used_, name, name_len);
    names_.get()[names_used_ + name_len] = '\0';
    entries_.get()[count_++] = {ino, (uint32_t) names_used_, file_type, unread, 0, 0};
    names_used_ += len;
    if (count_ >= batch_ || names_used_ >= max_names) {
      report();
      if (done_)
        return false;
      batch_ = max_batch;
    }
    return true;
  }

  bool grow()
  {
    unsigned room = room_ ? room_ * 2 : 16;
    if (room > max_batch)
      room = max_batch;
    auto *e = (entry *) vesk_malloc(room * sizeof(entry));
    auto *order = (uint32_t *) vesk_malloc(room * sizeof(uint32_t));
    if (!e || !order) {
      vesk_free(e);
      vesk_free(order);
      return false;
    }
    if (count_)
      vesk_memcpy(e, entries_.get(), count_ * sizeof(entry));
    entries_.reset(e);
    order_.reset(order);
    room_ = room;
    return true;
  }

  bool grow_names(size_t len)
  {
    size_t room = names_room_ ? names_room_ * 2 : 4096;
    while (room < names_used_ + len)
      room *= 2;
    auto *n = (char *) vesk_malloc(room);
    if (!n)
      return false;
    if (names_used_)
      vesk_memcpy(n, names_.get(), names_used_);
    names_.reset(n);
    names_room_ = room;
    return true;
  }

  // Reads the batch's inodes, then hands its entries to the hook in order.
  void report()
  {
    read_inodes();
    if (!damaged_.code && batch_damaged_.code)
      damaged_ = batch_damaged_;
    entry *e = entries_.get();
    for (unsigned i = 0; i < count_ && !done_; i++) {
      struct vesk_dir_entry_info info = {};
      // The kind the inode's mode says, once it is read (an entry's file
      // type that disagrees gives way to it); the entry's file type while
      // the inode cannot be read.
      int kind;
      if (e[i].state == read_ok) {
        kind = e[i].kind;
      } else if (e[i].file_type) {
        kind = kind_of_file_type(e[i].file_type);
      } else {
        // The kind was to come from an inode that cannot be read: the
        // listing ends here, with that inode's error.
        failed_.restore();
        done_ = true;
        break;
      }
      info.is_dir = kind == vesk_fshelp_kind_dir;
      if (e[i].state == read_ok) {
        info.has_mtime = 1;
        info.mtime = e[i].mtime;
      }
      if (hook_(names_.get() + e[i].name_at, &info, hook_data_))
        done_ = true;
    }
    count_ = 0;
    names_used_ = 0;
  }

  void keep(entry &e, const uint8_t *inode, int64_t mtime)
  {
    e.state = read_ok;
    e.kind = (uint8_t) kind_of_mode(inode);
    e.mtime = mtime;
  }

  // A failed read: the first one, in stored order, of an entry whose kind
  // depends on it is the error the listing ends with. An inode that cannot
  // be read for damage (it, or its group's descriptor, fails its checksum,
  // or it lies past the end of a volume cut short) leaves its entry without
  // a time as a failed read does, and the first such failure is the
  // listing's error after its last entry.
  void lost(entry &e, unsigned index)
  {
    e.state = unreadable;
    vesk::saved_error err;
    err.take();
    if (!e.file_type && index < failed_index_) {
      failed_index_ = index;
      failed_ = err;
    }
    if (vesk_entry_error_is_damage(err.code) && !damaged_.code && index < damaged_index_) {
      damaged_index_ = index;
      batch_damaged_ = err;
    }
  }

  void read_inodes()
  {
    entry *e = entries_.get();
    uint32_t *order = order_.get();
    for (unsigned i = 0; i < count_; i++)
      order[i] = i;
    std::sort(order, order + count_, [e](uint32_t a, uint32_t b) { return e[a].ino < e[b].ino; });
    failed_index_ = UINT32_MAX;
    damaged_index_ = UINT32_MAX;
    batch_damaged_.code = 0;
    // The bytes of an inode a stretch must hold: all of them when their
    // checksum is checked.
    const size_t whole = m_->inode_csum && m_->inode_size > inode_read_size ? m_->inode_size
                                                                           : inode_read_size;

    const uint32_t bs = m_->block_size;
    const uint32_t per_block = bs / m_->inode_size;
    const uint32_t table_blocks = (m_->inodes_per_group + per_block - 1) / per_block;
    uint32_t group = UINT32_MAX;
    uint64_t table = 0;
    bool table_ok = false;
    for (unsigned k = 0; k < count_; k++) {
      entry &x = e[order[k]];
      if (x.ino > m_->inodes_count) {
        // Past the volume's inodes: no group of it holds this one.
        vesk_corrupt("ext2 inode %u: number out of range 1 to %u", x.ino, m_->inodes_count);
        lost(x, order[k]);
        continue;
      }
      uint32_t g = (x.ino - 1) / m_->inodes_per_group;
      uint32_t index = (x.ino - 1) % m_->inodes_per_group;
      if (g != group) {
        group = g;
        uint8_t desc[gd_read_size];
        table_ok = read_group_desc(m_, g, desc) == vesk_err_success;
        vesk_errno = vesk_err_success;
        table = inode_table(m_, desc);
      }
      uint64_t block = table + index / per_block;
      uint32_t offset = m_->inode_size * (index % per_block);
      if (table_ok && !(block >= win_block_ && block - win_block_ < win_blocks_)) {
        // A new stretch: from this block on, as far as the inodes of this
        // group still wanted lie within the window's reach.
        uint32_t first = index / per_block;
        uint32_t last = first;
        uint32_t reach = max_window / bs ? max_window / bs : 1;
        for (unsigned j = k + 1; j < count_; j++) {
          const entry &y = e[order[j]];
          if ((y.ino - 1) / m_->inodes_per_group != g)
            break;
          uint32_t b = ((y.ino - 1) % m_->inodes_per_group) / per_block;
          if (b - first >= reach)
            break;
          last = b;
        }
        if (last >= table_blocks)
          last = first;
        load_window(block, last - first + 1);
      }
      size_t at = block >= win_block_ && block - win_block_ < win_blocks_
                      ? (size_t) (block - win_block_) * bs + offset
                      : SIZE_MAX;
      if (at != SIZE_MAX && at + whole <= (size_t) win_blocks_ * bs) {
        // The window is one large read, straight from the disk: no stamp.
        if (!m_->inode_csum
            || check_inode(m_, x.ino, window_.get() + at, 0) == vesk_err_success)
          keep(x, window_.get() + at, inode_mtime(window_.get() + at, (size_t) m_->inode_size));
        else
          lost(x, order[k]);
        continue;
      }
      // Not in a stretch read whole: the inode on its own.
      uint8_t inode[inode_read_size];
      uint32_t extra;
      if (read_inode(m_, x.ino, inode) == vesk_err_success
          && read_inode_mtime_extra(m_, x.ino, &extra) == vesk_err_success)
        keep(x, inode, inode_mtime(inode, extra));
      else
        lost(x, order[k]);
    }
  }

  void load_window(uint64_t block, uint32_t blocks)
  {
    win_blocks_ = 0;
    size_t bytes = (size_t) blocks * m_->block_size;
    if (bytes > window_room_) {
      window_.reset((uint8_t *) vesk_malloc(bytes));
      window_room_ = window_ ? bytes : 0;
      if (!window_) {
        vesk_errno = vesk_err_success;
        return;
      }
    }
    if (read_at_block(m_, block, 0, bytes, window_.get()) != vesk_err_success) {
      vesk_errno = vesk_err_success;
      return;
    }
    win_block_ = block;
    win_blocks_ = blocks;
  }

  node *dir_;
  mount *m_;
  vesk_fs_dir_hook_t hook_;
  void *hook_data_;
  bool done_ = false;
  unsigned batch_ = 1;
  unsigned count_ = 0, room_ = 0;
  vesk_unique_ptr<entry> entries_;
  vesk_unique_ptr<uint32_t> order_;
  vesk_unique_ptr<char> names_;
  size_t names_used_ = 0, names_room_ = 0;
  vesk_unique_ptr<uint8_t> window_;
  size_t window_room_ = 0;
  uint64_t win_block_ = 0;
  uint32_t win_blocks_ = 0;
  uint32_t failed_index_ = UINT32_MAX;
  vesk::saved_error failed_;
  uint32_t damaged_index_ = UINT32_MAX;
  vesk::saved_error batch_damaged_, damaged_;
};

void list_dir(node *dir, vesk_fs_dir_hook_t hook, void *hook_data)
{
  lister(dir, hook, hook_data).run();
}

}  // namespace vesk::ext2
