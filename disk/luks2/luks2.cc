// LUKS2 volumes: two copies of a binary header, each followed by a JSON
// area that describes key slots, digests and data segments. A key slot's
// key material is decrypted with a key derived from the passphrase
// (PBKDF2 only), merged from its stripes, and the candidate checked
// against the digest that covers the slot.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/luks.h>
#include <vesk/password.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/json.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include <climits>
#include <cstring>
#include <memory>
#include <resolv.h>

#include "../cryptodisk_volume.h"

namespace {

using namespace vesk::cryptodisk;

// Binary header layout (big-endian numbers).
constexpr size_t bin_size = 4096;
// Byte offsets into each 4096-byte binary header copy. The offsets apply equally to the primary
// and the secondary copy, since read_header reads both with the same constants.
constexpr size_t bin_magic = 0;
constexpr size_t bin_version = 6;
// hdr_size: the size of the binary header plus its JSON area. read_header also uses the primary's
// value as the byte offset where the secondary copy is read.
constexpr size_t bin_hdr_size = 8;
// seqid: read_header keeps the copy whose number is higher.
constexpr size_t bin_seqid = 16;
constexpr size_t bin_uuid = 168;
// The copy's own byte offset on the disk. read_json adds 4096 to it to reach the JSON area that
// follows that copy.
constexpr size_t bin_hdr_offset = 256;
// The uuid field is 40 bytes. It may end earlier at a NUL.
constexpr size_t uuid_field = 40;

// The two copies carry different magics, and each must be at its own place: the primary at byte 0,
// the secondary at the primary's hdr_size.
const uint8_t magic_primary[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
const uint8_t magic_secondary[6] = {'S', 'K', 'U', 'L', 0xBA, 0xBE};

// Header sizes (binary header plus JSON area) the format allows.
constexpr uint64_t min_hdr_size = 16 * 1024;
// Bounds hdr_size, so read_json allocates at most 4 MiB minus 4096 bytes for the JSON text.
constexpr uint64_t max_hdr_size = 4 * 1024 * 1024;
// Texts of a cipher and its mode are read into buffers of this size.
constexpr size_t max_encryption_text = 32;
// Key slots, digests and segments are told apart by bits of a 32-bit set.
constexpr uint64_t max_index = 32;
// Decoded salts and digests longer than this are cut.
constexpr size_t max_decoded = 128;

// Argon2 slots are recognised and counted but never derived: decrypt_key refuses them after
// decoding their salt.
enum kdf_kind { kdf_argon2 = 0, kdf_pbkdf2 = 1 };

// A key slot as parse_keyslot fills it. Its texts point into the JSON text, which must outlive it.
struct keyslot {
  uint64_t idx;
  // Length of the volume key that AF_merge produces and verify_key hashes.
  int64_t key_size;
  int64_t priority;
  struct {
    const char *encryption;
    uint64_t offset, size;
    // Length of the key derived from the passphrase, which opens the key area's cipher.
    int64_t key_size;
  } area;
  struct {
    const char *hash;
    // Stripe count for AF_merge. check_keyslot requires stripes times key_size to fit in
    // area.size.
    int64_t stripes;
  } af;
  struct {
    kdf_kind type;
    const char *salt;
    const char *hash;
    int64_t iterations;
  } kdf;
};

struct digest {
  uint64_t idx;
  // Bit sets from parse_index_set: bit n set when the digest covers key slot or segment n.
  uint32_t keyslots, segments;
  const char *salt, *value, *hash;
  int64_t iterations;
};

struct segment {
  uint64_t idx;
  uint64_t offset;
  // Either "dynamic" (to the end of the source) or a decimal byte count, as place_segment reads
  // it.
  const char *size;
  const char *encryption;
  // place_segment accepts only 512, 1024, 2048 or 4096.
  int64_t sector_size;
};

// Lets unique_ptr release parsed JSON through vesk_json_free.
struct json_deleter {
  void operator()(vesk_json *j) const { vesk_json_free(j); }
};

// Reads both binary headers and keeps the newer one. 45 (no message) when
// either copy is not a LUKS2 header.
int read_header(vesk_disk *disk, uint8_t out[bin_size])
{
  uint8_t primary[bin_size], secondary[bin_size];
  int err = vesk_disk_read(disk, 0, 0, bin_size, primary);
  if (err)
    return err;
  // Checked against the format's limits before it is used as the secondary copy's byte offset.
  uint64_t size = vesk_be64(primary + bin_hdr_size);
  if (vesk_memcmp(primary + bin_magic, magic_primary, 6) != 0
      || vesk_be16(primary + bin_version) != 2 || size < min_hdr_size || size > max_hdr_size)
    return vesk_err_magic;
  err = vesk_disk_read(disk, 0, size, bin_size, secondary);
  if (err)
    return err;
  uint64_t size2 = vesk_be64(secondary + bin_hdr_size);
  if (vesk_memcmp(secondary + bin_magic, magic_secondary, 6) != 0
      || vesk_be16(secondary + bin_version) != 2 || size2 < min_hdr_size || size2 > max_hdr_size)
    return vesk_err_magic;
  // On equal sequence numbers the primary is kept.
  const uint8_t *chosen =
      vesk_be64(primary + bin_seqid) < vesk_be64(secondary + bin_seqid) ? secondary : primary;
  vesk_memcpy(out, chosen, bin_size);
  return 0;
}

void uuid_without_dashes(const uint8_t *hdr, char out[uuid_field + 1])
{
  // Zero-filling first keeps out terminated even after 40 characters. For example, a 36-character
  // dashed uuid yields 32 characters followed by zeros.
  vesk_memset(out, 0, uuid_field + 1);
  char *o = out;
  for (size_t i = 0; i < uuid_field && hdr[bin_uuid + i]; i++)
    if (hdr[bin_uuid + i] != '-')
      *o++ = (char) hdr[bin_uuid + i];
}

vesk_cryptodisk_t luks2_scan(vesk_disk *disk, const char *check_uuid, int check_boot)
{
  // Boot-time scanning is not offered, so such scans never yield a device.
  if (check_boot)
    return nullptr;
  uint8_t hdr[bin_size];
  if (read_header(disk, hdr) != 0) {
    // A disk without a LUKS2 header is not an error for a scan, so the error state is cleared.
    vesk_errno = vesk_err_success;
    return nullptr;
  }
  char uuid[uuid_field + 1];
  uuid_without_dashes(hdr, uuid);
  // The requested uuid is compared with the dashless form.
  if (check_uuid && !vesk_cryptodisk_uuid_equal(check_uuid, uuid))
    return nullptr;
  auto *dev = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof(vesk_cryptodisk)));
  if (!dev)
    return nullptr;
  vesk_memcpy(dev->uuid, uuid, sizeof uuid);
  dev->module_name = "luks2";
  // The device is returned with only its uuid and module name set; luks2_recover_key does the rest
  // later.
  dev->cheat_handle = -1;
  return dev;
}

