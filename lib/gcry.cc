// The cipher library's descriptions: one vesk_cipher_spec per cipher name and
// one vesk_md_spec per digest name, each operation slot calling libgcrypt's
// public interface, and the start-up list that registers them.
//
// Contexts. libgcrypt keeps its state behind handles that it allocates, and
// the descriptions have no release operation, so a context only records which
// handle it uses (with a seal that ties the handle to the context's address
// and to the current library epoch). Every handle in use is kept in one table
// keyed by the context's address:
// - A digest context takes a handle in init (an idle one when there is one,
//   so repeated digests allocate nothing) and gives it back in final, after
//   the digest has been copied into the context and the handle's state reset.
//   A context that is initialised again at the same address reuses its handle.
// - A cipher context takes its handle at the first setkey and keeps it; a
//   later setkey re-keys the same handle. The handle is closed (libgcrypt
//   wipes the key schedule) when the cipher handle's block is released with
//   vesk_free, through the allocators' release observer (observe_release):
//   owners release cipher handles with vesk_free, there is no close call.
// - vesk_gcry_fini_all, and the end of the process, close whatever is left.
// So no handle is ever unreachable, and no key schedule outlives its owner.
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/str.h>

#include "crypto_internal.h"
#include "../kern/mm_internal.h"
#include "../kern/portable.h"

#include <gcrypt.h>

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

using vesk::crypto::ensure_library;
using vesk::crypto::status_from_library;

enum class kind : unsigned char { md, cipher };

struct live_entry {
  const void *ctx;
  void *handle;
  int algo;
  kind k;
  void *companion;  // a cipher's XTS handle over the same algorithm, or null
};

struct idle_md {
  int algo;
  gcry_md_hd_t hd;
};

// Idle digest handles kept for reuse; more are closed.
constexpr size_t max_idle_md = 16;

void close_handle(kind k, void *handle)
{
  if (k == kind::md)
    gcry_md_close(static_cast<gcry_md_hd_t>(handle));
  else
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle));
}

void close_entry(const live_entry &e)
{
  close_handle(e.k, e.handle);
  if (e.companion)
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(e.companion));
}

void observe_release(void *block);

class library_state {
public:
  // Keyed by the context's address: vesk_free asks about every block it
  // releases, so a look-up must not grow with the handles in use.
  std::unordered_map<const void *, live_entry> live;
  std::vector<idle_md> idle;
  uintptr_t epoch = 1;

  ~library_state()
  {
    release_all();
    if (vesk_mm_release_observer == observe_release)
      vesk_mm_release_observer = nullptr;
  }

  live_entry *find(const void *ctx)
  {
    auto it = live.find(ctx);
    return it == live.end() ? nullptr : &it->second;
  }

  void drop(live_entry *e) { live.erase(e->ctx); }

  void close_and_drop(live_entry *e)
  {
    close_entry(*e);
    drop(e);
  }

  // Records a handle in use; false when the table cannot grow.
  bool add(const void *ctx, void *handle, int algo, kind k)
  {
    try {
      live.emplace(ctx, live_entry{ctx, handle, algo, k, nullptr});
    } catch (const std::bad_alloc &) {
      return false;
    }
    vesk_mm_release_observer = observe_release;
    return true;
  }

  void release_all()
  {
    for (auto &e : live)
      close_entry(e.second);
    for (auto &i : idle)
      gcry_md_close(i.hd);
    live.clear();
    idle.clear();
    epoch++;
  }
};

library_state &state()
{
  static library_state s;
  return s;
}

// The allocators' release observer (kern/mm.cc calls it from vesk_free for
// every block, once a handle has been recorded): a block released is either
// a context itself (a digest abandoned before final) or a cipher handle,
// whose context lies at a fixed offset in it. Two look-ups, whatever the
// number of handles in use; the block's own bytes are never read, as it may
// be any allocation at all.
void observe_release(void *block)
{
  auto &s = state();
  if (s.live.empty())
    return;
  if (live_entry *e = s.find(block))
    s.close_and_drop(e);
  const void *as_handle_ctx =
      static_cast<unsigned char *>(block) + offsetof(struct vesk_cipher_handle, ctx);
  if (live_entry *e = s.find(as_handle_ctx))
    s.close_and_drop(e);
}

