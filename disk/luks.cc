// LUKS1 volumes: the 592-byte header at the start of the source, eight key
// slots whose key material (spread over many stripes) is decrypted with a
// key derived from the passphrase, and a digest that tells the right volume
// key from a wrong one.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/luks.h>
#include <vesk/password.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "cryptodisk_volume.h"
#include "../kern/corrupt.h"

namespace {

using namespace vesk::cryptodisk;

// Header layout (big-endian numbers, NUL-padded texts).
constexpr size_t hdr_magic = 0;
constexpr size_t hdr_version = 6;
constexpr size_t hdr_cipher_name = 8;
constexpr size_t hdr_cipher_mode = 40;
constexpr size_t hdr_hash_spec = 72;
constexpr size_t hdr_payload_offset = 104;
constexpr size_t hdr_key_bytes = 108;
constexpr size_t hdr_mk_digest = 112;
constexpr size_t hdr_mk_digest_salt = 132;
constexpr size_t hdr_mk_digest_iter = 164;
constexpr size_t hdr_uuid = 168;
constexpr size_t hdr_keyslots = 208;
constexpr size_t hdr_size = 592;
// A text may fill its whole field with no terminator, so each copy of one goes into text_field + 1
// bytes.
constexpr size_t text_field = 32;
constexpr size_t uuid_field = 40;
// Only this many bytes of the master key digest are compared; its salt follows at 112 + 20 = 132,
// and the salt's 32 bytes end at 164, where the iteration count starts.
constexpr size_t digest_size = 20;
constexpr size_t salt_size = 32;
constexpr int num_keyslots = 8;

// Key slot layout.
constexpr size_t slot_size = 48;
constexpr size_t slot_active = 0;
constexpr size_t slot_iterations = 4;
constexpr size_t slot_salt = 8;
// The salt's 32 bytes run from 8 to 40, where the key material's sector begins.
constexpr size_t slot_material = 40;
constexpr size_t slot_stripes = 44;
// A slot is active only when its first word is this exact value; any other value, zero among them,
// skips it.
constexpr uint32_t key_enabled = 0x00AC71F3;

// 208 + 8 × 48 = 592: the key slots end the header exactly, so a read of hdr_size bytes takes
// every slot and nothing past them.
static_assert(hdr_keyslots + num_keyslots * slot_size == hdr_size);
// 168 + 40 = 208: the uuid runs up to the first slot, so a read of the hdr_keyslots bytes before
// the slots takes every field up to and including the uuid.
static_assert(hdr_uuid + uuid_field == hdr_keyslots);

const uint8_t magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};

// The accessors read big-endian words with no check of their own; slot(i) stays inside b only for
// i below num_keyslots.
struct header {
  uint8_t b[hdr_size];
  uint32_t u32(size_t off) const { return vesk_be32(b + off); }
  const uint8_t *slot(int i) const { return b + hdr_keyslots + (size_t) i * slot_size; }
  bool active(int i) const { return vesk_be32(slot(i) + slot_active) == key_enabled; }
  uint32_t stripes(int i) const { return vesk_be32(slot(i) + slot_stripes); }
  uint32_t material(int i) const { return vesk_be32(slot(i) + slot_material); }
  // A text field with a terminator added after it.
  void text(size_t off, size_t len, char *out) const
  {
    // out must hold len + 1 bytes; a NUL inside the field ends the string early, so padding never
    // reaches the caller.
    vesk_memcpy(out, b + off, len);
    out[len] = '\0';
  }
};

void uuid_without_dashes(const header &h, char out[uuid_field + 1])
{
  // Zeroing first keeps out terminated however many characters are kept: 36 bytes with 4 dashes
  // leave 32 characters, then zeros.
  vesk_memset(out, 0, uuid_field + 1);
  char *o = out;
  for (size_t i = 0; i < uuid_field && h.b[hdr_uuid + i]; i++)
    if (h.b[hdr_uuid + i] != '-')
      *o++ = (char) h.b[hdr_uuid + i];
}

// Whether slot i's key material lies on the source and can be merged:
// at least one stripe, and key bytes times stripes (which sizes a buffer)
// within the source.
bool slot_fits(const header &h, int i, uint64_t source_bytes, size_t keybytes)
{
  uint64_t stripes = h.stripes(i);
  if (stripes == 0 || keybytes == 0)
    return false;
  // Dividing rather than multiplying keeps the product below from overflowing: with 32 key bytes
  // and a 1 MiB source, at most 32768 stripes pass, so stripes * keybytes is at most source_bytes.
  if (stripes > source_bytes / keybytes)
    return false;
  uint64_t len = stripes * keybytes;
  uint64_t start = (uint64_t) h.material(i) << VESK_DISK_SECTOR_BITS;
  // start is checked against source_bytes first, so the subtraction cannot wrap; material at
  // sector 2 starts at byte 1024.
  return start <= source_bytes && len <= source_bytes - start;
}

