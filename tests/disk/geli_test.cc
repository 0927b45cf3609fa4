// GELI volumes made by tests/fixtures/geli/make_images.py: unlocking through
// cryptomount with either master key, reading the ext4 payload, zone keys
// across the first zone boundary, metadata edited into refused or hostile
// shapes, and the host identifier query.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/crypto.h>
#include <vesk/cryptodisk.h>
#include <vesk/cryptomount.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/geli.h>
#include <vesk/util.h>

#include "../../disk/cryptodisk_internal.h"
#include "../../disk/cryptodisk_volume.h"
#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "unlock_helpers.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string geli_dir = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/geli/";

// One tab-separated line of volumes.txt, in column order: the image name, its identifier, version,
// algorithm, key bits, volume sector size, data sectors, the boot flag, the passphrase, the slot
// it opens, a second passphrase, and the slot that second one opens ("-" when it opens none).
struct volume_row {
  std::string name, uuid;
  unsigned version = 0, algorithm = 0, keybits = 0, sector_size = 0;
  uint64_t data_sectors = 0;
  bool boot = false;
  std::string passphrase, slot, other, other_result;
};

// Lets gtest name a failing parameter by its image instead of dumping the whole structure.
void PrintTo(const volume_row &row, std::ostream *os)
{
  *os << row.name;
}

// Reads a fixture text file as rows of tab-split fields, passing over empty lines and lines that
// begin with '#'.
std::vector<std::vector<std::string>> table(const std::string &file)
{
  std::vector<std::vector<std::string>> out;
  std::istringstream in(vesk_fixture_text("geli/" + file));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#')
      out.push_back(vesk_split_tabs(line));
  return out;
}

std::vector<volume_row> volume_rows()
{
  std::vector<volume_row> rows;
  for (auto &f : table("volumes.txt")) {
    // Padding to twelve fields lets trailing text columns be left out; the numeric columns 2 to 6
    // must still be present, since stoul throws on an empty field, and only "1" sets the boot
    // flag.
    f.resize(12);
    rows.push_back({f[0], f[1], (unsigned) std::stoul(f[2]), (unsigned) std::stoul(f[3]),
                    (unsigned) std::stoul(f[4]), (unsigned) std::stoul(f[5]),
                    std::stoull(f[6]), f[7] == "1", f[8], f[9], f[10], f[11]});
  }
  return rows;
}

// Other suites in the same process may have stopped the cipher library or
// every module; start what is missing.
void start()
{
  // A missing SHA512 digest shows that the cipher library was stopped, so it is started again.
  if (!vesk_crypto_lookup_md_by_name("SHA512"))
    vesk_gcry_init_all();
  vesk_test_start_modules();
  // A missing cryptomount command shows that the modules were stopped, so they are initialised
  // again.
  if (!vesk_command_find("cryptomount"))
    vesk_init_all();
  // Clears any error left over, so each test sees only its own.
  vesk_errno = vesk_err_success;
}

std::vector<unsigned char> image_bytes(const std::string &name)
{
  return vesk_fixture_bytes("geli/" + name + ".img.zst");
}

using namespace vesk_unlock_test;

// Memory disks of this suite are named "geliN".
// A disk of exactly the bytes given: an odd-sized one ends inside its last
// sector, as an image file of that size does.
struct mem_disk : named_memdisk {
  // Example: 25 * 512 + 100 bytes make a disk that ends 100 bytes into its twenty-sixth sector,
  // not one padded to a whole sector.
  explicit mem_disk(const std::vector<unsigned char> &bytes) : named_memdisk("geli", bytes)
  {
    if (bytes.size() % 512)
      vesk_memdisk_end_at(m, bytes.size());
  }
};

// Unlocks the image on a fresh memory disk; null (with a failure) when
// that does not work.
vesk_cryptodisk_t unlock(const mem_disk &d, const std::string &passphrase,
                         std::string *out = nullptr, const char *debug = nullptr)
{
  // Output with the named debug lines (ZoneKeysAcrossTheFirstBoundary passes "geli" to get the
  // rekeying lines) is captured while the command runs.
  console_capture con(debug);
  // The passphrase ends in a newline, as typed at the prompt.
  int err = cryptomount({d.name()}, passphrase + "\n");
  if (out)
    *out = con.text;
  // EXPECT rather than ASSERT, so that the function still returns a value; volume_of then gives
  // null for a disk that did not unlock.
  EXPECT_EQ(err, 0) << vesk_errmsg;
  return volume_of(d);
}