uintptr_t seal_of(const void *ctx, const void *handle)
{
  return (reinterpret_cast<uintptr_t>(ctx) * 0x9e3779b97f4a7c15ull) ^
         reinterpret_cast<uintptr_t>(handle) ^ (state().epoch * 0xc2b2ae3d27d4eb4full);
}

// ---- digests ----

struct md_context {
  gcry_md_hd_t hd;
  uintptr_t seal;
  int algo;
  unsigned char digest[VESK_CRYPTO_MAX_MDLEN];
};

bool md_valid(const md_context *c)
{
  return c->hd && c->seal == seal_of(c, c->hd);
}

void md_invalidate(md_context *c)
{
  c->hd = nullptr;
  c->seal = 0;
}

template <int Algo>
void md_init(void *ctx)
{
  ensure_library();
  auto *c = static_cast<md_context *>(ctx);
  auto &s = state();
  c->algo = Algo;
  std::memset(c->digest, 0, sizeof c->digest);
  if (live_entry *e = s.find(ctx)) {
    if (e->k == kind::md && e->algo == Algo) {
      gcry_md_reset(static_cast<gcry_md_hd_t>(e->handle));
      c->hd = static_cast<gcry_md_hd_t>(e->handle);
      c->seal = seal_of(c, c->hd);
      return;
    }
    s.close_and_drop(e);
  }
  gcry_md_hd_t hd = nullptr;
  for (size_t i = 0; i < s.idle.size(); i++)
    if (s.idle[i].algo == Algo) {
      hd = s.idle[i].hd;
      s.idle[i] = s.idle.back();
      s.idle.pop_back();
      break;
    }
  if (!hd && gcry_md_open(&hd, Algo, 0)) {
    md_invalidate(c);
    vesk_error(vesk_err_nomem, "out of memory");
    return;
  }
  if (!s.add(ctx, hd, Algo, kind::md)) {
    gcry_md_close(hd);
    md_invalidate(c);
    vesk_error(vesk_err_nomem, "out of memory");
    return;
  }
  c->hd = hd;
  c->seal = seal_of(c, hd);
}

void md_write(void *ctx, const void *buf, size_t len)
{
  auto *c = static_cast<md_context *>(ctx);
  if (md_valid(c) && len)
    gcry_md_write(c->hd, buf, len);
}

void md_final(void *ctx)
{
  auto *c = static_cast<md_context *>(ctx);
  if (!md_valid(c))
    return;
  auto &s = state();
  size_t len = gcry_md_get_algo_dlen(c->algo);
  const unsigned char *p = gcry_md_read(c->hd, c->algo);
  if (p && len <= sizeof c->digest)
    std::memcpy(c->digest, p, len);
  // The finished state may derive from secret input: start it afresh
  // before the handle waits for its next user.
  gcry_md_reset(c->hd);
  if (live_entry *e = s.find(ctx))
    s.drop(e);
  bool kept = false;
  if (s.idle.size() < max_idle_md) {
    try {
      s.idle.push_back({c->algo, c->hd});
      kept = true;
    } catch (const std::bad_alloc &) {
    }
  }
  if (!kept)
    gcry_md_close(c->hd);
  md_invalidate(c);
}

unsigned char *md_read(void *ctx)
{
  return static_cast<md_context *>(ctx)->digest;
}

// ---- ciphers ----

// A cipher context. Besides its ECB handle it may carry an XTS handle keyed
// with its own key and a tweak cipher's key, which the sector engine uses to
// hand whole XTS sectors to the library; serial numbers of the two keys
// tell when either has changed since.
struct cipher_context {
  gcry_cipher_hd_t hd;
  uintptr_t seal;
  uint64_t key_serial;
  gcry_cipher_hd_t xts;
  uintptr_t xts_seal;
  const void *xts_tweak_ctx;
  uint64_t xts_data_serial, xts_tweak_serial;
};

uint64_t next_key_serial()
{
  static uint64_t serial;
  return ++serial;
}

bool cipher_valid(const cipher_context *c)
{
  return c->hd && c->seal == seal_of(c, c->hd);
}

