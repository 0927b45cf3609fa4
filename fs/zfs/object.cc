// Objects and ZAP: dnodes loaded through a one-block cache, an object's
// data blocks found through its tree of block pointers, and name lookups
// and walks over micro and fat ZAP objects.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "zfs.h"

#include <cstring>

namespace vesk::zfs {
namespace {

// Indirect blocks of 1 KiB to 128 KiB; trees no deeper than 2^64 bytes
// of 512-byte blocks need.
constexpr unsigned min_indblkshift = 10;
// block_hold rejects any dnode whose level count or indirect shift falls outside these bounds
// before it computes a shift of e times the level.
constexpr unsigned max_indblkshift = 17;
constexpr unsigned max_levels = 16;

// The first eight bytes of a ZAP block give its kind: zfs_zap_lookup and the iterators pick the
// micro or the fat walk by comparing block 0 against these, and open_leaf expects zbt_leaf there.
constexpr uint64_t zbt_micro = 0x8000000000000003ull;
constexpr uint64_t zbt_header = 0x8000000000000001ull;
constexpr uint64_t zbt_leaf = 0x8000000000000000ull;
// fat_header checks zap_magic at zh_magic in block 0; open_leaf checks leaf_magic at lh_magic in
// each leaf.
constexpr uint64_t zap_magic = 0x2F52AB2ABull;
constexpr uint32_t leaf_magic = 0x2AB1EAF;

// Micro ZAP.
constexpr size_t mzap_entry = 64;
// Offsets inside one 64-byte entry. Slot 0 of the block is not an entry, so micro_lookup and
// zfs_micro_zap_iterate start at offset 64.
constexpr size_t mze_value = 0;
constexpr size_t mze_cd = 8;
constexpr size_t mze_name = 14;
// A name that fills all 50 bytes has no NUL, so every reader stops at this length as well as at a
// zero byte.
constexpr size_t mze_name_len = 50;
static_assert(mze_name + mze_name_len == mzap_entry);

// Fat ZAP header.
constexpr size_t zh_magic = 8;
// A nonzero count of table blocks means the pointer table lives outside block 0, which fat_header
// refuses.
constexpr size_t zh_ptrtbl_numblks = 24;
// Log2 of the entry count of the table embedded in block 0.
constexpr size_t zh_ptrtbl_shift = 32;
// Seeds zap_hash; fat_header refuses zero.
constexpr size_t zh_salt = 80;

// Fat ZAP leaf.
constexpr size_t leaf_header = 48;
constexpr size_t lh_magic = 24;
constexpr size_t lh_prefix_len = 32;
// Every chunk after the leaf's hash table is 24 bytes. An array chunk keeps 21 data bytes from
// byte 1 and the next chunk's number at la_next.
constexpr size_t chunk_size = 24;
constexpr size_t array_bytes = 21;
constexpr size_t la_next = 22;
// The first byte of a chunk that holds an entry rather than array data.
constexpr uint8_t chunk_entry = 252;
// Ends a hash bucket's chain of entry chunks.
constexpr uint16_t chain_end = 0xFFFF;
constexpr size_t le_intlen = 1;
constexpr size_t le_next = 2;
constexpr size_t le_name_chunk = 4;
constexpr size_t le_name_numints = 6;
constexpr size_t le_value_chunk = 8;
constexpr size_t le_value_numints = 10;
constexpr size_t le_hash = 16;

// Counts right shifts until zero, so log2_floor(4096) is 12, and both 0 and 1 give 0.
unsigned log2_floor(uint64_t v)
{
  unsigned r = 0;
  while (v >>= 1)
    r++;
  return r;
}

// Folds ASCII letters only; other bytes pass unchanged.
char upper(char c)
{
  return c >= 'a' && c <= 'z' ? (char) (c - 'a' + 'A') : c;
}

// Compares exactly len bytes and never looks for a NUL, so callers must already know the lengths
// agree.
bool same_name(const char *stored, size_t len, const char *want, int case_insensitive)
{
  for (size_t i = 0; i < len; i++) {
    char a = stored[i], b = want[i];
    if (case_insensitive ? upper(a) != upper(b) : a != b)
      return false;
  }
  return true;
}

// Filled on first use by crc64_init; entry 0 is always zero, so emptiness is judged by entry 128.
uint64_t crc64_table[256];

void crc64_init()
{
  // For i = 128 the value shifts right seven times to 1, and the eighth step XORs in the constant,
  // so entry 128 is nonzero once the table is built.
  if (crc64_table[128])
    return;
  for (unsigned i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int k = 0; k < 8; k++)
      c = (c >> 1) ^ ((c & 1) ? 0xC96C5795D7870F42ull : 0);
    crc64_table[i] = c;
  }
}

// A fat ZAP's block 0 and leaves: the geometry they share.
struct fat_zap {
  // Block 0 itself; table_entry reads the pointer table from its second half.
  const uint8_t *header;
  int little;
  size_t block_size;
  // Computed before the size check, but open_leaf only runs after fat_header succeeds, and by then
  // block_size is at least 48, so bs - 5 cannot wrap.
  unsigned bs;       // log2 of the block size
  unsigned shift;    // pointer table: 2^shift entries
  uint64_t salt;
};

// Fills fz from block 0 and checks, in order, the magic, the salt, that the table is embedded, the
// minimum size, that block 0 is whole and the table shift. It returns the error code, or success.
int fat_header(const zfs_object *zap, const uint8_t *block0, size_t size0, int little,
               fat_zap *fz)
{
  fz->header = block0;
  fz->little = little;
  fz->block_size = (size_t) dnode_block_size(zap);
  if (get64(block0 + zh_magic, little) != zap_magic)
    return vesk_corrupt("bad ZAP magic");
  fz->salt = get64(block0 + zh_salt, little);
  if (fz->salt == 0)
    return vesk_corrupt("bad ZAP salt");
  if (get64(block0 + zh_ptrtbl_numblks, little) != 0)
    return vesk_error(vesk_err_unsupported, "external pointer tables not supported");
  fz->bs = log2_floor(fz->block_size);
  if (fz->block_size < 48)
    return vesk_corrupt("ZAP leaf is too small");
  // The embedded table fills at most the second half of block 0.
  uint64_t shift = get64(block0 + zh_ptrtbl_shift, little);
  // With block 0 at least one block long, every table_entry read below stays inside it.
  if (size0 < fz->block_size)
    return vesk_corrupt("ZAP header block of %llu bytes, block size %llu",
                        (unsigned long long) size0, (unsigned long long) fz->block_size);
  // 2^shift entries of 8 bytes must fit in half a block, which is block_size / 16. A 16 KiB block
  // gives 1024 and max_shift 10, and 1024 entries fill exactly the second 8 KiB.
  const unsigned max_shift = log2_floor(fz->block_size / 16);
  if (shift > max_shift)
    return vesk_corrupt_value("pointer table shift", shift, max_shift, "fat ZAP of %llu-byte blocks",
                              (unsigned long long) fz->block_size);
  fz->shift = (unsigned) shift;
  return vesk_err_success;
}

// Entry k lies at block_size / 2 + 8k. With 16 KiB blocks, entry 3 is at byte 8216.
uint64_t table_entry(const fat_zap *fz, uint64_t k)
{
  return get64(fz->header + fz->block_size / 2 + 8 * k, fz->little);
}

// A leaf block checked for type and magic, with its chunk count.
struct leaf_view {
  const uint8_t *block;
  int little;
  // Two-byte bucket heads that follow the 48-byte leaf header.
  size_t nhash;
  // Number of 24-byte chunks after the bucket table.
  size_t nchunks;
  // Byte offset of chunk 0 within the leaf.
  size_t chunk0;

