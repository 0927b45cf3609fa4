/*
 * Tests the cryptodisk sector engine against a vector file and against expectations worked out by
 * hand. The fixture gives each test a zeroed device record with 512-byte sectors. A test picks a
 * cipher and mode with setcipher, installs a key with setkey, and only then encrypts or decrypts.
 * setkey and decrypt both refuse a record that has no cipher yet. Some tests write internal fields
 * directly (iv_mode, chain_mode, the rekey hook) to reach paths that no mode text selects.
 */
#include <gtest/gtest.h>

#include <vesk/cryptodisk.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../../disk/cryptodisk_internal.h"
#include "../lib/crypto_vectors.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using crypto_vectors::bytes;
using crypto_vectors::hex;
using crypto_vectors::unhex;

class CryptoDisk : public ::testing::Test {
protected:
  // Crypto backends are started once for the whole suite and stopped after its last test.
  static void SetUpTestSuite() { vesk_gcry_init_all(); }
  static void TearDownTestSuite() { vesk_gcry_fini_all(); }
  void SetUp() override
  {
    vesk_errno = 0;
    // Zeroed, so every cipher handle starts null and the refusal tests see a record with no cipher
    // or key.
    dev = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof *dev));
    // Shift 9 means 512-byte sectors, the default until a test sets another size.
    dev->sector_shift = 9;
  }
  void TearDown() override
  {
    // Frees each handle that setcipher or setkey may have left in the record, then the record
    // itself.
    vesk_free(dev->cipher);
    vesk_free(dev->tweak_cipher);
    vesk_free(dev->essiv_cipher);
    vesk_free(dev->lrw_table);
    vesk_free(dev);
  }
  // The IV the engine used for a sector: a CBC encryption of a zero block
  // is E(IV), which the data cipher's key turns back.
  std::string iv_of(uint64_t sector, size_t shift)
  {
    // One sector of zeros. Only its first 16 bytes are turned back, so this recovers the IV of a
    // 16-byte block cipher.
    bytes data(size_t{1} << shift);
    EXPECT_EQ(vesk_cryptodisk_endecrypt(dev, data.data(), data.size(), sector, shift, 1), 0);
    EXPECT_EQ(vesk_crypto_ecb_decrypt(dev->cipher, data.data(), data.data(), 16), 0);
    return hex(data.data(), 16);
  }
  vesk_cryptodisk_t dev = nullptr;
};