// A member that must be an object.
int get_object(vesk_json *out, const vesk_json *parent, const char *key)
{
  vesk_json_type_t type;
  // Fails on a missing member and on a member of any other type.
  if (vesk_json_getvalue(out, parent, key) || vesk_json_gettype(&type, out)
      || type != VESK_JSON_OBJECT)
    return vesk_err_invalid_arg;
  return 0;
}

// Fills every field of out from one key slot's JSON value, or fails with a message naming the
// first missing or unsupported part.
int parse_keyslot(keyslot *out, const vesk_json *ks)
{
  const char *type;
  vesk_json area, kdf, af;
  if (vesk_json_getstring(&type, ks, "type"))
    return vesk_error(vesk_err_invalid_arg, "Missing or invalid keyslot");
  if (vesk_strcmp(type, "luks2") != 0)
    return vesk_error(vesk_err_invalid_arg, "Unsupported keyslot type %s", type);
  if (vesk_json_getint64(&out->key_size, ks, "key_size"))
    return vesk_error(vesk_err_invalid_arg, "Missing keyslot information");
  // A missing priority counts as 1. Only priority 0 makes luks2_recover_key pass the slot over.
  if (vesk_json_getint64(&out->priority, ks, "priority"))
    out->priority = 1;

  // The type pointer is reused for each nested object, so each comparison checks the most recently
  // read type.
  if (get_object(&area, ks, "area") || vesk_json_getstring(&type, &area, "type"))
    return vesk_error(vesk_err_invalid_arg, "Missing or invalid key area");
  if (vesk_strcmp(type, "raw") != 0)
    return vesk_error(vesk_err_invalid_arg, "Unsupported key area type: %s", type);
  if (vesk_json_getuint64(&out->area.offset, &area, "offset")
      || vesk_json_getuint64(&out->area.size, &area, "size")
      || vesk_json_getstring(&out->area.encryption, &area, "encryption")
      || vesk_json_getint64(&out->area.key_size, &area, "key_size"))
    return vesk_error(vesk_err_invalid_arg, "Missing key area information");

  if (get_object(&kdf, ks, "kdf") || vesk_json_getstring(&type, &kdf, "type")
      || vesk_json_getstring(&out->kdf.salt, &kdf, "salt"))
    return vesk_error(vesk_err_invalid_arg, "Missing or invalid KDF");
  if (vesk_strcmp(type, "pbkdf2") == 0) {
    out->kdf.type = kdf_pbkdf2;
    if (vesk_json_getstring(&out->kdf.hash, &kdf, "hash")
        || vesk_json_getint64(&out->kdf.iterations, &kdf, "iterations"))
      return vesk_error(vesk_err_invalid_arg, "Missing PBKDF2 parameters");
  } else if (vesk_strcmp(type, "argon2i") == 0 || vesk_strcmp(type, "argon2id") == 0) {
    out->kdf.type = kdf_argon2;
    int64_t time, memory, cpus;
    // Argon2 parameters only have to be present; their values are not kept.
    if (vesk_json_getint64(&time, &kdf, "time") || vesk_json_getint64(&memory, &kdf, "memory")
        || vesk_json_getint64(&cpus, &kdf, "cpus"))
      return vesk_error(vesk_err_invalid_arg, "Missing Argon2i parameters");
  } else {
    return vesk_error(vesk_err_invalid_arg, "Unsupported KDF type %s", type);
  }

  // The anti-forensic splitter must be of type "luks1", with a stripe count and a hash.
  if (get_object(&af, ks, "af") || vesk_json_getstring(&type, &af, "type"))
    return vesk_error(vesk_err_invalid_arg, "missing or invalid area");
  if (vesk_strcmp(type, "luks1") != 0)
    return vesk_error(vesk_err_invalid_arg, "Unsupported AF type %s", type);
  if (vesk_json_getint64(&out->af.stripes, &af, "stripes")
      || vesk_json_getstring(&out->af.hash, &af, "hash"))
    return vesk_error(vesk_err_invalid_arg, "Missing AF parameters");
  return 0;
}