class GeliVolume : public ::testing::TestWithParam<volume_row> {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { vesk_errno = vesk_err_success; }
};

// The prompt must name the disk and the identifier, the slot from the table must open, the record
// must match the row, and the opened volume's files must match the payload manifest.
TEST_P(GeliVolume, UnlocksAndReadsThePayload)
{
  const volume_row &row = GetParam();
  mem_disk d(image_bytes(row.name));
  std::string out;
  vesk_cryptodisk_t v = unlock(d, row.passphrase, &out);
  ASSERT_NE(v, nullptr);
  EXPECT_NE(out.find("Attempting to decrypt master key..."), std::string::npos) << out;
  EXPECT_NE(out.find("Enter passphrase for " + std::string(d.name()) + " (" + row.uuid + "): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Slot " + row.slot + " opened\n"), std::string::npos) << out;
  // When the second passphrase opens slot 0, the row's own passphrase must report only slot 1 and
  // not also slot 0.
  if (row.slot == "1" && row.other_result == "0") {
    EXPECT_EQ(out.find("Slot 0 opened"), std::string::npos);
  }

  EXPECT_STREQ(v->module_name, "geli");
  EXPECT_EQ(v->uuid, row.uuid);
  EXPECT_EQ(1u << v->sector_shift, row.sector_size);
  EXPECT_EQ(v->data_sectors, row.data_sectors);
  // Only versions 5 and later get a rekey function, which the zone test below relies on.
  EXPECT_EQ(v->rekey_func != nullptr, row.version >= 5);

  // The unlocked volume, opened as a disk, must report the same sector count and sector size as
  // its record.
  vesk_disk *disk = vesk_disk_open(volume_name(v).c_str());
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  EXPECT_EQ(disk->sector_count, row.data_sectors);
  EXPECT_EQ(disk->sector_shift, (uint32_t) v->sector_shift);
  vesk_disk_close(disk);
  expect_payload(geli_dir + "geli-payload.manifest", volume_name(v));
}

TEST_P(GeliVolume, OtherPassphrase)
{
  const volume_row &row = GetParam();
  mem_disk d(image_bytes(row.name));
  std::string out;
  int err;
  {
    console_capture con;
    err = cryptomount({d.name()}, row.other + "\n");
    out = con.text;
  }
  // "-" in the table means the second passphrase opens no slot, so the command must be refused and
  // no volume created.
  if (row.other_result == "-") {
    EXPECT_EQ(err, vesk_err_denied);
    EXPECT_STREQ(vesk_errmsg, "access denied");
    EXPECT_EQ(volume_of(d), nullptr);
    return;
  }
  ASSERT_EQ(err, 0) << vesk_errmsg;
  EXPECT_NE(out.find("Slot " + row.other_result + " opened\n"), std::string::npos) << out;
  vesk_cryptodisk_t v = volume_of(d);
  ASSERT_NE(v, nullptr);
  bool ok;
  // The same filesystem must be readable through either key slot.
  EXPECT_EQ(read_file("(" + volume_name(v) + ")/etc/hostname", &ok), "vesk-geli\n");
}

TEST_P(GeliVolume, WrongOrMissingPassphraseIsRefused)
{
  const volume_row &row = GetParam();
  mem_disk d(image_bytes(row.name));
  console_capture con;
  EXPECT_EQ(cryptomount({d.name()}, "not the passphrase\n"), vesk_err_denied);
  EXPECT_STREQ(vesk_errmsg, "access denied");
  EXPECT_EQ(volume_of(d), nullptr);
  // Input with no line at all is a missing passphrase, a different error from a wrong one.
  EXPECT_EQ(cryptomount({d.name()}, ""), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "Passphrase not supplied");
  EXPECT_EQ(volume_of(d), nullptr);
}