  const uint8_t *chunk(size_t i) const { return block + chunk0 + chunk_size * i; }
};

// Works from the power of two at or below the block size. With bs 14 there are 512 buckets, chunk
// 0 sits at 48 + 1024 = 1072, and (16384 - 1024) / 24 - 2 = 638 chunks. The 2 subtracted is the
// 48-byte header, so the last chunk ends exactly at 16384.
int open_leaf(const fat_zap *fz, const uint8_t *block, size_t size, int little, leaf_view *lv)
{
  if (size < fz->block_size)
    return vesk_corrupt("ZAP leaf of %llu bytes, block size %llu", (unsigned long long) size,
                        (unsigned long long) fz->block_size);
  if (get64(block, little) != zbt_leaf)
    return vesk_corrupt("invalid leaf type");
  if (get32(block + lh_magic, little) != leaf_magic)
    return vesk_corrupt("invalid leaf magic");
  lv->block = block;
  lv->little = little;
  lv->nhash = (size_t) 1 << (fz->bs - 5);
  lv->chunk0 = leaf_header + 2 * lv->nhash;
  size_t total = (size_t) 1 << fz->bs;
  int64_t n = (int64_t) ((total - 2 * lv->nhash) / chunk_size) - 2;
  lv->nchunks = n > 0 ? (size_t) n : 0;
  return vesk_err_success;
}

// Copies `len` bytes of the array that starts at chunk `first`; false when
// the chain leaves the leaf.
bool read_array(const leaf_view &lv, uint16_t first, size_t len, uint8_t *out)
{
  // Each pass adds at least one byte to done, so the loop ends even when a chain points back on
  // itself.
  size_t done = 0;
  uint16_t at = first;
  while (done < len) {
    if (at >= lv.nchunks)
      return false;
    const uint8_t *c = lv.chunk(at);
    size_t piece = len - done < array_bytes ? len - done : array_bytes;
    vesk_memcpy(out + done, c + 1, piece);
    done += piece;
    at = get16(c + la_next, lv.little);
  }
  return true;
}

// Compares the stored name with `name` and its NUL, chunk by chunk.
bool leaf_name_equal(const leaf_view &lv, const uint8_t *entry, const char *name,
                     int case_insensitive)
{
  // The stored count includes the NUL: "abc" needs 4 bytes in one chunk. Comparing that NUL also
  // rejects a stored name that merely begins with `name`.
  size_t len = vesk_strlen(name) + 1;
  if (get16(entry + le_name_numints, lv.little) != len)
    return false;
  size_t done = 0;
  uint16_t at = get16(entry + le_name_chunk, lv.little);
  while (done < len) {
    if (at >= lv.nchunks)
      return false;
    const uint8_t *c = lv.chunk(at);
    size_t piece = len - done < array_bytes ? len - done : array_bytes;
    if (!same_name((const char *) c + 1, piece, name + done, case_insensitive))
      return false;
    done += piece;
    at = get16(c + la_next, lv.little);
  }
  return true;
}

// Finds `name` in a single leaf, returning success with *value set, a not-found error, or a
// corruption error.
int leaf_lookup(const fat_zap *fz, const leaf_view &lv, uint64_t hash, const char *name,
                uint64_t *value, int case_insensitive)
{
  unsigned prefix = get16(lv.block + lh_prefix_len, lv.little);
  // The leaf's prefix bits are skipped, and the next bs - 5 bits pick the bucket. With bs 14 and
  // prefix 2, used is 11, hash >> 53 is masked to 511, and the result is the hash's top bits 3
  // through 11.
  unsigned used = (fz->bs - 5) + prefix;
  if (used > 64)
    return vesk_corrupt_value("prefix length", prefix, 64 - (fz->bs - 5), "ZAP leaf");
  uint64_t bucket = (used == 64 ? hash : hash >> (64 - used)) & (lv.nhash - 1);
  uint16_t at = get16(lv.block + leaf_header + 2 * bucket, lv.little);
  // A chain visits each chunk once at most.
  for (size_t steps = 0; at != chain_end; steps++) {
    // A chain longer than the leaf's chunk count must revisit a chunk, so the step count ends a
    // loop.
    if (at >= lv.nchunks || steps >= lv.nchunks)
      return vesk_corrupt("invalid chunk number");
    const uint8_t *e = lv.chunk(at);
    if (e[0] != chunk_entry)
      return vesk_corrupt("invalid chunk entry");
    // Names are compared only when the full 64-bit hash matches.
    if (get64(e + le_hash, lv.little) == hash) {
      vesk_dprintf(debug_class, "fzap: length %d\n", (int) get16(e + le_name_numints, lv.little));
      if (leaf_name_equal(lv, e, name, case_insensitive)) {
        uint16_t vchunk = get16(e + le_value_chunk, lv.little);
        // Accepts a single 8-byte integer, which it reads as big-endian.
        if (e[le_intlen] != 8 || get16(e + le_value_numints, lv.little) != 1
            || vchunk >= lv.nchunks)
          return vesk_corrupt("invalid leaf chunk entry");
        *value = vesk_be64(lv.chunk(vchunk) + 1);
        return vesk_err_success;
      }
    }
    at = get16(e + le_next, lv.little);
  }
  return vesk_error(vesk_err_not_found, "file `%s' not found", name);
}

// Block 0 gives the salt and the table, the top shift bits of the name's hash choose the table
// entry, and that entry names the one leaf searched.
int fat_lookup(const zfs_object *zap, const uint8_t *block0, size_t size0, int little,
               const char *name, uint64_t *value, zfs_pool *pool, int case_insensitive)
{
  fat_zap fz;
  int err = fat_header(zap, block0, size0, little, &fz);
  if (err)
    return err;
  uint64_t hash = zap_hash(fz.salt, name, case_insensitive);
  // A table of one entry uses index 0; this also keeps the shift below 64.
  uint64_t index = fz.shift ? hash >> (64 - fz.shift) : 0;
  uint64_t blkid = table_entry(&fz, index);
  uint8_t *leaf;
  int leaf_little;
  size_t size;
  err = zfs_object_block_read(zap, blkid, &leaf, &leaf_little, &size, pool);
  if (err)
    return err;
  // Frees the leaf copy on every return below.
  vesk_unique_ptr<uint8_t> owner(leaf);
  leaf_view lv;
  err = open_leaf(&fz, leaf, size, leaf_little, &lv);
  if (err)
    return err;
  return leaf_lookup(&fz, lv, hash, name, value, case_insensitive);
}

int micro_lookup(const uint8_t *block, size_t size, int little, const char *name,
                 uint64_t *value, int case_insensitive)
{
  size_t want = vesk_strlen(name);
  // Names longer than 50 bytes cannot be stored, so the loop is skipped; only whole 64-byte
  // entries inside the block are read.
  for (size_t at = mzap_entry; want <= mze_name_len && at + mzap_entry <= size; at += mzap_entry) {
    const char *n = (const char *) block + at + mze_name;
    size_t len = 0;
    while (len < mze_name_len && n[len])
      len++;
    // An empty name never matches, and neither do free slots; the first match wins.
    if (len == want && len && same_name(n, len, name, case_insensitive)) {
      *value = get64(block + at + mze_value, little);
      return vesk_err_success;
    }
  }
  return vesk_error(vesk_err_not_found, "file `%s' not found", name);
}

// Calls the hook with each entry of every leaf, each leaf once.
int fat_iterate(const zfs_object *zap, const uint8_t *block0, size_t size0, int little,
                size_t name_elem, zap_hook hook, void *data, zfs_pool *pool)
{
  // A bad header returns 0 with the error left set, as a walk that found nothing would.
  fat_zap fz;
  if (fat_header(zap, block0, size0, little, &fz))
    return 0;
  // At most block_size / 16 entries, as fat_header bounds shift.
  const uint64_t entries = (uint64_t) 1 << fz.shift;
  // Leaves already walked; a table holds at most block_size / 16 entries.
  vesk_unique_ptr<uint64_t> seen((uint64_t *) vesk_malloc(entries * sizeof(uint64_t)));
  if (!seen)
    return 0;
  size_t nseen = 0;
  for (uint64_t k = 0; k < entries; k++) {
    uint64_t blkid = table_entry(&fz, k);
    bool again = false;
    // Entries naming one leaf sit side by side; look back at all of them.
    for (size_t i = nseen; i-- > 0 && !again;)
      again = seen.get()[i] == blkid;
    if (again)
      continue;
    seen.get()[nseen++] = blkid;
    uint8_t *leaf;
    int leaf_little;
    size_t size;
    // A leaf that cannot be read or opened is skipped and its error cleared, so the walk goes on
    // with the remaining table entries.
    if (zfs_object_block_read(zap, blkid, &leaf, &leaf_little, &size, pool)) {
      vesk_errno = vesk_err_success;
      continue;
    }
    vesk_unique_ptr<uint8_t> owner(leaf);
    leaf_view lv;
    if (open_leaf(&fz, leaf, size, leaf_little, &lv)) {
      vesk_errno = vesk_err_success;
      continue;
    }
    for (size_t c = 0; c < lv.nchunks; c++) {
      const uint8_t *e = lv.chunk(c);
      if (e[0] != chunk_entry)
        continue;
      // Counts are in name_elem units for the name and intsize units for the values.
      size_t name_len = get16(e + le_name_numints, lv.little);
      size_t nvalues = get16(e + le_value_numints, lv.little);
      size_t intsize = e[le_intlen];
      size_t name_bytes = name_len * name_elem;
      // An array longer than the leaf's chunks could hold is damage.
      if (name_bytes > lv.nchunks * array_bytes || nvalues * intsize > lv.nchunks * array_bytes)
        continue;
      // The extra byte keeps the allocation nonzero and leaves room for the NUL written after the
      // name.
      vesk_unique_ptr<uint8_t> name((uint8_t *) vesk_malloc(name_bytes + 1));
      vesk_unique_ptr<uint8_t> value((uint8_t *) vesk_malloc(nvalues * intsize + 1));
      if (!name || !value)
        return 0;
      // An entry whose chain runs off the leaf is skipped, not treated as fatal.
      if (!read_array(lv, get16(e + le_name_chunk, lv.little), name_bytes, name.get())
          || !read_array(lv, get16(e + le_value_chunk, lv.little), nvalues * intsize,
                         value.get()))
        continue;
      name.get()[name_bytes] = 0;
      // A nonzero hook result stops the walk and returns 1.
      if (hook(name.get(), name_len, value.get(), nvalues, intsize, data))
        return 1;
    }
  }
  // Reaching the end returns whatever error is still set.
  return vesk_errno;
}

// Carries the caller's u64 hook and data through fat_iterate's single data pointer.
struct u64_adapter {
  zap_u64_hook hook;
  void *data;
};

// Entries whose value is not one 8-byte integer are skipped by returning 0, which keeps the walk
// going; the value is read as big-endian.
int pass_u64(const void *name, size_t, const void *value, size_t nvalues, size_t intsize,
             void *data)
{
  auto *a = (u64_adapter *) data;
  if (intsize != 8 || nvalues != 1)
    return 0;
  return a->hook((const char *) name, vesk_be64(value), a->data);
}

// An indirect block through the mount's cache: it stays the cache's until
// the mount ends or the entry is replaced (the least recently used goes).
int indirect_read(const uint8_t *bp, int little, const uint8_t **buf, size_t *size,
                  zfs_pool *pool)
{
  // Looks for a slot holding the same block pointer in the same byte order. Along the way it picks
  // an empty slot or the one with the smallest use stamp as the victim.
  indirect_entry *slot = &pool->indirect[0];
  for (indirect_entry &e : pool->indirect) {
    if (e.block.data && e.little == little && std::memcmp(e.bp, bp, bp_size) == 0) {
      e.used = ++pool->indirect_clock;
      *buf = e.block.data;
      *size = e.block.size;
      return vesk_err_success;
    }
    if (!e.block.data || e.used < slot->used)
      slot = &e;
  }
  uint8_t copy[bp_size];
  vesk_memcpy(copy, bp, bp_size);  // `bp` may lie in the block replaced below
  held_block next;
  int err = zio_read_held(copy, little, &next, pool);
  if (err)
    return err;
  // The old block is dropped only after the new read succeeded, so a failed read leaves the cache
  // as it was.
  held_release(&slot->block);
  vesk_memcpy(slot->bp, copy, bp_size);
  slot->little = little;
  slot->block = next;
  slot->used = ++pool->indirect_clock;
  *buf = next.data;
  *size = next.size;
  return vesk_err_success;
}

// Block `blkid` of an object: held (the caller releases it), with its
// byte order. A hole, and a block beyond the object's tree, read as zeros
// of the object's block size.
int block_hold(const zfs_object *obj, uint64_t blkid, held_block *out, int *little_out,
               zfs_pool *pool)
{
  *out = held_block{};
  const uint8_t *dn = obj->dnode;
  // Level count, block-pointer count and indirect shift come from single bytes of the dnode.
  const unsigned nlevels = dn[dn_nlevels], nblkptr = dn[dn_nblkptr], ibs = dn[dn_indblkshift];
  if (nlevels < 1 || nlevels > max_levels)
    return corrupt_range("dnode levels", nlevels, 1, max_levels);
  if (nblkptr < 1 || nblkptr > 3)
    return corrupt_range("dnode block pointers", nblkptr, 1, 3);
  if (nlevels > 1 && (ibs < min_indblkshift || ibs > max_indblkshift))
    return corrupt_range("dnode indirect block shift", ibs, min_indblkshift, max_indblkshift);
  // Each indirect level resolves e bits of blkid. With ibs 17, e is 10 and an indirect block holds
  // 1024 pointers.
  const unsigned e = ibs - 7;
  const size_t block_size = (size_t) dnode_block_size(obj);
  int little = obj->little;
  const uint8_t *bps = dn + dn_blkptr;
  size_t nbps = nblkptr;
  // Walks from the top level down. With nlevels 3, e 10 and blkid 2^20 + 5, the indexes are 1 at
  // the top (unmasked, so the dnode needs two pointers), then 0, then 5.
  for (unsigned level = nlevels; level-- > 0;) {
    const unsigned shift = e * level;
    // With up to 16 levels, e times level can exceed 63, so such a shift is taken as index 0
    // rather than shifted.
    uint64_t index = shift >= 64 ? 0 : blkid >> shift;
    // Only the top index stays unmasked, so a blkid beyond the tree gives an index past nbps and
    // reads as zeros.
    if (level + 1 < nlevels)
      index &= ((uint64_t) 1 << e) - 1;
    const uint8_t *bp = index < nbps ? bps + bp_size * index : nullptr;
    // Past the tree's top, and in holes, the object reads as zeros.
    if (!bp || bp_is_hole(bp, little)) {
      // Even a hole's pointer sets the byte order reported.
      if (bp)
        little = bp_little(bp, little);
      // Always allocates at least one byte, so out->own is non-null on success and
      // zfs_object_block_read hands it over rather than copying.
      out->own = (uint8_t *) vesk_zalloc(block_size ? block_size : 1);
      if (!out->own)
        return vesk_errno;
      out->data = out->own;
      out->size = block_size;
      *little_out = little;
      return vesk_err_success;
    }
    if (level == 0) {
      *little_out = bp_little(bp, little);
      return zio_read_held(bp, little, out, pool);
    }
    size_t size = 0;
    // bps now points into a cache slot rather than the dnode, and the next level reads its pointer
    // from there.
    int err = indirect_read(bp, little, &bps, &size, pool);
    if (err)
      return err;
    little = bp_little(bp, little);
    // An indirect block holds 2^e pointers; a short one holds fewer.
    nbps = size / bp_size;
    // Clamping keeps the masked index of the next level inside the pointers of this block.
    if (nbps > ((size_t) 1 << e))
      nbps = (size_t) 1 << e;
  }
  // The loop returns by level 0 at the latest, since nlevels is at least 1.
  return vesk_err_success;
}

}  // namespace