// An array of indices as a set. Indices of 32 or more have no bit of
// their own and are refused.
int parse_index_set(uint32_t *set, const vesk_json *array, const char *none, const char *bad)
{
  // An empty or sizeless array is refused with the `none` message.
  size_t size;
  if (vesk_json_getsize(&size, array) || size == 0)
    return vesk_error(vesk_err_invalid_arg, "%s", none);
  *set = 0;
  // Duplicates set the same bit again. For example, [0, 3, 3] gives 0b1001 = 9.
  for (size_t i = 0; i < size; i++) {
    vesk_json child;
    uint64_t n;
    if (vesk_json_getchild(&child, array, i) || vesk_json_getuint64(&n, &child, nullptr)
        || n >= max_index)
      return vesk_error(vesk_err_invalid_arg, "%s", bad);
    *set |= (uint32_t) 1 << n;
  }
  return 0;
}

int parse_digest(digest *out, const vesk_json *d)
{
  const char *type;
  vesk_json segments, keyslots;
  vesk_json_type_t kind;
  if (vesk_json_getstring(&type, d, "type"))
    return vesk_error(vesk_err_invalid_arg, "Invalid digest type");
  if (vesk_strcmp(type, "pbkdf2") != 0)
    return vesk_error(vesk_err_invalid_arg, "Unsupported digest type %s", type);
  // segments and keyslots must both be arrays before their indices are read.
  if (vesk_json_getvalue(&segments, d, "segments") || vesk_json_gettype(&kind, &segments)
      || kind != VESK_JSON_ARRAY || vesk_json_getvalue(&keyslots, d, "keyslots")
      || vesk_json_gettype(&kind, &keyslots) || kind != VESK_JSON_ARRAY
      || vesk_json_getstring(&out->salt, d, "salt")
      || vesk_json_getstring(&out->value, d, "digest")
      || vesk_json_getstring(&out->hash, d, "hash")
      || vesk_json_getint64(&out->iterations, d, "iterations"))
    return vesk_error(vesk_err_invalid_arg, "Missing digest parameters");
  int err = parse_index_set(&out->segments, &segments, "Digest references no segments",
                            "Invalid segment");
  if (err)
    return err;
  return parse_index_set(&out->keyslots, &keyslots, "Digest references no keyslots",
                         "Invalid keyslot");
}

int parse_segment(segment *out, const vesk_json *s)
{
  const char *type;
  if (vesk_json_getstring(&type, s, "type"))
    return vesk_error(vesk_err_invalid_arg, "Invalid segment type");
  if (vesk_strcmp(type, "crypt") != 0)
    return vesk_error(vesk_err_invalid_arg, "Unsupported segment type %s", type);
  // offset is read as a number, but size stays text because it may be "dynamic".
  if (vesk_json_getuint64(&out->offset, s, "offset") || vesk_json_getstring(&out->size, s, "size")
      || vesk_json_getstring(&out->encryption, s, "encryption")
      || vesk_json_getint64(&out->sector_size, s, "sector_size"))
    return vesk_error(vesk_err_invalid_arg, "Missing segment parameters");
  return 0;
}

// Child i of an object: its member name as a number and its value.
int indexed_member(const vesk_json *object, size_t i, uint64_t *idx, vesk_json *value)
{
  vesk_json key;
  // Child i of the object is read as a member whose name is the index and whose first child is its
  // value.
  if (vesk_json_getchild(&key, object, i) || vesk_json_getuint64(idx, &key, nullptr)
      || vesk_json_getchild(value, &key, 0))
    return vesk_err_invalid_arg;
  return 0;
}