template <int Algo, int Mode>
vesk_cipher_status cipher_setkey(void *ctx, const unsigned char *key, unsigned keylen)
{
  ensure_library();
  auto *c = static_cast<cipher_context *>(ctx);
  auto &s = state();
  gcry_cipher_hd_t hd = nullptr;
  if (live_entry *e = s.find(ctx)) {
    if (e->k == kind::cipher && e->algo == Algo)
      hd = static_cast<gcry_cipher_hd_t>(e->handle);
    else
      s.close_and_drop(e);
  }
  if (!hd) {
    gcry_error_t err = gcry_cipher_open(&hd, Algo, Mode, 0);
    if (err) {
      c->hd = nullptr;
      return status_from_library(gcry_err_code(err));
    }
    if (!s.add(ctx, hd, Algo, kind::cipher)) {
      gcry_cipher_close(hd);
      c->hd = nullptr;
      return vesk_cipher_nomem;
    }
  }
  c->hd = hd;
  c->seal = seal_of(c, hd);
  c->key_serial = next_key_serial();
  gcry_error_t err = gcry_cipher_setkey(hd, key, keylen);
  return err ? status_from_library(gcry_err_code(err)) : vesk_cipher_ok;
}

// One block through the handle; an unkeyed context yields zeros rather than
// leaving plaintext where ciphertext is expected.
template <size_t Block, bool Encrypt>
void cipher_block(void *ctx, unsigned char *out, const unsigned char *in)
{
  auto *c = static_cast<cipher_context *>(ctx);
  gcry_error_t err = 1;
  if (cipher_valid(c)) {
    if (out == in)
      err = Encrypt ? gcry_cipher_encrypt(c->hd, out, Block, nullptr, 0)
                    : gcry_cipher_decrypt(c->hd, out, Block, nullptr, 0);
    else
      err = Encrypt ? gcry_cipher_encrypt(c->hd, out, Block, in, Block)
                    : gcry_cipher_decrypt(c->hd, out, Block, in, Block);
  }
  if (err)
    std::memset(out, 0, Block);
}

template <bool Encrypt>
void cipher_stream(void *ctx, unsigned char *out, const unsigned char *in, size_t n)
{
  auto *c = static_cast<cipher_context *>(ctx);
  gcry_error_t err = 1;
  if (cipher_valid(c))
    err = Encrypt ? gcry_cipher_encrypt(c->hd, out, n, out == in ? nullptr : in, out == in ? 0 : n)
                  : gcry_cipher_decrypt(c->hd, out, n, out == in ? nullptr : in, out == in ? 0 : n);
  if (err)
    std::memset(out, 0, n);
}

// ---- the descriptions ----

template <int Algo>
constexpr vesk_md_spec md_spec(const char *name, const unsigned char *asn, int asnlen,
                               const char *const *oids, size_t mdlen, size_t blocksize,
                               const char *modname)
{
  return vesk_md_spec{name,      asn,        asnlen, oids,    mdlen,   md_init<Algo>,
                      md_write,  md_final,   md_read, sizeof(md_context), blocksize, modname,
                      nullptr};
}

template <int Algo, size_t Block>
constexpr vesk_cipher_spec block_cipher(const char *name, const char *const *aliases,
                                        const vesk_cipher_oid *oids, unsigned keybits,
                                        const char *modname)
{
  return vesk_cipher_spec{name,
                          aliases,
                          oids,
                          Block,
                          keybits,
                          sizeof(cipher_context),
                          cipher_setkey<Algo, GCRY_CIPHER_MODE_ECB>,
                          cipher_block<Block, true>,
                          cipher_block<Block, false>,
                          nullptr,
                          nullptr,
                          modname,
                          nullptr};
}

