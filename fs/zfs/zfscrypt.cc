// Encrypted datasets (module "zfscrypt"): wrapping keys imported with the
// command "zfskey", the unwrapping of a dataset's stored key, and the
// decryption and authentication of its blocks with AES in CCM or GCM
// mode. Every buffer that held key material is wiped once used.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/password.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>
#include <vesk/zfs.h>

#include "../../kern/message_scope.h"
#include "../../kern/corrupt.h"
#include "zfs.h"

#include <cstring>

namespace vesk::zfs {
namespace {

// AES block size in bytes; counters, CBC-MAC blocks and GHASH blocks all step by it.
constexpr size_t block = 16;

// Stored dataset key (little-endian integers); its first word, the
// algorithm, reaches the hook as an argument.
constexpr size_t stored_key_size = 136;
// Offsets into the stored key: the master key's nonce at 8, the wrapped master key from 24 with
// its 16-byte tag right after it, the aux nonce at 72, the wrapped 32-byte aux key at 88 and its
// tag at 120, ending exactly at 136 as the static_assert checks.
constexpr size_t sk_key_nonce = 8;
constexpr size_t sk_wrapped_key = 24;
constexpr size_t sk_aux_nonce = 72;
constexpr size_t sk_aux_key = 88;
constexpr size_t sk_aux_tag = 120;
constexpr size_t aux_key_len = 32;
constexpr size_t wrap_tag_len = 16;
// Data blocks carry 12 MAC bytes, compared as three 32-bit words in zfs_decrypt.
constexpr size_t block_tag_len = 12;
constexpr unsigned pbkdf2_iterations = 1000;
static_assert(sk_aux_tag + wrap_tag_len == stored_key_size);

constexpr uint64_t algo_ccm = 0;
constexpr uint64_t algo_gcm = 1;

// Clears memory that held key material; the compiler may not drop it.
void wipe(void *p, size_t n)
{
  if (!p)
    return;
  std::memset(p, 0, n);
  // The empty asm takes p as input and clobbers memory, so the memset counts as observed and is
  // not dropped as a dead store before the free or return that follows.
  asm volatile("" : : "r"(p) : "memory");
}

// One imported wrapping key, allocated as a single block of sizeof(wrap_key) plus keylen with the
// key bytes in the trailing array; is_passphrase makes try_wrap_key derive the key with PBKDF2
// instead of using the bytes directly.
struct wrap_key {
  wrap_key *next;
  size_t keylen;
  int is_passphrase;
  uint8_t key[];
};

// Newest first; kept for the life of the process.
wrap_key *wrap_keys;

vesk_cipher_status encrypt_block(vesk_cipher_handle_t aes, uint8_t *out, const uint8_t *in)
{
  return vesk_crypto_ecb_encrypt(aes, out, in, block);
}

void xor_into(uint8_t *dst, const uint8_t *src, size_t n)
{
  for (size_t i = 0; i < n; i++)
    dst[i] ^= src[i];
}

// Counter mode over `len` bytes: the counter's low `width` bytes count
// up (big-endian) before each block; the key stream is every counter
// block encrypted in one call, then XORed in.
vesk_cipher_status ctr_crypt(vesk_cipher_handle_t aes, uint8_t *out, const uint8_t *in, size_t len,
                             uint8_t *counter, unsigned width)
{
  if (!len)
    return vesk_cipher_ok;
  // The key stream is rounded up to whole blocks: len 20 gives 2 blocks (32 bytes), of which only
  // 20 bytes are XORed in.
  size_t blocks = (len + block - 1) / block;
  auto *stream = (uint8_t *) vesk_malloc(blocks * block);
  if (!stream)
    return vesk_cipher_nomem;
  for (size_t b = 0; b < blocks; b++) {
    // Increment with carry over the low `width` bytes only, stopping at the first byte that did
    // not wrap: ...00 FF becomes ...01 00. The counter is advanced before each use and left at its
    // last value, so callers pass the block before the first one.
    for (unsigned i = 0; i < width; i++)
      if (++counter[block - 1 - i])
        break;
    vesk_memcpy(stream + b * block, counter, block);
  }
  vesk_cipher_status st = vesk_crypto_ecb_encrypt(aes, stream, stream, blocks * block);
  if (st == vesk_cipher_ok) {
    // memmove lets out and in be the same buffer, which is how blocks are decrypted in place.
    if (out != in)
      vesk_memmove(out, in, len);
    xor_into(out, stream, len);
  }
  wipe(stream, blocks * block);
  vesk_free(stream);
  return st;
}

// GF(2^128) product of GCM, bit by bit.
void gf128_mul(uint8_t *x, const uint8_t *h)
{
  uint8_t z[block] = {}, v[block];
  vesk_memcpy(v, h, block);
  for (int i = 0; i < 128; i++) {
    if (x[i / 8] & (0x80 >> (i % 8)))
      xor_into(z, v, block);
    // Shifting v right one bit multiplies by x in GCM's reflected bit order; a bit falling out of
    // v[15] is reduced back in by XORing 0xE1 into the top byte.
    bool low = v[15] & 1;
    for (int k = 15; k > 0; k--)
      v[k] = (uint8_t) ((v[k] >> 1) | (v[k - 1] << 7));
    v[0] >>= 1;
    if (low)
      v[0] ^= 0xE1;
  }
  vesk_memcpy(x, z, block);
}

void ghash(uint8_t *y, const uint8_t *h, const uint8_t *data, size_t len)
{
  // A short last chunk is XORed over its n bytes only, which equals zero-padding it to a full
  // block.
  for (size_t at = 0; at < len; at += block) {
    size_t n = len - at < block ? len - at : block;
    xor_into(y, data + at, n);
    gf128_mul(y, h);
  }
}

}  // namespace

// Decrypts in counter mode, then recomputes the CBC-MAC over the plaintext; the tag is only
// written to `tag`, and comparing it is the caller's job.
vesk_cipher_status ccm_decrypt(vesk_cipher_handle_t aes, uint8_t *out, const uint8_t *in,
                               size_t len, const uint8_t *nonce, unsigned L, const uint8_t *aad,
                               size_t aadlen, uint8_t *tag, size_t taglen)
{
  // L is the byte width of the length field and 15 - L the nonce length; len must fit in L bytes
  // (below 2^24 for L = 3), tested only for L < 8 so the shift stays under 64; aad of 0xFF00 bytes
  // or more would need more than the two length bytes written below.
  if (L < 2 || L > 8 || taglen < 4 || taglen > 16 || taglen % 2 || aadlen >= 0xFF00
      || (L < 8 && len >> (8 * L)))
    return vesk_cipher_bad_arg;
  const size_t nlen = 15 - L;
  uint8_t ctr[block] = {}, s0[block], mac[block] = {};
  // Counter block A0 is flags L - 1, the nonce, a zero counter; s0 = E(A0) masks the tag and
  // ctr_crypt increments first, so the payload uses counters 1, 2, ...
  ctr[0] = (uint8_t) (L - 1);
  vesk_memcpy(ctr + 1, nonce, nlen);
  vesk_cipher_status st = encrypt_block(aes, s0, ctr);
  if (st == vesk_cipher_ok)
    st = ctr_crypt(aes, out, in, len, ctr, L);
  if (st != vesk_cipher_ok)
    return st;
  // CBC-MAC over B0, the associated data and the plaintext.
  mac[0] = (uint8_t) ((aadlen ? 0x40 : 0) | (((taglen - 2) / 2) << 3) | (L - 1));
  vesk_memcpy(mac + 1, nonce, nlen);
  for (unsigned i = 0; i < L; i++)
    mac[block - 1 - i] = (uint8_t) (i < 8 ? (uint64_t) len >> (8 * i) : 0);
  st = encrypt_block(aes, mac, mac);
  if (aadlen && st == vesk_cipher_ok) {
    // The aad is prefixed by its length in two big-endian bytes; b is cleared after each block, so
    // a partial last block is MACed zero-padded.
    uint8_t first[2] = {(uint8_t) (aadlen >> 8), (uint8_t) aadlen};
    size_t at = 0, pos = 2;
    uint8_t b[block] = {};
    vesk_memcpy(b, first, 2);
    while (st == vesk_cipher_ok && at < aadlen) {
      size_t n = aadlen - at < block - pos ? aadlen - at : block - pos;
      vesk_memcpy(b + pos, aad + at, n);
      at += n;
      pos += n;
      if (pos == block || at == aadlen) {
        xor_into(mac, b, block);
        st = encrypt_block(aes, mac, mac);
        vesk_memset(b, 0, block);
        pos = 0;
      }
    }
  }
  // The MAC runs over out, the plaintext just produced, not the ciphertext.
  for (size_t at = 0; st == vesk_cipher_ok && at < len; at += block) {
    size_t n = len - at < block ? len - at : block;
    xor_into(mac, out + at, n);
    st = encrypt_block(aes, mac, mac);
  }
  if (st == vesk_cipher_ok) {
    xor_into(mac, s0, block);
    vesk_memcpy(tag, mac, taglen);
  }
  wipe(s0, block);
  wipe(mac, block);
  return st;
}

// Computes H = E(0), the pre-counter J0 from the IV, the tag as GHASH over aad, ciphertext and
// lengths XORed with E(J0), then decrypts; like ccm_decrypt it only outputs the tag.
vesk_cipher_status gcm_decrypt(vesk_cipher_handle_t aes, uint8_t *out, const uint8_t *in,
                               size_t len, const uint8_t *iv, size_t ivlen, const uint8_t *aad,
                               size_t aadlen, uint8_t *tag, size_t taglen)
{
  if (ivlen == 0 || ivlen > block || taglen > block)
    return vesk_cipher_bad_arg;
  uint8_t h[block] = {}, j0[block] = {}, y[block] = {}, lens[block], ek[block];
  vesk_cipher_status st = encrypt_block(aes, h, h);
  if (st != vesk_cipher_ok)
    return st;
  // A 12-byte IV gives J0 = IV || 00 00 00 01; other lengths are hashed, followed by a block with
  // the IV's bit length.
  if (ivlen == 12) {
    vesk_memcpy(j0, iv, 12);
    j0[15] = 1;
  } else {
    ghash(j0, h, iv, ivlen);
    vesk_memset(lens, 0, block);
    vesk_put_be64(lens + 8, (uint64_t) ivlen * 8);
    ghash(j0, h, lens, block);
  }
  // GHASH runs over the ciphertext, so before it is decrypted in place.
  ghash(y, h, aad, aadlen);
  ghash(y, h, in, len);
  vesk_put_be64(lens, (uint64_t) aadlen * 8);
  vesk_put_be64(lens + 8, (uint64_t) len * 8);
  ghash(y, h, lens, block);
  st = encrypt_block(aes, ek, j0);
  if (st == vesk_cipher_ok) {
    xor_into(y, ek, block);
    vesk_memcpy(tag, y, taglen);
    uint8_t ctr[block];
    vesk_memcpy(ctr, j0, block);
    // Width 4 increments only the low 32 bits, so the payload starts at J0 + 1, J0 itself being
    // spent on the tag.
    st = ctr_crypt(aes, out, in, len, ctr, 4);
  }
  wipe(h, block);
  wipe(ek, block);
  return st;
}

// CCM takes L as is and GCM an IV of 15 - L bytes, so L = 3 means a 12-byte nonce in either mode.
vesk_cipher_status crypt_mode(vesk_cipher_handle_t aes, uint64_t algo, uint8_t *out,
                              const uint8_t *in, size_t len, uint8_t *tag, const uint8_t *nonce,
                              unsigned L, size_t taglen)
{
  if (algo == algo_ccm)
    return ccm_decrypt(aes, out, in, len, nonce, L, nullptr, 0, tag, taglen);
  if (algo == algo_gcm)
    return gcm_decrypt(aes, out, in, len, nonce, 15 - L, nullptr, 0, tag, taglen);
  return vesk_cipher_bad_arg;
}

void wrap_keys_clear()
{
  while (wrap_keys) {
    wrap_key *k = wrap_keys;
    wrap_keys = k->next;
    wipe(k->key, k->keylen);
    vesk_free(k);
  }
}

namespace {

// The wrapped key and its tag fill bytes 24 to 72 from the front, so the zeros show the length:
// bytes 56-72 zero means 16 bytes (tag 40-56), bytes 64-72 zero means 24 (tag 48-64), else 32 (tag
// 56-72).
size_t stored_key_length(const uint8_t *k)
{
  static const uint8_t zero[16] = {};
  if (vesk_memcmp(k + 56, zero, 16) == 0)
    return 16;
  if (vesk_memcmp(k + 64, zero, 8) == 0)
    return 24;
  return 32;
}

// One wrapping key tried on the stored key: 1 with *result the master
// key's handle, 0 when the key does not fit, -1 when no cipher handle can
// be had. The error state is clear afterwards.
int try_wrap_key(const wrap_key *wk, const uint8_t *k, size_t keylen, uint64_t salt,
                 uint64_t algo, vesk_cipher_handle_t *result)
{
  *result = nullptr;
  vesk_cipher_handle_t wrapper = vesk_crypto_cipher_open(&_gcry_cipher_spec_aes);
  if (!wrapper) {
    vesk_errno = vesk_err_success;
    return -1;
  }
  // wrapping starts zeroed, so a raw key shorter than keylen is zero-padded.
  uint8_t wrapping[32] = {}, aux[aux_key_len], master[32], tag[wrap_tag_len];
  bool ok;
  if (wk->is_passphrase) {
    uint8_t salt_bytes[8];
    vesk_put_le64(salt_bytes, salt);
    // The salt goes in as 8 little-endian bytes; the derived key is exactly keylen bytes long.
    ok = vesk_crypto_pbkdf2(&_gcry_digest_spec_sha1, wk->key, wk->keylen, salt_bytes, 8,
                            pbkdf2_iterations, wrapping, keylen)
         == vesk_cipher_ok;
  } else {
    vesk_memcpy(wrapping, wk->key, wk->keylen < keylen ? wk->keylen : keylen);
    ok = true;
  }
  ok = ok && vesk_crypto_cipher_set_key(wrapper, wrapping, (unsigned) keylen) == vesk_cipher_ok;
  if (ok) {
    // The aux key's tag must match before the master key is unwrapped at all, and the master key's
    // tag is read right after it, at 24 + keylen.
    bool unwrapped =
        crypt_mode(wrapper, algo, aux, k + sk_aux_key, aux_key_len, tag, k + sk_aux_nonce, 2,
                   wrap_tag_len)
            == vesk_cipher_ok
        && vesk_crypto_memcmp(tag, k + sk_aux_tag, wrap_tag_len) == 0
        && crypt_mode(wrapper, algo, master, k + sk_wrapped_key, keylen, tag, k + sk_key_nonce, 2,
                      wrap_tag_len)
               == vesk_cipher_ok
        && vesk_crypto_memcmp(tag, k + sk_wrapped_key + keylen, wrap_tag_len) == 0;
    if (!unwrapped) {
      vesk_dprintf(debug_class, "key loading failed\n");
    } else {
      *result = vesk_crypto_cipher_open(&_gcry_cipher_spec_aes);
      if (*result
          && vesk_crypto_cipher_set_key(*result, master, (unsigned) keylen) != vesk_cipher_ok) {
        vesk_free(*result);
        *result = nullptr;
      }
    }
  }
  wipe(wrapping, sizeof wrapping);
  wipe(aux, sizeof aux);
  wipe(master, sizeof master);
  vesk_free(wrapper);
  // A failed try leaves no error for the next wrapping key or for the caller, who only sees a null
  // handle.
  vesk_errno = vesk_err_success;
  return *result ? 1 : 0;
}

vesk_cipher_handle_t zfs_load_key(const void *key, size_t keysize, uint64_t salt, uint64_t algo)
{
  if (keysize != stored_key_size) {
    vesk_dprintf(debug_class, "Unexpected key size %lu\n", (unsigned long) keysize);
    return nullptr;
  }
  const auto *k = (const uint8_t *) key;
  const size_t keylen = stored_key_length(k);
  // Newest key first; the first that unwraps wins. A -1 ends the search since every later try
  // needs a cipher handle too.
  for (const wrap_key *wk = wrap_keys; wk; wk = wk->next) {
    vesk_cipher_handle_t h;
    int r = try_wrap_key(wk, k, keylen, salt, algo, &h);
    if (r > 0)
      return h;
    if (r < 0)
      return nullptr;
  }
  return nullptr;
}

int zfs_decrypt(vesk_cipher_handle_t cipher, uint64_t algo, void *nonce_src, char *buf,
                size_t size, const void *mac, int little)
{
  uint8_t n[16];
  vesk_memcpy(n, nonce_src, 16);
  // In a little-endian pool each 4-byte word is byte-reversed into big-endian order; bytes 4 to 16
  // then form the 12-byte nonce (L = 3).
  if (little)
    for (int w = 0; w < 4; w++) {
      uint8_t *p = n + 4 * w;
      uint8_t t = p[0];
      p[0] = p[3];
      p[3] = t;
      t = p[1];
      p[1] = p[2];
      p[2] = t;
    }
  if (!cipher)
    return vesk_error(vesk_err_denied, "no decryption key available");
  uint8_t tag[16];
  vesk_cipher_status st = crypt_mode(cipher, algo, (uint8_t *) buf, (const uint8_t *) buf, size,
                                     tag, n + 4, 3, block_tag_len);
  if (st != vesk_cipher_ok)
    return vesk_crypto_gcry_error(st);
  // The stored MAC's words are read in pool byte order, the computed tag's words big-endian.
  for (int i = 0; i < 3; i++)
    if (get32((const uint8_t *) mac + 4 * i, little) != vesk_be32(tag + 4 * i))
      return vesk_corrupt("MAC verification failed");
  return vesk_err_success;
}

// Indices into ctxt->state; they must follow the order of the entries in options.
enum { opt_raw, opt_hex, opt_passphrase };

const vesk_arg_desc options[] = {
  {"raw", 'r', 0, "Assume input is raw.", nullptr, vesk_argk_none},
  {"hex", 'h', 0, "Assume input is hex.", nullptr, vesk_argk_none},
  {"passphrase", 'p', 0, "Assume input is passphrase.", nullptr, vesk_argk_none},
  {nullptr, 0, 0, nullptr, nullptr, 0},
};

uint8_t hex_value(char c)
{
  c = (char) (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (c >= '0' && c <= '9')
    return (uint8_t) (c - '0');
  return (uint8_t) (c - 'a' + 10);
}

int cmd_zfskey(vesk_extcmd_invocation *ctxt, int argc, char **args)
{
  vesk_arg_list *state = ctxt->state;
  constexpr size_t room = 1024;
  uint8_t buf[room];
  size_t real = 0;
  int err = vesk_err_success;
  if (argc > 0) {
    vesk_file *file = vesk_file_open(args[0], 37);
    if (!file)
      return vesk_errno;
    vesk_ssize_t got = vesk_file_read(file, buf, room);
    vesk_file_close(file);
    if (got < 0) {
      wipe(buf, room);
      return vesk_errno;
    }
    real = (size_t) got;
  } else {
    // The prompt speaks to the user: a command's output is what it read.
    vesk_message_scope talk;
    vesk_printf("Enter ZFS password: ");
    // room - 1 keeps space for the terminating NUL that vesk_strlen needs below.
    if (!vesk_password_get((char *) buf, (int) room - 1)) {
      wipe(buf, room);
      return vesk_errno;
    }
    real = vesk_strlen((const char *) buf);
  }
  // Hex is checked first, so it overrides -p and -r. Pairs decode in place since writes at i / 2
  // never pass reads at i: "0aFF" gives 0x0A 0xFF, 2 bytes; an odd last digit is dropped.
  if (state[opt_hex].set) {
    for (size_t i = 0; i + 1 < real; i += 2)
      buf[i / 2] = (uint8_t) (hex_value((char) buf[i]) << 4 | hex_value((char) buf[i + 1]));
    err = vesk_zfs_add_key(buf, real / 2, 0);
  } else {
    // Passphrase with -p, or for a typed password unless -r is given; file input is raw by
    // default.
    int passphrase = state[opt_passphrase].set || (argc == 0 && !state[opt_raw].set);
    err = vesk_zfs_add_key(buf, real, passphrase);
  }
  wipe(buf, room);
  return err;
}

vesk_extcmd *zfskey_cmd;

}  // namespace
}  // namespace vesk::zfs

using namespace vesk::zfs;

extern "C" {

VESK_EXPORT int vesk_zfs_add_key(const uint8_t *key, size_t keylen, int is_passphrase)
{
  // Raw keys are cut to 32 bytes, the longest AES key; passphrases keep their full length for
  // PBKDF2.
  if (!is_passphrase && keylen > 32)
    keylen = 32;
  if (keylen > SIZE_MAX - sizeof(wrap_key))
    return vesk_err_range;
  auto *k = (wrap_key *) vesk_malloc(sizeof(wrap_key) + keylen);
  if (!k)
    return vesk_errno;
  k->keylen = keylen;
  k->is_passphrase = is_passphrase;
  if (keylen)
    vesk_memcpy(k->key, key, keylen);
  // Prepending keeps the newest key first, the order zfs_load_key tries them in.
  k->next = wrap_keys;
  wrap_keys = k;
  return vesk_err_success;
}

VESK_EXPORT void vesk_zfscrypt_init(void)
{
  // Installs the hooks the block reader calls; without them decrypt_block reports this module as
  // not loaded.
  vesk_zfs_decrypt = zfs_decrypt;
  vesk_zfs_load_key = zfs_load_key;
  zfskey_cmd = vesk_register_extcmd("zfskey", cmd_zfskey, 0, "[-h|-p|-r] [FILE]",
                                    "Import ZFS wrapping key stored in FILE.", options);
}

VESK_EXPORT void vesk_zfscrypt_fini(void)
{
  vesk_zfs_decrypt = nullptr;
  vesk_zfs_load_key = nullptr;
  if (zfskey_cmd)
    vesk_unregister_extcmd(zfskey_cmd);
  zfskey_cmd = nullptr;
}

}