// Key slot i, the digest that covers it and the segment that digest covers.
int get_keyslot(keyslot *k, digest *d, segment *s, const vesk_json *root, size_t i)
{
  vesk_json keyslots, digests, segments, value;
  size_t size;
  // Zeroing first leaves fields that parse_keyslot does not set null instead of stale. An example
  // is kdf.hash for an Argon2 slot.
  vesk_memset(k, 0, sizeof *k);
  if (vesk_json_getvalue(&keyslots, root, "keyslots") || indexed_member(&keyslots, i, &k->idx, &value)
      || parse_keyslot(k, &value))
    return vesk_error(vesk_err_invalid_arg, "Could not parse keyslot index %lu", (unsigned long) i);

  if (vesk_json_getvalue(&digests, root, "digests") || vesk_json_getsize(&size, &digests))
    return vesk_error(vesk_err_invalid_arg, "Could not get digests");
  size_t j;
  // The first digest whose keyslot set holds this slot is used. A digest that fails to parse ends
  // the whole search with an error.
  for (j = 0; j < size; j++) {
    vesk_memset(d, 0, sizeof *d);
    if (indexed_member(&digests, j, &d->idx, &value) || parse_digest(d, &value))
      return vesk_error(vesk_err_invalid_arg, "Could not parse digest index %lu", (unsigned long) j);
    // The bound keeps the shift below 32. A slot numbered 32 or more matches no digest and ends in
    // not found.
    if (k->idx < max_index && (d->keyslots & ((uint32_t) 1 << k->idx)))
      break;
  }
  if (j == size)
    return vesk_error(vesk_err_not_found, "No digest for keyslot \"%lu\"", (unsigned long) k->idx);

  if (vesk_json_getvalue(&segments, root, "segments") || vesk_json_getsize(&size, &segments))
    return vesk_error(vesk_err_invalid_arg, "Could not get segments");
  // Likewise, the first segment in the chosen digest's segment set is used.
  for (j = 0; j < size; j++) {
    vesk_memset(s, 0, sizeof *s);
    if (indexed_member(&segments, j, &s->idx, &value) || parse_segment(s, &value))
      return vesk_error(vesk_err_invalid_arg, "Could not parse segment index %lu",
                        (unsigned long) j);
    if (s->idx < max_index && (d->segments & ((uint32_t) 1 << s->idx)))
      break;
  }
  if (j == size)
    return vesk_error(vesk_err_not_found, "No segment for digest \"%lu\"", (unsigned long) d->idx);
  return 0;
}

// Decodes Base64 text; data beyond `max` bytes are cut. The decoded bytes
// are secret-free (salts and digests), but cleared anyway with the rest.
int decode_base64(const char *text, uint8_t *out, size_t max, size_t *len)
{
  // Room for the decoded data with slack. For example, 44 characters give 33 + 3 = 36 bytes.
  size_t room = vesk_strlen(text) / 4 * 3 + 3;
  secret_buffer buf;
  if (!buf.allocate(room))
    return vesk_errno;
  // A negative result means the text is not Base64.
  int n = b64_pton(text, buf.get(), room);
  if (n < 0)
    return vesk_err_invalid_arg;
  *len = (size_t) n < max ? (size_t) n : max;
  vesk_memcpy(out, buf.get(), *len);
  return 0;
}

// Splits "cipher-mode" (a text shorter than 32 characters) and sets it.
int set_encryption(vesk_cryptodisk_t crypt, const char *text)
{
  char cipher[max_encryption_text];
  // The length check guarantees the copy below fits, terminator included.
  if (vesk_strlen(text) >= max_encryption_text)
    return vesk_error(vesk_err_invalid_arg, "Invalid encryption");
  vesk_strcpy(cipher, text);
  // The split is at the first dash. For example, "aes-xts-plain64" gives cipher "aes" and mode
  // "xts-plain64".
  char *dash = vesk_strchr(cipher, '-');
  if (!dash)
    return vesk_error(vesk_err_invalid_arg, "Invalid encryption");
  *dash = '\0';
  return vesk_cryptodisk_setcipher(crypt, cipher, dash + 1);
}

// Values of a key slot that size buffers or would not fit them: a slot
// that has any of them out of range is refused.
int check_keyslot(const keyslot &k, uint64_t source_bytes)
{
  // Both key sizes size fixed buffers of VESK_CRYPTODISK_MAX_KEYLEN bytes, so larger values are
  // refused.
  if (k.key_size <= 0 || k.key_size > VESK_CRYPTODISK_MAX_KEYLEN)
    return vesk_error(vesk_err_invalid_arg, "Invalid key size %ld", (long) k.key_size);
  if (k.area.key_size <= 0 || k.area.key_size > VESK_CRYPTODISK_MAX_KEYLEN)
    return vesk_error(vesk_err_invalid_arg, "Invalid key area key size %ld",
                      (long) k.area.key_size);
  if (k.af.stripes <= 0)
    return vesk_error(vesk_err_invalid_arg, "Invalid stripe count %ld", (long) k.af.stripes);
  // Dividing avoids overflowing stripes times key_size. For example, an area of 258048 bytes with
  // a 64-byte key allows at most 4032 stripes.
  if ((uint64_t) k.af.stripes > k.area.size / (uint64_t) k.key_size)
    return vesk_error(vesk_err_invalid_arg, "Key area of %lu bytes is smaller than %ld stripes",
                      (unsigned long) k.area.size, (long) k.af.stripes);
  // Written so neither test can overflow: offset is checked first, then size against what remains
  // after it.
  if (k.area.offset > source_bytes || k.area.size > source_bytes - k.area.offset)
    return vesk_error(vesk_err_invalid_arg, "Key area beyond the end of the source");
  if (vesk_strlen(k.area.encryption) >= max_encryption_text)
    return vesk_error(vesk_err_invalid_arg, "Invalid encryption");
  // The count is later cast to unsigned, so it must fit.
  if (k.kdf.type == kdf_pbkdf2 && (k.kdf.iterations <= 0 || k.kdf.iterations > UINT_MAX))
    return vesk_error(vesk_err_invalid_arg, "Invalid iteration count %ld",
                      (long) k.kdf.iterations);
  return 0;
}