TEST_F(CryptoDisk, SectorVectorsBothWays)
{
  // Columns: 1 cipher, 2 mode, 3 key, 4 sector shift, 5 first sector, 6 plaintext, 7 ciphertext.
  // The lower bound makes an empty or cut-short vector file fail.
  auto cases = crypto_vectors::load("sector");
  ASSERT_GE(cases.size(), 15u);
  for (auto &c : cases) {
    SCOPED_TRACE(c[1] + " " + c[2] + " shift " + c[4] + " sector " + c[5]);
    bytes key = unhex(c[3]), plain = unhex(c[6]), cipher = unhex(c[7]);
    size_t shift = std::stoul(c[4]);
    uint64_t first = std::stoull(c[5]);
    // The shift is set on the record before setcipher, as well as being passed to each call.
    dev->sector_shift = (int) shift;
    ASSERT_EQ(vesk_cryptodisk_setcipher(dev, c[1].c_str(), c[2].c_str()), 0) << vesk_errmsg;
    ASSERT_EQ(vesk_cryptodisk_setkey(dev, key.data(), key.size()), vesk_cipher_ok);
    bytes data = cipher;
    ASSERT_EQ(vesk_cryptodisk_decrypt(dev, data.data(), data.size(), first, shift), 0);
    EXPECT_EQ(hex(data), hex(plain));
    // A last argument of 1 encrypts in place, so this must restore the ciphertext exactly.
    ASSERT_EQ(vesk_cryptodisk_endecrypt(dev, data.data(), data.size(), first, shift, 1), 0);
    EXPECT_EQ(hex(data), hex(cipher));
    // Sector by sector gives the same as one run.
    data = cipher;
    size_t ss = size_t{1} << shift;
    for (size_t off = 0; off < data.size(); off += ss) {
      // Each piece is numbered first + off / ss. The min keeps a short final piece inside the
      // buffer.
      size_t n = std::min(ss, data.size() - off);
      ASSERT_EQ(vesk_cryptodisk_decrypt(dev, data.data() + off, n, first + off / ss, shift), 0);
    }
    EXPECT_EQ(data, plain);
    // A run that ends inside a sector gives the start of that sector.
    if (cipher.size() >= ss + 48) {
      // One full sector plus three 16-byte blocks; at shift 9 that is 560 bytes.
      data.assign(cipher.begin(), cipher.begin() + ss + 48);
      ASSERT_EQ(vesk_cryptodisk_decrypt(dev, data.data(), data.size(), first, shift), 0);
      EXPECT_EQ(hex(data), hex(bytes(plain.begin(), plain.begin() + ss + 48)));
    }
    if (dev->chain_mode == VESK_CRYPTODISK_MODE_XTS) {
      // Keys installed behind the engine's back: the same bytes still
      // decrypt (block by block), another data key must not.
      size_t half = key.size() / 2;
      ASSERT_EQ(vesk_crypto_cipher_set_key(dev->tweak_cipher, key.data() + half, half), 0);
      ASSERT_EQ(vesk_crypto_cipher_set_key(dev->cipher, key.data(), half), 0);
      data = cipher;
      ASSERT_EQ(vesk_cryptodisk_decrypt(dev, data.data(), data.size(), first, shift), 0);
      EXPECT_EQ(data, plain);
      ASSERT_EQ(vesk_cryptodisk_endecrypt(dev, data.data(), data.size(), first, shift, 1), 0);
      EXPECT_EQ(data, cipher);
      bytes other(half, 0x42);
      ASSERT_EQ(vesk_crypto_cipher_set_key(dev->cipher, other.data(), half), 0);
      // A wrong data key still returns success, so only the differing output shows the key
      // changed.
      ASSERT_EQ(vesk_cryptodisk_decrypt(dev, data.data(), data.size(), first, shift), 0);
      EXPECT_NE(data, plain);
    }
  }
}

