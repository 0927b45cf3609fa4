// Encrypted volumes: choosing cipher, chaining and IV mode from the mode text
// of a volume header, installing a volume key with the sub-keys the modes
// need, and the sector engine that encrypts or decrypts runs of sectors in
// place (with the zone rekeying of GELI).
#include <vesk/byteorder.h>
#include <vesk/cryptodisk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "cryptodisk_internal.h"
#include "../lib/crypto_internal.h"

#include <cstring>

namespace {

constexpr size_t gf_bytes = VESK_CRYPTODISK_GF_BYTES;
// Sectors are transformed in chunks of this size where a mode needs a
// tweak per block (XTS, LRW).
constexpr size_t chunk_bytes = 4096;
// The LRW table: lrw_key * x for every block index x of a 4 KiB sector.
constexpr size_t lrw_table_bytes = 4096;
constexpr size_t lrw_table_entries = lrw_table_bytes / gf_bytes;

// Zeroes a secret. The empty asm takes the pointer and clobbers memory, so the compiler must treat
// the zeroed bytes as still read and cannot drop the memset as a dead store. A null pointer is
// ignored.
void wipe(void *p, size_t n)
{
  if (!p)
    return;
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

uint64_t load_be64(const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v = (v << 8) | p[i];
  return v;
}

void store_be64(uint8_t *p, uint64_t v)
{
  for (int i = 7; i >= 0; i--, v >>= 8)
    p[i] = (uint8_t) v;
}

// Writes the low byte first, where store_be64 and store_be32 write the high byte first.
void store_le64(uint8_t *p, uint64_t v)
{
  for (int i = 0; i < 8; i++, v >>= 8)
    p[i] = (uint8_t) v;
}

void store_be32(uint8_t *p, uint32_t v)
{
  p[0] = (uint8_t) (v >> 24);
  p[1] = (uint8_t) (v >> 16);
  p[2] = (uint8_t) (v >> 8);
  p[3] = (uint8_t) v;
}

// An element of GF(2^128) as LRW writes it: a 128-bit big-endian number,
// reduced by x^128 + x^7 + x^2 + x + 1.
struct gf128 {
  uint64_t hi, lo;

  static gf128 load(const uint8_t *p) { return {load_be64(p), load_be64(p + 8)}; }
  void store(uint8_t *p) const
  {
    store_be64(p, hi);
    store_be64(p + 8, lo);
  }
  // Multiplies by x: shifts the 128 bits left by one and, when bit 127 falls out, XORs 0x87 (x^7 +
  // x^2 + x + 1) into the low word, which is the reduction by the polynomial above.
  void twice()
  {
    bool carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    if (carry)
      lo ^= 0x87;
  }
  gf128 operator^(const gf128 &o) const { return {hi ^ o.hi, lo ^ o.lo}; }
};

// key times a multiplier that is a plain 128-bit number.
gf128 gf_mul(gf128 key, uint64_t mult_hi, uint64_t mult_lo)
{
  // Shift-and-add: key is doubled once per multiplier bit, from bit 0 of mult_lo to bit 63 of
  // mult_hi, and XORed into the product where that bit is set. A multiplier of 5 gives key ^
  // key*x^2.
  gf128 product{0, 0};
  for (int bit = 0; bit < 128; bit++) {
    uint64_t word = bit < 64 ? mult_lo : mult_hi;
    if ((word >> (bit & 63)) & 1)
      product = product ^ key;
    key.twice();
  }
  return product;
}

// 128-bit addition of a small number.
void add128(uint64_t &hi, uint64_t &lo, uint64_t v)
{
  // A carry out of the low word shows as a wrapped sum smaller than before: lo = 2^64 - 1 plus 1
  // gives lo 0 and raises hi by one.
  uint64_t before = lo;
  lo += v;
  if (lo < before)
    hi++;
}

// The XTS tweak times alpha: the 16 bytes as a little-endian number shifted
// left by one, 0x87 into byte 0 when a bit falls out of byte 15.
void xts_next(uint8_t *t)
{
  // Both words are read little-endian, so byte 0 holds the lowest bits. The carry from the top of
  // hi comes back as 0x87 in the lowest byte of lo.
  uint64_t lo = vesk_le64(t), hi = vesk_le64(t + 8);
  uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87);
  vesk_put_le64(t, lo);
  vesk_put_le64(t + 8, hi);
}

vesk_cipher_status ecb(vesk_cipher_handle_t h, uint8_t *data, size_t len, bool encrypt)
{
  return encrypt ? vesk_crypto_ecb_encrypt(h, data, data, len)
                 : vesk_crypto_ecb_decrypt(h, data, data, len);
}

// PCBC chains on P xor C: each block is mixed with the previous plaintext XOR ciphertext, starting
// from the IV. The block size must be a power of two that fits the fixed buffers and divides len.
// A cipher lacking the needed direction gives vesk_cipher_no_op.
vesk_cipher_status pcbc(vesk_cipher_handle_t h, uint8_t *data, size_t len, uint8_t *iv,
                        bool encrypt)
{
  const vesk_cipher_spec *c = h->cipher;
  if (!(encrypt ? c->encrypt : c->decrypt))
    return vesk_cipher_no_op;
  size_t bs = c->blocksize;
  if (!bs || (bs & (bs - 1)) || bs > VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE || len % bs)
    return vesk_cipher_bad_arg;
  uint8_t v[VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE], keep[VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE];
  std::memcpy(v, iv, bs);
  for (size_t off = 0; off < len; off += bs) {
    uint8_t *b = data + off;
    // keep holds the block before it is transformed (the plaintext when encrypting, the ciphertext
    // when decrypting), so the next chaining value can be made from both.
    std::memcpy(keep, b, bs);
    if (encrypt) {
      vesk_crypto_xor(b, b, v, bs);
      c->encrypt(h->ctx, b, b);
      vesk_crypto_xor(v, keep, b, bs);  // P xor C
    } else {
      c->decrypt(h->ctx, b, b);
      vesk_crypto_xor(b, b, v, bs);
      vesk_crypto_xor(v, b, keep, bs);  // P xor C
    }
  }
  return vesk_cipher_ok;
}

// XTS without ciphertext stealing: tweak = the IV encrypted with the tweak
// cipher; each block is XORed with the tweak, transformed, XORed again.
vesk_cipher_status xts(vesk_cryptodisk_t dev, uint8_t *data, size_t len, const uint8_t *iv,
                       bool encrypt)
{
  // A non-negative result means the library ran the whole run itself, and it is the status to
  // return. A negative one falls through to the block-by-block path below.
  int done = vesk::crypto::library_xts_crypt(dev->cipher->ctx, dev->tweak_cipher->ctx, data,
                                             len, iv, encrypt);
  if (done >= 0)
    return (vesk_cipher_status) done;
  uint8_t t[gf_bytes];
  vesk_cipher_status st = vesk_crypto_ecb_encrypt(dev->tweak_cipher, t, iv, gf_bytes);
  if (st)
    return st;
  // Tweaks are laid out for up to one 4096-byte chunk at a time, so the XOR and ECB calls work on
  // whole chunks. t carries on from chunk to chunk, so block k of the run gets the first tweak
  // times alpha^k.
  alignas(16) uint8_t tweaks[chunk_bytes];
  for (size_t off = 0; off < len; off += chunk_bytes) {
    size_t n = len - off < chunk_bytes ? len - off : chunk_bytes;
    for (size_t b = 0; b < n; b += gf_bytes) {
      std::memcpy(tweaks + b, t, gf_bytes);
      xts_next(t);
    }
    vesk_crypto_xor(data + off, data + off, tweaks, n);
    st = ecb(dev->cipher, data + off, n, encrypt);
    if (st)
      break;
    vesk_crypto_xor(data + off, data + off, tweaks, n);
  }
  wipe(t, sizeof t);
  wipe(tweaks, sizeof tweaks);
  return st;
}

// LRW: block j of the sector uses T_j = lrw_key * (I + j), I the IV read as
// a big-endian number. With the table of key * x for x below the blocks per
// sector, each sector costs two multiplications.
vesk_cipher_status lrw(vesk_cryptodisk_t dev, uint8_t *data, size_t len, size_t log_sector,
                       const uint8_t *iv, bool encrypt)
{
  gf128 key = gf128::load(dev->lrw_key);
  uint64_t ihi = load_be64(iv), ilo = load_be64(iv + 8);
  size_t blocks = len / gf_bytes;
  // n is the number of 16-byte blocks in a sector; with log_sector 9 it is 32.
  uint64_t n = uint64_t{1} << (log_sector - 4);
  // The table holds key*x only for x below 4096/16, so larger sectors fall back to a full
  // multiplication for each block.
  bool use_table = dev->lrw_table && (size_t{1} << log_sector) <= lrw_table_bytes;
  gf128 low{0, 0}, high{0, 0};
  uint64_t m = 0;
  if (use_table) {
    m = ilo & (n - 1);
    uint64_t bhi = ihi, blo = ilo - m;  // I - m: clears low bits, no borrow
    low = gf_mul(key, bhi, blo);
    // When m is 0, x = j stays below n for a run no longer than a sector, so high is never read.
    if (m) {
      add128(bhi, blo, n);
      high = gf_mul(key, bhi, blo);
    }
  }
  alignas(16) uint8_t tweaks[chunk_bytes];
  vesk_cipher_status st = vesk_cipher_ok;
  for (size_t first = 0; first < blocks; first += chunk_bytes / gf_bytes) {
    size_t count = blocks - first < chunk_bytes / gf_bytes ? blocks - first
                                                           : chunk_bytes / gf_bytes;
    for (size_t b = 0; b < count; b++) {
      uint64_t j = first + b;
      gf128 tj;
      if (use_table) {
        // x - n is below n because m < n and j < n, since the sector loop passes at most one
        // sector per call.
        uint64_t x = m + j;
        const uint8_t *entry = dev->lrw_table + (x < n ? x : x - n) * gf_bytes;
        tj = (x < n ? low : high) ^ gf128::load(entry);
      } else {
        // Without the table, each block costs a full 128-step multiplication of key by I + j, with
        // add128 carrying into the high word.
        uint64_t hi = ihi, lo = ilo;
        add128(hi, lo, j);
        tj = gf_mul(key, hi, lo);
      }
      tj.store(tweaks + b * gf_bytes);
    }
    uint8_t *p = data + first * gf_bytes;
    size_t bytes = count * gf_bytes;
    // XOR, transform, then XOR again with the same tweaks, on up to one chunk of blocks per ECB
    // call.
    vesk_crypto_xor(p, p, tweaks, bytes);
    st = ecb(dev->cipher, p, bytes, encrypt);
    if (st)
      break;
    vesk_crypto_xor(p, p, tweaks, bytes);
  }
  wipe(tweaks, sizeof tweaks);
  return st;
}

// Fills the first 16 bytes of iv from the sector number. Modes that count 512-byte units first
// scale the sector number by the sector size. With 4096-byte sectors (log_sector 12), sector 3
// gives 24 for plain and plain64, and the byte offset 12288 for bytecount64.
vesk_cipher_status make_iv(vesk_cryptodisk_t dev, uint8_t *iv, uint64_t sector,
                           size_t log_sector)
{
  size_t bs = dev->cipher->cipher->blocksize;
  std::memset(iv, 0, gf_bytes);
  switch (dev->iv_mode) {
  case VESK_CRYPTODISK_MODE_IV_NULL:
    return vesk_cipher_ok;
  case VESK_CRYPTODISK_MODE_IV_PLAIN: {
    uint64_t v = sector << (log_sector - 9);
    // plain keeps only the low 32 bits of the 512-byte count, stored as a little-endian 64-bit
    // value whose upper half is zero.
    store_le64(iv, (uint32_t) v);
    return vesk_cipher_ok;
  }
  case VESK_CRYPTODISK_MODE_IV_PLAIN64:
    store_le64(iv, sector << (log_sector - 9));
    return vesk_cipher_ok;
  case VESK_CRYPTODISK_MODE_IV_ESSIV:
    // The whole 64-bit sector number, as volumes written by the standard
    // tools expect past 2 TiB.
    if (!dev->essiv_cipher)
      return vesk_cipher_bad_arg;
    store_le64(iv, sector);
    // The ESSIV cipher, keyed by setkey with the hash of the volume key, encrypts the
    // little-endian sector number; bs bytes are encrypted in place.
    return vesk_crypto_ecb_encrypt(dev->essiv_cipher, iv, iv, bs);
  case VESK_CRYPTODISK_MODE_IV_BENBI: {
    // benbi writes a big-endian count into the last two 32-bit words of the block. With a 16-byte
    // block, w = 4: bytes 8-11 get the high half and bytes 12-15 the low half of (sector <<
    // benbi_shift) + 1.
    size_t w = (bs + 3) / 4;
    if (w < 2)
      return vesk_cipher_bad_arg;
    uint64_t v = (sector << dev->benbi_shift) + 1;
    store_be32(iv + 4 * (w - 2), (uint32_t) (v >> 32));
    store_be32(iv + 4 * (w - 1), (uint32_t) v);
    return vesk_cipher_ok;
  }
  case VESK_CRYPTODISK_MODE_IV_BYTECOUNT64:
    store_le64(iv, sector << log_sector);
    return vesk_cipher_ok;
  case VESK_CRYPTODISK_MODE_IV_BYTECOUNT64_HASH: {
    // The IV is the digest of iv_head followed by the 8-byte little-endian byte offset of the
    // sector, cut to 16 bytes. The digest context is zeroed, wiped and freed on each call.
    const vesk_md_spec *md = dev->iv_digest;
    if (!md || dev->iv_head_len > sizeof dev->iv_head)
      return vesk_cipher_bad_arg;
    auto *ctx = static_cast<uint8_t *>(vesk_zalloc(md->contextsize));
    if (!ctx)
      return vesk_cipher_nomem;
    uint8_t pos[8];
    store_le64(pos, sector << log_sector);
    md->init(ctx);
    md->write(ctx, dev->iv_head, dev->iv_head_len);
    md->write(ctx, pos, sizeof pos);
    md->final(ctx);
    std::memcpy(iv, md->read(ctx), md->mdlen < gf_bytes ? md->mdlen : gf_bytes);
    wipe(ctx, md->contextsize);
    vesk_free(ctx);
    return vesk_cipher_ok;
  }
  default:
    return vesk_cipher_bad_arg;
  }
}

// Returns the text right after prefix, or null when text does not start with it. Callers that only
// test for a match accept anything that follows the prefix.
const char *after_prefix(const char *text, const char *prefix)
{
  size_t n = vesk_strlen(prefix);
  return vesk_strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

}  // namespace

extern "C" {

struct vesk_cryptodisk_dev *vesk_cryptodisk_list;

// Splits ciphermode into a chaining mode and an optional "-ivmode" tail, and opens the handles the
// mode needs: a second one of the same cipher for XTS tweaks and a third for ESSIV. The record
// changes only after every check has passed, so a failed call leaves its old handles and modes in
// place and releases the handles opened so far.
int vesk_cryptodisk_setcipher(vesk_cryptodisk_t crypt, const char *ciphername,
                              const char *ciphermode)
{
  const vesk_cipher_spec *spec = vesk_crypto_lookup_cipher_by_name(ciphername);
  if (!spec)
    return vesk_error(vesk_err_not_found, "Cipher %s isn't available", ciphername);
  vesk_cipher_handle_t cipher = nullptr, tweak = nullptr, essiv = nullptr;
  const vesk_md_spec *essiv_md = nullptr;
  uint32_t mode, mode_iv = VESK_CRYPTODISK_MODE_IV_PLAIN;
  int benbi_shift = 0;
  const char *ivpart = nullptr;
  int err = 0;

  cipher = vesk_crypto_cipher_open(spec);
  if (!cipher)
    return vesk_error(vesk_err_not_found, "Cipher %s could not be initialized", ciphername);

  // "ecb" and "plain" carry no IV part, so mode_iv keeps its default of plain; "plain" alone means
  // CBC.
  if (vesk_strcmp(ciphermode, "ecb") == 0) {
    mode = VESK_CRYPTODISK_MODE_ECB;
  } else if (vesk_strcmp(ciphermode, "plain") == 0) {
    mode = VESK_CRYPTODISK_MODE_CBC;
  } else if ((ivpart = after_prefix(ciphermode, "cbc-"))) {
    mode = VESK_CRYPTODISK_MODE_CBC;
  } else if ((ivpart = after_prefix(ciphermode, "pcbc-"))) {
    mode = VESK_CRYPTODISK_MODE_PCBC;
  } else if ((ivpart = after_prefix(ciphermode, "xts-"))) {
    mode = VESK_CRYPTODISK_MODE_XTS;
    tweak = vesk_crypto_cipher_open(spec);
    if (!tweak) {
      err = vesk_error(vesk_err_not_found, "Secondary cipher %s isn't available", ciphername);
      goto fail;
    }
    // XTS and LRW work on 16-byte GF(2^128) blocks, so other block sizes are refused here once
    // rather than on each sector.
    if (cipher->cipher->blocksize != gf_bytes) {
      err = vesk_error(vesk_err_invalid_arg, "Unsupported XTS block size: %lu",
                       (unsigned long) cipher->cipher->blocksize);
      goto fail;
    }
    if (tweak->cipher->blocksize != gf_bytes) {
      err = vesk_error(vesk_err_invalid_arg, "Unsupported XTS block size: %lu",
                       (unsigned long) tweak->cipher->blocksize);
      goto fail;
    }
  } else if ((ivpart = after_prefix(ciphermode, "lrw-"))) {
    mode = VESK_CRYPTODISK_MODE_LRW;
    if (cipher->cipher->blocksize != gf_bytes) {
      err = vesk_error(vesk_err_invalid_arg, "Unsupported LRW block size: %lu",
                       (unsigned long) cipher->cipher->blocksize);
      goto fail;
    }
  } else {
    err = vesk_error(vesk_err_invalid_arg, "Unknown cipher mode: %s", ciphermode);
    goto fail;
  }

  if (ivpart) {
    const char *digest_name;
    // plain64 is tested before plain because plain is a prefix of plain64 and would otherwise
    // match it.
    if (after_prefix(ivpart, "plain64")) {
      mode_iv = VESK_CRYPTODISK_MODE_IV_PLAIN64;
    } else if (after_prefix(ivpart, "plain")) {
      mode_iv = VESK_CRYPTODISK_MODE_IV_PLAIN;
    } else if (after_prefix(ivpart, "benbi")) {
      size_t bs = cipher->cipher->blocksize;
      if (!bs || (bs & (bs - 1))) {
        err = vesk_error(vesk_err_invalid_arg, "Unsupported benbi blocksize: %lu",
                         (unsigned long) bs);
        goto fail;
      }
      mode_iv = VESK_CRYPTODISK_MODE_IV_BENBI;
      // benbi_shift is the smallest shift that brings the block size up to 512 bytes: a 16-byte
      // block gives 5 (16 << 5 = 512), a 512-byte block gives 0.
      while ((bs << benbi_shift) < 512)
        benbi_shift++;
    } else if (after_prefix(ivpart, "null")) {
      mode_iv = VESK_CRYPTODISK_MODE_IV_NULL;
    } else if ((digest_name = after_prefix(ivpart, "essiv:"))) {
      essiv_md = vesk_crypto_lookup_md_by_name(digest_name);
      if (!essiv_md) {
        err = vesk_error(vesk_err_not_found, "Couldn't load %s hash", digest_name);
        goto fail;
      }
      essiv = vesk_crypto_cipher_open(spec);
      if (!essiv) {
        err = vesk_error(vesk_err_not_found, "Couldn't load %s cipher", ciphername);
        goto fail;
      }
      mode_iv = VESK_CRYPTODISK_MODE_IV_ESSIV;
    } else {
      err = vesk_error(vesk_err_invalid_arg, "Unknown IV mode: %s", ivpart);
      goto fail;
    }
  }

  // A record whose cipher is chosen again (LUKS2 reads key slots with their
  // own cipher before the volume's) gives up the handles it held.
  vesk_free(crypt->cipher);
  vesk_free(crypt->tweak_cipher);
  vesk_free(crypt->essiv_cipher);
  crypt->cipher = cipher;
  crypt->tweak_cipher = tweak;
  crypt->essiv_cipher = essiv;
  crypt->essiv_digest = essiv_md;
  crypt->chain_mode = mode;
  crypt->iv_mode = mode_iv;
  crypt->benbi_shift = benbi_shift;
  return 0;

fail:
  vesk_free(cipher);
  vesk_free(tweak);
  vesk_free(essiv);
  return err;
}

// Must follow setcipher, whose modes decide how the key is cut. XTS gives the first half to the
// data cipher and the second to the tweak cipher (64 bytes as 32 + 32). LRW keys the cipher with
// all but the last block and keeps that block as lrw_key (48 bytes as 32 + 16). The whole key is
// also kept in dev->key.
vesk_cipher_status vesk_cryptodisk_setkey(vesk_cryptodisk_t dev, const uint8_t *key,
                                          size_t keysize)
{
  if (keysize > VESK_CRYPTODISK_MAX_KEYLEN || !dev->cipher)
    return vesk_cipher_bad_arg;
  size_t bs = dev->cipher->cipher->blocksize;
  size_t real_keysize = keysize;
  if (dev->chain_mode == VESK_CRYPTODISK_MODE_XTS) {
    if (!dev->tweak_cipher)
      return vesk_cipher_bad_arg;
    real_keysize /= 2;
  }
  if (dev->chain_mode == VESK_CRYPTODISK_MODE_LRW) {
    if (keysize < bs || bs != gf_bytes)
      return vesk_cipher_bad_arg;
    real_keysize -= bs;
  }
  vesk_cipher_status st = vesk_crypto_cipher_set_key(dev->cipher, key, (unsigned) real_keysize);
  if (st)
    return st;
  if (keysize)  // no key at all may come without a buffer
    std::memcpy(dev->key, key, keysize);
  dev->key_len = keysize;

  if (dev->iv_mode == VESK_CRYPTODISK_MODE_IV_ESSIV) {
    const vesk_md_spec *md = dev->essiv_digest;
    if (!md || !dev->essiv_cipher || md->mdlen > VESK_CRYPTO_MAX_MDLEN)
      return vesk_cipher_bad_arg;
    uint8_t hashed[VESK_CRYPTO_MAX_MDLEN];
    // ESSIV hashes the whole key as passed, not only the part that keys the data cipher.
    st = vesk_crypto_hash(md, hashed, key, keysize);
    if (st == vesk_cipher_ok)
      st = vesk_crypto_cipher_set_key(dev->essiv_cipher, hashed, (unsigned) md->mdlen);
    wipe(hashed, sizeof hashed);
    if (st)
      return st;
  }

  if (dev->chain_mode == VESK_CRYPTODISK_MODE_XTS) {
    st = vesk_crypto_cipher_set_key(dev->tweak_cipher, key + real_keysize,
                                    (unsigned) (keysize / 2));
    if (st)
      return st;
    // Both halves served by libgcrypt: let it run whole sectors.
    if (vesk::crypto::is_library_cipher(dev->cipher->cipher) &&
        vesk::crypto::is_library_cipher(dev->tweak_cipher->cipher) &&
        real_keysize == keysize / 2)
      vesk::crypto::library_xts_bind(dev->cipher->ctx, dev->tweak_cipher->ctx, key,
                                     2 * real_keysize);
  }

  if (dev->chain_mode == VESK_CRYPTODISK_MODE_LRW) {
    // A table left by an earlier key is wiped and freed before the new one is built.
    if (dev->lrw_table) {
      wipe(dev->lrw_table, lrw_table_bytes);
      vesk_free(dev->lrw_table);
      dev->lrw_table = nullptr;
    }
    std::memcpy(dev->lrw_key, key + real_keysize, gf_bytes);
    // The table always covers the largest sector (4 KiB), so it does not
    // depend on when the sector size is set.
    dev->lrw_table = static_cast<uint8_t *>(vesk_malloc(lrw_table_bytes));
    if (!dev->lrw_table)
      return vesk_cipher_nomem;
    // key * x is linear in x: build each entry from the one without its
    // lowest set bit and key * (that bit).
    gf128 powers[8];
    powers[0] = gf128::load(dev->lrw_key);
    for (int i = 1; i < 8; i++) {
      powers[i] = powers[i - 1];
      powers[i].twice();
    }
    std::memset(dev->lrw_table, 0, gf_bytes);
    // Example x = 6: rest = 4 and the lowest set bit is bit 1, so entry 6 = table[4] ^ key*2 =
    // key*4 ^ key*2 = key*6. Entries are built in increasing order, so table[rest] is always
    // ready; entry 0 is the zero written just above.
    for (size_t x = 1; x < lrw_table_entries; x++) {
      size_t rest = x & (x - 1);
      gf128 e = gf128::load(dev->lrw_table + rest * gf_bytes) ^ powers[__builtin_ctzll(x)];
      e.store(dev->lrw_table + x * gf_bytes);
    }
    for (auto &pw : powers)
      wipe(&pw, sizeof pw);
  }
  return vesk_cipher_ok;
}

// Decrypts in place, under the same rules as vesk_cryptodisk_endecrypt with do_encrypt 0.
vesk_cipher_status vesk_cryptodisk_decrypt(vesk_cryptodisk_t dev, uint8_t *data, size_t len,
                                           vesk_disk_addr_t sector, size_t log_sector_size)
{
  return vesk_cryptodisk_endecrypt(dev, data, len, sector, log_sector_size, 0);
}

// Transforms len bytes in place, one sector at a time, starting at sector and counting in units of
// 2^log_sector_size bytes. Each sector gets its own IV from make_iv, and when rekey_func is set
// the key is switched whenever a sector falls in another zone. The first failing step ends the run
// with its status, and sectors before it stay transformed.
vesk_cipher_status vesk_cryptodisk_endecrypt(vesk_cryptodisk_t dev, uint8_t *data, size_t len,
                                             vesk_disk_addr_t sector, size_t log_sector_size,
                                             int do_encrypt)
{
  bool encrypt = do_encrypt != 0;
  if (!dev->cipher)
    return vesk_cipher_bad_arg;
  size_t bs = dev->cipher->cipher->blocksize;
  if (bs > VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE)
    return vesk_cipher_bad_arg;
  // Plain ECB needs no IV or sector numbers, so the whole run goes through one call, without the
  // sector-size checks below.
  if (dev->chain_mode == VESK_CRYPTODISK_MODE_ECB && !dev->rekey_func)
    return ecb(dev->cipher, data, len, encrypt);

  // Sectors of 512 bytes and up; a run that ends inside a sector is cut
  // there, which gives the same bytes as transforming the whole sector.
  if (log_sector_size < 9 || log_sector_size > 31 || !bs || len % bs)
    return vesk_cipher_bad_arg;
  if ((dev->chain_mode == VESK_CRYPTODISK_MODE_XTS ||
       dev->chain_mode == VESK_CRYPTODISK_MODE_LRW) &&
      bs != gf_bytes)
    return vesk_cipher_bad_arg;
  size_t sector_size = size_t{1} << log_sector_size;

  // With 512-byte sectors, len 1536 and sector 10, the loop handles sectors 10, 11 and 12.
  for (size_t off = 0; off < len; off += sector_size, sector++) {
    size_t n = len - off < sector_size ? len - off : sector_size;
    uint8_t *p = data + off;
    if (dev->rekey_func) {
      // A shift outside 0..63 puts every sector in zone 0. current_zone is updated only after
      // rekey_func succeeds, so a failed rekey is tried again on the next call.
      uint64_t zone = dev->rekey_zone_shift >= 0 && dev->rekey_zone_shift < 64
                          ? sector >> dev->rekey_zone_shift
                          : 0;
      if (zone != dev->current_zone) {
        vesk_cipher_status st = dev->rekey_func(dev, zone);
        if (st)
          return st;
        dev->current_zone = zone;
      }
    }
    alignas(16) uint8_t iv[gf_bytes];
    vesk_cipher_status st = make_iv(dev, iv, sector, log_sector_size);
    if (st)
      return st;
    switch (dev->chain_mode) {
    case VESK_CRYPTODISK_MODE_ECB:
      st = ecb(dev->cipher, p, n, encrypt);
      break;
    case VESK_CRYPTODISK_MODE_CBC:
      st = encrypt ? vesk_crypto_cbc_encrypt(dev->cipher, p, p, n, iv)
                   : vesk_crypto_cbc_decrypt(dev->cipher, p, p, n, iv);
      break;
    case VESK_CRYPTODISK_MODE_PCBC:
      st = pcbc(dev->cipher, p, n, iv, encrypt);
      break;
    case VESK_CRYPTODISK_MODE_XTS:
      st = xts(dev, p, n, iv, encrypt);
      break;
    case VESK_CRYPTODISK_MODE_LRW:
      st = lrw(dev, p, n, log_sector_size, iv, encrypt);
      break;
    default:
      st = vesk_cipher_not_implemented;
    }
    // The IV is wiped after each sector, whatever the result.
    wipe(iv, sizeof iv);
    if (st)
      return st;
  }
  return vesk_cipher_ok;
}

}