// DigestInfo prefixes (PKCS #1).
const unsigned char asn_md4[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const unsigned char asn_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char asn_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                    0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
const unsigned char asn_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
#define VESK_ASN_SHA2(n, len)                                                           \
  {0x30, (unsigned char) (0x11 + (len)), 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, \
   0x65, 0x03, 0x04, 0x02, (n), 0x05, 0x00, 0x04, (len)}
const unsigned char asn_sha224[] = VESK_ASN_SHA2(0x04, 28);
const unsigned char asn_sha256[] = VESK_ASN_SHA2(0x01, 32);
const unsigned char asn_sha384[] = VESK_ASN_SHA2(0x02, 48);
const unsigned char asn_sha512[] = VESK_ASN_SHA2(0x03, 64);
#undef VESK_ASN_SHA2
const unsigned char asn_tiger[] = {0x30, 0x29, 0x30, 0x0d, 0x06, 0x09, 0x2b, 0x06, 0x01,
                                   0x04, 0x01, 0xda, 0x47, 0x0c, 0x02, 0x05, 0x00, 0x04, 0x18};

const char *const oids_md5[] = {"1.2.840.113549.2.5", nullptr};
const char *const oids_sha1[] = {"1.3.14.3.2.26", "1.3.14.3.2.29", "1.2.840.113549.1.1.5",
                                 nullptr};
const char *const oids_sha224[] = {"2.16.840.1.101.3.4.2.4", "1.2.840.113549.1.1.14", nullptr};
const char *const oids_sha256[] = {"2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", nullptr};
const char *const oids_sha384[] = {"2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12", nullptr};
const char *const oids_sha512[] = {"2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13", nullptr};
const char *const oids_rmd160[] = {"1.3.36.3.2.1", "1.3.36.3.3.1.2", nullptr};
const char *const oids_md4[] = {"1.2.840.113549.2.4", nullptr};
const char *const oids_tiger[] = {"1.3.6.1.4.1.11591.12.2", nullptr};
const char *const oids_none[] = {nullptr};

const char *const aliases_aes[] = {"RIJNDAEL", "AES128", "AES-128", nullptr};
const char *const aliases_aes192[] = {"RIJNDAEL192", "AES-192", nullptr};
const char *const aliases_aes256[] = {"RIJNDAEL256", "AES-256", nullptr};
const char *const aliases_serpent[] = {"SERPENT", nullptr};

const vesk_cipher_oid oids_aes[] = {{"2.16.840.1.101.3.4.1.1", vesk_cipher_oid_mode_ecb},
                                    {"2.16.840.1.101.3.4.1.2", vesk_cipher_oid_mode_cbc},
                                    {"2.16.840.1.101.3.4.1.3", vesk_cipher_oid_mode_ofb},
                                    {"2.16.840.1.101.3.4.1.4", vesk_cipher_oid_mode_cfb},
                                    {nullptr, 0}};
const vesk_cipher_oid oids_aes192[] = {{"2.16.840.1.101.3.4.1.21", vesk_cipher_oid_mode_ecb},
                                       {"2.16.840.1.101.3.4.1.22", vesk_cipher_oid_mode_cbc},
                                       {"2.16.840.1.101.3.4.1.23", vesk_cipher_oid_mode_ofb},
                                       {"2.16.840.1.101.3.4.1.24", vesk_cipher_oid_mode_cfb},
                                       {nullptr, 0}};
const vesk_cipher_oid oids_aes256[] = {{"2.16.840.1.101.3.4.1.41", vesk_cipher_oid_mode_ecb},
                                       {"2.16.840.1.101.3.4.1.42", vesk_cipher_oid_mode_cbc},
                                       {"2.16.840.1.101.3.4.1.43", vesk_cipher_oid_mode_ofb},
                                       {"2.16.840.1.101.3.4.1.44", vesk_cipher_oid_mode_cfb},
                                       {nullptr, 0}};
const vesk_cipher_oid oids_3des[] = {{"1.2.840.113549.3.7", vesk_cipher_oid_mode_cbc},
                                     {nullptr, 0}};

// BLAKE2b has no DigestInfo prefix: libgcrypt's placeholder stands.
const unsigned char asn_blake2b[] = {0x30};
vesk_md_spec spec_blake2b_256 = md_spec<GCRY_MD_BLAKE2B_256>(
    "BLAKE2B_256", asn_blake2b, sizeof asn_blake2b, oids_none, 32, 128, "gcry_blake2");
vesk_md_spec spec_crc32rfc1510 = md_spec<GCRY_MD_CRC32_RFC1510>(
    "CRC32RFC1510", nullptr, 0, oids_none, 4, 64, "gcry_crc");
vesk_md_spec spec_crc24rfc2440 = md_spec<GCRY_MD_CRC24_RFC2440>(
    "CRC24RFC2440", nullptr, 0, oids_none, 3, 64, "gcry_crc");
vesk_md_spec spec_md4 =
    md_spec<GCRY_MD_MD4>("MD4", asn_md4, sizeof asn_md4, oids_md4, 16, 64, "gcry_md4");
vesk_md_spec spec_rmd160 = md_spec<GCRY_MD_RMD160>("RIPEMD160", asn_rmd160, sizeof asn_rmd160,
                                                   oids_rmd160, 20, 64, "gcry_rmd160");
vesk_md_spec spec_sha224 = md_spec<GCRY_MD_SHA224>("SHA224", asn_sha224, sizeof asn_sha224,
                                                   oids_sha224, 28, 64, "gcry_sha256");
vesk_md_spec spec_sha256 = md_spec<GCRY_MD_SHA256>("SHA256", asn_sha256, sizeof asn_sha256,
                                                   oids_sha256, 32, 64, "gcry_sha256");
vesk_md_spec spec_sha384 = md_spec<GCRY_MD_SHA384>("SHA384", asn_sha384, sizeof asn_sha384,
                                                   oids_sha384, 48, 128, "gcry_sha512");
vesk_md_spec spec_sha512 = md_spec<GCRY_MD_SHA512>("SHA512", asn_sha512, sizeof asn_sha512,
                                                   oids_sha512, 64, 128, "gcry_sha512");
vesk_md_spec spec_tiger192 =
    md_spec<GCRY_MD_TIGER>("TIGER192", nullptr, 0, oids_none, 24, 64, "gcry_tiger");
vesk_md_spec spec_tiger = md_spec<GCRY_MD_TIGER1>("TIGER", asn_tiger, sizeof asn_tiger,
                                                  oids_tiger, 24, 64, "gcry_tiger");
vesk_md_spec spec_tiger2 =
    md_spec<GCRY_MD_TIGER2>("TIGER2", nullptr, 0, oids_none, 24, 64, "gcry_tiger");
vesk_md_spec spec_whirlpool =
    md_spec<GCRY_MD_WHIRLPOOL>("WHIRLPOOL", nullptr, 0, oids_none, 64, 64, "gcry_whirlpool");

vesk_cipher_spec spec_arcfour = {"ARCFOUR",
                                 nullptr,
                                 nullptr,
                                 1,
                                 128,
                                 sizeof(cipher_context),
                                 cipher_setkey<GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM>,
                                 nullptr,
                                 nullptr,
                                 cipher_stream<true>,
                                 cipher_stream<false>,
                                 "gcry_arcfour",
                                 nullptr};
vesk_cipher_spec spec_blowfish =
    block_cipher<GCRY_CIPHER_BLOWFISH, 8>("BLOWFISH", nullptr, nullptr, 128, "gcry_blowfish");
vesk_cipher_spec spec_camellia128 = block_cipher<GCRY_CIPHER_CAMELLIA128, 16>(
    "CAMELLIA128", nullptr, nullptr, 128, "gcry_camellia");
vesk_cipher_spec spec_camellia192 = block_cipher<GCRY_CIPHER_CAMELLIA192, 16>(
    "CAMELLIA192", nullptr, nullptr, 192, "gcry_camellia");
vesk_cipher_spec spec_camellia256 = block_cipher<GCRY_CIPHER_CAMELLIA256, 16>(
    "CAMELLIA256", nullptr, nullptr, 256, "gcry_camellia");
vesk_cipher_spec spec_cast5 =
    block_cipher<GCRY_CIPHER_CAST5, 8>("CAST5", nullptr, nullptr, 128, "gcry_cast5");
vesk_cipher_spec spec_des = block_cipher<GCRY_CIPHER_DES, 8>("DES", nullptr, nullptr, 64, "gcry_des");
vesk_cipher_spec spec_3des =
    block_cipher<GCRY_CIPHER_3DES, 8>("3DES", nullptr, oids_3des, 192, "gcry_des");
vesk_cipher_spec spec_idea =
    block_cipher<GCRY_CIPHER_IDEA, 8>("IDEA", nullptr, nullptr, 128, "gcry_idea");
vesk_cipher_spec spec_rfc2268_40 =
    block_cipher<GCRY_CIPHER_RFC2268_40, 8>("RFC2268_40", nullptr, nullptr, 40, "gcry_rfc2268");
vesk_cipher_spec spec_aes192 = block_cipher<GCRY_CIPHER_AES192, 16>(
    "AES192", aliases_aes192, oids_aes192, 192, "gcry_rijndael");
vesk_cipher_spec spec_aes256 = block_cipher<GCRY_CIPHER_AES256, 16>(
    "AES256", aliases_aes256, oids_aes256, 256, "gcry_rijndael");
vesk_cipher_spec spec_seed =
    block_cipher<GCRY_CIPHER_SEED, 16>("SEED", nullptr, nullptr, 128, "gcry_seed");
vesk_cipher_spec spec_serpent128 = block_cipher<GCRY_CIPHER_SERPENT128, 16>(
    "SERPENT128", aliases_serpent, nullptr, 128, "gcry_serpent");
vesk_cipher_spec spec_serpent192 = block_cipher<GCRY_CIPHER_SERPENT192, 16>(
    "SERPENT192", nullptr, nullptr, 192, "gcry_serpent");
vesk_cipher_spec spec_serpent256 = block_cipher<GCRY_CIPHER_SERPENT256, 16>(
    "SERPENT256", nullptr, nullptr, 256, "gcry_serpent");
vesk_cipher_spec spec_twofish =
    block_cipher<GCRY_CIPHER_TWOFISH, 16>("TWOFISH", nullptr, nullptr, 256, "gcry_twofish");
vesk_cipher_spec spec_twofish128 = block_cipher<GCRY_CIPHER_TWOFISH128, 16>(
    "TWOFISH128", nullptr, nullptr, 128, "gcry_twofish");

}  // namespace

