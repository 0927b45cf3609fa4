// GELI volumes: metadata in the last 512-byte sector of the source; the
// passphrase (through PBKDF2-SHA512 or a plain HMAC) gives a key that
// decrypts one of two stored master keys, each checked by its own HMAC.
// Data sectors use AES-XTS, or a CBC cipher whose IVs are keyed digests of
// the byte position; from version 5 on the data key changes every 2^20
// sectors. The volume identifier is derived from the metadata's salt.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/cryptodisk.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/geli.h>
#include <vesk/hostfile.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/password.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "cryptodisk_volume.h"

#include <fcntl.h>

namespace {

using namespace vesk::cryptodisk;

// Metadata layout (little-endian numbers).
constexpr size_t md_magic = 0;
constexpr size_t md_version = 16;
constexpr size_t md_flags = 20;
constexpr size_t md_ealgo = 24;
constexpr size_t md_keylen = 26;
static_assert(md_keylen == md_ealgo + 2);
constexpr size_t md_sectorsize = 38;
constexpr size_t md_keys = 42;
constexpr size_t md_iterations = 43;
constexpr size_t md_salt = 47;
constexpr size_t md_mkeys = 111;
constexpr size_t md_hash = 495;  // checksum of the fields above; not used
constexpr size_t md_size = md_hash;
constexpr size_t salt_size = 64;
constexpr size_t mkey_size = 192;  // IV key, data key, HMAC of both
constexpr size_t mkey_part = 64;
constexpr size_t magic_size = 10;  // "GEOM::ELI" and its terminator
constexpr uint32_t max_version = 7;
constexpr uint32_t flag_onetime = 1;
constexpr uint32_t flag_boot = 2;

static_assert(md_salt + salt_size == md_mkeys);
static_assert(md_mkeys + 2 * mkey_size == md_hash);
static_assert(3 * mkey_part == mkey_size);
static_assert(md_size <= VESK_DISK_SECTOR_SIZE);

// Zones of 2^20 sectors, each with its own data key (version 5 on).
constexpr uint32_t first_rekeying_version = 5;
constexpr uint32_t zone_base_from_data_key_version = 7;
constexpr int zone_shift = 20;

// The key the passphrase gives is a 64-byte HMAC-SHA512, and so is every
// zone key: a key length must fit in them. The format allows up to 1024
// bits; XTS takes two keys of that length.
constexpr unsigned max_keybits = 1024;
constexpr unsigned max_derived_keybits = 8 * mkey_part;
constexpr unsigned max_xts_keybits = max_derived_keybits / 2;

constexpr size_t identifier_bytes = 32;  // HMAC-SHA256
static_assert(2 * identifier_bytes <= VESK_CRYPTODISK_MAX_UUID_LENGTH);

const char magic[magic_size] = "GEOM::ELI";

struct metadata {
  uint8_t b[VESK_DISK_SECTOR_SIZE] = {};
  uint32_t version() const { return vesk_le32(b + md_version); }
  uint32_t flags() const { return vesk_le32(b + md_flags); }
  uint16_t algorithm() const { return vesk_le16(b + md_ealgo); }
  uint16_t keybits() const { return vesk_le16(b + md_keylen); }
  uint32_t sector_size() const { return vesk_le32(b + md_sectorsize); }
  uint8_t keys() const { return b[md_keys]; }
  int32_t iterations() const { return (int32_t) vesk_le32(b + md_iterations); }
  const uint8_t *salt() const { return b + md_salt; }
  const uint8_t *mkey(int i) const { return b + md_mkeys + (size_t) i * mkey_size; }
  bool recognised() const
  {
    return vesk_memcmp(b + md_magic, magic, magic_size) == 0 && version() >= 1 &&
           version() <= max_version;
  }
};

struct algorithm {
  const char *cipher;
  bool xts;
};

// By algorithm number; numbers without a cipher are refused.
constexpr unsigned num_algorithms = 23;
const algorithm algorithms[num_algorithms] = {
    {},           {"des", false}, {"3des", false}, {"blowfish", false}, {"cast5", false},
    {},           {},             {},              {},                  {},
    {},           {"aes", false}, {},              {},                  {},
    {},           {},             {},              {},                  {},
    {},           {"camellia128", false},          {"aes", true},
};

// The digest of that name, or null with error 5: a digest the host program
// did not register fails the operation that needs it.
const vesk_md_spec *digest(const char *name)
{
  const vesk_md_spec *md = vesk_crypto_lookup_md_by_name(name);
  if (!md)
    vesk_error(vesk_err_not_found, "Couldn't load %s", name);
  return md;
}

bool key_fits(unsigned keybits, bool xts)
{
  return keybits <= max_keybits && keybits <= max_derived_keybits &&
         (!xts || keybits <= max_xts_keybits);
}

// Source size in whole 512-byte sectors, or 0 when not known. A source
// that ends inside a sector (an image file of odd size) ends, as a
// provider, with its last whole sector, which holds the metadata.
uint64_t source_sectors(vesk_disk *disk)
{
  uint64_t bytes = vesk_disk_bytes(disk);
  return bytes == UINT64_MAX ? 0 : bytes >> VESK_DISK_SECTOR_BITS;
}

int read_metadata(vesk_disk *disk, uint64_t sectors, metadata &m)
{
  return vesk_disk_read(disk, sectors - 1, 0, md_size, m.b);
}

// HMAC-SHA256 of "uuid" keyed with the salt, as lower-case hexadecimal.
vesk_cipher_status make_identifier(const vesk_md_spec *sha256, const metadata &m, char *out,
                                   size_t out_size)
{
  if (out_size < 2 * identifier_bytes + 1)
    return vesk_cipher_too_short;
  if (sha256->mdlen != identifier_bytes)
    return vesk_cipher_bad_arg;
  uint8_t id[identifier_bytes];
  vesk_cipher_status st =
      vesk_crypto_hmac_buffer(sha256, m.salt(), salt_size, "uuid", 4, id);
  if (st)
    return st;
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < identifier_bytes; i++) {
    out[2 * i] = digits[id[i] >> 4];
    out[2 * i + 1] = digits[id[i] & 15];
  }
  out[2 * identifier_bytes] = '\0';
  return vesk_cipher_ok;
}