// Sectors 2^20 - 1 and 2^20 in one call: volumes of version 5 and later
// derive the second zone's key between them (and only then), earlier
// versions keep one key. The generator's ciphertext is the reference.
TEST_P(GeliVolume, ZoneKeysAcrossTheFirstBoundary)
{
  const volume_row &row = GetParam();
  std::string want;
  uint64_t first = 0;
  // zones.txt gives, for each image, the first sector of the two-sector run and the SHA-256 of its
  // ciphertext; if an image has several rows, the last one wins.
  for (auto &f : table("zones.txt"))
    if (f[0] == row.name) {
      first = std::stoull(f[1]);
      want = f[2];
    }
  // An image without a row in zones.txt fails here rather than comparing against an empty hash.
  ASSERT_FALSE(want.empty());
  mem_disk d(image_bytes(row.name));
  vesk_cryptodisk_t v = unlock(d, row.passphrase);
  ASSERT_NE(v, nullptr);
  // The plaintext pattern is (31 * i + 7) mod 256: bytes 7, 38, 69, ..., and byte 9 is 286 mod 256
  // = 30.
  std::vector<uint8_t> plain(2 * row.sector_size);
  for (size_t i = 0; i < plain.size(); i++)
    plain[i] = (uint8_t) (31 * i + 7);

  std::vector<uint8_t> buf = plain;
  std::string log;
  {
    console_capture con("geli");
    // The last argument asks for encryption; the decrypt call below must undo it.
    ASSERT_EQ(vesk_cryptodisk_endecrypt(v, buf.data(), buf.size(), first, v->sector_shift, 1), 0);
    log = con.text;
  }
  vesk_test_sha256 sha;
  sha.update(buf.data(), buf.size());
  EXPECT_EQ(sha.hex(), want);
  if (row.version >= 5) {
    // Key length in bytes; algorithm 22 (the XTS rows) carries two keys. Example: 128 key bits
    // with XTS gives 16 * 2 = 32.
    size_t keylen = row.keybits / 8 * (row.algorithm == 22 ? 2 : 1);
    std::string z0 = "rekeying 0 keysize=" + std::to_string(keylen) + "\n";
    std::string z1 = "rekeying 1 keysize=" + std::to_string(keylen) + "\n";
    size_t at0 = log.find(z0), at1 = log.find(z1);
    // Crossing into zone 1 must install its key during this call.
    ASSERT_NE(at1, std::string::npos) << log;
    // Zone 0 first unless it was installed already; zone 1 once.
    EXPECT_TRUE(at0 == std::string::npos || at0 < at1) << log;
    // Zone 1's key must be installed once only, not again for the second sector.
    EXPECT_EQ(log.find(z1, at1 + 1), std::string::npos) << log;
  } else {
    // Versions before 5 keep one key, so no rekeying line may appear.
    EXPECT_EQ(log.find("rekeying"), std::string::npos) << log;
  }

  {
    console_capture con("geli");
    // Decrypting from the same first sector starts back in zone 0.
    ASSERT_EQ(vesk_cryptodisk_decrypt(v, buf.data(), buf.size(), first, v->sector_shift), 0);
    if (row.version >= 5) {
      // Zone 1's key is current after the encryption, so zone 0's key must be installed again.
      EXPECT_NE(con.text.find("rekeying 0 "), std::string::npos) << con.text;
    }
  }
  // The round trip must give back the original bytes.
  EXPECT_EQ(buf, plain);
}

// gtest accepts only letters, digits and underscores in parameter names. Example:
// "geli-v7-xts128-512" becomes "geli_v7_xts128_512".
std::string row_name(const ::testing::TestParamInfo<volume_row> &info)
{
  std::string n = info.param.name;
  for (auto &c : n)
    if (!isalnum((unsigned char) c))
      c = '_';
  return n;
}

// One instance of each GeliVolume test for each row of volumes.txt.
INSTANTIATE_TEST_SUITE_P(Images, GeliVolume, ::testing::ValuesIn(volume_rows()), row_name);

// ---- the scan on edited metadata ------------------------------------------

const size_t md_version = 16, md_flags = 20, md_ealgo = 24, md_keylen = 26, md_sectorsize = 38,
             md_iterations = 43;