extern "C" {

vesk_md_spec _gcry_digest_spec_crc32 =
    md_spec<GCRY_MD_CRC32>("CRC32", nullptr, 0, oids_none, 4, 64, "gcry_crc");
vesk_md_spec _gcry_digest_spec_md5 =
    md_spec<GCRY_MD_MD5>("MD5", asn_md5, sizeof asn_md5, oids_md5, 16, 64, "gcry_md5");
vesk_md_spec _gcry_digest_spec_sha1 =
    md_spec<GCRY_MD_SHA1>("SHA1", asn_sha1, sizeof asn_sha1, oids_sha1, 20, 64, "gcry_sha1");
vesk_cipher_spec _gcry_cipher_spec_aes = block_cipher<GCRY_CIPHER_AES, 16>(
    "AES", aliases_aes, oids_aes, 128, "gcry_rijndael");

}

namespace {

// The start-up list: one module after another in alphabetical module order,
// each registering its records in order.
struct library_module {
  const char *name;
  vesk_md_spec *mds[4];
  vesk_cipher_spec *ciphers[4];
};

const library_module modules[] = {
    {"gcry_arcfour", {}, {&spec_arcfour}},
    {"gcry_blake2", {&spec_blake2b_256}, {}},
    {"gcry_blowfish", {}, {&spec_blowfish}},
    {"gcry_camellia", {}, {&spec_camellia128, &spec_camellia192, &spec_camellia256}},
    {"gcry_cast5", {}, {&spec_cast5}},
    {"gcry_crc", {&_gcry_digest_spec_crc32, &spec_crc32rfc1510, &spec_crc24rfc2440}, {}},
    {"gcry_des", {}, {&spec_des, &spec_3des}},
    {"gcry_idea", {}, {&spec_idea}},
    {"gcry_md4", {&spec_md4}, {}},
    {"gcry_md5", {&_gcry_digest_spec_md5}, {}},
    {"gcry_rfc2268", {}, {&spec_rfc2268_40}},
    {"gcry_rijndael", {}, {&_gcry_cipher_spec_aes, &spec_aes192, &spec_aes256}},
    {"gcry_rmd160", {&spec_rmd160}, {}},
    {"gcry_seed", {}, {&spec_seed}},
    {"gcry_serpent", {}, {&spec_serpent128, &spec_serpent192, &spec_serpent256}},
    {"gcry_sha1", {&_gcry_digest_spec_sha1}, {}},
    {"gcry_sha256", {&spec_sha224, &spec_sha256}, {}},
    {"gcry_sha512", {&spec_sha384, &spec_sha512}, {}},
    {"gcry_tiger", {&spec_tiger192, &spec_tiger, &spec_tiger2}, {}},
    {"gcry_twofish", {}, {&spec_twofish, &spec_twofish128}},
    {"gcry_whirlpool", {&spec_whirlpool}, {}},
};

}  // namespace