int decrypt_key(vesk_cryptodisk_t crypt, vesk_disk *source, const keyslot &k,
                const char *passphrase, uint8_t candidate[VESK_CRYPTODISK_MAX_KEYLEN],
                uint64_t source_bytes)
{
  // Checked first because the sizes below drive allocations, reads and AF_merge.
  int err = check_keyslot(k, source_bytes);
  if (err)
    return err;
  uint8_t salt[max_decoded];
  size_t saltlen;
  // The salt is decoded before the Argon2 test, so a bad salt is reported even for Argon2 slots.
  if (decode_base64(k.kdf.salt, salt, sizeof salt, &saltlen))
    return vesk_error(vesk_err_invalid_arg, "Invalid keyslot salt");
  if (k.kdf.type == kdf_argon2)
    return vesk_error(vesk_err_invalid_arg, "Argon2 not supported");

  const vesk_md_spec *hash = vesk_crypto_lookup_md_by_name(k.kdf.hash);
  if (!hash)
    return vesk_error(vesk_err_not_found, "Couldn't load %s hash", k.kdf.hash);
  secret<VESK_CRYPTODISK_MAX_KEYLEN> area_key;
  // Derives area.key_size bytes from the passphrase with the slot's salt, hash and iteration
  // count. These bytes are the key area's cipher key.
  vesk_cipher_status st = vesk_crypto_pbkdf2(
      hash, reinterpret_cast<const uint8_t *>(passphrase), vesk_strlen(passphrase), salt, saltlen,
      (unsigned) k.kdf.iterations, area_key.data(), (size_t) k.area.key_size);
  if (st)
    return vesk_crypto_gcry_error(st);

  // crypt is set to the key area's cipher here. luks2_recover_key later sets it again to the
  // segment's cipher and the volume key.
  if ((err = set_encryption(crypt, k.area.encryption)))
    return err;
  if ((st = vesk_cryptodisk_setkey(crypt, area_key.data(), (size_t) k.area.key_size)))
    return vesk_crypto_gcry_error(st);

  secret_buffer split;
  if (!split.allocate(k.area.size))
    return vesk_errno;
  vesk_errno = vesk_err_success;
  // Reads the whole key area, whose bounds check_keyslot has already confirmed lie inside the
  // source.
  err = vesk_disk_read(source, 0, k.area.offset, k.area.size, split.get());
  if (err) {
    // reason holds a copy of the read's message, so the call below does not take vesk_errmsg
    // itself as its argument.
    char reason[sizeof vesk_errmsg];
    vesk_strcpy(reason, vesk_errmsg);
    return vesk_error(vesk_err_io_failure, "Read error: %s\n", reason);
  }
  // Decrypts in place, numbering sectors from 0 in native-sector units.
  st = vesk_cryptodisk_decrypt(crypt, split.get(), k.area.size, 0, VESK_DISK_SECTOR_BITS);
  if (st)
    return vesk_crypto_gcry_error(st);

  const vesk_md_spec *af_hash = vesk_crypto_lookup_md_by_name(k.af.hash);
  if (!af_hash)
    return vesk_error(vesk_err_not_found, "Couldn't load %s hash", k.af.hash);
  // Merges the stripes into the key_size-byte candidate volume key.
  st = AF_merge(af_hash, split.get(), candidate, (size_t) k.key_size, (size_t) k.af.stripes);
  if (st)
    return vesk_crypto_gcry_error(st);
  vesk_dprintf("luks2", "Candidate key recovered\n");
  return 0;
}