// What a volume was unlocked from (unlocked_from): every field of the
// header before the key slots, the master key's digest, salt and
// iteration count among them, which no other key fits. A passphrase
// added or removed changes only the slots.
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  header h;
  if (vesk_disk_read(disk, 0, 0, hdr_keyslots, h.b) != 0)
    return vesk_errno;
  // A header of another format or version adds nothing to the identity and still returns 0.
  if (vesk_memcmp(h.b + hdr_magic, magic, sizeof magic) == 0 && vesk_be16(h.b + hdr_version) == 1)
    id.bytes(h.b, hdr_keyslots);
  return 0;
}
static_assert(hdr_keyslots <= vesk::identity_room);

vesk_cryptodisk_t luks_scan(vesk_disk *disk, const char *check_uuid, int check_boot)
{
  // With check_boot set, this format claims no volume and raises no error.
  if (check_boot)
    return nullptr;
  header h;
  int err = vesk_disk_read(disk, 0, 0, sizeof h.b, h.b);
  if (err) {
    // A source shorter than the header is not an error, only not a volume: the range error is
    // cleared before returning null.
    if (err == vesk_err_range)
      vesk_errno = vesk_err_success;
    return nullptr;
  }
  if (vesk_memcmp(h.b + hdr_magic, magic, sizeof magic) != 0 || vesk_be16(h.b + hdr_version) != 1)
    return nullptr;

  char uuid[uuid_field + 1];
  uuid_without_dashes(h, uuid);
  if (check_uuid && !vesk_cryptodisk_uuid_equal(check_uuid, uuid)) {
    vesk_dprintf("luks", "%s != %s\n", uuid, check_uuid);
    return nullptr;
  }

  char ciphername[text_field + 1], ciphermode[text_field + 1], hashspec[text_field + 1];
  h.text(hdr_cipher_name, text_field, ciphername);
  h.text(hdr_cipher_mode, text_field, ciphermode);
  h.text(hdr_hash_spec, text_field, hashspec);

  // The data area must lie on the source; without a known size nothing
  // bounds it.
  uint64_t sectors = vesk_disk_native_sectors(disk);
  uint32_t payload = h.u32(hdr_payload_offset);
  if (sectors == VESK_DISK_SIZE_UNKNOWN) {
    vesk_error(vesk_err_internal, "Unknown size of luks source device");
    return nullptr;
  }
  if (payload > sectors) {
    vesk_corrupt("payload offset %u beyond the end of the source (%llu sectors)", payload,
                 (unsigned long long) sectors);
    return nullptr;
  }

  auto *dev = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof(vesk_cryptodisk)));
  if (!dev)
    return nullptr;
  dev->data_offset = payload;
  dev->source_handle = nullptr;
  dev->sector_shift = VESK_DISK_SECTOR_BITS;
  // Cannot wrap, since payload <= sectors was checked; 4096 sectors with a payload offset of 4096
  // give an empty data area.
  dev->data_sectors = sectors - payload;
  vesk_memcpy(dev->uuid, uuid, sizeof uuid);
  dev->module_name = "luks";
  dev->cheat_handle = -1;

  dev->kdf_digest = vesk_crypto_lookup_md_by_name(hashspec);
  if (!dev->kdf_digest) {
    release_record(dev);
    vesk_error(vesk_err_not_found, "Couldn't load %s hash", hashspec);
    return nullptr;
  }
  if (vesk_cryptodisk_setcipher(dev, ciphername, ciphermode) != 0) {
    release_record(dev);
    return nullptr;
  }
  return dev;
}