namespace vesk::crypto {

void ensure_library()
{
  static bool ready = false;
  if (ready)
    return;
  // A host program may have set libgcrypt up itself; then leave it as is.
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    // Only possible before the library starts.
    if (portable_only())
      gcry_control(GCRYCTL_DISABLE_HWF, "all", nullptr);
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  ready = true;
}

vesk_cipher_status status_from_library(unsigned int code)
{
  switch (code) {
  case 0:
    return vesk_cipher_ok;
  case GPG_ERR_INV_KEYLEN:
    return vesk_cipher_bad_keylen;
  case GPG_ERR_WEAK_KEY:
    return vesk_cipher_weak_key;
  case GPG_ERR_ENOMEM:
    return vesk_cipher_nomem;
  case GPG_ERR_CIPHER_ALGO:
  case GPG_ERR_DIGEST_ALGO:
  case GPG_ERR_NOT_IMPLEMENTED:
  case GPG_ERR_NOT_SUPPORTED:
  case GPG_ERR_INV_CIPHER_MODE:
    return vesk_cipher_not_implemented;
  case GPG_ERR_BUFFER_TOO_SHORT:
  case GPG_ERR_TOO_SHORT:
    return vesk_cipher_too_short;
  default:
    return vesk_cipher_bad_arg;
  }
}

bool is_library_cipher(const vesk_cipher_spec *spec)
{
  return spec->setkey && spec->contextsize == sizeof(cipher_context) &&
         (spec->encrypt == cipher_block<16, true> || spec->encrypt == cipher_block<8, true>);
}

vesk_cipher_status library_ecb(void *ctx, unsigned char *out, const unsigned char *in,
                               size_t size, bool encrypt)
{
  auto *c = static_cast<cipher_context *>(ctx);
  if (!cipher_valid(c)) {
    std::memset(out, 0, size);
    return vesk_cipher_bad_arg;
  }
  const void *src = out == in ? nullptr : in;
  size_t srclen = out == in ? 0 : size;
  gcry_error_t err = encrypt ? gcry_cipher_encrypt(c->hd, out, size, src, srclen)
                             : gcry_cipher_decrypt(c->hd, out, size, src, srclen);
  if (err) {
    std::memset(out, 0, size);
    return status_from_library(gcry_err_code(err));
  }
  return vesk_cipher_ok;
}

size_t live_library_handles()
{
  return state().live.size();
}

bool library_xts_bind(void *data_ctx, const void *tweak_ctx, const unsigned char *key,
                      size_t keylen)
{
  auto *c = static_cast<cipher_context *>(data_ctx);
  auto *t = static_cast<const cipher_context *>(tweak_ctx);
  if (!cipher_valid(c) || !cipher_valid(t))
    return false;
  live_entry *e = state().find(c);
  if (!e || e->k != kind::cipher || gcry_cipher_get_algo_blklen(e->algo) != 16)
    return false;
  c->xts = nullptr;
  if (!e->companion) {
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, e->algo, GCRY_CIPHER_MODE_XTS, 0))
      return false;
    e->companion = h;
  }
  auto *h = static_cast<gcry_cipher_hd_t>(e->companion);
  if (gcry_cipher_setkey(h, key, keylen))
    return false;
  c->xts = h;
  c->xts_seal = seal_of(c, h);
  c->xts_tweak_ctx = t;
  c->xts_data_serial = c->key_serial;
  c->xts_tweak_serial = t->key_serial;
  return true;
}