// Writes v as bytes little-endian at the given offset of the last 512-byte sector, where these
// images keep their metadata. Example: 1536 in 4 bytes writes 00 06 00 00.
void put_le(std::vector<unsigned char> &b, size_t field, uint64_t v, int bytes)
{
  size_t at = b.size() - 512 + field;
  for (int i = 0; i < bytes; i++)
    b[at + i] = (unsigned char) (v >> (8 * i));
}

// The backend that recognises GELI volumes, found by what its scan makes.
vesk_cryptodisk_dev *geli_backend()
{
  // Kept for the whole process once found; a miss leaves it null, so the next call scans again.
  static vesk_cryptodisk_dev *found;
  if (found)
    return found;
  mem_disk d(image_bytes("geli-v7-xts128-512"));
  vesk_disk *disk = vesk_disk_open(d.name());
  // Each registered backend scans a known version 7 image; the first whose record reports the
  // module "geli" is the one kept.
  for (vesk_cryptodisk_dev *cr = vesk_cryptodisk_list; cr && disk && !found; cr = cr->next) {
    vesk_cryptodisk_t v = cr->scan(disk, nullptr, 0);
    if (v && std::string(v->module_name) == "geli")
      found = cr;
    // Each backend's record is released and its error cleared, so the next backend starts clean.
    vesk::cryptodisk::release_record(v);
    vesk_errno = vesk_err_success;
  }
  vesk_disk_close(disk);
  return found;
}

// Holds what one scan produced and releases the record when the result goes out of scope.
struct scan_result {
  vesk_cryptodisk_t dev = nullptr;
  int err = 0;
  std::string msg, log;
  ~scan_result() { vesk::cryptodisk::release_record(dev); }
};

// The ASSERTs return from this helper only, leaving r at its defaults; the caller's own checks
// then report the failure.
void scan(const std::vector<unsigned char> &bytes, const char *filter, int boot_only,
          scan_result &r)
{
  vesk_cryptodisk_dev *backend = geli_backend();
  ASSERT_NE(backend, nullptr);
  mem_disk d(bytes);
  vesk_disk *disk = vesk_disk_open(d.name());
  ASSERT_NE(disk, nullptr);
  {
    console_capture con("geli");
    vesk_errno = vesk_err_success;
    // The filter and boot_only go straight to the backend's scan, bypassing cryptomount.
    r.dev = backend->scan(disk, filter, boot_only);
    r.err = vesk_errno;
    r.msg = vesk_errmsg;
    r.log = con.text;
  }
  vesk_disk_close(disk);
  // The scan's error was copied into r, so the global is cleared for whatever runs next.
  vesk_errno = vesk_err_success;
}

TEST(GeliScan, RefusalsAndErrors)
{
  start();
  // Each case writes one metadata field (offset and width in bytes) of a fresh image and scans it,
  // with boot_only as given.
  struct edit {
    const char *what;
    const char *image;
    size_t field;
    uint64_t value;
    int bytes;
    int boot_only;
    int err;            // 0: not recognised, without error
    const char *text;   // the message, or a debug line
  } cases[] = {
      {"magic", "geli-v7-xts128-512", 0, 'X', 1, 0, 0, "wrong magic 58\n"},
      {"magic terminator", "geli-v7-xts128-512", 9, 'X', 1, 0, 0, "wrong magic 47\n"},
      {"version 0", "geli-v7-xts128-512", md_version, 0, 4, 0, 0, "wrong magic 47\n"},
      {"version 8", "geli-v7-xts128-512", md_version, 8, 4, 0, 0, "wrong magic 47\n"},
      {"sector size 0", "geli-v7-xts128-512", md_sectorsize, 0, 4, 0, 0,
       "incorrect sector size 0\n"},
      {"sector size 1536", "geli-v7-xts128-512", md_sectorsize, 1536, 4, 0, 0,
       "incorrect sector size 1536\n"},
      {"sector size 256", "geli-v7-xts128-512", md_sectorsize, 256, 4, 0, 0,
       "incorrect sector size 256\n"},
      {"one-time", "geli-v7-xts128-512", md_flags, 3, 4, 0, 0, "skipping one-time volume\n"},
      {"boot only", "geli-v7-xts256-4096", md_flags, 0, 4, 1, 0, "not a boot volume\n"},
      {"algorithm 12", "geli-v7-xts128-512", md_ealgo, 12, 2, 0, vesk_err_not_found,
       "Cipher 0xc unknown"},
      {"algorithm 0", "geli-v7-xts128-512", md_ealgo, 0, 2, 0, vesk_err_not_found,
       "Cipher 0x0 unknown"},
      {"algorithm 23", "geli-v7-xts128-512", md_ealgo, 23, 2, 0, vesk_err_not_found,
       "Cipher 0x17 unknown"},
      {"key over 1024 bits", "geli-v4-aescbc128-512", md_keylen, 1032, 2, 0,
       vesk_err_invalid_arg, "invalid keysize 1032"},
      {"key over the 64-byte derived key", "geli-v4-aescbc128-512", md_keylen, 520, 2, 0,
       vesk_err_invalid_arg, "invalid keysize 520"},
      {"XTS key over 256 bits", "geli-v4-xts256-512", md_keylen, 264, 2, 0,
       vesk_err_invalid_arg, "invalid keysize 264"},
      {"XTS key of 512 bits", "geli-v7-xts128-512", md_keylen, 512, 2, 0, vesk_err_invalid_arg,
       "invalid keysize 512"},
  };
  // A fresh copy of the image for each case keeps the edits from adding up.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = image_bytes(c.image);
    put_le(bytes, c.field, c.value, c.bytes);
    scan_result r;
    scan(bytes, nullptr, c.boot_only, r);
    EXPECT_EQ(r.dev, nullptr);
    EXPECT_EQ(r.err, c.err) << r.msg;
    // An error must carry the exact message; a quiet refusal must leave its reason among the debug
    // lines.
    if (c.err)
      EXPECT_EQ(r.msg, c.text);
    else
      EXPECT_NE(r.log.find(c.text), std::string::npos) << r.log;
  }
}

