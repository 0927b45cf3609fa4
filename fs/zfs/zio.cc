// Block reads: a block pointer becomes the block's logical contents, taken
// from the pointer itself (embedded data) or from one of its copies (DVAs),
// through gang blocks, checked against its checksum, decrypted through the
// encryption module's hook and decompressed. Below a DVA: leaf devices,
// mirrors and RAID-Z with rebuild from parity.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "../../kern/message_scope.h"
#include "../kept.h"
#include "zfs.h"

extern "C" {
vesk_zfs_decrypt_t vesk_zfs_decrypt;
vesk_zfs_load_key_t vesk_zfs_load_key;
}

namespace vesk::zfs {
namespace {

// Gang headers may point at gang headers; real pools nest one or two.
constexpr int max_gang_depth = 8;
constexpr uint64_t max_dva_sector = 1ull << 54;

using cksum_fn = void (*)(const void *, uint64_t, int, vesk_zfs_cksum_t *);

void cksum_off(const void *, uint64_t, int, vesk_zfs_cksum_t *out)
{
  vesk_memset(out, 0, sizeof(*out));
}

struct cksum_entry {
  const char *name;
  cksum_fn fn;
  bool embedded;  // the expected value sits in the block's trailer
  size_t compare;
};

constexpr cksum_entry checksums[] = {
  {"inherit", nullptr, false, 32},
  {"on", nullptr, false, 32},
  {"off", cksum_off, false, 32},
  {"label", zio_checksum_SHA256, true, 32},
  {"gang_header", zio_checksum_SHA256, true, 32},
  {"zilog", nullptr, false, 32},
  {"fletcher2", fletcher_2, false, 32},
  {"fletcher4", fletcher_4, false, 32},
  {"SHA256", zio_checksum_SHA256, false, 32},
  {"zilog2", nullptr, false, 32},
  {"SHA256+MAC", zio_checksum_SHA256, false, 20},
};

using decomp_fn = int (*)(void *, void *, size_t, size_t);

struct decomp_entry {
  const char *name;
  decomp_fn fn;
};

constexpr unsigned comp_off = 2;
constexpr decomp_entry decompressors[] = {
  {"inherit", nullptr},       {"on", lzjb_decompress},    {"off", nullptr},
  {"lzjb", lzjb_decompress},  {"empty", nullptr},         {"gzip-1", gzip_decompress},
  {"gzip-2", gzip_decompress}, {"gzip-3", gzip_decompress}, {"gzip-4", gzip_decompress},
  {"gzip-5", gzip_decompress}, {"gzip-6", gzip_decompress}, {"gzip-7", gzip_decompress},
  {"gzip-8", gzip_decompress}, {"gzip-9", gzip_decompress}, {"zle", zle_decompress},
  {"lz4", lz4_decompress},
};
constexpr unsigned ncomp = sizeof(decompressors) / sizeof(decompressors[0]);
static_assert(ncomp == 16);

// Metadata blocks as zio_read gives them, kept across mounts (see fs/kept.h)
// and found by their block pointer and raw bytes: the object sets, their
// dnode blocks and the indirect blocks above them, the ZAP blocks of a
// path walk, which every mount passes again. Not kept: file data (read
// once, and large) and encrypted blocks (what they give depends on the
// keys loaded).
vesk_fs_internal::kept_results<256> decoded(16u << 20);
constexpr size_t max_kept_block = 128 * 1024;
constexpr uint64_t ot_file_data = 19;

struct block_key {
  uint8_t bytes[bp_size + 1];
  block_key(const uint8_t *bp, int little)
  {
    vesk_memcpy(bytes, bp, bp_size);
    bytes[bp_size] = (uint8_t) little;
  }
};

// A block whose decoded form may be kept.
bool keepable(const uint8_t *bp, int little, size_t lsize)
{
  const uint64_t prop = get64(bp + bp_prop, little);
  const uint64_t type = (prop >> 48) & 0xFF, level = (prop >> 56) & 0x1F;
  return !((prop >> 60) & 3) && lsize <= max_kept_block && !(type == ot_file_data && level == 0);
}

// The decoded form kept for the raw bytes a DVA gave, or -1.
struct kept_hit {
  int entry = -1;
};

zfs_vdev *find_top(zfs_pool *pool, uint64_t id)
{
  for (uint32_t i = 0; i < pool->nvdevs; i++)
    if (pool->vdevs[i].id == id && pool->vdevs[i].filled)
      return &pool->vdevs[i];
  return nullptr;
}

bool dva_empty(const uint8_t *dva)
{
  static const uint8_t zero[16] = {};
  return vesk_memcmp(dva, zero, 16) == 0;
}

// The top-level vdev of a DVA, joining the pool's other devices once per
// mount when it is not known yet: a member missing for one read stays
// missing for the others.
int dva_vdev(const uint8_t *dva, int little, zfs_pool *pool, zfs_vdev **out)
{
  const uint64_t id = get64(dva, little) >> 32;
  *out = find_top(pool, id);
  if (!*out && !pool->scanned) {
    zfs_devices_scan(pool);
    *out = find_top(pool, id);
  }
  return *out ? vesk_err_success : vesk_corrupt("unknown device %d", (int) id);
}

// Reads the bytes a DVA names and has `check` judge them. A mirror can
// give them from each of its children and a RAID-Z can rebuild each of its
// columns from parity: when what came first is refused (a damaged member
// that still reads), every other way is tried before the read fails.
template <class Check>
int read_dva(const uint8_t *dva, int little, uint8_t *dest, size_t len, zfs_pool *pool,
             Check check)
{
  uint64_t w1 = get64(dva + 8, little);
  uint64_t sector = w1 & ~(1ull << 63);
  if (sector >= max_dva_sector)
    return vesk_corrupt_value("sector", sector, max_dva_sector - 1, "DVA");
  const uint64_t offset = sector << 9;
  vesk_dprintf(debug_class, "dva=%llx, %llx\n", (unsigned long long) get64(dva, little),
               (unsigned long long) w1);
  zfs_vdev *v;
  int err = dva_vdev(dva, little, pool, &v);
  if (err)
    return err;
  auto attempt = [&](unsigned way) {
    int e = zfs_vdev_read_way(offset, v, len, dest, way);
    return e ? e : check(dest);
  };
  err = attempt(0);
  if (!err)
    return vesk_err_success;
  // The first failure is the one to report when nothing succeeds.
  char first[VESK_MAX_ERRMSG];
  vesk_memcpy(first, vesk_errmsg, sizeof(first));
  if (!pool->scanned) {
    // A member of the vdev may be among the devices not joined yet.
    vesk_errno = vesk_err_success;
    zfs_devices_scan(pool);
    if (attempt(0) == vesk_err_success)
      return vesk_err_success;
  }
  const unsigned ways = vdev_read_ways(v);
  for (unsigned way = 1; way < ways; way++) {
    vesk_errno = vesk_err_success;
    if (attempt(way) == vesk_err_success) {
      vesk_dprintf(debug_class, "read at %llx succeeded the %u. way\n",
                   (unsigned long long) offset, way + 1);
      return vesk_err_success;
    }
  }
  return vesk_error((vesk_err_code) err, "%s", first);
}

int read_copies(const uint8_t *bp, int little, uint8_t *dest, size_t psize, zfs_pool *pool,
                int depth, kept_hit *hit = nullptr);
int verify_checksum(const uint8_t *expected, unsigned id, int little, uint8_t *buf, size_t size,
                    int data_little, bool *mismatch);

int read_gang(const uint8_t *bp, int little, const uint8_t *dva, uint8_t *dest, size_t psize,
              zfs_pool *pool, int depth)
{
  if (depth >= max_gang_depth)
    return vesk_corrupt_value("depth", (uint64_t) depth + 1, max_gang_depth, "gang block");
  uint8_t header[512];
  const uint64_t verifier_words[3] = {get64(dva, little) >> 32,
                                      (get64(dva + 8, little) & ~(1ull << 63)) << 9,
                                      get64(bp + bp_birth, little)};
  int err = read_dva(dva, little, header, sizeof(header), pool, [&](uint8_t *buf) {
    // The header's trailer, its verifier and its words are in the order
    // it was written in, which its trailer's magic tells.
    const uint8_t *magic = buf + sizeof(header) - trailer_size;
    const int order = vesk_le64(magic) == trailer_magic   ? 1
                      : vesk_be64(magic) == trailer_magic ? 0
                                                          : little;
    uint8_t verifier[32] = {};
    for (int i = 0; i < 3; i++)
      order ? vesk_put_le64(verifier + 8 * i, verifier_words[i])
            : vesk_put_be64(verifier + 8 * i, verifier_words[i]);
    return zfs_checksum_verify(verifier, 4, order, buf, sizeof(header));
  });
  if (err)
    return err;
  vesk_dprintf(debug_class, little ? "little-endian gang\n" : "big-endian gang\n");
  const int member_little = bp_little(bp, little);
  size_t pos = 0;
  for (int i = 0; i < 3; i++) {
    const uint8_t *member = header + 128 * i;
    if (bp_is_hole(member, member_little))
      continue;
    uint64_t prop = get64(member + bp_prop, member_little);
    if ((prop >> 39) & 1)
      return vesk_corrupt("gang member %d is an embedded block pointer", i);
    size_t msize = (size_t) (((prop >> 16) & 0xFFFF) + 1) << 9;
    if (msize > psize - pos)
      return vesk_corrupt_value("member end", pos + msize, psize, "gang block");
    err = read_copies(member, member_little, dest + pos, msize, pool, depth + 1);
    if (err)
      return err;
    pos += msize;
  }
  return vesk_err_success;
}

// The first copy that reads and matches the block's checksum. With `hit`,
// a copy whose raw bytes gave a kept block is taken without its checksum,
// and *hit names what it gave.
int read_copies(const uint8_t *bp, int little, uint8_t *dest, size_t psize, zfs_pool *pool,
                int depth, kept_hit *hit)
{
  const unsigned cksum = (unsigned) (get64(bp + bp_prop, little) >> 40) & 0xFF;
  const int data_little = bp_little(bp, little);
  bool tried = false, mismatch = false;
  int err = vesk_err_success;
  for (int d = 0; d < 3; d++) {
    const uint8_t *dva = bp + 16 * d;
    if (dva_empty(dva))
      continue;
    if (tried)
      vesk_errno = vesk_err_success;
    tried = true;
    auto verify = [&](uint8_t *buf) {
      if (hit && (hit->entry = decoded.find(block_key(bp, little).bytes, bp_size + 1, buf, psize))
                     >= 0)
        return (int) vesk_err_success;
      return verify_checksum(bp + bp_cksum, cksum, little, buf, psize, data_little, &mismatch);
    };
    if (get64(dva + 8, little) >> 63) {
      err = read_gang(bp, little, dva, dest, psize, pool, depth);
      if (!err)
        err = verify(dest);
    } else {
      err = read_dva(dva, little, dest, psize, pool, verify);
    }
    if (!err)
      return vesk_err_success;
  }
  if (!tried)
    return vesk_corrupt("couldn't find a valid DVA");
  // No copy gave the block: a damaged one is said on the console (and the
  // details to "debug=zfs"). Not while the labels' root block is read:
  // labels that outlived their pool (another file system made on the
  // disk) lead to blocks that are not there, and the probe of that file
  // system would say so on every open.
  if (mismatch && pool->mos_read) {
    vesk_message_scope talk;
    vesk_printf("incorrect checksum\n");
  }
  return err;
}

int decrypt_block(const uint8_t *bp, int little, unsigned selector, uint8_t *buf, size_t psize,
                  zfs_pool *pool)
{
  if (!vesk_zfs_decrypt)
    return vesk_corrupt("module `%s' isn't loaded", "zfscrypt");
  const uint64_t birth = get64(bp + bp_birth, little);
  const zfs_dataset_view &view = pool->view;
  size_t best = SIZE_MAX;
  for (size_t i = 0; i < view.nkeys; i++) {
    const zfs_key_entry &k = view.keys[i];
    if (k.txg != 0 && k.txg <= birth && (best == SIZE_MAX || k.txg > view.keys[best].txg))
      best = i;
  }
  if (best == SIZE_MAX) {
    vesk_dprintf(debug_class, "no key for txg %llx\n", (unsigned long long) birth);
    return vesk_corrupt("no key found in keychain");
  }
  const zfs_key_entry &key = view.keys[best];
  vesk_dprintf(debug_class, "using key %u (%llx, %p) for txg %llx\n", (unsigned) best,
               (unsigned long long) key.txg, (void *) key.cipher, (unsigned long long) birth);
  return vesk_zfs_decrypt(key.cipher, key.algo, (void *) (bp + 16 * selector), (char *) buf, psize,
                          bp + bp_cksum + 20, little);
}

// GF(2^8) with generator 2 over x^8 + x^4 + x^3 + x^2 + 1; built on the
// first rebuild and kept.
uint8_t gf_powers[510];
uint8_t gf_logs[256];

void gf_init()
{
  if (gf_powers[0])
    return;
  uint8_t v = 1;
  for (int i = 0; i < 255; i++) {
    gf_powers[i] = gf_powers[i + 255] = v;
    gf_logs[v] = (uint8_t) i;
    v = (uint8_t) ((v << 1) ^ ((v & 0x80) ? 0x1D : 0));
  }
}

uint8_t gf_inv(uint8_t a)
{
  return gf_powers[255 - gf_logs[a]];
}

// Multiplies `len` bytes of `src` by x^e and XORs them into `dst`.
void xor_scaled(uint8_t *dst, const uint8_t *src, size_t len, unsigned e)
{
  e %= 255;
  if (e == 0) {
    for (size_t i = 0; i < len; i++)
      dst[i] ^= src[i];
    return;
  }
  for (size_t i = 0; i < len; i++)
    if (src[i])
      dst[i] ^= gf_powers[gf_logs[src[i]] + e];
}

struct failure {
  uint8_t *buf;
  size_t len;
  unsigned idx;
  unsigned pow;
};

int solve(failure *f, unsigned k, size_t from, size_t len)
{
  vesk_dprintf(debug_class, "recovering %u buffers\n", k);
  if (k == 1) {
    unsigned e = (f[0].pow * f[0].idx) % 255;
    if (e == 0)
      return vesk_err_success;
    for (size_t i = 0; i < len; i++) {
      uint8_t &b = f[0].buf[from + i];
      if (b)
        b = gf_powers[gf_logs[b] + 255 - e];
    }
    return vesk_err_success;
  }
  if (k > 3)
    return vesk_error(vesk_err_internal, "too big matrix");
  uint8_t m[3][3], inv[3][3] = {};
  for (unsigned r = 0; r < k; r++) {
    for (unsigned s = 0; s < k; s++)
      m[r][s] = gf_powers[(f[r].pow * f[s].idx) % 255];
    inv[r][r] = 1;
  }
  if (k == 2) {
    uint8_t det = (uint8_t) (gf_mul(m[0][0], m[1][1]) ^ gf_mul(m[0][1], m[1][0]));
    if (!det)
      return vesk_corrupt("singular recovery matrix");
    uint8_t d = gf_inv(det);
    inv[0][0] = gf_mul(m[1][1], d);
    inv[0][1] = gf_mul(m[0][1], d);
    inv[1][0] = gf_mul(m[1][0], d);
    inv[1][1] = gf_mul(m[0][0], d);
  } else {
    for (unsigned i = 0; i < 3; i++) {
      unsigned j = i;
      while (j < 3 && !m[j][i])
        j++;
      if (j == 3)
        return vesk_corrupt("singular recovery matrix");
      for (unsigned c = 0; c < 3; c++) {
        uint8_t t = m[i][c];
        m[i][c] = m[j][c];
        m[j][c] = t;
        t = inv[i][c];
        inv[i][c] = inv[j][c];
        inv[j][c] = t;
      }
      uint8_t scale = gf_inv(m[i][i]);
      for (unsigned c = 0; c < 3; c++) {
        m[i][c] = gf_mul(m[i][c], scale);
        inv[i][c] = gf_mul(inv[i][c], scale);
      }
      for (unsigned r = i + 1; r < 3; r++) {
        uint8_t factor = m[r][i];
        for (unsigned c = 0; c < 3; c++) {
          m[r][c] ^= gf_mul(factor, m[i][c]);
          inv[r][c] ^= gf_mul(factor, inv[i][c]);
        }
      }
    }
    for (int i = 2; i > 0; i--)
      for (int r = i - 1; r >= 0; r--) {
        uint8_t factor = m[r][i];
        for (unsigned c = 0; c < 3; c++) {
          m[r][c] ^= gf_mul(factor, m[i][c]);
          inv[r][c] ^= gf_mul(factor, inv[i][c]);
        }
      }
  }
  for (size_t i = 0; i < len; i++) {
    uint8_t in[3], out[3] = {};
    for (unsigned r = 0; r < k; r++)
      in[r] = f[r].buf[from + i];
    for (unsigned r = 0; r < k; r++)
      for (unsigned s = 0; s < k; s++)
        out[r] ^= gf_mul(inv[r][s], in[s]);
    for (unsigned r = 0; r < k; r++)
      f[r].buf[from + i] = out[r];
  }
  return vesk_err_success;
}

// The walk over the data columns of one run, shared by the read and the
// rebuild: each step gives a chunk's place in the run, its child and its
// index in the parity sums.
struct raidz_walk {
  uint64_t o;
  unsigned a, n, p;
  uint64_t b;
  uint64_t s;
  uint64_t c;
  int64_t idx;
  size_t remaining, pos;