vesk_cipher_status geli_rekey(vesk_cryptodisk_t dev, uint64_t zone)
{
  const vesk_md_spec *sha512 = dev->kdf_digest;  // SHA512, as the scan found it
  if (!sha512 || sha512->mdlen > VESK_CRYPTO_MAX_MDLEN)
    return vesk_cipher_bad_arg;
  vesk_dprintf("geli", "rekeying %lu keysize=%d\n", (unsigned long) zone, dev->rekey_len);
  if (dev->rekey_len <= 0 || (size_t) dev->rekey_len > sha512->mdlen)
    return vesk_cipher_bad_arg;
  uint8_t input[12] = {'e', 'k', 'e', 'y'};
  vesk_put_le64(input + 4, zone);
  secret<VESK_CRYPTO_MAX_MDLEN> key;
  vesk_cipher_status st = vesk_crypto_hmac_buffer(sha512, dev->rekey_base_key,
                                                  sizeof dev->rekey_base_key, input,
                                                  sizeof input, key.data());
  if (st)
    return st;
  return vesk_cryptodisk_setkey(dev, key.data(), (size_t) dev->rekey_len);
}

vesk_cryptodisk_t geli_scan(vesk_disk *disk, const char *check_uuid, int boot_only)
{
  uint64_t sectors = source_sectors(disk);
  if (sectors == 0)
    return nullptr;
  metadata m;
  if (read_metadata(disk, sectors, m) != 0)
    return nullptr;
  if (!m.recognised()) {
    vesk_dprintf("geli", "wrong magic %02x\n", m.b[md_magic]);
    return nullptr;
  }
  // Volume sectors below 512 bytes could not be placed on the source's
  // 512-byte sectors.
  uint32_t sector_size = m.sector_size();
  if (sector_size == 0 || (sector_size & (sector_size - 1)) != 0 ||
      sector_size < VESK_DISK_SECTOR_SIZE) {
    vesk_dprintf("geli", "incorrect sector size %d\n", (int) sector_size);
    return nullptr;
  }
  if (m.flags() & flag_onetime) {
    vesk_dprintf("geli", "skipping one-time volume\n");
    return nullptr;
  }
  if (boot_only && !(m.flags() & flag_boot)) {
    vesk_dprintf("geli", "not a boot volume\n");
    return nullptr;
  }
  // Looked up once the volume is known to be GELI: a missing digest fails
  // this volume only, never the probe of a disk that holds another.
  const vesk_md_spec *sha256 = digest("sha256");
  const vesk_md_spec *sha512 = sha256 ? digest("sha512") : nullptr;
  if (!sha512)
    return nullptr;
  char uuid[2 * identifier_bytes + 1];
  vesk_cipher_status st = make_identifier(sha256, m, uuid, sizeof uuid);
  if (st) {
    vesk_crypto_gcry_error(st);
    return nullptr;
  }
  if (check_uuid && !vesk_cryptodisk_uuid_equal(check_uuid, uuid)) {
    vesk_dprintf("geli", "%s != %s\n", uuid, check_uuid);
    return nullptr;
  }

  unsigned number = m.algorithm();
  if (number >= num_algorithms || !algorithms[number].cipher) {
    vesk_error(vesk_err_not_found, "Cipher 0x%x unknown", number);
    return nullptr;
  }
  const algorithm &alg = algorithms[number];
  const vesk_cipher_spec *spec = vesk_crypto_lookup_cipher_by_name(alg.cipher);
  if (!spec) {
    vesk_error(vesk_err_not_found, "Cipher %s isn't available", alg.cipher);
    return nullptr;
  }
  vesk_unique_ptr<vesk_cipher_handle> cipher(vesk_crypto_cipher_open(spec));
  if (!cipher)
    return nullptr;
  vesk_unique_ptr<vesk_cipher_handle> tweak;
  if (alg.xts) {
    tweak.reset(vesk_crypto_cipher_open(spec));
    if (!tweak)
      return nullptr;
  }
  if (!key_fits(m.keybits(), alg.xts)) {
    vesk_error(vesk_err_invalid_arg, "invalid keysize %d", (int) m.keybits());
    return nullptr;
  }

  auto *dev = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof(vesk_cryptodisk)));
  if (!dev)
    return nullptr;
  dev->cipher = cipher.release();
  dev->tweak_cipher = tweak.release();
  dev->data_offset = 0;
  dev->source_handle = nullptr;
  dev->benbi_shift = 0;
  dev->chain_mode = alg.xts ? VESK_CRYPTODISK_MODE_XTS : VESK_CRYPTODISK_MODE_CBC;
  dev->iv_mode = alg.xts ? VESK_CRYPTODISK_MODE_IV_BYTECOUNT64
                         : VESK_CRYPTODISK_MODE_IV_BYTECOUNT64_HASH;
  dev->essiv_cipher = nullptr;
  dev->essiv_digest = nullptr;
  dev->kdf_digest = sha512;
  dev->iv_digest = sha256;
  int shift = 0;
  while (((uint32_t) 1 << shift) < sector_size)
    shift++;
  dev->sector_shift = shift;
  if (m.version() >= first_rekeying_version) {
    dev->rekey_func = geli_rekey;
    dev->rekey_zone_shift = zone_shift;
  }
  dev->module_name = "geli";
  dev->cheat_handle = -1;
  // Everything but the metadata sector, in whole volume sectors.
  dev->data_sectors = (sectors - 1) >> (shift - VESK_DISK_SECTOR_BITS);
  vesk_memcpy(dev->uuid, uuid, sizeof uuid);
  return dev;
}