int library_xts_crypt(void *data_ctx, const void *tweak_ctx, unsigned char *buf, size_t len,
                      const unsigned char *iv, bool encrypt)
{
  auto *c = static_cast<cipher_context *>(data_ctx);
  auto *t = static_cast<const cipher_context *>(tweak_ctx);
  if (!c->xts || c->xts_seal != seal_of(c, c->xts) || c->xts_tweak_ctx != t ||
      c->xts_data_serial != c->key_serial || c->xts_tweak_serial != t->key_serial ||
      !cipher_valid(c) || !cipher_valid(t))
    return -1;
  gcry_error_t err = gcry_cipher_setiv(c->xts, iv, 16);
  if (!err)
    err = encrypt ? gcry_cipher_encrypt(c->xts, buf, len, nullptr, 0)
                  : gcry_cipher_decrypt(c->xts, buf, len, nullptr, 0);
  return err ? status_from_library(gcry_err_code(err)) : vesk_cipher_ok;
}

int library_md_algo(const vesk_md_spec *spec)
{
  if (spec->write != md_write || spec->final != md_final || spec->read != md_read)
    return 0;
  struct init_algo {
    void (*init)(void *);
    int algo;
  };
  static constexpr init_algo table[] = {
      {md_init<GCRY_MD_BLAKE2B_256>, GCRY_MD_BLAKE2B_256},
      {md_init<GCRY_MD_CRC32>, GCRY_MD_CRC32},
      {md_init<GCRY_MD_CRC32_RFC1510>, GCRY_MD_CRC32_RFC1510},
      {md_init<GCRY_MD_CRC24_RFC2440>, GCRY_MD_CRC24_RFC2440},
      {md_init<GCRY_MD_MD4>, GCRY_MD_MD4},
      {md_init<GCRY_MD_MD5>, GCRY_MD_MD5},
      {md_init<GCRY_MD_RMD160>, GCRY_MD_RMD160},
      {md_init<GCRY_MD_SHA1>, GCRY_MD_SHA1},
      {md_init<GCRY_MD_SHA224>, GCRY_MD_SHA224},
      {md_init<GCRY_MD_SHA256>, GCRY_MD_SHA256},
      {md_init<GCRY_MD_SHA384>, GCRY_MD_SHA384},
      {md_init<GCRY_MD_SHA512>, GCRY_MD_SHA512},
      {md_init<GCRY_MD_TIGER>, GCRY_MD_TIGER},
      {md_init<GCRY_MD_TIGER1>, GCRY_MD_TIGER1},
      {md_init<GCRY_MD_TIGER2>, GCRY_MD_TIGER2},
      {md_init<GCRY_MD_WHIRLPOOL>, GCRY_MD_WHIRLPOOL},
  };
  for (const auto &e : table)
    if (e.init == spec->init)
      return e.algo;
  return 0;
}