TEST(GeliScan, RecordOfAVolume)
{
  start();
  auto rows = volume_rows();
  struct {
    const char *image;
    const char *filter;  // "=": the identifier in upper case; "-": with dashes too
    int boot_only;
    bool found;
  } cases[] = {
      {"geli-v7-xts128-512", "=", 1, true},
      {"geli-v4-xts256-512", nullptr, 1, true},
      {"geli-v6-aescbc256-4096", "=", 0, true},
      {"geli-v6-aescbc256-4096", "-", 0, true},
      {"geli-v6-aescbc256-4096", "0123", 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    const volume_row *row = nullptr;
    for (auto &r : rows)
      if (r.name == c.image)
        row = &r;
    ASSERT_NE(row, nullptr);
    std::string filter;
    // "=" and "-" build the filter from the row's identifier in upper case; with "-" a dash goes
    // before characters 8, 16, 24 and so on, so "0123456789abcdef" becomes "01234567-89ABCDEF".
    if (c.filter && (std::string(c.filter) == "=" || std::string(c.filter) == "-"))
      for (size_t i = 0; i < row->uuid.size(); i++) {
        if (c.filter[0] == '-' && i && i % 8 == 0)
          filter += '-';
        filter += (char) toupper((unsigned char) row->uuid[i]);
      }
    else if (c.filter)
      filter = c.filter;
    scan_result r;
    scan(image_bytes(c.image), c.filter ? filter.c_str() : nullptr, c.boot_only, r);
    EXPECT_EQ(r.err, 0) << r.msg;
    if (!c.found) {
      EXPECT_EQ(r.dev, nullptr);
      EXPECT_NE(r.log.find(row->uuid + " != " + filter + "\n"), std::string::npos) << r.log;
      continue;
    }
    ASSERT_NE(r.dev, nullptr);
    // Algorithm 22 rows are XTS: a 64-bit byte-count IV and a tweak cipher; the others use CBC
    // with a hashed byte-count IV and no tweak cipher.
    bool xts = row->algorithm == 22;
    EXPECT_EQ(r.dev->uuid, row->uuid);
    EXPECT_EQ(r.dev->chain_mode, xts ? VESK_CRYPTODISK_MODE_XTS : VESK_CRYPTODISK_MODE_CBC);
    EXPECT_EQ(r.dev->iv_mode, xts ? VESK_CRYPTODISK_MODE_IV_BYTECOUNT64
                                  : VESK_CRYPTODISK_MODE_IV_BYTECOUNT64_HASH);
    EXPECT_EQ(r.dev->tweak_cipher != nullptr, xts);
    // Data starts at the first sector of the source, with the metadata at its end.
    EXPECT_EQ(r.dev->data_offset, 0u);
    EXPECT_EQ(r.dev->data_sectors, row->data_sectors);
    // A shift of 20 means zones of 2^20 sectors, the boundary that ZoneKeysAcrossTheFirstBoundary
    // crosses; older versions have no zones.
    EXPECT_EQ(r.dev->rekey_zone_shift, row->version >= 5 ? 20 : 0);
    EXPECT_STREQ(r.dev->kdf_digest->name, "SHA512");
    EXPECT_STREQ(r.dev->iv_digest->name, "SHA256");
  }
}

// The volume size counts whole volume sectors of the source less its
// last 512-byte sector, whatever lies between data and metadata. A source
// that ends inside a sector (bytes appended to an image) ends, as a
// provider, with its last whole sector, which holds the metadata.
TEST(GeliScan, SizeInVolumeSectors)
{
  start();
  auto base = image_bytes("geli-v6-aescbc256-4096");  // 24 sectors + metadata
  // The metadata sector is the image's last 512 bytes.
  std::vector<unsigned char> meta(base.end() - 512, base.end());
  // Example: 24 data sectors of 4096 plus 3584 zero bytes, then the metadata, leave 24 * 4096 +
  // 3584 bytes before the last 512-byte sector, which is 24 whole volume sectors; 4096 zero bytes
  // make it 25; 7 * 4096 + 3584 make it 31.
  struct {
    size_t extra, appended;
    uint64_t sectors;
  } cases[] = {{0, 0, 24},    {512, 0, 24},  {3584, 0, 24}, {4096, 0, 25},
               {7 * 4096 + 3584, 0, 31},    {0, 100, 24},  {4096, 511, 25}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.extra) + " + " + std::to_string(c.appended));
    // Data, zeros, the metadata sector, then the appended bytes.
    size_t data = base.size() - 512;
    // 0x5a fills the appended tail, so it is never mistaken for zeros; the gap is zeroed just
    // below.
    std::vector<unsigned char> bytes(data + c.extra + 512 + c.appended, 0x5a);
    std::copy(base.begin(), base.begin() + data, bytes.begin());
    std::fill(bytes.begin() + data, bytes.begin() + data + c.extra, 0);
    std::copy(meta.begin(), meta.end(), bytes.begin() + data + c.extra);
    scan_result r;
    scan(bytes, nullptr, 0, r);
    ASSERT_NE(r.dev, nullptr) << r.msg;
    EXPECT_EQ(r.dev->data_sectors, c.sectors);
  }
}