// The user key: PBKDF2-SHA512 of the passphrase then HMAC-SHA512 with an
// empty key, or without iterations HMAC-SHA512 with an empty key over salt
// and passphrase.
vesk_cipher_status user_key(const vesk_md_spec *sha512, const metadata &m,
                            const uint8_t *passphrase, size_t passlen, uint8_t *out)
{
  if (m.iterations() != 0) {
    secret<VESK_CRYPTO_MAX_MDLEN> derived;
    vesk_cipher_status st =
        vesk_crypto_pbkdf2(sha512, passphrase, passlen, m.salt(), salt_size,
                           (unsigned) m.iterations(), derived.data(), sha512->mdlen);
    if (st)
      return st;
    return vesk_crypto_hmac_buffer(sha512, "", 0, derived.data(), sha512->mdlen, out);
  }
  secret<salt_size + VESK_CRYPTODISK_PASSPHRASE_MAX> input;
  if (passlen > VESK_CRYPTODISK_PASSPHRASE_MAX)
    return vesk_cipher_bad_arg;
  vesk_memcpy(input.data(), m.salt(), salt_size);
  vesk_memcpy(input.data() + salt_size, passphrase, passlen);
  return vesk_crypto_hmac_buffer(sha512, "", 0, input.data(), salt_size + passlen, out);
}