  raidz_walk(uint64_t offset, size_t len, const zfs_vdev *v)
      : o(offset), a(v->ashift), n(v->nchildren), p(v->nparity), remaining(len), pos(0)
  {
    uint64_t sectors = (len + ((size_t) 1 << a) - 1) >> a;
    s = sectors + (n - p) - 1;
    c = p == 1 ? 0 : p;
    idx = (int64_t) (sectors < n - p ? sectors : n - p) - 1;
    unsigned m = v->max_child_ashift ? v->max_child_ashift : a;
    b = p == 1 ? (o >> (a + 20 - m)) & 1 : 0;
  }

  // The next chunk: false at the end of the run.
  bool next(size_t *chunk_pos, size_t *chunk_len, unsigned *child, uint64_t *child_off,
            unsigned *chunk_idx)
  {
    if (!remaining)
      return false;
    uint64_t bytes = (s / (n - p)) << a;
    if (bytes > remaining)
      bytes = remaining;
    if (bytes == 0)
      return false;
    if (p == 1 && b == c)
      c++;
    uint64_t col = (o >> a) + c;
    uint64_t row = col / n;
    *child = (unsigned) (col % n);
    *child_off = (row << a) | (o & (((uint64_t) 1 << a) - 1));
    *chunk_pos = pos;
    *chunk_len = (size_t) bytes;
    *chunk_idx = idx < 0 ? 0 : (unsigned) idx;
    vesk_dprintf(debug_class, "RAIDZ mapping 0x%llx+%u (%llx, %x) -> (0x%llx, 0x%llx)\n",
                 (unsigned long long) (o >> a), (unsigned) c, (unsigned long long) remaining,
                 (unsigned) (s / (n - p)), (unsigned long long) row, (unsigned long long) *child);
    c++;
    idx--;
    s--;
    pos += (size_t) bytes;
    remaining -= (size_t) bytes;
    return true;
  }
};

// Reads a run from a RAID-Z vdev; with `suspect` (a child number) that
// child's data columns are rebuilt from parity instead of being read.
int raidz_read(uint64_t offset, zfs_vdev *v, size_t len, uint8_t *dest, int suspect)
{
  const unsigned p = v->nparity, n = v->nchildren;
  if (p < 1 || p > 3)
    return vesk_error(vesk_err_unsupported, "raidz%d is not supported", (int) p);
  if (n <= p)
    return vesk_corrupt("too little devices for given parity");
  raidz_walk walk(offset, len, v);
  failure fails[3];
  unsigned nfail = 0;
  size_t pos, clen;
  unsigned child, idx;
  uint64_t coff;
  bool suspect_holds_data = false;
  while (walk.next(&pos, &clen, &child, &coff, &idx)) {
    int err;
    if ((int) child == suspect) {
      suspect_holds_data = true;
      err = vesk_corrupt("column of child %u is suspect", child);
    } else {
      err = zfs_vdev_read(coff, &v->children[child], clen, dest + pos);
    }
    if (err) {
      if (nfail >= p)
        return err;
      fails[nfail++] = failure{dest + pos, clen, idx, 0};
      vesk_errno = vesk_err_success;
    }
  }
  if (suspect >= 0 && !suspect_holds_data)
    return vesk_corrupt("child %d holds no data of the run", suspect);
  if (!nfail)
    return vesk_err_success;

  gf_init();
  const unsigned a = v->ashift;
  const uint64_t b = walk.b;
  unsigned got = 0;
  for (unsigned pow = 0; got < nfail; pow++) {
    uint64_t col = (offset >> a) + pow + (p == 1 ? b : 0);
    uint64_t row = col / n;
    uint64_t coff2 = (row << a) | (offset & (((uint64_t) 1 << a) - 1));
    int err = (int) (col % n) == suspect
                  ? vesk_corrupt("parity of child %d is suspect", suspect)
                  : zfs_vdev_read(coff2, &v->children[col % n], fails[got].len, fails[got].buf);
    if (err) {
      if (got + p >= pow + 1 + nfail) {
        vesk_errno = vesk_err_success;
        continue;
      }
      return err;
    }
    fails[got++].pow = pow;
  }
  // Take the data that did read out of the parity sums.
  raidz_walk again(offset, len, v);
  while (again.next(&pos, &clen, &child, &coff, &idx)) {
    bool failed = false;
    for (unsigned j = 0; j < nfail; j++)
      failed |= fails[j].buf == dest + pos;
    if (failed)
      continue;
    for (unsigned j = 0; j < nfail; j++)
      xor_scaled(fails[j].buf, dest + pos, clen < fails[j].len ? clen : fails[j].len,
                 idx * fails[j].pow);
  }
  unsigned longer = 1;
  while (longer < nfail && fails[longer].len == fails[0].len)
    longer++;
  const size_t short_len = fails[nfail - 1].len;
  if (longer < nfail) {
    int err = solve(fails, longer, short_len, fails[0].len - short_len);
    if (err)
      return err;
  }
  return solve(fails, nfail, 0, short_len);
}

}  // namespace

uint8_t gf_mul(uint8_t a, uint8_t b)
{
  gf_init();
  if (!a || !b)
    return 0;
  return gf_powers[gf_logs[a] + gf_logs[b]];
}

uint8_t gf_pow(unsigned e)
{
  gf_init();
  return gf_powers[e % 255];
}

bool bp_is_hole(const uint8_t *bp, int little)
{
  return dva_empty(bp) && !((get64(bp + bp_prop, little) >> 39) & 1);
}

namespace {

// zfs_checksum_verify; *mismatch tells a checksum computed and found
// different from one refused for other reasons.
int verify_checksum(const uint8_t *expected, unsigned id, int little, uint8_t *buf, size_t size,
                    int data_little, bool *mismatch)
{
  // The block's words are taken in the order it was written in, the
  // checksum words in the order of what holds them: a pool written on a
  // machine of one byte order and later on one of the other has block
  // pointers of one order to blocks of the other.
  const int order = data_little < 0 ? little : data_little;
  constexpr unsigned n = sizeof(checksums) / sizeof(checksums[0]);
  if (id >= n || !checksums[id].fn) {
    vesk_dprintf(debug_class, "unknown checksum function %d\n", (int) id);
    return vesk_error(vesk_err_unsupported, "unknown checksum function %d", (int) id);
  }
  const cksum_entry &c = checksums[id];
  vesk_zfs_cksum_t actual, want;
  if (c.embedded) {
    if (size < trailer_size)
      return vesk_corrupt("checksummed area of %llu bytes has no room for its %llu-byte trailer",
                          (unsigned long long) size, (unsigned long long) trailer_size);
    uint8_t *field = buf + size - 32;
    vesk_memcpy(&want, field, 32);
    vesk_memcpy(field, expected, 32);
    c.fn(buf, size, order, &actual);
    vesk_memcpy(field, &want, 32);
  } else {
    vesk_memcpy(&want, expected, 32);
    c.fn(buf, size, order, &actual);
  }
  if (order != little)
    for (uint64_t &w : actual.word) {
      const uint64_t v = get64(&w, order);
      little ? vesk_put_le64(&w, v) : vesk_put_be64(&w, v);
    }
  if (vesk_memcmp(&actual, &want, c.compare) == 0)
    return vesk_err_success;
  *mismatch = true;
  vesk_dprintf(debug_class, "checksum %s verification failed\n", c.name);
  vesk_dprintf(debug_class, "actual checksum %016llx %016llx %016llx %016llx\n",
               (unsigned long long) get64(&actual.word[0], little),
               (unsigned long long) get64(&actual.word[1], little),
               (unsigned long long) get64(&actual.word[2], little),
               (unsigned long long) get64(&actual.word[3], little));
  vesk_dprintf(debug_class, "expected checksum %016llx %016llx %016llx %016llx\n",
               (unsigned long long) get64(&want.word[0], little),
               (unsigned long long) get64(&want.word[1], little),
               (unsigned long long) get64(&want.word[2], little),
               (unsigned long long) get64(&want.word[3], little));
  return vesk_corrupt("checksum verification failed");
}

}  // namespace

int zfs_checksum_verify(const uint8_t *expected, unsigned id, int little, uint8_t *buf, size_t size,
                        int data_little)
{
  bool mismatch;
  return verify_checksum(expected, id, little, buf, size, data_little, &mismatch);
}

unsigned vdev_read_ways(const zfs_vdev *v)
{
  switch (v->kind) {
  case vdev_mirror:
    return v->nchildren ? v->nchildren : 1;
  case vdev_raidz:
    return v->nchildren + 1;
  default:
    return 1;
  }
}

int zfs_vdev_read_way(uint64_t offset, zfs_vdev *v, size_t length, uint8_t *dest, unsigned way)
{
  switch (v->kind) {
  case vdev_leaf: {
    if (!v->device || !v->device->disk)
      return vesk_corrupt("couldn't find a necessary member device of multi-device filesystem");
    uint64_t at = offset + front_bytes;
    if (at < offset)
      return vesk_corrupt_value("offset", offset, UINT64_MAX - front_bytes, "vdev read");
    return vesk_disk_read(v->device->disk, at >> 9, at & 511, length, dest);
  }
  case vdev_mirror: {
    if (v->nchildren == 0)
      return vesk_corrupt("non-positive number of mirror children");
    // Way k starts at child k, then takes the others in turn.
    int err = vesk_err_success;
    for (uint32_t i = 0; i < v->nchildren; i++) {
      if (i)
        vesk_errno = vesk_err_success;
      err = zfs_vdev_read(offset, &v->children[(way + i) % v->nchildren], length, dest);
      if (!err)
        return vesk_err_success;
    }
    return err;
  }
  case vdev_raidz:
    return raidz_read(offset, v, length, dest, way ? (int) way - 1 : -1);
  }
  return vesk_corrupt("unsupported device type");
}

int zfs_vdev_read(uint64_t offset, zfs_vdev *v, size_t length, uint8_t *dest)
{
  return zfs_vdev_read_way(offset, v, length, dest, 0);
}

namespace {

// The payload of an embedded block pointer, taken from its words.
void embedded_payload(const uint8_t *bp, int little, uint8_t *out, size_t psize)
{
  static constexpr int words[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < psize; i++) {
    uint64_t w = get64(bp + 8 * words[i / 8], little);
    out[i] = (uint8_t) (w >> (8 * (i % 8)));
  }
}

// The physical bytes of a block (read, or an embedded payload), decrypted;
// or the decoded block kept for them (hit).
int read_physical(const uint8_t *bp, int little, bool embedded, uint8_t *data, size_t psize,
                  size_t lsize, zfs_pool *pool, kept_hit *hit)
{
  if (embedded) {
    embedded_payload(bp, little, data, psize);
    return vesk_err_success;
  }
  int err = read_copies(bp, little, data, psize, pool, 0,
                        keepable(bp, little, lsize) ? hit : nullptr);
  if (err || hit->entry >= 0)
    return err;
  const unsigned crypt = (unsigned) (get64(bp + bp_prop, little) >> 60) & 3;
  return crypt ? decrypt_block(bp, little, crypt, data, psize, pool) : vesk_err_success;
}

// A kept block handed out: held as it is, or copied.
int hold_kept(int entry, held_block *out, bool hold)
{
  size_t len;
  const uint8_t *kept = decoded.result(entry, &len);
  out->size = len;
  if (hold) {
    decoded.pin(entry);
    out->pinned = true;
    out->kept = entry;
    out->data = kept;
    return vesk_err_success;
  }
  out->own = (uint8_t *) vesk_malloc(len ? len : 1);
  if (!out->own)
    return vesk_errno;
  vesk_memcpy(out->own, kept, len);
  out->data = out->own;
  return vesk_err_success;
}

// A block read and decoded; `hold` takes a kept block as it is (pinned)
// instead of a copy of it.
int zio_fetch(const uint8_t *bp, int little, held_block *out, size_t *size_out, zfs_pool *pool,
              bool hold)
{
  *out = held_block{};
  const uint64_t prop = get64(bp + bp_prop, little);
  const unsigned comp = (unsigned) (prop >> 32) & 0x7F;
  const bool embedded = (prop >> 39) & 1;
  const bool hole = bp_is_hole(bp, little);
  size_t lsize, psize;
  if (embedded) {
    uint64_t etype = (prop >> 40) & 0xFF;
    if (etype != 0)
      return vesk_error(vesk_err_unsupported, "unsupported embedded BP (type=%lu)\n",
                        (unsigned long) etype);
    lsize = (size_t) (prop & 0x1FFFFFF) + 1;
    psize = (size_t) ((prop >> 25) & 0x7F) + 1;
  } else {
    lsize = hole ? 0 : (size_t) ((prop & 0xFFFF) + 1) << 9;
    psize = (size_t) (((prop >> 16) & 0xFFFF) + 1) << 9;
  }
  vesk_dprintf(debug_class, "zio_read: E %d: size %ld/%ld\n", (int) embedded, (long) lsize,
               (long) psize);
  if (size_out)
    *size_out = lsize;
  if (hole) {
    out->own = (uint8_t *) vesk_malloc(1);
    out->data = out->own;
    return out->own ? vesk_err_success : vesk_errno;
  }
  if (embedded && psize > embedded_max)
    return vesk_corrupt("embedded block pointer claims %llu payload bytes, room for %llu",
                        (unsigned long long) psize, (unsigned long long) embedded_max);
  if (comp >= ncomp)
    return vesk_error(vesk_err_unsupported, "compression algorithm %u not supported\n", comp);
  if (comp != comp_off && !decompressors[comp].fn)
    return vesk_error(vesk_err_unsupported, "compression algorithm %s not supported\n",
                      decompressors[comp].name);
  const bool compressed = comp != comp_off;
  if (!compressed && psize > lsize)
    return vesk_corrupt("uncompressed block of %llu bytes stored in %llu",
                        (unsigned long long) lsize, (unsigned long long) psize);
  const size_t room = compressed ? (psize + 15) & ~(size_t) 15 : lsize;
  vesk_unique_ptr<uint8_t> data((uint8_t *) vesk_malloc(room));
  if (!data)
    return vesk_errno;
  kept_hit hit;
  int err = read_physical(bp, little, embedded, data.get(), psize, lsize, pool, &hit);
  if (err)
    return err;
  if (hit.entry >= 0)
    return hold_kept(hit.entry, out, hold);
  vesk_memset(data.get() + psize, 0, room - psize);
  vesk_unique_ptr<uint8_t> decoded_data;
  if (compressed) {
    decoded_data.reset((uint8_t *) vesk_malloc(lsize ? lsize : 1));
    if (!decoded_data)
      return vesk_errno;
    err = decompressors[comp].fn(data.get(), decoded_data.get(), psize, lsize);
    if (err)
      return err;
  }
  vesk_unique_ptr<uint8_t> &result = compressed ? decoded_data : data;
  if (!embedded && keepable(bp, little, lsize)) {
    int kept = decoded.keep(block_key(bp, little).bytes, bp_size + 1, data.get(), psize,
                            result.get(), lsize);
    if (kept >= 0 && hold)
      return hold_kept(kept, out, true);
  }
  out->own = result.release();
  out->data = out->own;
  out->size = lsize;
  return vesk_err_success;
}

}  // namespace

void held_release(held_block *b)
{
  if (b->pinned)
    decoded.unpin(b->kept);
  vesk_free(b->own);
  *b = held_block{};
}

int zio_read_held(const uint8_t *bp, int little, held_block *out, zfs_pool *pool)
{
  return zio_fetch(bp, little, out, nullptr, pool, true);
}

int zio_read(const uint8_t *bp, int little, uint8_t **buf, size_t *size_out, zfs_pool *pool)
{
  held_block b;
  int err = zio_fetch(bp, little, &b, size_out, pool, false);
  *buf = b.own;
  return err;
}

void zfs_forget_decoded()
{
  decoded.clear();
}

}  // namespace vesk::zfs