TEST_F(CryptoDisk, ModeTexts)
{
  // Accepted mode texts and the record fields each must produce. "cbc-plain64x" and "xts-plain6"
  // show that the IV name is matched on its leading text. benbi_shift is 9 minus log2 of the block
  // size: 5 for 16-byte AES, 6 for 8-byte Blowfish.
  struct {
    const char *cipher, *mode;
    uint32_t chain, iv;
    int benbi_shift;
    bool tweak, essiv;
  } good[] = {
      {"aes", "cbc-essiv:sha256", VESK_CRYPTODISK_MODE_CBC, VESK_CRYPTODISK_MODE_IV_ESSIV, 0, false, true},
      {"AES", "xts-plain64", VESK_CRYPTODISK_MODE_XTS, VESK_CRYPTODISK_MODE_IV_PLAIN64, 0, true, false},
      {"AES", "cbc-plain64x", VESK_CRYPTODISK_MODE_CBC, VESK_CRYPTODISK_MODE_IV_PLAIN64, 0, false, false},
      {"AES", "xts-plain6", VESK_CRYPTODISK_MODE_XTS, VESK_CRYPTODISK_MODE_IV_PLAIN, 0, true, false},
      {"AES", "lrw-benbi", VESK_CRYPTODISK_MODE_LRW, VESK_CRYPTODISK_MODE_IV_BENBI, 5, false, false},
      {"BLOWFISH", "cbc-benbi", VESK_CRYPTODISK_MODE_CBC, VESK_CRYPTODISK_MODE_IV_BENBI, 6, false, false},
      {"aes", "ecb", VESK_CRYPTODISK_MODE_ECB, VESK_CRYPTODISK_MODE_IV_PLAIN, 0, false, false},
      {"aes", "plain", VESK_CRYPTODISK_MODE_CBC, VESK_CRYPTODISK_MODE_IV_PLAIN, 0, false, false},
      {"aes", "pcbc-null", VESK_CRYPTODISK_MODE_PCBC, VESK_CRYPTODISK_MODE_IV_NULL, 0, false, false},
  };
  for (auto &g : good) {
    SCOPED_TRACE(std::string(g.cipher) + " " + g.mode);
    ASSERT_EQ(vesk_cryptodisk_setcipher(dev, g.cipher, g.mode), 0) << vesk_errmsg;
    EXPECT_EQ(dev->chain_mode, g.chain);
    EXPECT_EQ(dev->iv_mode, g.iv);
    EXPECT_EQ(dev->benbi_shift, g.benbi_shift);
    EXPECT_EQ(dev->tweak_cipher != nullptr, g.tweak);
    EXPECT_EQ(dev->essiv_cipher != nullptr, g.essiv);
    if (g.essiv) {
      // A lower-case "sha256" in the mode text resolves to the digest named "SHA256".
      EXPECT_STREQ(dev->essiv_digest->name, "SHA256");
    }
  }

  // Refused texts with their error codes and messages. XTS and LRW accept only 16-byte blocks, so
  // Blowfish's 8 is refused.
  struct {
    const char *cipher, *mode;
    int code;
    const char *message;
  } bad[] = {
      {"NOPE", "cbc-plain", vesk_err_not_found, "Cipher NOPE isn't available"},
      {"AES", "ecb-plain", vesk_err_invalid_arg, "Unknown cipher mode: ecb-plain"},
      {"AES", "cbc-foo", vesk_err_invalid_arg, "Unknown IV mode: foo"},
      {"AES", "cbc-essiv:nohash", vesk_err_not_found, "Couldn't load nohash hash"},
      {"BLOWFISH", "xts-plain64", vesk_err_invalid_arg, "Unsupported XTS block size: 8"},
      {"BLOWFISH", "lrw-benbi", vesk_err_invalid_arg, "Unsupported LRW block size: 8"},
  };
  // These hold the last good setup (pcbc-null); every refusal must leave the record as it was.
  vesk_cipher_handle_t kept = dev->cipher;
  uint32_t chain = dev->chain_mode;
  for (auto &b : bad) {
    vesk_errno = 0;
    EXPECT_EQ(vesk_cryptodisk_setcipher(dev, b.cipher, b.mode), b.code) << b.mode;
    EXPECT_STREQ(vesk_errmsg, b.message);
    EXPECT_EQ(dev->cipher, kept);  // the record stays as it was
    EXPECT_EQ(dev->chain_mode, chain);
  }
  vesk_errno = 0;
}

TEST_F(CryptoDisk, KeyLayouts)
{
  // Every key byte differs from the others, so a wrong split offset shows up as different output.
  unsigned char key[64];
  for (int i = 0; i < 64; i++)
    key[i] = (unsigned char) i;
  // Reference: a fresh handle keyed directly encrypts one zero block. Equal output means the
  // engine's handle holds the same key.
  auto encrypt_with = [](const char *cipher, const unsigned char *k, size_t n) {
    vesk_cipher_handle_t h = vesk_crypto_cipher_open(vesk_crypto_lookup_cipher_by_name(cipher));
    EXPECT_EQ(vesk_crypto_cipher_set_key(h, k, n), 0);
    unsigned char b[16] = {};
    vesk_crypto_ecb_encrypt(h, b, b, 16);
    vesk_free(h);
    return hex(b, 16);
  };
  auto encrypt_dev = [](vesk_cipher_handle_t h) {
    unsigned char b[16] = {};
    vesk_crypto_ecb_encrypt(h, b, b, 16);
    return hex(b, 16);
  };

  // xts-plain64, 64 bytes: bytes 0-31 data key, 32-63 tweak key.
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "xts-plain64"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 64), 0);
  EXPECT_EQ(encrypt_dev(dev->cipher), encrypt_with("AES", key, 32));
  EXPECT_EQ(encrypt_dev(dev->tweak_cipher), encrypt_with("AES", key + 32, 32));
  // The engine also keeps the full key bytes in the record, not just the split halves.
  EXPECT_EQ(dev->key_len, 64u);
  EXPECT_EQ(hex(dev->key, 64), hex(key, 64));

  // cbc-essiv:sha256: the ESSIV cipher is keyed with SHA-256 of the whole key.
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-essiv:sha256"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 16), 0);
  unsigned char salt[32];
  // SHA-256 of the 16-byte key yields a 32-byte key, so the ESSIV cipher is AES-256.
  vesk_crypto_hash(vesk_crypto_lookup_md_by_name("SHA256"), salt, key, 16);
  EXPECT_EQ(encrypt_dev(dev->essiv_cipher), encrypt_with("AES", salt, 32));

  // lrw-benbi, 48 bytes: 32-byte data key, the last 16 bytes multiply.
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "lrw-benbi"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 48), 0);
  EXPECT_EQ(encrypt_dev(dev->cipher), encrypt_with("AES", key, 32));
  EXPECT_EQ(hex(dev->lrw_key, 16), hex(key + 32, 16));
  EXPECT_EQ(dev->benbi_shift, 5);
  // Table entry 1 is the key itself, entry 2 the key doubled.
  EXPECT_EQ(hex(dev->lrw_table + 16, 16), hex(key + 32, 16));
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 12), vesk_cipher_bad_arg);  // shorter than a block

  // Longer than the key field, or a key the cipher refuses.
  unsigned char longkey[130] = {};
  // 129 bytes is refused whatever the mode.
  EXPECT_EQ(vesk_cryptodisk_setkey(dev, longkey, 129), vesk_cipher_bad_arg);
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-plain"), 0);
  // AES takes no 20-byte key; the cipher's refusal comes back as bad_keylen, not bad_arg.
  EXPECT_EQ(vesk_cryptodisk_setkey(dev, key, 20), vesk_cipher_bad_keylen);
}