TEST(GeliScan, SourceProblems)
{
  start();
  vesk_cryptodisk_dev *backend = geli_backend();
  ASSERT_NE(backend, nullptr);
  auto bytes = image_bytes("geli-v7-xts128-512");
  struct {
    const char *what;
    bool size_known;
    uint64_t fail_sector;
    bool error;
  } cases[] = {
      {"size not known", false, UINT64_MAX, false},
      {"last sector unreadable", true, bytes.size() / 512 - 1, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    mem_disk d(bytes);
    // With the size unknown the scan cannot find the last sector, so it must decline without an
    // error; UINT64_MAX marks no sector as failing.
    d.m->size_known = c.size_known;
    d.m->fail_sector = c.fail_sector;
    vesk_disk *disk = vesk_disk_open(d.name());
    ASSERT_NE(disk, nullptr);
    vesk_errno = vesk_err_success;
    // An unreadable metadata sector, unlike an unknown size, must leave an error.
    EXPECT_EQ(backend->scan(disk, nullptr, 0), nullptr);
    EXPECT_EQ(vesk_errno != 0, c.error) << vesk_errmsg;
    vesk_errno = vesk_err_success;
    vesk_disk_close(disk);
  }
}

// Without the digests the volume is the scan's error, and the program goes
// on; a disk that holds no GELI volume is passed over without one, as
// with the digests.
TEST(GeliScan, MissingDigestIsAnError)
{
  start();
  // The cipher library is stopped for both scans and started again before the checks, so that
  // later tests have their digests.
  vesk_gcry_fini_all();
  scan_result geli, other;
  scan(image_bytes("geli-v7-xts128-512"), nullptr, 0, geli);
  // 64 sectors of zeros hold no metadata, so the scan must decline quietly even without digests.
  scan(std::vector<unsigned char>(64 * 512, 0), nullptr, 0, other);
  vesk_gcry_init_all();
  EXPECT_EQ(geli.dev, nullptr);
  EXPECT_EQ(geli.err, vesk_err_not_found);
  // (A suite run before may have registered a digest of its own.)
  EXPECT_TRUE(geli.msg == "Couldn't load sha256" || geli.msg == "Couldn't load sha512") << geli.msg;
  EXPECT_EQ(other.dev, nullptr);
  EXPECT_EQ(other.err, vesk_err_success) << other.msg;
}

// Metadata that the scan accepts but the key recovery must not use.
TEST(GeliRecover, HostileFieldsAreRefusedBeforeThePrompt)
{
  start();
  struct {
    const char *what;
    size_t field;
    uint64_t value;
    int bytes;
    const char *msg;
  } cases[] = {
      {"negative iterations", md_iterations, 0xffffffff, 4, "invalid iteration count -1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = image_bytes("geli-v7-xts128-512");
    put_le(bytes, c.field, c.value, c.bytes);
    mem_disk d(bytes);
    std::string out;
    int err;
    {
      console_capture con;
      // The passphrase is supplied, yet the prompt for it must never be shown.
      err = cryptomount({d.name()}, "geli zero\n");
      out = con.text;
    }
    EXPECT_EQ(err, vesk_err_invalid_arg);
    EXPECT_STREQ(vesk_errmsg, c.msg);
    EXPECT_EQ(out.find("Enter passphrase"), std::string::npos) << out;
    EXPECT_EQ(volume_of(d), nullptr);
  }
}

// ---- the command's forms ----------------------------------------------------

// -u finds the volume by its identifier in any case and asks once; -b
// unlocks only volumes flagged for boot.
TEST(GeliCryptomount, ByIdentifierAndBootFlag)
{
  start();
  auto rows = volume_rows();
  auto row_of = [&](const std::string &name) {
    for (auto &r : rows)
      if (r.name == name)
        return r;
    ADD_FAILURE() << name;
    return volume_row{};
  };
  volume_row des = row_of("geli-v5-3des-512");
  // A volume unlocked by an earlier test would already be found by its identifier, and the checks
  // below would not show this command doing it.
  if (vesk_cryptodisk_get_by_uuid(des.uuid.c_str()))
    GTEST_SKIP() << "unlocked earlier in this process";
  {
    mem_disk d(image_bytes(des.name));
    std::string upper;
    for (char c : des.uuid)
      upper += (char) toupper((unsigned char) c);
    console_capture con;
    // The upper-case identifier must still find the volume, which must be the one on this disk.
    ASSERT_EQ(cryptomount({"-u", upper}, des.passphrase + "\n"), 0) << vesk_errmsg;
    vesk_cryptodisk_t v = vesk_cryptodisk_get_by_uuid(des.uuid.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(volume_of(d), v);
    // The volume is already unlocked, so a second -u needs no passphrase and still succeeds.
    EXPECT_EQ(cryptomount({"-u", des.uuid}, ""), 0);
  }

  // Of the two disks only the one whose row has the boot flag may be unlocked or prompted for by
  // -b; one passphrase line is enough.
  volume_row boot = row_of("geli-v7-xts128-512"), plain = row_of("geli-v7-xts256-4096");
  ASSERT_TRUE(boot.boot);
  ASSERT_FALSE(plain.boot);
  mem_disk b(image_bytes(boot.name)), p(image_bytes(plain.name));
  std::string out;
  {
    console_capture con;
    EXPECT_EQ(cryptomount({"-b"}, boot.passphrase + "\n"), 0) << vesk_errmsg;
    out = con.text;
  }
  EXPECT_NE(volume_of(b), nullptr) << out;
  EXPECT_EQ(volume_of(p), nullptr);
  EXPECT_EQ(out.find(std::string("Enter passphrase for ") + p.name()), std::string::npos) << out;
}

// A volume in an MBR partition: the metadata is the partition's last
// sector, and the prompt names the partition.
TEST(GeliCryptomount, VolumeInAPartition)
{
  start();
  volume_row row = volume_rows().at(0);
  auto volume = image_bytes(row.name);
  // The volume starts at sector 2048; count is its length in 512-byte sectors.
  const uint32_t start_sector = 2048, count = (uint32_t) (volume.size() / 512);
  std::vector<unsigned char> bytes(start_sector * 512, 0);
  bytes.insert(bytes.end(), volume.begin(), volume.end());
  // Bytes after the partition keep the disk's last sector from being the partition's, so the
  // metadata can be found only at the partition's end.
  bytes.resize(bytes.size() + 64 * 1024);  // room after the partition
  // The first MBR partition entry: byte 4 is the type, bytes 8 to 11 the start and 12 to 15 the
  // length, both little-endian.
  unsigned char *entry = &bytes[446];
  entry[4] = 0xa5;
  for (int i = 0; i < 4; i++) {
    entry[8 + i] = (unsigned char) (start_sector >> (8 * i));
    entry[12 + i] = (unsigned char) (count >> (8 * i));
  }
  // 0x55 0xaa at bytes 510 and 511 is the MBR signature.
  bytes[510] = 0x55;
  bytes[511] = 0xaa;
  mem_disk d(bytes);
  std::string part = std::string(d.name()) + ",msdos1", out;
  int err;
  {
    console_capture con;
    err = cryptomount({"(" + part + ")"}, row.passphrase + "\n");
    out = con.text;
  }
  ASSERT_EQ(err, 0) << vesk_errmsg;
  EXPECT_NE(out.find("Enter passphrase for " + part + " (" + row.uuid + "): "), std::string::npos)
      << out;
  vesk_disk *disk = vesk_disk_open(part.c_str());
  ASSERT_NE(disk, nullptr);
  vesk_cryptodisk_t v = vesk_cryptodisk_get_by_source_disk(disk);
  vesk_disk_close(disk);
  ASSERT_NE(v, nullptr);
  // The source start is counted in 512-byte sectors from the start of the disk.
  EXPECT_EQ(v->source_start, start_sector);
  EXPECT_EQ(v->data_sectors, row.data_sectors);
  bool ok;
  EXPECT_EQ(read_file("(" + volume_name(v) + ")/dir/inner", &ok), "inside a directory\n");
  EXPECT_TRUE(ok);
}

// ---- host identifier query ------------------------------------------------

TEST(GeliHostUuid, ReadsTheIdentifierOfAnImageFile)
{
  start();
  for (auto &row : volume_rows()) {
    SCOPED_TRACE(row.name);
    // The query takes a file path and returns a string allocated with malloc, which the caller
    // frees.
    char *uuid = vesk_util_get_geli_uuid(vesk_fixture_image("geli/" + row.name + ".img.zst").c_str());
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(uuid, row.uuid);
    free(uuid);
  }
}

// A file that holds no metadata, or is too short to, is the query's error:
// the program goes on.
TEST(GeliHostUuid, ForeignOrShortFilesAreErrors)
{
  start();
  std::string dir = std::string(VESK_BINARY_DIR) + "/fixtures/geli/";
  std::filesystem::create_directories(dir);
  std::string foreign = dir + "foreign.img", tiny = dir + "tiny.img";
  {
    // 4096 bytes of 'x' have no metadata magic; 100 bytes are too short to hold a 512-byte
    // metadata sector.
    std::ofstream(foreign, std::ios::binary) << std::string(4096, 'x');
    std::ofstream(tiny, std::ios::binary) << std::string(100, 'x');
  }
  const struct {
    std::string path;
    int code;
    const char *message;
  } cases[] = {
      {foreign, vesk_err_magic, "wrong ELI magic or version"},
      {tiny, vesk_err_read_failed, "couldn't read ELI metadata"},
      {"/nonexistent/geli.img", vesk_err_io_failure,
       "cannot open `/nonexistent/geli.img': No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vesk_errno = vesk_err_success;
    EXPECT_EQ(vesk_util_get_geli_uuid(c.path.c_str()), nullptr);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  // The last case leaves an error set, so it is cleared for the suites that follow.
  vesk_errno = vesk_err_success;
}

}  // namespace
