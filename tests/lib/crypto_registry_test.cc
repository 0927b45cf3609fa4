/*
 * Tests the crypto registry and the descriptions it hands out. Lookups go by name without regard
 * to case, follow aliases, can fall back to an autoload hook, and return the most recent
 * registration first. Registered digests and ciphers are checked against libgcrypt's own lengths,
 * outputs and DigestInfo prefixes. HMAC and AES are checked against vectors from crypto_vectors,
 * and block modes against their argument checks. Counts from live_library_handles show that digest
 * contexts and cipher handles give back their library state. The TEST cases use the exported
 * descriptions directly; the TEST_F cases rely on the Crypto fixture having registered every
 * module first.
 */
#include <gtest/gtest.h>

#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include "../../lib/crypto_internal.h"
#include "crypto_vectors.h"

#include <gcrypt.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using crypto_vectors::bytes;
using crypto_vectors::hex;
using crypto_vectors::unhex;

class Crypto : public ::testing::Test {
protected:
  // Runs once, before the first Crypto test, so every name looked up below is already registered;
  // the matching fini runs after the last Crypto test.
  static void SetUpTestSuite() { vesk_gcry_init_all(); }
  static void TearDownTestSuite() { vesk_gcry_fini_all(); }
  // Reset before each test because LookupIgnoresCaseAndHonoursAliases and SmallHelpers assert on
  // vesk_errno afterwards.
  void SetUp() override { vesk_errno = 0; }
};

std::string digest_of(const vesk_md_spec *md, const std::string &in)
{
  // 64 bytes holds the longest output tested here, that of SHA512 and WHIRLPOOL; only mdlen of
  // them is turned into hex.
  unsigned char out[64];
  vesk_crypto_hash(md, out, in.data(), in.size());
  return hex(out, md->mdlen);
}

const vesk_md_spec *md(const char *name)
{
  // A miss records a non-fatal failure and still returns null, so callers that go on to use the
  // result assert on it first.
  const vesk_md_spec *s = vesk_crypto_lookup_md_by_name(name);
  EXPECT_NE(s, nullptr) << name;
  return s;
}