TEST_F(CryptoDisk, IvValues)
{
  unsigned char key[32] = {3, 1, 4, 1, 5, 9, 2, 6};
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-plain64"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 16), 0);
  // 4 KiB sectors: PLAIN64 counts 512-byte units, BYTECOUNT64 bytes.
  EXPECT_EQ(iv_of(3, 12), "18000000000000000000000000000000");
  dev->iv_mode = VESK_CRYPTODISK_MODE_IV_BYTECOUNT64;
  // 3 << 12 = 0x3000 bytes, stored little-endian as 00 30.
  EXPECT_EQ(iv_of(3, 12), "00300000000000000000000000000000");
  dev->iv_mode = VESK_CRYPTODISK_MODE_IV_PLAIN;
  // PLAIN keeps only the low 32 bits, so 2^32 + 7 gives 7.
  EXPECT_EQ(iv_of(((uint64_t) 1 << 32) + 7, 9), "07000000000000000000000000000000");
  // At shift 10 the count is (2^32 + 7) × 2 = 2^33 + 14 units; the low 32 bits are 14 = 0x0e.
  EXPECT_EQ(iv_of(((uint64_t) 1 << 32) + 7, 10), "0e000000000000000000000000000000");
  dev->iv_mode = VESK_CRYPTODISK_MODE_IV_NULL;
  EXPECT_EQ(iv_of(99, 9), std::string(32, '0'));

  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-benbi"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 16), 0);
  // BENBI stores a big-endian count plus one. Sector 0 gives 1; sector 1 gives (1 << 5) + 1 =
  // 0x21.
  EXPECT_EQ(iv_of(0, 9), "00000000000000000000000000000001");
  EXPECT_EQ(iv_of(1, 9), "00000000000000000000000000000021");

  // ESSIV takes the whole 64-bit sector number: sectors 5 and 2^32 + 5
  // differ (volumes past 2 TiB).
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-essiv:sha256"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 16), 0);
  EXPECT_NE(iv_of(5, 9), iv_of(((uint64_t) 1 << 32) + 5, 9));

  // The keyed-digest IV: the digest of iv_head and the byte position.
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-null"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 16), 0);
  // Set by hand because "cbc-null" selects the null IV; only the chain mode and key come from
  // setup.
  dev->iv_mode = VESK_CRYPTODISK_MODE_IV_BYTECOUNT64_HASH;
  dev->iv_digest = vesk_crypto_lookup_md_by_name("SHA256");
  std::memcpy(dev->iv_head, "head", 4);
  dev->iv_head_len = 4;
  // The digest input is iv_head followed by the 8-byte byte position; the IV is the first 16 bytes
  // of the SHA-256 result.
  unsigned char msg[12] = {'h', 'e', 'a', 'd', 0, 0x04};  // 2 << 9 = 0x400, little-endian
  unsigned char digest[32];
  vesk_crypto_hash(dev->iv_digest, digest, msg, sizeof msg);
  EXPECT_EQ(iv_of(2, 9), hex(digest, 16));
}

