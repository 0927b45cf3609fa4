// PBKDF2 (PKCS #5 v2.0) with HMAC over a registered digest.
//
// Every unlock runs it for hundreds of thousands of iterations, so no
// iteration allocates or re-derives the key blocks:
// - digests served by libgcrypt use one libgcrypt HMAC handle per call,
//   keyed once; each iteration resets it to the keyed state, writes U and
//   reads the next U;
// - any other description gets the key blocks (key XOR ipad/opad) once per
//   call and two contexts that each iteration re-initialises.
// Both give exactly HMAC(password, ...) per iteration as the definition asks.
#include <vesk/crypto.h>
#include <vesk/mm.h>

#include "crypto_internal.h"

#include <gcrypt.h>

#include <cstdint>
#include <cstring>

namespace {

void wipe(void *p, size_t n)
{
  if (!p)
    return;
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

void xor_into(unsigned char *t, const unsigned char *u, size_t n)
{
  for (size_t i = 0; i < n; i++)
    t[i] ^= u[i];
}

void put_be32(unsigned char *p, uint32_t v)
{
  p[0] = (unsigned char) (v >> 24);
  p[1] = (unsigned char) (v >> 16);
  p[2] = (unsigned char) (v >> 8);
  p[3] = (unsigned char) v;
}

vesk_cipher_status pbkdf2_library(int algo, size_t hlen, const uint8_t *password,
                                  size_t password_len, const uint8_t *salt, size_t salt_len,
                                  unsigned iterations, uint8_t *out, size_t out_len)
{
  gcry_md_hd_t h;
  gcry_error_t err = gcry_md_open(&h, algo, GCRY_MD_FLAG_HMAC);
  if (err)
    return vesk::crypto::status_from_library(gcry_err_code(err));
  err = gcry_md_setkey(h, password_len ? password : (const uint8_t *) "", password_len);
  if (err) {
    gcry_md_close(h);
    return vesk::crypto::status_from_library(gcry_err_code(err));
  }
  unsigned char t[VESK_CRYPTO_MAX_MDLEN], u[VESK_CRYPTO_MAX_MDLEN], index[4];
  size_t blocks = (out_len - 1) / hlen + 1;
  for (size_t i = 1; i <= blocks; i++) {
    put_be32(index, (uint32_t) i);
    gcry_md_reset(h);
    gcry_md_write(h, salt, salt_len);
    gcry_md_write(h, index, 4);
    std::memcpy(u, gcry_md_read(h, algo), hlen);
    std::memcpy(t, u, hlen);
    for (unsigned it = 1; it < iterations; it++) {
      gcry_md_reset(h);
      gcry_md_write(h, u, hlen);
      std::memcpy(u, gcry_md_read(h, algo), hlen);
      xor_into(t, u, hlen);
    }
    size_t n = i < blocks ? hlen : out_len - (blocks - 1) * hlen;
    std::memcpy(out + (i - 1) * hlen, t, n);
  }
  wipe(t, sizeof t);
  wipe(u, sizeof u);
  gcry_md_close(h);  // wipes the keyed state
  return vesk_cipher_ok;
}

vesk_cipher_status pbkdf2_generic(const vesk_md_spec *md, const uint8_t *password,
                                  size_t password_len, const uint8_t *salt, size_t salt_len,
                                  unsigned iterations, uint8_t *out, size_t out_len)
{
  size_t hlen = md->mdlen, bs = md->blocksize, cs = md->contextsize;
  if (bs < hlen)
    return vesk_cipher_nomem;  // what an HMAC that cannot start reports
  if (salt_len > SIZE_MAX / 4 || bs > SIZE_MAX / 8 || cs > SIZE_MAX / 8)
    return vesk_cipher_bad_arg;
  // One buffer per call: salt || index, both key blocks, two contexts.
  size_t cs_aligned = (cs + 15) & ~size_t{15};
  size_t pads = (2 * bs + 15) & ~size_t{15};
  size_t saltbuf = (salt_len + 4 + 15) & ~size_t{15};
  size_t total = 2 * cs_aligned + pads + saltbuf;
  auto *buf = static_cast<unsigned char *>(vesk_malloc(total));
  if (!buf)
    return vesk_cipher_nomem;
  unsigned char *ictx = buf, *octx = buf + cs_aligned, *ipad = buf + 2 * cs_aligned,
                *opad = ipad + bs, *s = buf + 2 * cs_aligned + pads;

  unsigned char keyhash[VESK_CRYPTO_MAX_MDLEN];
  const uint8_t *key = password;
  size_t keylen = password_len;
  if (keylen > bs) {
    md->init(ictx);
    md->write(ictx, password, password_len);
    md->final(ictx);
    std::memcpy(keyhash, md->read(ictx), hlen);
    key = keyhash;
    keylen = hlen;
  }
  std::memset(ipad, 0x36, bs);
  std::memset(opad, 0x5c, bs);
  for (size_t i = 0; i < keylen; i++) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  wipe(keyhash, sizeof keyhash);
  if (salt_len)
    std::memcpy(s, salt, salt_len);

  auto hmac = [&](const unsigned char *data, size_t len, unsigned char *result) {
    md->init(ictx);
    md->write(ictx, ipad, bs);
    md->write(ictx, data, len);
    md->final(ictx);
    md->init(octx);
    md->write(octx, opad, bs);
    md->write(octx, md->read(ictx), hlen);
    md->final(octx);
    std::memcpy(result, md->read(octx), hlen);
  };

  unsigned char t[VESK_CRYPTO_MAX_MDLEN], u[VESK_CRYPTO_MAX_MDLEN];
  size_t blocks = (out_len - 1) / hlen + 1;
  for (size_t i = 1; i <= blocks; i++) {
    put_be32(s + salt_len, (uint32_t) i);
    hmac(s, salt_len + 4, u);
    std::memcpy(t, u, hlen);
    for (unsigned it = 1; it < iterations; it++) {
      hmac(u, hlen, u);
      xor_into(t, u, hlen);
    }
    size_t n = i < blocks ? hlen : out_len - (blocks - 1) * hlen;
    std::memcpy(out + (i - 1) * hlen, t, n);
  }
  wipe(t, sizeof t);
  wipe(u, sizeof u);
  wipe(buf, total);
  vesk_free(buf);
  return vesk_cipher_ok;
}

}  // namespace

extern "C" vesk_cipher_status vesk_crypto_pbkdf2(const struct vesk_md_spec *md,
                                                 const uint8_t *password, size_t password_len,
                                                 const uint8_t *salt, size_t salt_len,
                                                 unsigned int iterations, uint8_t *out,
                                                 size_t out_len)
{
  if (md->mdlen > VESK_CRYPTO_MAX_MDLEN || md->mdlen == 0)
    return vesk_cipher_bad_arg;
  if (iterations == 0 || out_len == 0 || out_len > 0xffffffffull)
    return vesk_cipher_bad_arg;
  if (int algo = vesk::crypto::library_md_algo(md)) {
    vesk::crypto::ensure_library();
    return pbkdf2_library(algo, md->mdlen, password, password_len, salt, salt_len, iterations,
                          out, out_len);
  }
  return pbkdf2_generic(md, password, password_len, salt, salt_len, iterations, out, out_len);
}