bool library_md_hash(const vesk_md_spec *spec, void *out, const void *in, size_t len)
{
  int algo = library_md_algo(spec);
  if (!algo)
    return false;
  ensure_library();
  // A copy of one of ours that claims another length takes the generic
  // path, which writes only that length.
  if (gcry_md_get_algo_dlen(algo) != spec->mdlen)
    return false;
  gcry_buffer_t part{};
  part.size = part.len = len;
  part.data = const_cast<void *>(in);
  return gcry_md_hash_buffers(algo, 0, out, &part, 1) == 0;
}

}  // namespace vesk::crypto

extern "C" {

// Registering a record twice would make its list loop; a second start
// without a stop in between is ignored.
static bool registered;

void vesk_gcry_init_all(void)
{
  vesk::crypto::ensure_library();
  if (registered)
    return;
  registered = true;
  for (const auto &m : modules) {
    for (vesk_md_spec *md : m.mds)
      if (md)
        vesk_md_register(md);
    for (vesk_cipher_spec *c : m.ciphers)
      if (c)
        vesk_cipher_register(c);
  }
}

void vesk_gcry_fini_all(void)
{
  registered = false;
  for (const auto &m : modules) {
    for (vesk_md_spec *md : m.mds)
      if (md)
        vesk_md_unregister(md);
    for (vesk_cipher_spec *c : m.ciphers)
      if (c)
        vesk_cipher_unregister(c);
  }
  state().release_all();
}

}