TEST_F(CryptoDisk, EngineRefusals)
{
  unsigned char key[16] = {}, buf[1024] = {};
  // No cipher chosen yet.
  EXPECT_EQ(vesk_cryptodisk_decrypt(dev, buf, 512, 0, 9), vesk_cipher_bad_arg);
  EXPECT_EQ(vesk_cryptodisk_setkey(dev, key, 16), vesk_cipher_bad_arg);
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "cbc-plain"), 0);
  ASSERT_EQ(vesk_cryptodisk_setkey(dev, key, 16), 0);
  // 500 is not a multiple of the 16-byte block size.
  EXPECT_EQ(vesk_cryptodisk_decrypt(dev, buf, 500, 0, 9), vesk_cipher_bad_arg);  // partial block
  EXPECT_EQ(vesk_cryptodisk_decrypt(dev, buf, 512, 0, 8), vesk_cipher_bad_arg);   // below 512
  // 9 matches no chain mode, so dispatch reports it as not implemented instead of a bad argument.
  dev->chain_mode = 9;
  EXPECT_EQ(vesk_cryptodisk_decrypt(dev, buf, 512, 0, 9), vesk_cipher_not_implemented);
  dev->chain_mode = VESK_CRYPTODISK_MODE_ECB;
  EXPECT_EQ(vesk_cryptodisk_decrypt(dev, buf, 1024, 0, 9), vesk_cipher_ok);
  // 24 bytes is not a whole number of 16-byte blocks.
  EXPECT_EQ(vesk_cryptodisk_decrypt(dev, buf, 24, 0, 9), vesk_cipher_bad_arg);
}

// GELI-style zones: the key changes when a run crosses into a new zone, and
// only then.
struct rekey_log {
  // Zones passed to the hook, in call order.
  std::vector<uint64_t> zones;
};
// A global, because the hook gets only the record and the zone, with no user data pointer.
rekey_log rekeys;

// The key is the zone number's bytes in host order, zero-padded to 16, so each zone gets a
// distinct key.
vesk_cipher_status rekey(vesk_cryptodisk_t dev, uint64_t zone)
{
  rekeys.zones.push_back(zone);
  unsigned char key[16] = {};
  std::memcpy(key, &zone, sizeof zone);
  return vesk_crypto_cipher_set_key(dev->cipher, key, 16);
}

TEST_F(CryptoDisk, RekeyingPerZone)
{
  ASSERT_EQ(vesk_cryptodisk_setcipher(dev, "aes", "ecb"), 0);
  dev->rekey_func = rekey;
  // Each zone is 2^20 sectors; the expected calls show zone = sector >> 20.
  dev->rekey_zone_shift = 20;
  // All ones matches no real zone, so the first sector always triggers a rekey.
  dev->current_zone = ~(uint64_t) 0;
  rekeys.zones.clear();
  bytes data(1024, 0);
  // The last sector of zone 0; the second 512 bytes fall on sector 2^20, the first sector of zone
  // 1.
  uint64_t first = ((uint64_t) 1 << 20) - 1;
  ASSERT_EQ(vesk_cryptodisk_endecrypt(dev, data.data(), data.size(), first, 9, 1), 0);
  EXPECT_EQ(rekeys.zones, (std::vector<uint64_t>{0, 1}));
  // Each sector was encrypted under its own zone's key (ECB went sector by sector).
  EXPECT_NE(hex(data.data(), 16), hex(data.data() + 512, 16));
  // current_zone is already 1, so decrypting that sector alone must not call the hook again.
  ASSERT_EQ(vesk_cryptodisk_decrypt(dev, data.data() + 512, 512, first + 1, 9), 0);
  EXPECT_EQ(rekeys.zones.size(), 2u);  // same zone: nothing derived
  // 512 zero bytes are 1024 hex digits.
  EXPECT_EQ(hex(data.data() + 512, 512), std::string(1024, '0'));
  // Cleared so the hook no longer points at this test's function once the test ends.
  dev->rekey_func = nullptr;
}

}  // namespace