int verify_key(const digest &d, const uint8_t *candidate, size_t keylen)
{
  // Salt and digest longer than 128 bytes are cut by decode_base64, so only the first 128 are
  // derived and compared.
  uint8_t want[max_decoded], salt[max_decoded], got[max_decoded];
  size_t wantlen, saltlen;
  if (decode_base64(d.value, want, sizeof want, &wantlen))
    return vesk_error(vesk_err_invalid_arg, "Invalid digest");
  if (decode_base64(d.salt, salt, sizeof salt, &saltlen))
    return vesk_error(vesk_err_invalid_arg, "Invalid digest salt");
  const vesk_md_spec *hash = vesk_crypto_lookup_md_by_name(d.hash);
  if (!hash)
    return vesk_error(vesk_err_not_found, "Couldn't load %s hash", d.hash);
  if (d.iterations <= 0 || d.iterations > UINT_MAX)
    return vesk_error(vesk_err_invalid_arg, "Invalid iteration count %ld", (long) d.iterations);
  // Derives as many bytes as the stored digest has, from the candidate key and the digest's salt.
  vesk_cipher_status st = vesk_crypto_pbkdf2(hash, candidate, keylen, salt, saltlen,
                                             (unsigned) d.iterations, got, wantlen);
  if (st)
    return vesk_crypto_gcry_error(st);
  // A mismatch gives vesk_err_denied. luks2_recover_key counts that as a passphrase test and any
  // other error as a failure of the slot.
  if (vesk_memcmp(got, want, wantlen) != 0)
    return vesk_error(vesk_err_denied, "Mismatching digests");
  return 0;
}

// Places the volume of segment s on the source (native 512-byte sectors)
// in crypt: its sector size, start and length. False, with the reason in
// the debug output, when the segment cannot describe a volume there, and
// its key slot is passed over.
bool place_segment(vesk_cryptodisk_t crypt, const segment &s, uint64_t native)
{
  int shift;
  // The shift is log2 of the sector size.
  switch (s.sector_size) {
    case 512: shift = 9; break;
    case 1024: shift = 10; break;
    case 2048: shift = 11; break;
    case 4096: shift = 12; break;
    default:
      vesk_dprintf("luks2",
                   "Segment \"%lu\" sector size %lu is not one of 512, 1024, 2048, or 4096\n",
                   (unsigned long) s.idx, (unsigned long) s.sector_size);
      return false;
  }
  // The offset is in bytes. For example, 16777216 bytes at 4096-byte sectors is sector 4096.
  crypt->data_offset = s.offset >> shift;
  crypt->sector_shift = shift;
  // up is how many bits larger a volume sector is than a native one.
  unsigned up = (unsigned) shift - VESK_DISK_SECTOR_BITS;
  // The source size is rounded up to volume sectors. For example, 1001 native sectors with up = 3
  // give 125 plus one partial, so 126.
  uint64_t volume_sectors = (native >> up) + ((native & ((1ULL << up) - 1)) != 0);
  if (volume_sectors < crypt->data_offset) {
    vesk_dprintf("luks2",
                 "Segment \"%lu\" has offset %lu which is greater than source disk size %lu,"
                 " skipping\n",
                 (unsigned long) s.idx, (unsigned long) crypt->data_offset,
                 (unsigned long) volume_sectors);
    return false;
  }
  // "dynamic" extends the volume to the end of the source.
  if (vesk_strcmp(s.size, "dynamic") == 0) {
    crypt->data_sectors = volume_sectors - crypt->data_offset;
  } else {
    // errno is cleared so the checks below see only this parse's error. It is cleared again on
    // each failure, so a skipped slot leaves no error behind.
    vesk_errno = vesk_err_success;
    uint64_t bytes = vesk_strtoull(s.size, nullptr, 10);
    if (vesk_errno == vesk_err_not_number) {
      vesk_dprintf("luks2", "Segment \"%lu\" size \"%s\" is not a parsable number, skipping keyslot\n",
                   (unsigned long) s.idx, s.size);
      vesk_errno = vesk_err_success;
      return false;
    }
    if (vesk_errno == vesk_err_range) {
      vesk_dprintf("luks2", "Segment \"%lu\" size %s overflowed 64-bit unsigned integer,"
                   " skipping keyslot\n",
                   (unsigned long) s.idx, s.size);
      vesk_errno = vesk_err_success;
      return false;
    }
    // Bytes are rounded up to sectors. For example, 10000 bytes at shift 12 give 2 full sectors
    // plus a remainder, so 3.
    crypt->data_sectors = (bytes >> shift) + ((bytes & ((1ULL << shift) - 1)) != 0);
  }
  if (crypt->data_sectors == 0) {
    vesk_dprintf("luks2", "Segment \"%lu\" has zero sectors, skipping\n", (unsigned long) s.idx);
    return false;
  }
  // A segment running past the source is clamped rather than refused.
  if (crypt->data_sectors > volume_sectors - crypt->data_offset) {
    vesk_dprintf("luks2", "Segment \"%lu\" has last data position greater than source disk size,"
                 " the end of the crypto device will be inaccessible\n",
                 (unsigned long) s.idx);
    crypt->data_sectors = volume_sectors - crypt->data_offset;
  }
  // The text is later split in a 32-byte buffer by set_encryption.
  if (vesk_strlen(s.encryption) >= max_encryption_text) {
    vesk_dprintf("luks2", "Segment \"%lu\" encryption text is too long, skipping keyslot\n",
                 (unsigned long) s.idx);
    return false;
  }
  return true;
}

