// The crypto registry: the cipher and digest lists, lookup by name, cipher
// handles with ECB and CBC, one-shot digests, HMAC, the constant-time
// compare, and the entry points the cipher library calls back.
#include <vesk/crypto.h>
#include <vesk/debug.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "crypto_internal.h"

#include <cstdarg>
#include <cstring>

namespace {

using vesk::crypto::is_library_cipher;
using vesk::crypto::library_ecb;

// Clears memory that held key material; the compiler may not drop it.
void wipe(void *p, size_t n)
{
  // A null pointer is accepted, so error paths can wipe buffers that were never allocated.
  if (!p)
    return;
  std::memset(p, 0, n);
  // The empty asm takes the pointer as an input and clobbers memory, so the compiler must assume
  // the zeroed bytes are read and cannot drop the memset as a dead store.
  asm volatile("" : : "r"(p) : "memory");
}

bool valid_block_size(size_t bs)
{
  // Only nonzero powers of two pass: 16 & 15 is 0, so 16 passes; 24 & 23 is 16, so 24 fails; 0
  // fails on the first test.
  return bs && !(bs & (bs - 1));
}

bool cipher_name_matches(const vesk_cipher_spec *c, const char *name)
{
  // The primary name is checked first, then each alias up to the list's null terminator, all
  // without regard to case.
  if (vesk_strcasecmp(c->name, name) == 0)
    return true;
  if (c->aliases)
    for (const char *const *a = c->aliases; *a; a++)
      if (vesk_strcasecmp(*a, name) == 0)
        return true;
  return false;
}

// ECB over whole blocks: libgcrypt's own descriptions take the run in one
// call; any other description goes block by block through its slot.
vesk_cipher_status ecb(vesk_cipher_handle_t h, void *out, const void *in, size_t size,
                       bool encrypt)
{
  const vesk_cipher_spec *c = h->cipher;
  auto fn = encrypt ? c->encrypt : c->decrypt;
  // A missing slot gives no_op before the size is checked, so a size error is reported only for a
  // cipher that can run in that direction.
  if (!fn)
    return vesk_cipher_no_op;
  size_t bs = c->blocksize;
  if (!valid_block_size(bs) || size % bs)
    return vesk_cipher_bad_arg;
  if (!size)
    return vesk_cipher_ok;
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  if (is_library_cipher(c))
    return library_ecb(h->ctx, o, i, size, encrypt);
  for (size_t off = 0; off < size; off += bs)
    fn(h->ctx, o + off, i + off);
  return vesk_cipher_ok;
}

}  // namespace