// The descriptions other modules link directly work without registration,
// and a context streamed in pieces gives the one-shot result.
TEST(CryptoDescriptions, DirectDigests)
{
  EXPECT_EQ(digest_of(&_gcry_digest_spec_crc32, "123456789"), "cbf43926");
  EXPECT_EQ(digest_of(&_gcry_digest_spec_md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest_of(&_gcry_digest_spec_sha1, "abc"),
            "a9993e364706816aba3e25717850c26c9cd0d89d");

  const vesk_md_spec *crc = &_gcry_digest_spec_crc32;
  // The context is opaque and sized by the description alone; zeroed memory is enough because init
  // is called before any write.
  void *ctx = vesk_zalloc(crc->contextsize);
  ASSERT_NE(ctx, nullptr);
  crc->init(ctx);
  crc->write(ctx, "1234", 4);
  // A zero-length write between two real pieces must leave the running value as it was, or the
  // result would differ from the one-shot check value.
  crc->write(ctx, "", 0);
  crc->write(ctx, "56789", 5);
  crc->final(ctx);
  EXPECT_EQ(hex(crc->read(ctx), 4), "cbf43926");
  // Initialised again at the same place: starts afresh.
  crc->init(ctx);
  crc->write(ctx, "123456789", 9);
  crc->final(ctx);
  EXPECT_EQ(hex(crc->read(ctx), 4), "cbf43926");
  vesk_free(ctx);
}

// Two contexts of the same digest in progress at once stay independent, and
// a context abandoned before final gives its handle back when freed.
TEST(CryptoDescriptions, InterleavedAndAbandonedContexts)
{
  const vesk_md_spec *sha1 = &_gcry_digest_spec_sha1;
  // A baseline instead of zero, because other tests or earlier runs may still hold library
  // handles.
  size_t before = vesk::crypto::live_library_handles();
  void *a = vesk_malloc(sha1->contextsize);
  void *b = vesk_malloc(sha1->contextsize);
  sha1->init(a);
  sha1->init(b);
  sha1->write(a, "a", 1);
  sha1->write(b, "ab", 2);
  sha1->write(a, "bc", 2);
  sha1->write(b, "c", 1);
  // Each SHA1 init that is not yet finalised holds one library handle, so two contexts in progress
  // add two.
  EXPECT_EQ(vesk::crypto::live_library_handles(), before + 2);
  sha1->final(a);
  sha1->final(b);
  // Both contexts can still be read after final, even though final has already given back their
  // handles.
  EXPECT_EQ(hex(sha1->read(a), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1->read(b), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(vesk::crypto::live_library_handles(), before);

  sha1->init(a);
  sha1->write(a, "never finished", 14);
  // An init without a final keeps its handle, and the following vesk_free of the context must
  // release it.
  EXPECT_EQ(vesk::crypto::live_library_handles(), before + 1);
  vesk_free(a);
  EXPECT_EQ(vesk::crypto::live_library_handles(), before);
  // b was already finalised, so freeing it changes no count.
  vesk_free(b);
}

TEST_F(Crypto, LookupIgnoresCaseAndHonoursAliases)
{
  const vesk_cipher_spec *aes = vesk_crypto_lookup_cipher_by_name("AES");
  ASSERT_EQ(aes, &_gcry_cipher_spec_aes);
  // Aliases and mixed case must all resolve to the very same description pointer, not to a copy.
  for (const char *name : {"aes-128", "RiJnDaEl", "aes", "AES128"})
    EXPECT_EQ(vesk_crypto_lookup_cipher_by_name(name), aes) << name;
  const vesk_cipher_spec *aes256 = vesk_crypto_lookup_cipher_by_name("aes-256");
  ASSERT_NE(aes256, nullptr);
  EXPECT_STREQ(aes256->name, "AES256");
  EXPECT_STREQ(vesk_crypto_lookup_cipher_by_name("serpent")->name, "SERPENT128");
  EXPECT_STREQ(vesk_crypto_lookup_md_by_name("sha256")->name, "SHA256");
  // Names one character short or long, the empty name, and an alias with an extra suffix must all
  // miss, so a name matches only whole.
  for (const char *miss : {"AES-12", "AES-1288", "SHA25", "SHA2566", "", "RIJNDAEL-128"}) {
    EXPECT_EQ(vesk_crypto_lookup_cipher_by_name(miss), nullptr) << miss;
    EXPECT_EQ(vesk_crypto_lookup_md_by_name(miss), nullptr) << miss;
  }
  // Misses return null without setting an error.
  EXPECT_EQ(vesk_errno, 0);
}

// Every registered name is served by the libgcrypt algorithm of that name,
// with its lengths, and the DigestInfo prefixes agree with libgcrypt's.
TEST_F(Crypto, RegisteredNamesMatchTheLibrary)
{
  const char *mds[] = {"CRC32", "CRC32RFC1510", "CRC24RFC2440", "MD4", "MD5",
                       "RIPEMD160", "SHA1", "SHA224", "SHA256", "SHA384",
                       "SHA512", "TIGER192", "TIGER", "TIGER2", "WHIRLPOOL", "BLAKE2B_256"};
  for (const char *name : mds) {
    const vesk_md_spec *s = md(name);
    ASSERT_NE(s, nullptr);
    int algo = gcry_md_map_name(name);
    ASSERT_NE(algo, 0) << name;
    EXPECT_EQ(s->mdlen, gcry_md_get_algo_dlen(algo)) << name;
    // HMAC needs a block of 64 or 128 bytes, and every listed digest must have one of these sizes.
    EXPECT_TRUE(s->blocksize == 64 || s->blocksize == 128) << name;
    unsigned char one_shot[64];
    gcry_md_hash_buffer(algo, one_shot, "vesk", 4);
    EXPECT_EQ(digest_of(s, "vesk"), hex(one_shot, s->mdlen)) << name;
    unsigned char asn[64];
    size_t asnlen = sizeof asn;
    // A prefix is compared only when libgcrypt reports one; the CRC digests, for example, have
    // none, so nothing is compared for them.
    if (gcry_md_algo_info(algo, GCRYCTL_GET_ASNOID, asn, &asnlen) == 0 && asnlen) {
      ASSERT_EQ((size_t) s->asnlen, asnlen) << name;
      EXPECT_EQ(hex(s->asnoid, asnlen), hex(asn, asnlen)) << name;
    }
  }
  const char *ciphers[] = {"ARCFOUR", "BLOWFISH", "CAMELLIA128", "CAMELLIA192", "CAMELLIA256",
                           "CAST5", "DES", "3DES", "IDEA", "RFC2268_40", "AES", "AES192",
                           "AES256", "SEED", "SERPENT128", "SERPENT192", "SERPENT256",
                           "TWOFISH", "TWOFISH128"};
  for (const char *name : ciphers) {
    const vesk_cipher_spec *c = vesk_crypto_lookup_cipher_by_name(name);
    ASSERT_NE(c, nullptr) << name;
    int algo = gcry_cipher_map_name(name);
    ASSERT_NE(algo, 0) << name;
    EXPECT_EQ(c->blocksize, gcry_cipher_get_algo_blklen(algo)) << name;
    // The description gives its key length in bits and libgcrypt gives it in bytes, hence the
    // factor of 8.
    EXPECT_EQ(c->keylen, 8 * gcry_cipher_get_algo_keylen(algo)) << name;
  }
}

TEST_F(Crypto, AutoloadHookIsAskedOnceOnAMiss)
{
  // Static storage, because the hook is a captureless lambda that converts to a plain function
  // pointer and so cannot capture these.
  static int calls;
  static vesk_md_spec late;
  calls = 0;
  late = _gcry_digest_spec_sha1;
  late.name = "LATE";
  vesk_crypto_autoload_hook = [](const char *name) {
    calls++;
    if (std::string(name) == "late")
      vesk_md_register(&late);
  };
  // A miss asks the hook once and looks the name up again; a cipher miss asks it too, as the count
  // of 2 shows.
  EXPECT_EQ(vesk_crypto_lookup_md_by_name("nothing"), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(vesk_crypto_lookup_cipher_by_name("nothing"), nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(vesk_crypto_lookup_md_by_name("late"), &late);
  EXPECT_EQ(calls, 3);
  // The upper-case name is found on the list without asking the hook, since lookup ignores case.
  EXPECT_EQ(vesk_crypto_lookup_md_by_name("LATE"), &late);
  EXPECT_EQ(calls, 3);
  // The hook is cleared before unregistering, so the final miss cannot register "LATE" again.
  vesk_crypto_autoload_hook = nullptr;
  vesk_md_unregister(&late);
  EXPECT_EQ(vesk_crypto_lookup_md_by_name("late"), nullptr);
}

TEST_F(Crypto, RegisterAndUnregister)
{
  static vesk_md_spec newer;
  newer = _gcry_digest_spec_md5;
  // An MD5 description under SHA1's name; the lookup below returns it, showing that register puts
  // it at the head of vesk_md_list.
  newer.name = "SHA1";  // same name: the most recent registration wins
  vesk_md_spec *head = vesk_md_list;
  vesk_md_register(&newer);
  EXPECT_EQ(vesk_crypto_lookup_md_by_name("sha1"), &newer);
  static vesk_md_spec stranger;
  // Unregistering an entry that is not on the list changes neither the head nor any link.
  vesk_md_unregister(&stranger);  // not on the list: nothing changes
  EXPECT_EQ(vesk_md_list, &newer);
  EXPECT_EQ(newer.next, head);
  vesk_md_unregister(&newer);
  EXPECT_EQ(vesk_md_list, head);
  // Once the newer entry is removed, the built-in SHA1 description is found again.
  EXPECT_EQ(vesk_crypto_lookup_md_by_name("sha1"), &_gcry_digest_spec_sha1);
}

TEST_F(Crypto, HmacKnownAnswers)
{
  // Each row holds the digest name in c[1], the key in c[2], the data in c[3] and the expected MAC
  // in c[4], all but the name in hex.
  auto cases = crypto_vectors::load("hmac");
  ASSERT_GE(cases.size(), 10u);
  for (auto &c : cases) {
    const vesk_md_spec *s = md(c[1].c_str());
    bytes key = unhex(c[2]), data = unhex(c[3]);
    unsigned char out[64];
    ASSERT_EQ(vesk_crypto_hmac_buffer(s, key.data(), key.size(), data.data(), data.size(), out),
              vesk_cipher_ok);
    EXPECT_EQ(hex(out, s->mdlen), c[4]) << c[1] << " key " << c[2];
    // The same through init/write/fini in pieces.
    vesk_crypto_hmac *h = vesk_crypto_hmac_init(s, key.data(), key.size());
    ASSERT_NE(h, nullptr);
    // For odd lengths the second piece is one byte longer, and empty data gives two empty writes.
    size_t half = data.size() / 2;
    vesk_crypto_hmac_write(h, data.data(), half);
    vesk_crypto_hmac_write(h, data.data() + half, data.size() - half);
    ASSERT_EQ(vesk_crypto_hmac_fini(h, out), vesk_cipher_ok);
    EXPECT_EQ(hex(out, s->mdlen), c[4]);
  }
}

TEST_F(Crypto, HmacEdgeCases)
{
  const vesk_md_spec *sha256 = md("SHA256");
  // A key longer than the block equals its digest as key.
  std::string longkey(100, 'k');
  unsigned char hashed[32], a[32], b[32];
  vesk_crypto_hash(sha256, hashed, longkey.data(), longkey.size());
  ASSERT_EQ(vesk_crypto_hmac_buffer(sha256, longkey.data(), longkey.size(), "m", 1, a), 0);
  ASSERT_EQ(vesk_crypto_hmac_buffer(sha256, hashed, sizeof hashed, "m", 1, b), 0);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  // A digest whose block is shorter than its output cannot key an HMAC.
  vesk_md_spec narrow = *sha256;
  // A 16-byte block is shorter than the 32-byte output; init refuses with null and the one-shot
  // call reports vesk_cipher_nomem.
  narrow.blocksize = 16;
  EXPECT_EQ(vesk_crypto_hmac_init(&narrow, "k", 1), nullptr);
  EXPECT_EQ(vesk_crypto_hmac_buffer(&narrow, "k", 1, "m", 1, a), vesk_cipher_nomem);
}

struct block_case {
  const char *name;
  bool cbc;
  bytes key, iv, plain, cipher;
};

TEST_F(Crypto, AesNistVectors)
{
  // Each row holds the cipher name in c[1], the mode in c[2] ("ecb", or otherwise CBC), then key,
  // iv, plaintext and ciphertext in hex.
  auto cases = crypto_vectors::load("block");
  ASSERT_EQ(cases.size(), 4u);
  for (auto &c : cases) {
    const vesk_cipher_spec *spec = vesk_crypto_lookup_cipher_by_name(c[1].c_str());
    ASSERT_NE(spec, nullptr);
    bytes key = unhex(c[3]), iv = unhex(c[4]), plain = unhex(c[5]), expect = unhex(c[6]);
    vesk_cipher_handle_t h = vesk_crypto_cipher_open(spec);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vesk_crypto_cipher_set_key(h, key.data(), key.size()), vesk_cipher_ok);
    bytes out(plain.size());
    if (c[2] == "ecb") {
      ASSERT_EQ(vesk_crypto_ecb_encrypt(h, out.data(), plain.data(), plain.size()), 0);
      EXPECT_EQ(hex(out), c[6]) << c[1];
      // Decryption in place, with output and input at the same address.
      ASSERT_EQ(vesk_crypto_ecb_decrypt(h, out.data(), out.data(), out.size()), 0);
      EXPECT_EQ(out, plain);
      // One block at a time through the description's own slots.
      for (size_t i = 0; i < plain.size(); i += 16)
        spec->encrypt(h->ctx, out.data() + i, plain.data() + i);
      EXPECT_EQ(out, expect);
    } else {
      bytes v = iv;
      ASSERT_EQ(vesk_crypto_cbc_encrypt(h, out.data(), plain.data(), plain.size(), v.data()), 0);
      EXPECT_EQ(hex(out), c[6]) << c[1];
      EXPECT_EQ(bytes(out.end() - 16, out.end()), v);  // vector for a following call
      bytes v2 = iv;
      ASSERT_EQ(vesk_crypto_cbc_decrypt(h, out.data(), out.data(), out.size(), v2.data()), 0);
      EXPECT_EQ(out, plain);
      EXPECT_EQ(v2, v);  // both leave the last ciphertext block
      // Decryption in two calls chains through iv.
      bytes w = iv, split(plain.size());
      // Two 32-byte calls cover the whole text only when the CBC rows hold exactly 64 bytes of
      // plaintext.
      ASSERT_EQ(vesk_crypto_cbc_decrypt(h, split.data(), expect.data(), 32, w.data()), 0);
      ASSERT_EQ(vesk_crypto_cbc_decrypt(h, split.data() + 32, expect.data() + 32, 32, w.data()),
                0);
      EXPECT_EQ(split, plain);
    }
    vesk_free(h);
  }
}

// CBC decryption over more than one internal chunk, against a block-by-block
// decryption through the slots.
TEST_F(Crypto, CbcDecryptLongRun)
{
  vesk_cipher_handle_t h = vesk_crypto_cipher_open(&_gcry_cipher_spec_aes);
  unsigned char key[32] = {7};
  ASSERT_EQ(vesk_crypto_cipher_set_key(h, key, 32), 0);
  // 12336 bytes, or 771 AES blocks.
  bytes data(3 * 4096 + 48);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (unsigned char) (i * 7 + 1);
  unsigned char iv[16] = {1, 2, 3}, iv0[16];
  std::memcpy(iv0, iv, 16);
  bytes out(data.size());
  ASSERT_EQ(vesk_crypto_cbc_decrypt(h, out.data(), data.data(), data.size(), iv), 0);
  bytes ref(data.size());
  for (size_t i = 0; i < data.size(); i += 16) {
    _gcry_cipher_spec_aes.decrypt(h->ctx, ref.data() + i, data.data() + i);
    // The first block is XORed with the original vector and each later block with the ciphertext
    // block before it.
    vesk_crypto_xor(ref.data() + i, ref.data() + i, i ? data.data() + i - 16 : iv0, 16);
  }
  EXPECT_EQ(out, ref);
  // The vector is left holding the last ciphertext block, ready for a following call.
  EXPECT_EQ(hex(iv, 16), hex(data.data() + data.size() - 16, 16));
  vesk_free(h);
}

TEST_F(Crypto, BlockModeArgumentChecks)
{
  vesk_cipher_handle_t h = vesk_crypto_cipher_open(&_gcry_cipher_spec_aes);
  unsigned char key[16] = {};
  ASSERT_EQ(vesk_crypto_cipher_set_key(h, key, 16), 0);
  unsigned char buf[40], iv[16] = {9}, iv_before[16];
  std::memcpy(iv_before, iv, 16);
  std::memset(buf, 0xab, sizeof buf);
  // A length of zero succeeds in every mode and leaves the vector unchanged.
  EXPECT_EQ(vesk_crypto_ecb_encrypt(h, buf, buf, 0), vesk_cipher_ok);
  EXPECT_EQ(vesk_crypto_cbc_encrypt(h, buf, buf, 0, iv), vesk_cipher_ok);
  EXPECT_EQ(vesk_crypto_cbc_decrypt(h, buf, buf, 0, iv), vesk_cipher_ok);
  EXPECT_EQ(hex(iv, 16), hex(iv_before, 16));
  // Lengths that are not a multiple of 16 are refused, and the buffer is left untouched, as the
  // loop below checks byte by byte.
  EXPECT_EQ(vesk_crypto_ecb_encrypt(h, buf, buf, 20), vesk_cipher_bad_arg);
  EXPECT_EQ(vesk_crypto_cbc_decrypt(h, buf, buf, 40, iv), vesk_cipher_bad_arg);
  for (unsigned char b : buf)
    ASSERT_EQ(b, 0xab);

  // A 32-byte block is refused by CBC decryption even when sizes fit; an
  // empty slot is reported before the sizes.
  static vesk_cipher_spec wide;
  wide = _gcry_cipher_spec_aes;
  // A 32-byte block with a copying transform, so that the modes see a block wider than AES's.
  wide.blocksize = 32;
  wide.encrypt = [](void *, unsigned char *o, const unsigned char *i) { std::memmove(o, i, 32); };
  wide.decrypt = wide.encrypt;
  vesk_cipher_handle_t w = vesk_crypto_cipher_open(&wide);
  unsigned char big[64] = {};
  EXPECT_EQ(vesk_crypto_cbc_decrypt(w, big, big, 64, big), vesk_cipher_bad_arg);
  EXPECT_EQ(vesk_crypto_cbc_encrypt(w, big, big, 64, big), vesk_cipher_ok);
  // With the decrypt slot empty, ECB decryption reports vesk_cipher_no_op even though 7 bytes
  // would also fail the size check.
  wide.decrypt = nullptr;
  EXPECT_EQ(vesk_crypto_ecb_decrypt(w, big, big, 7), vesk_cipher_no_op);
  // 48 bytes is a whole number of 24-byte blocks, yet encryption still returns
  // vesk_cipher_bad_arg.
  wide.blocksize = 24;
  EXPECT_EQ(vesk_crypto_ecb_encrypt(w, big, big, 48), vesk_cipher_bad_arg);
  vesk_free(w);
  // A stream cipher has no block slots.
  vesk_cipher_handle_t rc4 = vesk_crypto_cipher_open(vesk_crypto_lookup_cipher_by_name("ARCFOUR"));
  EXPECT_EQ(vesk_crypto_ecb_encrypt(rc4, buf, buf, 16), vesk_cipher_no_op);
  vesk_free(rc4);
  vesk_free(h);
}

TEST_F(Crypto, SetKeyStatuses)
{
  struct {
    const char *cipher;
    size_t keylen;
    unsigned char fill;
    vesk_cipher_status expect;
  } cases[] = {
      {"AES", 16, 1, vesk_cipher_ok},     {"AES", 32, 1, vesk_cipher_ok},
      {"AES", 24, 1, vesk_cipher_ok},     {"AES", 20, 1, vesk_cipher_bad_keylen},
      {"AES", 0, 1, vesk_cipher_bad_keylen}, {"DES", 8, 1, vesk_cipher_weak_key},
      {"DES", 7, 3, vesk_cipher_bad_keylen}, {"TWOFISH", 24, 5, vesk_cipher_bad_keylen},
  };
  for (auto &c : cases) {
    vesk_cipher_handle_t h = vesk_crypto_cipher_open(vesk_crypto_lookup_cipher_by_name(c.cipher));
    ASSERT_NE(h, nullptr);
    unsigned char key[64];
    // Every key byte is the fill value; a DES key of all 0x01 bytes is a well-known weak key, so
    // it gives vesk_cipher_weak_key.
    std::memset(key, c.fill, sizeof key);
    EXPECT_EQ(vesk_crypto_cipher_set_key(h, key, c.keylen), c.expect) << c.cipher << c.keylen;
    vesk_free(h);
  }
}

// Cipher handles give their library state back when released, whether keyed
// once or many times; an unkeyed handle encrypts to zeros, never to the
// plaintext.
TEST_F(Crypto, CipherHandlesReleaseTheirState)
{
  size_t before = vesk::crypto::live_library_handles();
  vesk_cipher_handle_t h = vesk_crypto_cipher_open(&_gcry_cipher_spec_aes);
  unsigned char block[16], key[16] = {1};
  std::memset(block, 0x55, 16);
  // Without a key, encryption reports vesk_cipher_bad_arg and overwrites the block with zeros
  // instead of leaving the plaintext in it.
  EXPECT_EQ(vesk_crypto_ecb_encrypt(h, block, block, 16), vesk_cipher_bad_arg);
  EXPECT_EQ(hex(block, 16), std::string(32, '0'));
  // Setting the key five times must reuse the single library handle instead of adding one each
  // time.
  for (int i = 0; i < 5; i++) {
    key[1] = (unsigned char) i;
    ASSERT_EQ(vesk_crypto_cipher_set_key(h, key, 16), 0);
  }
  EXPECT_EQ(vesk::crypto::live_library_handles(), before + 1);
  vesk_free(h);
  EXPECT_EQ(vesk::crypto::live_library_handles(), before);
}

TEST_F(Crypto, SmallHelpers)
{
  // Returns 0 when equal or when the length is zero, and 1 for any difference, whichever side is
  // greater.
  EXPECT_EQ(vesk_crypto_memcmp("abc", "abd", 0), 0);
  EXPECT_EQ(vesk_crypto_memcmp("abc", "abc", 3), 0);
  EXPECT_EQ(vesk_crypto_memcmp("xbc", "abc", 3), 1);
  EXPECT_EQ(vesk_crypto_memcmp("abc", "abd", 3), 1);

  EXPECT_EQ(vesk_crypto_gcry_error(vesk_cipher_ok), 0);
  EXPECT_EQ(vesk_errno, 0);
  // vesk_cipher_nomem maps to vesk_err_denied and also sets vesk_errno and vesk_errmsg;
  // vesk_cipher_ok returns 0 and leaves vesk_errno alone.
  EXPECT_EQ(vesk_crypto_gcry_error(vesk_cipher_nomem), vesk_err_denied);
  EXPECT_EQ(vesk_errno, vesk_err_denied);
  EXPECT_STREQ(vesk_errmsg, "access denied");
  // Cleared so that the error does not carry into the checks that follow.
  vesk_errno = 0;

  // XOR at every relative alignment and length around the word size.
  alignas(8) unsigned char a[64], b[64], out[64];
  for (int i = 0; i < 64; i++)
    a[i] = (unsigned char) (i * 37), b[i] = (unsigned char) (i * 11 + 5);
  // The output and b share the offset oo, while a is taken at offsets 0, 3 and 6, so the sources
  // are often misaligned relative to each other.
  for (int oo = 0; oo < 8; oo++)
    for (int ao = 0; ao < 8; ao += 3)
      for (size_t n : {0, 1, 7, 8, 9, 23, 40}) {
        std::memset(out, 0xee, sizeof out);
        vesk_crypto_xor(out + oo, a + ao, b + oo, n);
        for (size_t i = 0; i < n; i++)
          ASSERT_EQ(out[oo + i], a[ao + i] ^ b[oo + i]) << oo << ao << n;
        // The byte just after the last one must keep its 0xee fill, so nothing is written past n.
        ASSERT_EQ(out[oo + n], 0xee);
      }
  vesk_burn_stack(1000);
}

// Collects all text passed to capture, which replaces vesk_xputs for the test below.
std::string console;
void capture(const char *text) { console += text; }

// The library's error log reaches the console only when asked for.
TEST(CryptoCallbacks, LogErrorFollowsDebug)
{
  auto saved = vesk_xputs;
  vesk_xputs = capture;
  struct {
    const char *debug;
    bool prints;
  } cases[] = {{nullptr, false}, {"disk", false}, {"gcrypt", true}, {"fs,all", true}};
  for (auto &c : cases) {
    if (c.debug)
      vesk_env_set("debug", c.debug);
    else
      vesk_env_unset("debug");
    console.clear();
    // The format is expanded, and the line gets the "gcrypt error: " prefix.
    _gcry_log_error("bad %s %d\n", "thing", 4);
    EXPECT_EQ(console, c.prints ? "gcrypt error: bad thing 4\n" : "") << (c.debug ? c.debug : "-");
  }
  // The debug variable and the console writer are both put back, so later tests see neither
  // change.
  vesk_env_unset("debug");
  vesk_xputs = saved;
}

}  // namespace