// The JSON area that follows the chosen binary header, parsed (its texts
// point into `text`). 0, a read's error, or 18 "Invalid LUKS2 JSON
// header".
int read_json(vesk_disk *disk, const uint8_t *hdr, vesk_unique_ptr<char> &text,
              std::unique_ptr<vesk_json, json_deleter> &json)
{
  // The JSON area fills the rest of hdr_size. For example, 16384 gives 12288 bytes, and
  // read_header has already bounded hdr_size.
  uint64_t json_size = vesk_be64(hdr + bin_hdr_size) - bin_size;
  uint64_t json_at = vesk_be64(hdr + bin_hdr_offset);
  // Guards the addition of the binary header's size below.
  if (json_at > UINT64_MAX - bin_size)
    return vesk_error(vesk_err_invalid_arg, "Invalid LUKS2 JSON header");
  json_at += bin_size;
  text.reset(static_cast<char *>(vesk_zalloc(json_size)));
  if (!text)
    return vesk_errno;
  if (int err = vesk_disk_read(disk, 0, json_at, json_size, text.get()))
    return err;
  vesk_json *parsed = nullptr;
  // The parser gets the text only when a NUL lies inside the buffer; the buffer is zero-allocated,
  // so unused space is NUL.
  if (!memchr(text.get(), '\0', json_size) || vesk_json_parse(&parsed, text.get(), json_size) != 0)
    return vesk_error(vesk_err_invalid_arg, "Invalid LUKS2 JSON header");
  // The parsed tree's texts point into text, so the caller must keep both alive together.
  json.reset(parsed);
  return 0;
}

// What a volume was unlocked from (unlocked_from): the identifier, every
// digest (the volume key's: salt and value, which no other key fits) and
// every segment. Key slots added or removed change nothing of it.
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  uint8_t hdr[bin_size];
  int err = read_header(disk, hdr);
  // A disk that no longer holds a LUKS2 header yields an empty identity, not an error.
  if (err == vesk_err_magic)
    return 0;
  if (err)
    return err;
  vesk_unique_ptr<char> text;
  std::unique_ptr<vesk_json, json_deleter> json;
  if ((err = read_json(disk, hdr, text, json))) {
    if (err != vesk_err_invalid_arg)
      return err;
    vesk_errno = vesk_err_success;  // no LUKS2 header there now
    return 0;
  }
  // Each text is written with its terminating NUL, so adjacent fields cannot run together. For
  // example, "ab" then "c" differs from "a" then "bc".
  auto text_field = [&id](const char *t) { id.bytes(t, vesk_strlen(t) + 1); };
  // The raw 40-byte field is used, dashes included.
  id.bytes(hdr + bin_uuid, uuid_field);
  vesk_json digests, segments, value;
  size_t count;
  if (vesk_json_getvalue(&digests, json.get(), "digests") || vesk_json_getsize(&count, &digests))
    return 0;
  for (size_t i = 0; i < count; i++) {
    digest d = {};
    // Entries that do not parse are skipped with the error cleared, so they leave the identity
    // unchanged.
    if (indexed_member(&digests, i, &d.idx, &value) || parse_digest(&d, &value)) {
      vesk_errno = vesk_err_success;
      continue;
    }
    id.u64(d.idx);
    text_field(d.salt);
    text_field(d.value);
  }
  if (vesk_json_getvalue(&segments, json.get(), "segments") || vesk_json_getsize(&count, &segments))
    return 0;
  for (size_t i = 0; i < count; i++) {
    segment g = {};
    if (indexed_member(&segments, i, &g.idx, &value) || parse_segment(&g, &value)) {
      vesk_errno = vesk_err_success;
      continue;
    }
    id.u64(g.idx).u64(g.offset).u64((uint64_t) g.sector_size);
    text_field(g.size);
    text_field(g.encryption);
  }
  return 0;
}