int luks_recover_key(vesk_disk *source, vesk_cryptodisk_t dev)
{
  header h;
  int err = vesk_disk_read(source, 0, 0, sizeof h.b, h.b);
  if (err)
    return err;
  vesk_puts_("Attempting to decrypt master key...");

  size_t keysize = h.u32(hdr_key_bytes);
  if (keysize > VESK_CRYPTODISK_MAX_KEYLEN)
    return vesk_corrupt("key is too long");
  if (keysize == 0)
    return vesk_corrupt("key size is 0");
  uint64_t sectors = vesk_disk_native_sectors(source);
  // The second test keeps the shift below from overflowing.
  if (sectors == VESK_DISK_SIZE_UNKNOWN || sectors > (UINT64_MAX >> VESK_DISK_SECTOR_BITS))
    return vesk_error(vesk_err_internal, "Unknown size of luks source device");
  uint64_t source_bytes = sectors << VESK_DISK_SECTOR_BITS;

  // The merge buffer is sized once, for the largest slot that fits, and reused for every slot;
  // slot_fits bounds keysize * max_stripes by the source's size, and starting at 1 keeps the size
  // nonzero when no slot fits.
  size_t max_stripes = 1;
  for (int i = 0; i < num_keyslots; i++)
    if (h.active(i) && slot_fits(h, i, source_bytes, keysize) && h.stripes(i) > max_stripes)
      max_stripes = h.stripes(i);
  secret_buffer split;
  if (!split.allocate(keysize * max_stripes))
    return vesk_errno;

  // The passphrase is asked for once and tried against every slot.
  secret<VESK_CRYPTODISK_PASSPHRASE_MAX> passphrase;
  if (read_passphrase(source, dev->uuid, passphrase.text(), passphrase.size()))
    return vesk_errno;
  size_t passlen = vesk_strlen(passphrase.text());

  const vesk_md_spec *md = dev->kdf_digest;
  // Slots are tried from 0 to 7 and the first whose merged key matches the digest wins; a wrong
  // digest moves on to the next slot, but a failed read or crypto call ends the whole attempt.
  for (int i = 0; i < num_keyslots; i++) {
    if (!h.active(i))
      continue;
    if (!slot_fits(h, i, source_bytes, keysize)) {
      vesk_dprintf("luks", "Keyslot %d: %u stripes at sector %u do not fit the source, skipped\n",
                   i, h.stripes(i), h.material(i));
      continue;
    }
    vesk_dprintf("luks", "Trying keyslot %d\n", i);
    const uint8_t *slot = h.slot(i);
    size_t stripes = h.stripes(i);

    secret<VESK_CRYPTODISK_MAX_KEYLEN> slot_key, candidate;
    vesk_cipher_status st = vesk_crypto_pbkdf2(md, passphrase.data(), passlen, slot + slot_salt,
                                               salt_size, vesk_be32(slot + slot_iterations),
                                               slot_key.data(), keysize);
    if (st)
      return vesk_crypto_gcry_error(st);
    vesk_dprintf("luks", "PBKDF2 done\n");
    // The slot key is set as dev's cipher key so that the decrypt below uses it; the volume key
    // replaces it only once a candidate matches.
    st = vesk_cryptodisk_setkey(dev, slot_key.data(), keysize);
    if (st)
      return vesk_crypto_gcry_error(st);

    size_t length = keysize * stripes;
    err = vesk_disk_read(source, h.material(i), 0, length, split.get());
    if (err)
      return err;
    st = vesk_cryptodisk_decrypt(dev, split.get(), length, 0, VESK_DISK_SECTOR_BITS);
    if (st)
      return vesk_crypto_gcry_error(st);
    // Folds the keysize * stripes decrypted bytes back into one candidate key of keysize bytes.
    st = AF_merge(md, split.get(), candidate.data(), keysize, stripes);
    if (st)
      return vesk_crypto_gcry_error(st);
    vesk_dprintf("luks", "candidate key recovered\n");

    uint8_t digest[digest_size];
    // Only the right volume key, run through PBKDF2 with the header's own salt and count,
    // reproduces the 20 digest bytes stored at offset 112.
    st = vesk_crypto_pbkdf2(md, candidate.data(), keysize, h.b + hdr_mk_digest_salt, salt_size,
                            h.u32(hdr_mk_digest_iter), digest, sizeof digest);
    if (st)
      return vesk_crypto_gcry_error(st);
    if (vesk_memcmp(digest, h.b + hdr_mk_digest, sizeof digest) != 0) {
      vesk_dprintf("luks", "bad digest\n");
      continue;
    }
    vesk_printf_("Slot %d opened\n", i);
    st = vesk_cryptodisk_setkey(dev, candidate.data(), keysize);
    if (st)
      return vesk_crypto_gcry_error(st);
    // Registers read_identity as the way to read this volume's identity again.
    unlocked_from(read_identity, "LUKS1 header");
    return 0;
  }
  // Reached when no active slot that fits the source gave a matching digest, and also when no slot
  // is active.
  return vesk_error(vesk_err_denied, "access denied");
}

// recover_key works on a record luks_scan made: it reads the kdf_digest and uuid that luks_scan
// filled in.
vesk_cryptodisk_dev luks_crypto = {nullptr, nullptr, luks_scan, luks_recover_key};

}  // namespace

extern "C" {

void vesk_luks_init(void)
{
  // Registering the hooks lets the cryptodisk core scan sources with this format.
  vesk_cryptodisk_dev_register(&luks_crypto);
}

void vesk_luks_fini(void)
{
  // Removes the hooks registered by vesk_luks_init.
  vesk_cryptodisk_dev_unregister(&luks_crypto);
}

}