extern "C" {

struct vesk_cipher_spec *vesk_cipher_list;
struct vesk_md_spec *vesk_md_list;
vesk_crypto_autoload_hook_t vesk_crypto_autoload_hook;

void vesk_cipher_register(struct vesk_cipher_spec *spec)
{
  // Specs are pushed at the head, so among specs of the same name the one registered last is the
  // one lookups find.
  spec->next = vesk_cipher_list;
  vesk_cipher_list = spec;
}

void vesk_cipher_unregister(struct vesk_cipher_spec *spec)
{
  // Walks the links by address so that removing the head needs no special case; a spec that is not
  // on the list is left alone.
  for (vesk_cipher_spec **p = &vesk_cipher_list; *p; p = &(*p)->next)
    if (*p == spec) {
      *p = spec->next;
      return;
    }
}

void vesk_md_register(struct vesk_md_spec *spec)
{
  spec->next = vesk_md_list;
  vesk_md_list = spec;
}

void vesk_md_unregister(struct vesk_md_spec *spec)
{
  for (vesk_md_spec **p = &vesk_md_list; *p; p = &(*p)->next)
    if (*p == spec) {
      *p = spec->next;
      return;
    }
}

const struct vesk_md_spec *vesk_crypto_lookup_md_by_name(const char *name)
{
  // Two passes: if the first misses and an autoload hook is set, the hook gets the name once and
  // the list is searched again; the second miss returns null without calling the hook again.
  for (int attempt = 0; attempt < 2; attempt++) {
    for (vesk_md_spec *s = vesk_md_list; s; s = s->next)
      if (vesk_strcasecmp(s->name, name) == 0)
        return s;
    if (attempt || !vesk_crypto_autoload_hook)
      return nullptr;
    vesk_crypto_autoload_hook(name);
  }
  return nullptr;
}

const struct vesk_cipher_spec *vesk_crypto_lookup_cipher_by_name(const char *name)
{
  for (int attempt = 0; attempt < 2; attempt++) {
    for (vesk_cipher_spec *s = vesk_cipher_list; s; s = s->next)
      if (cipher_name_matches(s, name))
        return s;
    if (attempt || !vesk_crypto_autoload_hook)
      return nullptr;
    vesk_crypto_autoload_hook(name);
  }
  return nullptr;
}

vesk_cipher_handle_t vesk_crypto_cipher_open(const struct vesk_cipher_spec *spec)
{
  auto *h = static_cast<vesk_cipher_handle_t>(
      vesk_malloc(sizeof(struct vesk_cipher_handle) + spec->contextsize));
  if (!h)
    return nullptr;
  h->cipher = spec;
  // Cleared so that an unkeyed context is recognised as such.
  std::memset(h->ctx, 0, spec->contextsize);
  return h;
}

vesk_cipher_status vesk_crypto_cipher_set_key(vesk_cipher_handle_t handle,
                                              const unsigned char *key, unsigned keylen)
{
  // The key length and the handle are passed through unchecked; the spec's setkey decides what it
  // accepts.
  return handle->cipher->setkey(handle->ctx, key, keylen);
}

vesk_cipher_status vesk_crypto_ecb_encrypt(vesk_cipher_handle_t handle, void *out,
                                           const void *in, size_t size)
{
  return ecb(handle, out, in, size, true);
}

vesk_cipher_status vesk_crypto_ecb_decrypt(vesk_cipher_handle_t handle, void *out,
                                           const void *in, size_t size)
{
  return ecb(handle, out, in, size, false);
}

vesk_cipher_status vesk_crypto_cbc_encrypt(vesk_cipher_handle_t handle, void *out,
                                           const void *in, size_t size, void *iv)
{
  const vesk_cipher_spec *c = handle->cipher;
  if (!c->encrypt)
    return vesk_cipher_no_op;
  size_t bs = c->blocksize;
  if (!valid_block_size(bs) || size % bs)
    return vesk_cipher_bad_arg;
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  const unsigned char *v = static_cast<unsigned char *>(iv);
  // Each plaintext block is XORed with the previous ciphertext block (the IV for the first) and
  // encrypted in place in out. For this reason in and out may be the same buffer.
  for (size_t off = 0; off < size; off += bs) {
    vesk_crypto_xor(o + off, i + off, v, bs);
    c->encrypt(handle->ctx, o + off, o + off);
    v = o + off;
  }
  // The last ciphertext block becomes the new IV, so a later call continues the same chain; an
  // empty run leaves the IV unchanged.
  if (size)
    std::memcpy(iv, o + size - bs, bs);
  return vesk_cipher_ok;
}

vesk_cipher_status vesk_crypto_cbc_decrypt(vesk_cipher_handle_t handle, void *out,
                                           const void *in, size_t size, void *iv)
{
  const vesk_cipher_spec *c = handle->cipher;
  if (!c->decrypt)
    return vesk_cipher_no_op;
  size_t bs = c->blocksize;
  if (!valid_block_size(bs) || size % bs || bs > VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE)
    return vesk_cipher_bad_arg;
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  auto *v = static_cast<unsigned char *>(iv);
  if (is_library_cipher(c)) {
    // Decryption of CBC runs in parallel: keep the ciphertext of a chunk,
    // decrypt the chunk in one call, then chain.
    constexpr size_t chunk = 4096;
    // The ciphertext is copied aside before decryption because out may be in. For example, a
    // 10000-byte run goes in chunks of 4096, 4096 and 1808.
    unsigned char saved[chunk];
    for (size_t off = 0; off < size; off += chunk) {
      size_t n = size - off < chunk ? size - off : chunk;
      std::memcpy(saved, i + off, n);
      vesk_cipher_status st = library_ecb(handle->ctx, o + off, saved, n, false);
      if (st)
        return st;
      // The first block of the chunk is chained to the incoming IV, and each later block to the
      // saved ciphertext one block before it, hence the shift of bs bytes between out and saved.
      vesk_crypto_xor(o + off, o + off, v, bs);
      vesk_crypto_xor(o + off + bs, o + off + bs, saved, n - bs);
      // The chunk's last ciphertext block becomes the IV for the next chunk and, after the loop,
      // for the caller.
      std::memcpy(v, saved + n - bs, bs);
    }
    return vesk_cipher_ok;
  }
  unsigned char saved[VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE];
  for (size_t off = 0; off < size; off += bs) {
    // The ciphertext block is saved before decryption writes out, so in-place decryption still has
    // it to chain the next block.
    std::memcpy(saved, i + off, bs);
    c->decrypt(handle->ctx, o + off, i + off);
    vesk_crypto_xor(o + off, o + off, v, bs);
    std::memcpy(v, saved, bs);
  }
  return vesk_cipher_ok;
}

vesk_cipher_status vesk_crypto_hash(const struct vesk_md_spec *spec, void *out, const void *in,
                                    size_t len)
{
  // The stack context is aligned to 16 bytes.
  alignas(16) unsigned char ctx[VESK_CRYPTO_MAX_MD_CONTEXT];
  // A digest registered by a host program may want more room than the
  // stack context has: that digest cannot be run here, which is its
  // caller's error, never the end of the program.
  if (spec->contextsize > sizeof ctx) {
    vesk_error(vesk_err_invalid_arg, "Too large md context: %s needs %lu bytes, room for %lu",
               spec->name, (unsigned long) spec->contextsize, (unsigned long) sizeof ctx);
    return vesk_cipher_bad_arg;
  }
  // File systems check data sector by sector: a handle taken and given
  // back per sector would cost more than the digest of a small one.
  if (vesk::crypto::library_md_hash(spec, out, in, len))
    return vesk_cipher_ok;
  // Otherwise the spec runs on the stack context. Only contextsize bytes are wiped afterwards,
  // since that is all the spec could have written.
  spec->init(ctx);
  spec->write(ctx, in, len);
  spec->final(ctx);
  std::memcpy(out, spec->read(ctx), spec->mdlen);
  wipe(ctx, spec->contextsize);
  return vesk_cipher_ok;
}

struct vesk_crypto_hmac *vesk_crypto_hmac_init(const struct vesk_md_spec *md, const void *key,
                                               size_t keylen)
{
  // A digest whose block is shorter than its output is refused, because a hashed long key of mdlen
  // bytes must fit in the padded block.
  if (md->blocksize < md->mdlen)
    return nullptr;
  void *ctx = vesk_malloc(md->contextsize);
  if (!ctx)
    return nullptr;
  unsigned char *hashed = nullptr;
  // A key longer than the block is replaced by its digest, as HMAC requires; a shorter key is
  // zero-padded, since ipad and opad come from zalloc.
  if (keylen > md->blocksize) {
    hashed = static_cast<unsigned char *>(vesk_malloc(md->mdlen));
    if (!hashed) {
      vesk_free(ctx);
      return nullptr;
    }
    if (vesk_crypto_hash(md, hashed, key, keylen) != vesk_cipher_ok) {
      vesk_free(hashed);
      vesk_free(ctx);
      return nullptr;
    }
    key = hashed;
    keylen = md->mdlen;
  }
  auto *ipad = static_cast<unsigned char *>(vesk_zalloc(md->blocksize));
  auto *opad = static_cast<unsigned char *>(vesk_zalloc(md->blocksize));
  auto *hmac = static_cast<vesk_crypto_hmac *>(vesk_malloc(sizeof(vesk_crypto_hmac)));
  // Any allocation failure frees everything taken so far; the free and wipe calls here may receive
  // null.
  if (!ipad || !opad || !hmac) {
    wipe(hashed, md->mdlen);
    vesk_free(hashed);
    vesk_free(ipad);
    vesk_free(opad);
    vesk_free(hmac);
    vesk_free(ctx);
    return nullptr;
  }
  if (keylen) {
    std::memcpy(ipad, key, keylen);
    std::memcpy(opad, key, keylen);
  }
  for (size_t i = 0; i < md->blocksize; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  // The hashed key is key material too.
  wipe(hashed, md->mdlen);
  vesk_free(hashed);
  // The inner hash is started with key XOR ipad at once, so writes go straight into the digest;
  // only opad is kept for the finish.
  md->init(ctx);
  md->write(ctx, ipad, md->blocksize);
  wipe(ipad, md->blocksize);
  vesk_free(ipad);
  hmac->md = md;
  hmac->ctx = ctx;
  hmac->opad = opad;
  return hmac;
}

void vesk_crypto_hmac_write(struct vesk_crypto_hmac *hmac, const void *data, size_t len)
{
  hmac->md->write(hmac->ctx, data, len);
}

vesk_cipher_status vesk_crypto_hmac_fini(struct vesk_crypto_hmac *hmac, void *out)
{
  const vesk_md_spec *md = hmac->md;
  // The outer context is allocated before anything is consumed. On nomem the hmac is still whole,
  // and the caller still owns it.
  void *octx = vesk_malloc(md->contextsize);
  if (!octx)
    return vesk_cipher_nomem;
  md->final(hmac->ctx);
  unsigned char inner[VESK_CRYPTO_MAX_MDLEN];
  // The inner digest copied is capped at the buffer's size.
  size_t ilen = md->mdlen < sizeof inner ? md->mdlen : sizeof inner;
  std::memcpy(inner, md->read(hmac->ctx), ilen);
  md->init(octx);
  md->write(octx, hmac->opad, md->blocksize);
  md->write(octx, inner, ilen);
  md->final(octx);
  wipe(inner, sizeof inner);
  wipe(hmac->opad, md->blocksize);
  vesk_free(hmac->opad);
  wipe(hmac->ctx, md->contextsize);
  vesk_free(hmac->ctx);
  // The result is read from the outer context before that context is wiped and freed.
  std::memcpy(out, md->read(octx), md->mdlen);
  wipe(octx, md->contextsize);
  vesk_free(octx);
  wipe(hmac, sizeof *hmac);
  vesk_free(hmac);
  return vesk_cipher_ok;
}

vesk_cipher_status vesk_crypto_hmac_buffer(const struct vesk_md_spec *md, const void *key,
                                           size_t keylen, const void *data, size_t datalen,
                                           void *out)
{
  vesk_crypto_hmac *h = vesk_crypto_hmac_init(md, key, keylen);
  // Every failure of init, including a refused digest, is returned here as nomem.
  if (!h)
    return vesk_cipher_nomem;
  vesk_crypto_hmac_write(h, data, datalen);
  return vesk_crypto_hmac_fini(h, out);
}

int vesk_crypto_memcmp(const void *a, const void *b, size_t n)
{
  auto *pa = static_cast<const volatile unsigned char *>(a);
  auto *pb = static_cast<const volatile unsigned char *>(b);
  size_t differing = 0;
  // Every byte is compared and differences are summed, so the time taken depends only on n. The
  // result is 0 when equal and 1 otherwise.
  for (size_t i = 0; i < n; i++)
    differing += (pa[i] != pb[i]);
  return differing != 0;
}

void vesk_crypto_xor(void *out, const void *a, const void *b, size_t size)
{
  auto *o = static_cast<unsigned char *>(out);
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  auto misalign = [](const void *p) { return reinterpret_cast<uintptr_t>(p) & 7; };
  // Buffers that can reach 8-byte alignment together are done word-wise
  // after a byte-wise lead-in; the rest byte by byte.
  if (misalign(o) == misalign(x) && misalign(o) == misalign(y)) {
    while (size && misalign(o)) {
      *o++ = *x++ ^ *y++;
      size--;
    }
    for (; size >= 8; size -= 8, o += 8, x += 8, y += 8) {
      // Each word is loaded before it is stored, so out may be the same buffer as a or b.
      uint64_t u, v;
      std::memcpy(&u, x, 8);
      std::memcpy(&v, y, 8);
      u ^= v;
      std::memcpy(o, &u, 8);
    }
  }
  while (size--)
    *o++ = *x++ ^ *y++;
}

int vesk_crypto_gcry_error(vesk_cipher_status status)
{
  if (status == vesk_cipher_ok)
    return 0;
  // Any status other than ok is mapped to the same access-denied error.
  return vesk_error(vesk_err_denied, "access denied");
}

void vesk_burn_stack(size_t size)
{
  // Each call zeroes 64 bytes of its own frame and recurses for the rest. For example, size 200
  // takes four frames: 200, 136, 72 and 8.
  volatile unsigned char buf[64];
  for (size_t i = 0; i < sizeof buf; i++)
    buf[i] = 0;
  if (size > sizeof buf)
    vesk_burn_stack(size - sizeof buf);
  asm volatile("" : : "r"(buf) : "memory");
}

void _gcry_burn_stack(int size)
{
  // A negative size is treated as zero, so only one 64-byte frame is cleared.
  vesk_burn_stack(size > 0 ? (size_t) size : 0);
}

void _gcry_assert_failed(const char *expr, const char *file, int line, const char *func)
{
  vesk_error(vesk_err_internal, "assertion %s at %s:%d (%s) failed", expr, file, line, func);
}

void _gcry_log_error(const char *fmt, ...)
{
  const char *debug = vesk_env_get("debug");
  // Messages from the cipher library are printed only when the debug variable holds the word "all"
  // or "gcrypt"; otherwise they are dropped.
  if (!debug || !(vesk_strword(debug, "all") || vesk_strword(debug, "gcrypt")))
    return;
  vesk_printf("gcrypt error: ");
  va_list ap;
  va_start(ap, fmt);
  vesk_vprintf(fmt, ap);
  va_end(ap);
  vesk_refresh();
}

}