int luks2_recover_key(vesk_disk *source, vesk_cryptodisk_t crypt)
{
  uint8_t hdr[bin_size];
  int err = read_header(source, hdr);
  if (err)
    return err;
  vesk_unique_ptr<char> json_text;
  std::unique_ptr<vesk_json, json_deleter> json;
  if ((err = read_json(source, hdr, json_text, json)))
    return err;

  // Asked for only after the header and JSON are valid.
  secret<VESK_CRYPTODISK_PASSPHRASE_MAX> passphrase;
  if (read_passphrase(source, crypt->uuid, passphrase.text(), passphrase.size()))
    return vesk_errno;

  vesk_json keyslots;
  size_t size;
  if (vesk_json_getvalue(&keyslots, json.get(), "keyslots") || vesk_json_getsize(&size, &keyslots))
    return vesk_error(vesk_err_invalid_arg, "Could not get keyslots");

  // The upper bound keeps the shift below from overflowing 64 bits.
  uint64_t native = vesk_disk_native_sectors(source);
  if (native == VESK_DISK_SIZE_UNKNOWN || native > (UINT64_MAX >> VESK_DISK_SECTOR_BITS)) {
    vesk_dprintf("luks2", "Source disk %s has an unknown size, conservatively returning error\n",
                 source->name);
    return vesk_error(vesk_err_internal, "Unknown size of luks2 source device");
  }
  uint64_t source_bytes = native << VESK_DISK_SECTOR_BITS;

  secret<VESK_CRYPTODISK_MAX_KEYLEN> candidate;
  keyslot k;
  digest d;
  segment s;
  size_t i;
  // Slots whose key derivation was run, and slots passed over because
  // theirs is Argon2: with none of the first and some of the second, the
  // passphrase was never checked, and "Invalid passphrase" would be a lie.
  unsigned tried = 0, argon_slots = 0;
  // Likewise a slot that failed before its digest was compared (a digest
  // or cipher that is not registered, a read error) says nothing of the
  // passphrase: when no slot compared one, that failure is the answer.
  unsigned compared = 0;
  int slot_error = vesk_err_success;
  char slot_message[sizeof vesk_errmsg] = "";
  // Keeps only the first failure's code and message, then clears the error so later slots start
  // clean.
  auto keep_failure = [&] {
    if (!slot_error) {
      slot_error = vesk_errno;
      vesk_strcpy(slot_message, vesk_errmsg);
    }
    vesk_errno = vesk_err_success;
  };
  for (i = 0; i < size; i++) {
    vesk_errno = vesk_err_success;
    // A slot that cannot be parsed, or has no digest or segment, ends the whole attempt.
    if ((err = get_keyslot(&k, &d, &s, json.get(), i)))
      return err;
    if (vesk_errno != vesk_err_success)
      vesk_dprintf("luks2", "Ignoring unhandled error %d from luks2_get_keyslot\n", vesk_errno);
    vesk_errno = vesk_err_success;

    if (k.priority == 0) {
      vesk_dprintf("luks2", "Ignoring keyslot \"%lu\" due to priority\n", (unsigned long) k.idx);
      continue;
    }
    vesk_dprintf("luks2", "Trying keyslot \"%lu\"\n", (unsigned long) k.idx);

    // A slot whose segment cannot be placed is passed over uncounted, so it counts as neither
    // tried, Argon2 nor failed.
    if (!place_segment(crypt, s, native))
      continue;

    if (k.kdf.type == kdf_argon2)
      argon_slots++;
    else
      tried++;
    // For an Argon2 slot this always fails, after the salt decode and checks.
    if (decrypt_key(crypt, source, k, passphrase.text(), candidate.data(), source_bytes)) {
      vesk_dprintf("luks2", "Decryption with keyslot \"%lu\" failed: %s\n", (unsigned long) k.idx,
                   vesk_errmsg);
      if (k.kdf.type == kdf_argon2)
        vesk_errno = vesk_err_success;  // named below, with the other slots
      else
        keep_failure();
      continue;
    }
    // The candidate is tested against the digest that covers this slot.
    if (verify_key(d, candidate.data(), (size_t) k.key_size)) {
      vesk_dprintf("luks2", "Could not open keyslot \"%lu\": %s\n", (unsigned long) k.idx,
                   vesk_errmsg);
      if (vesk_errno == vesk_err_denied)
        compared++;
      else
        keep_failure();
      vesk_errno = vesk_err_success;
      continue;
    }
    vesk_printf_("Slot \"%lu\" opened\n", (unsigned long) k.idx);
    // On success k, d, s and candidate keep this slot's values for the steps below the loop.
    break;
  }
  if (i == size) {
    // For example, one slot failing on an unregistered hash and one Argon2 slot gives compared =
    // 0, so the hash failure is returned. If every slot fails its digest comparison, the result is
    // "Invalid passphrase".
    if (compared == 0 && slot_error)
      return vesk_error((vesk_err_code) slot_error, "%s", slot_message);
    if (argon_slots > 0 && tried == 0)
      return vesk_error(vesk_err_denied,
                        "no key slot with a supported key derivation (Argon2 is not supported)");
    if (argon_slots > 0)
      return vesk_error(vesk_err_denied, "Invalid passphrase (key slots using Argon2, which is"
                                         " not supported, were not tried)");
    return vesk_error(vesk_err_denied, "Invalid passphrase");
  }

  // Replaces the key area's cipher, which decrypt_key left in crypt, with the segment's cipher,
  // then sets the volume key.
  if ((err = set_encryption(crypt, s.encryption)))
    return err;
  if (vesk_cryptodisk_setkey(crypt, candidate.data(), (size_t) k.key_size))
    return vesk_error(vesk_err_denied, "access denied");
  // The identity comes from read_identity: the header's uuid, digests and segments, not its key
  // slots.
  unlocked_from(read_identity, "LUKS2 header");
  return 0;
}

// Handed to the cryptodisk layer by vesk_luks2_init; luks2_scan and luks2_recover_key fill its
// last two fields.
vesk_cryptodisk_dev luks2_crypto = {nullptr, nullptr, luks2_scan, luks2_recover_key};

}  // namespace

extern "C" {

// Registers the LUKS2 handler; vesk_luks2_fini removes the same object.
void vesk_luks2_init(void)
{
  vesk_cryptodisk_dev_register(&luks2_crypto);
}

void vesk_luks2_fini(void)
{
  vesk_cryptodisk_dev_unregister(&luks2_crypto);
}

}