// A byte-wise CRC seeded with the salt, optionally case-folded.
uint64_t zap_hash(uint64_t salt, const char *name, int case_insensitive)
{
  crc64_init();
  uint64_t crc = salt;
  for (const char *p = name; *p; p++) {
    uint8_t c = (uint8_t) (case_insensitive ? upper(*p) : *p);
    crc = crc64_table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  // The low 36 bits are cleared, so names that differ only there hash equal; leaf_lookup compares
  // the names as well.
  return crc & ~((1ull << 36) - 1);
}

int corrupt_range(const char *what, uint64_t value, uint64_t low, uint64_t high)
{
  return vesk_corrupt("%s %llu outside %llu to %llu", what, (unsigned long long) value,
                      (unsigned long long) low, (unsigned long long) high);
}

// Gives the same bonus area as dnode_bonus but sets an error when it is missing. The error reports
// the room between the bonus start and either the spill pointer or the end of the dnode.
int dnode_bonus_area(const zfs_object *o, const uint8_t **bonus, size_t *len)
{
  const unsigned nblkptr = o->dnode[dn_nblkptr];
  if (nblkptr < 1 || nblkptr > 3)
    return corrupt_range("dnode block pointers", nblkptr, 1, 3);
  if (dnode_bonus(o, bonus, len))
    return vesk_err_success;
  const size_t at = dn_bonus + bp_size * (nblkptr - 1);
  const size_t end = (o->dnode[dn_flags] & dnode_flag_spill) ? dn_spill : dnode_size;
  return vesk_corrupt_value("bonus length", get16(o->dnode + dn_bonuslen, o->little),
                            at < end ? end - at : 0, "dnode of type %u",
                            (unsigned) o->dnode[dn_type]);
}

// The bonus follows the last of nblkptr block pointers, so each extra pointer moves its start by
// bp_size. It must end before the spill pointer when the spill flag is set, and otherwise before
// the end of the dnode.
bool dnode_bonus(const zfs_object *o, const uint8_t **bonus, size_t *len)
{
  unsigned nblkptr = o->dnode[dn_nblkptr];
  if (nblkptr < 1 || nblkptr > 3)
    return false;
  size_t at = dn_bonus + bp_size * (nblkptr - 1);
  size_t n = get16(o->dnode + dn_bonuslen, o->little);
  size_t end = (o->dnode[dn_flags] & dnode_flag_spill) ? dn_spill : dnode_size;
  if (at > end || n > end - at)
    return false;
  *bonus = o->dnode + at;
  *len = n;
  return true;
}

int zfs_object_block_read(const zfs_object *obj, uint64_t blkid, uint8_t **buf, int *little_out,
                          size_t *size_out, zfs_pool *pool)
{
  *buf = nullptr;
  if (little_out)
    *little_out = 0;
  if (size_out)
    *size_out = 0;
  held_block b;
  int little;
  int err = block_hold(obj, blkid, &b, &little, pool);
  if (err)
    return err;
  const size_t size = b.size;
  // A zero-filled block from block_hold is already owned and passes to the caller; a held block is
  // copied and released. Either way the caller frees *buf.
  if (b.own) {
    *buf = b.own;  // the caller's now
  } else {
    *buf = (uint8_t *) vesk_malloc(size ? size : 1);
    if (*buf)
      vesk_memcpy(*buf, b.data, size);
    held_release(&b);
    if (!*buf)
      return vesk_errno;
  }
  if (little_out)
    *little_out = little;
  if (size_out)
    *size_out = size;
  return vesk_err_success;
}

// Serves dnodes from a one-block cache keyed by the meta-dnode's bytes, its byte order and the
// range of object numbers the block holds.
int zfs_object_get(const zfs_object *mdn, uint64_t obj, uint8_t type, zfs_object *out,
                   zfs_pool *pool)
{
  const uint64_t blksz = dnode_block_size(mdn);
  if (blksz < dnode_size)
    return vesk_corrupt("dnode blocks of %llu bytes, less than one dnode of %llu",
                        (unsigned long long) blksz, (unsigned long long) dnode_size);
  // A block holds 2^e dnodes. With 16 KiB blocks e is 5, so object 100 is dnode 4 of block 3, and
  // the cache then covers objects 96 to 127.
  const unsigned e = log2_floor(blksz) - 9;
  const uint64_t blkid = obj >> e;
  const size_t index = (size_t) (obj & (((uint64_t) 1 << e) - 1));
  const bool hit = pool->dnode_block.data && pool->dnode_mdn
                   && std::memcmp(pool->dnode_mdn->dnode, mdn->dnode, dnode_size) == 0
                   && pool->dnode_mdn->little == mdn->little && pool->dnode_start <= obj
                   && obj < pool->dnode_end;
  if (!hit) {
    vesk_dprintf(debug_class, "endian = %d, blkid=%llx\n", mdn->little, (unsigned long long) blkid);
    held_block block;
    int little;
    int err = block_hold(mdn, blkid, &block, &little, pool);
    if (err)
      return err;
    // The previous block is released only after the new hold succeeded.
    held_release(&pool->dnode_block);
    pool->dnode_block = block;
    pool->dnode_little = little;
    pool->dnode_start = blkid << e;
    pool->dnode_end = (blkid + 1) << e;
    if (!pool->dnode_mdn)
      pool->dnode_mdn = (zfs_object *) vesk_malloc(sizeof(zfs_object));
    if (pool->dnode_mdn) {
      *pool->dnode_mdn = *mdn;
    } else {
      // Without a key the block cannot be found again; serve it once.
      vesk_errno = vesk_err_success;
      pool->dnode_end = pool->dnode_start;
    }
  }
  // Catches a block shorter than the block size, such as a short read, before the copy.
  if ((index + 1) * dnode_size > pool->dnode_block.size)
    return vesk_corrupt("object %llu lies beyond its dnode block of %llu bytes",
                        (unsigned long long) obj, (unsigned long long) pool->dnode_block.size);
  vesk_memcpy(out->dnode, pool->dnode_block.data + index * dnode_size, dnode_size);
  out->little = pool->dnode_little;
  // Type 0 skips the type check.
  if (type && !dnode_is(out, type))
    return vesk_corrupt("incorrect dnode type");
  return vesk_err_success;
}

int zfs_zap_lookup(const zfs_object *zap, const char *name, uint64_t *value, zfs_pool *pool,
                   int case_insensitive)
{
  vesk_dprintf(debug_class, "looking for '%s'\n", name);
  uint8_t *block;
  int little;
  size_t size;
  int err = zfs_object_block_read(zap, 0, &block, &little, &size, pool);
  if (err)
    return err;
  vesk_unique_ptr<uint8_t> owner(block);
  vesk_dprintf(debug_class, "zap read\n");
  // A block shorter than eight bytes falls through as an unknown type.
  uint64_t type = size >= 8 ? get64(block, little) : 0;
  if (type == zbt_micro) {
    vesk_dprintf(debug_class, "micro zap\n");
    err = micro_lookup(block, size, little, name, value, case_insensitive);
  } else if (type == zbt_header) {
    vesk_dprintf(debug_class, "fat zap\n");
    err = fat_lookup(zap, block, size, little, name, value, pool, case_insensitive);
  } else {
    return vesk_corrupt("unknown ZAP type");
  }
  vesk_dprintf(debug_class, "returned %d\n", err);
  return err;
}

// Calls the hook for each named entry of a micro ZAP block and returns 1 when the hook stops the
// walk, or 0 at the end. The block's type is not checked here.
int zfs_micro_zap_iterate(const uint8_t *block, int little, size_t size, zap_u64_hook hook,
                          void *data)
{
  for (size_t at = mzap_entry; at + mzap_entry <= size; at += mzap_entry) {
    const char *n = (const char *) block + at + mze_name;
    if (!n[0])
      continue;
    // A local copy adds the NUL that a 50-byte name lacks in the block.
    char name[mze_name_len + 1];
    size_t len = 0;
    while (len < mze_name_len && n[len]) {
      name[len] = n[len];
      len++;
    }
    name[len] = '\0';
    uint64_t value = get64(block + at + mze_value, little);
    vesk_dprintf(debug_class, "zap: name = %s, value = %llx, cd = %x\n", name,
                 (unsigned long long) value, (unsigned) get32(block + at + mze_cd, little));
    if (hook(name, value, data))
      return 1;
  }
  return 0;
}

// Returns 1 only when the hook stopped the walk; a failed read, an unknown type and a finished
// walk all return 0.
int zfs_zap_iterate_u64(const zfs_object *zap, zap_u64_hook hook, zfs_pool *pool, void *data)
{
  uint8_t *block;
  int little;
  size_t size;
  if (zfs_object_block_read(zap, 0, &block, &little, &size, pool))
    return 0;
  vesk_unique_ptr<uint8_t> owner(block);
  vesk_dprintf(debug_class, "zap iterate\n");
  uint64_t type = size >= 8 ? get64(block, little) : 0;
  if (type == zbt_micro) {
    vesk_dprintf(debug_class, "micro zap\n");
    return zfs_micro_zap_iterate(block, little, size, hook, data);
  }
  if (type == zbt_header) {
    vesk_dprintf(debug_class, "fat zap\n");
    u64_adapter a{hook, data};
    // Fat entries reach the u64 hook through pass_u64, with names read as single bytes.
    return fat_iterate(zap, block, size, little, 1, pass_u64, &a, pool) == 1 ? 1 : 0;
  }
  vesk_corrupt("unknown ZAP type");
  return 0;
}

// Accepts only fat ZAPs, and returns fat_iterate's result, which can be an error code after a
// finished walk.
int zfs_zap_iterate(const zfs_object *zap, size_t name_elem, zap_hook hook, void *data,
                    zfs_pool *pool)
{
  uint8_t *block;
  int little;
  size_t size;
  if (zfs_object_block_read(zap, 0, &block, &little, &size, pool))
    return 0;
  vesk_unique_ptr<uint8_t> owner(block);
  vesk_dprintf(debug_class, "zap iterate\n");
  uint64_t type = size >= 8 ? get64(block, little) : 0;
  if (type == zbt_micro) {
    vesk_corrupt("micro ZAP where FAT ZAP expected");
    return 0;
  }
  if (type != zbt_header) {
    vesk_corrupt("unknown ZAP type");
    return 0;
  }
  vesk_dprintf(debug_class, "fat zap\n");
  return fat_iterate(zap, block, size, little, name_elem, hook, data, pool);
}

}  // namespace vesk::zfs