// What a volume was unlocked from (unlocked_from): the salt, which the
// identifier and every key of the volume derive from, and the
// algorithm, key length and sector size. A new passphrase re-encrypts
// the stored master keys and changes none of it.
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  uint64_t sectors = source_sectors(disk);
  metadata m;
  if (sectors == 0)
    return 0;
  if (read_metadata(disk, sectors, m) != 0)
    return vesk_errno;
  if (m.recognised())
    id.bytes(m.salt(), salt_size)
        .bytes(m.b + md_version, 4)
        .bytes(m.b + md_ealgo, 4)  // the algorithm and the key length
        .bytes(m.b + md_sectorsize, 4);
  return 0;
}

int geli_recover_key(vesk_disk *source, vesk_cryptodisk_t dev)
{
  const vesk_md_spec *sha512 = digest("sha512");
  if (!sha512)
    return vesk_errno;
  if (dev->cipher->cipher->blocksize > VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE)
    return vesk_error(vesk_err_internal, "cipher block is too long");
  if (sha512->mdlen > VESK_CRYPTO_MAX_MDLEN)
    return vesk_error(vesk_err_internal, "mdlen is too long");
  uint64_t sectors = source_sectors(source);
  if (sectors == 0)
    return vesk_error(vesk_err_internal, "not a geli");
  metadata m;
  int err = read_metadata(source, sectors, m);
  if (err)
    return err;
  // The metadata is read anew: what was checked at the scan must hold
  // for what is used here.
  bool xts = dev->chain_mode == VESK_CRYPTODISK_MODE_XTS;
  if (!key_fits(m.keybits(), xts))
    return vesk_error(vesk_err_invalid_arg, "invalid keysize %d", (int) m.keybits());
  // A negative count would run PBKDF2 for billions of rounds.
  if (m.iterations() < 0)
    return vesk_error(vesk_err_invalid_arg, "invalid iteration count %d", (int) m.iterations());
  size_t keysize = m.keybits() / 8;

  vesk_puts_("Attempting to decrypt master key...");
  secret<VESK_CRYPTODISK_PASSPHRASE_MAX> passphrase;
  if (read_passphrase(source, dev->uuid, passphrase.text(), passphrase.size()))
    return vesk_errno;
  size_t passlen = vesk_strlen(passphrase.text());

  secret<VESK_CRYPTO_MAX_MDLEN> ukey, enckey, hmackey;
  vesk_cipher_status st = user_key(sha512, m, passphrase.data(), passlen, ukey.data());
  if (st)
    return vesk_crypto_gcry_error(st);
  const uint8_t one = 1, zero = 0;
  st = vesk_crypto_hmac_buffer(sha512, ukey.data(), sha512->mdlen, &one, 1, enckey.data());
  if (!st)
    st = vesk_crypto_hmac_buffer(sha512, ukey.data(), sha512->mdlen, &zero, 1, hmackey.data());
  if (st)
    return vesk_crypto_gcry_error(st);
  vesk_dprintf("geli", "keylen = %lu\n", (unsigned long) keysize);

  for (int i = 0; i < 2; i++) {
    if (!(m.keys() & (1 << i)))
      continue;
    vesk_dprintf("geli", "Trying keyslot %d\n", i);
    st = vesk_crypto_cipher_set_key(dev->cipher, enckey.data(), (unsigned) keysize);
    if (st)
      return vesk_crypto_gcry_error(st);
    secret<mkey_size> mkey;
    uint8_t iv[VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE] = {};
    st = vesk_crypto_cbc_decrypt(dev->cipher, mkey.data(), m.mkey(i), mkey_size, iv);
    if (st)
      return vesk_crypto_gcry_error(st);
    secret<VESK_CRYPTO_MAX_MDLEN> check;
    st = vesk_crypto_hmac_buffer(sha512, hmackey.data(), sha512->mdlen, mkey.data(),
                                 2 * mkey_part, check.data());
    if (st)
      return vesk_crypto_gcry_error(st);
    if (vesk_crypto_memcmp(check.data(), mkey.data() + 2 * mkey_part, mkey_part) != 0)
      continue;
    vesk_printf_("Slot %d opened\n", i);

    const uint8_t *ivkey = mkey.data();
    const uint8_t *datakey = mkey.data() + mkey_part;
    size_t keylen = xts ? 2 * keysize : keysize;
    if (dev->rekey_func) {
      const uint8_t *base = m.version() >= zone_base_from_data_key_version ? datakey : ivkey;
      vesk_memcpy(dev->rekey_base_key, base, mkey_part);
      dev->rekey_len = (int) keylen;
      dev->current_zone = UINT64_MAX;
    } else {
      st = vesk_cryptodisk_setkey(dev, datakey, keylen);
      if (st)
        return vesk_crypto_gcry_error(st);
    }
    vesk_memcpy(dev->iv_head, ivkey, mkey_part);
    dev->iv_head_len = mkey_part;
    unlocked_from(read_identity, "GELI metadata");
    return 0;
  }
  return vesk_error(vesk_err_denied, "access denied");
}

vesk_cryptodisk_dev geli_crypto = {nullptr, nullptr, geli_scan, geli_recover_key};

}  // namespace

extern "C" {

void vesk_geli_init(void)
{
  vesk_cryptodisk_dev_register(&geli_crypto);
}

void vesk_geli_fini(void)
{
  vesk_cryptodisk_dev_unregister(&geli_crypto);
}

char *vesk_util_get_geli_uuid(const char *path)
{
  vesk_util_fd_t fd = vesk_util_fd_open(path, O_RDONLY);
  if (fd < 0) {
    vesk_error(vesk_err_io_failure, "cannot open `%s': %s", path, vesk_util_fd_strerror());
    return nullptr;
  }
  uint32_t shift = VESK_DISK_SECTOR_BITS;
  uint64_t size = vesk_util_get_fd_size(fd, path, &shift);
  metadata m;
  bool read = false;
  if (size != UINT64_MAX && shift < 64) {
    uint64_t end = size & ~(((uint64_t) 1 << shift) - 1);
    read = end >= VESK_DISK_SECTOR_SIZE && vesk_util_fd_seek(fd, end - VESK_DISK_SECTOR_SIZE) == 0 &&
           vesk_util_fd_read(fd, reinterpret_cast<char *>(m.b), sizeof m.b) ==
               (vesk_ssize_t) sizeof m.b;
  }
  vesk_util_fd_close(fd);
  if (!read) {
    vesk_error(vesk_err_read_failed, "couldn't read ELI metadata");
    return nullptr;
  }
  if (!m.recognised()) {
    vesk_error(vesk_err_magic, "wrong ELI magic or version");
    return nullptr;
  }
  const vesk_md_spec *sha256 = digest("sha256");
  if (!sha256)
    return nullptr;
  vesk_unique_ptr<char> uuid(static_cast<char *>(vesk_malloc(2 * identifier_bytes + 1)));
  if (!uuid)
    return nullptr;
  vesk_cipher_status st = make_identifier(sha256, m, uuid.get(), 2 * identifier_bytes + 1);
  if (st != vesk_cipher_ok) {
    vesk_crypto_gcry_error(st);
    return nullptr;
  }
  return uuid.release();
}

}
