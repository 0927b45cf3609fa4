// Encrypted volumes made by cryptsetup (tests/fixtures/luks): unlocking
// through cryptomount, reading the ext4 payload inside, the command's forms,
// the volume disks, "luks_script", passphrase input, and headers edited
// into hostile shapes.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/crypto.h>
#include <vesk/cryptomount.h>
#include <vesk/password.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include "../../disk/cryptodisk_internal.h"
#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "unlock_helpers.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string luks_dir = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/luks/";

struct volume_row {
  std::string name, uuid, module;
  unsigned sector_size = 0;
  std::string good, good_slot, other, other_result;
};

// Test names and messages show the image, not the record's bytes.
void PrintTo(const volume_row &row, std::ostream *os)
{
  *os << row.name;
}

std::vector<volume_row> volume_rows()
{
  std::vector<volume_row> rows;
  std::istringstream in(vesk_fixture_text("luks/volumes.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    f.resize(8);
    rows.push_back({f[0], f[1], f[2], (unsigned) std::stoul(f[3]), f[4], f[5], f[6], f[7]});
  }
  return rows;
}

std::vector<unsigned char> image_bytes(const std::string &name)
{
  return vesk_fixture_bytes("luks/" + name + ".img.zst");
}

using namespace vesk_unlock_test;

// Memory disks of this suite are named "lkN".
struct mem_disk : named_memdisk {
  explicit mem_disk(const std::vector<unsigned char> &bytes) : named_memdisk("lk", bytes) {}
};

std::string hex(const uint8_t *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A fresh identifier in the image (both header copies for LUKS2), so that a
// volume unlocked by an earlier test in the same process does not count as
// already mounted.
std::string give_new_uuid(std::vector<unsigned char> &bytes, const std::string &module)
{
  static unsigned counter;
  char uuid[37];
  snprintf(uuid, sizeof uuid, "c3c3c3c3-%04x-4000-8000-%012x", (unsigned) getpid() & 0xffff,
           counter++);
  std::vector<size_t> at = {168};
  if (module == "luks2")
    at.push_back(16384 + 168);
  for (size_t off : at) {
    std::memset(&bytes[off], 0, 40);
    std::memcpy(&bytes[off], uuid, 36);
  }
  std::string plain;
  for (char c : std::string(uuid))
    if (c != '-')
      plain += c;
  return plain;
}

class LuksFixture : public ::testing::TestWithParam<volume_row> {
 protected:
  void SetUp() override { start_unlocking(); }
  void TearDown() override { vesk_errno = vesk_err_success; }
};

TEST_P(LuksFixture, UnlocksByDeviceAndReadsThePayload)
{
  const volume_row &row = GetParam();
  mem_disk d(image_bytes(row.name));
  std::string out;
  {
    console_capture con;
    ASSERT_EQ(cryptomount({"(" + std::string(d.name()) + ")"}, row.good + "\n"), 0) << vesk_errmsg;
    out = con.text;
  }
  std::string opened = row.module == "luks" ? "Slot " + row.good_slot + " opened\n"
                                            : "Slot \"" + row.good_slot + "\" opened\n";
  EXPECT_NE(out.find("Enter passphrase for " + std::string(d.name()) + " (" + row.uuid + "): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(opened), std::string::npos) << out;

  vesk_cryptodisk_t v = volume_of(d);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->module_name, row.module.c_str());
  EXPECT_EQ(v->uuid, row.uuid);
  EXPECT_EQ(1u << v->sector_shift, row.sector_size);

  vesk_disk *disk = vesk_disk_open(volume_name(v).c_str());
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  EXPECT_EQ(disk->sector_count, 256u * 1024 / row.sector_size);
  EXPECT_EQ(disk->sector_shift, (uint32_t) v->sector_shift);
  vesk_disk_close(disk);
  expect_payload(luks_dir + "payload.manifest", volume_name(v));

  // The identifier names the volume too, in any case.
  std::string upper;
  for (char c : row.uuid)
    upper += (char) toupper((unsigned char) c);
  disk = vesk_disk_open(("cryptouuid/" + upper).c_str());
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  EXPECT_EQ(disk->id, v->id);
  vesk_disk_close(disk);
}

TEST_P(LuksFixture, OtherPassphraseByUuid)
{
  const volume_row &row = GetParam();
  auto bytes = image_bytes(row.name);
  std::string uuid = give_new_uuid(bytes, row.module);
  mem_disk d(bytes);
  int err = cryptomount({"-u", uuid}, row.other + "\n");
  if (row.other_result == "-") {
    EXPECT_EQ(err, vesk_err_invalid_arg);
    EXPECT_STREQ(vesk_errmsg, "no such cryptodisk found");
    EXPECT_EQ(volume_of(d), nullptr);
    return;
  }
  ASSERT_EQ(err, 0) << vesk_errmsg;
  vesk_cryptodisk_t v = vesk_cryptodisk_get_by_uuid(uuid.c_str());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(volume_of(d), v);
  bool ok;
  EXPECT_EQ(read_file("(" + volume_name(v) + ")/etc/hostname", &ok), "vesk-crypt\n");
  // Mounted already: nothing is asked again.
  EXPECT_EQ(cryptomount({"-u", uuid}, ""), 0);
}

// The identifier as blkid and cryptsetup print it (dashed), as the volume
// list keeps it (without dashes), in either case: -u finds the volume by
// each, and so do the volume list and the "cryptouuid/" names.
TEST_P(LuksFixture, UnlocksByEveryFormOfTheIdentifier)
{
  const volume_row &row = GetParam();
  auto upper = [](std::string t) {
    for (char &c : t)
      c = (char) toupper((unsigned char) c);
    return t;
  };
  auto dashed = [](const std::string &u) {
    return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) +
           "-" + u.substr(20);
  };
  for (int form = 0; form < 4; form++) {
    auto bytes = image_bytes(row.name);
    std::string uuid = give_new_uuid(bytes, row.module);
    mem_disk d(bytes);
    std::string given = form & 1 ? dashed(uuid) : uuid;
    if (form & 2)
      given = upper(given);
    SCOPED_TRACE(given);
    ASSERT_EQ(cryptomount({"-u", given}, row.good + "\n"), 0) << vesk_errmsg;
    vesk_cryptodisk_t v = volume_of(d);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->uuid, uuid);
    EXPECT_EQ(vesk_cryptodisk_get_by_uuid(given.c_str()), v);
    EXPECT_EQ(cryptomount({"-u", upper(dashed(uuid))}, ""), 0);  // already unlocked
    vesk_disk *disk = vesk_disk_open(("cryptouuid/" + given).c_str());
    ASSERT_NE(disk, nullptr) << vesk_errmsg;
    EXPECT_EQ(disk->id, v->id);
    vesk_disk_close(disk);
  }
}

TEST_P(LuksFixture, WrongOrMissingPassphraseIsRefused)
{
  const volume_row &row = GetParam();
  mem_disk d(image_bytes(row.name));
  EXPECT_EQ(cryptomount({d.name()}, "not the passphrase\n"), vesk_err_denied);
  if (row.module == "luks")
    EXPECT_STREQ(vesk_errmsg, "access denied");
  else  // the Argon2 slots beside it are named: LuksSlots.Argon2SlotsAreNamed
    EXPECT_EQ(std::string(vesk_errmsg).rfind("Invalid passphrase", 0), 0u) << vesk_errmsg;
  EXPECT_EQ(volume_of(d), nullptr);
  EXPECT_EQ(cryptomount({d.name()}, ""), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "Passphrase not supplied");
  EXPECT_EQ(volume_of(d), nullptr);
}

std::string row_name(const ::testing::TestParamInfo<volume_row> &info)
{
  std::string n = info.param.name;
  for (auto &c : n)
    if (!isalnum((unsigned char) c))
      c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Images, LuksFixture, ::testing::ValuesIn(volume_rows()), row_name);

// Slots are tried in order; Argon2 and priority-ignore slots are passed
// over; no debug line carries the passphrase or the key.
TEST(LuksSlots, DebugLinesFollowTheSlotsWithoutSecrets)
{
  start_unlocking();
  struct {
    const char *image, *debug, *passphrase;
    std::vector<std::string> lines;
  } cases[] = {
      {"luks1-xts-sha256", "luks", "slot three",
       {"Trying keyslot 0\n", "bad digest\n", "Trying keyslot 3\n", "candidate key recovered\n",
        "Slot 3 opened\n"}},
      {"luks2-4096-argon", "luks2", "pbkdf2",
       {"Trying keyslot \"0\"\n", "Decryption with keyslot \"0\" failed: Argon2 not supported\n",
        "Ignoring keyslot \"1\" due to priority\n", "Trying keyslot \"2\"\n",
        "Candidate key recovered\n", "Slot \"2\" opened\n"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    mem_disk d(image_bytes(c.image));
    std::string out;
    {
      console_capture con("all");
      ASSERT_EQ(cryptomount({d.name()}, std::string(c.passphrase) + "\n"), 0) << vesk_errmsg;
      out = con.text;
    }
    size_t at = 0;
    for (auto &line : c.lines) {
      size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << out;
      at = found + line.size();
    }
    vesk_cryptodisk_t v = volume_of(d);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(out.find(c.passphrase), std::string::npos);
    EXPECT_EQ(out.find(hex(v->key, v->key_len)), std::string::npos);
    EXPECT_EQ(out.find(hex(v->key, 8)), std::string::npos);
  }
}

// A host that unlocks through a backend's own calls, then inserts a
// record it made another way: the second volume takes nothing of what the
// first was unlocked from (it would look for a LUKS1 header on a disk that
// holds none).
TEST(LuksSlots, WhatAVolumeWasUnlockedFromIsItsAlone)
{
  start_unlocking();
  mem_disk a(image_bytes("luks1-xts-sha256"));
  mem_disk b(std::vector<unsigned char>(1 << 20));
  vesk_disk *da = vesk_disk_open(a.name()), *db = vesk_disk_open(b.name());
  ASSERT_TRUE(da && db) << vesk_errmsg;
  vesk_cryptodisk_dev *backend = nullptr;
  vesk_cryptodisk_t dev = nullptr;
  for (backend = vesk_cryptodisk_list; backend && !dev; backend = dev ? backend : backend->next)
    dev = backend->scan(da, nullptr, 0);
  ASSERT_NE(dev, nullptr);
  feed_stdin("slot three\n");
  {
    console_capture con("");
    ASSERT_EQ(backend->recover_key(da, dev), 0) << vesk_errmsg;
  }
  ASSERT_EQ(vesk_cryptodisk_insert(dev, a.name(), da), 0) << vesk_errmsg;
  vesk_cryptodisk_t other = backend->scan(da, nullptr, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(vesk_cryptodisk_insert(other, b.name(), db), 0) << vesk_errmsg;
  vesk_disk_close(da);
  vesk_disk_close(db);
}

// cryptsetup's default key derivation, Argon2id, is not supported: when
// no slot could check the passphrase the message says so instead of
// blaming the passphrase; beside a PBKDF2 slot the right passphrase opens
// the volume, and a wrong one names the slots that were not tried.
TEST(LuksSlots, Argon2SlotsAreNamed)
{
  start_unlocking();
  const std::string none = "no key slot with a supported key derivation (Argon2 is not supported)";
  const std::string mixed =
      "Invalid passphrase (key slots using Argon2, which is not supported, were not tried)";
  struct {
    const char *image, *passphrase;
    int code;
    std::string message;
  } cases[] = {
      {"luks2-argon-only", "argon", vesk_err_denied, none},
      {"luks2-argon-only", "wrong", vesk_err_denied, none},
      {"luks2-4096-argon", "argon", vesk_err_denied, mixed},
      {"luks2-4096-argon", "wrong", vesk_err_denied, mixed},
      {"luks2-4096-argon", "pbkdf2", 0, ""},
      {"luks2-512", "wrong", vesk_err_denied, "Invalid passphrase"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.image) + " / " + c.passphrase);
    mem_disk d(image_bytes(c.image));
    console_capture con;
    EXPECT_EQ(cryptomount({d.name()}, std::string(c.passphrase) + "\n"), c.code);
    if (c.code) {
      EXPECT_EQ(vesk_errmsg, c.message);
      EXPECT_EQ(volume_of(d), nullptr);
    } else {
      EXPECT_NE(volume_of(d), nullptr);
    }
  }
}

// A digest that is not registered is the unlock's error, named as such,
// never taken for a wrong passphrase: no slot could compare one.
TEST(LuksSlots, MissingDigestIsNamed)
{
  start_unlocking();
  const struct {
    const char *image, *passphrase, *message;
  } cases[] = {
      {"luks2-512", "pbkdf2", "Couldn't load sha256 hash"},
      {"luks1-ecb-sha512", "slot three", "Couldn't load sha512 hash"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    mem_disk d(image_bytes(c.image));
    console_capture con;
    vesk_gcry_fini_all();
    EXPECT_NE(cryptomount({d.name()}, std::string(c.passphrase) + "\n"), 0);
    EXPECT_STREQ(vesk_errmsg, c.message);
    EXPECT_EQ(volume_of(d), nullptr);
    vesk_gcry_init_all();
    vesk_errno = vesk_err_success;
    EXPECT_EQ(cryptomount({d.name()}, std::string(c.passphrase) + "\n"), 0) << vesk_errmsg;
    EXPECT_NE(volume_of(d), nullptr);
  }
}

TEST(Cryptomount, CommandForms)
{
  start_unlocking();
  std::vector<std::string> none = {"cryptomount"};
  EXPECT_EQ(run(none), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "device name required");
  EXPECT_EQ(cryptomount({"-u"}, ""), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "device name required");

  auto bytes = image_bytes("luks2-512");
  std::string uuid = give_new_uuid(bytes, "luks2");
  mem_disk d(bytes);
  std::vector<std::string> words = {"cryptomount", "(" + std::string(d.name()) + ")"};
  feed_stdin("pbkdf2\n");
  ASSERT_EQ(run(words), 0) << vesk_errmsg;
  EXPECT_EQ(words[1], "(" + std::string(d.name()) + ")");
  vesk_cryptodisk_t v = volume_of(d);
  ASSERT_NE(v, nullptr);

  // Already unlocked: by device or identifier, nothing is asked.
  feed_stdin("");
  EXPECT_EQ(run(words), 0);
  EXPECT_EQ(words[1], "(" + std::string(d.name()) + ")");
  EXPECT_EQ(cryptomount({"-u", uuid}, ""), 0);
  EXPECT_EQ(volume_of(d), v);

  EXPECT_EQ(cryptomount({"-u", "00000000000000000000000000000000"}, ""), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "no such cryptodisk found");

  // Boot-only scans: LUKS volumes carry no boot flag.
  mem_disk other(image_bytes("luks1-ecb-sha512"));
  EXPECT_EQ(cryptomount({"-b"}, ""), 0);
  EXPECT_EQ(volume_of(other), nullptr);
  EXPECT_EQ(cryptomount({"-b", other.name()}, ""), 0);
  EXPECT_EQ(volume_of(other), nullptr);

  // All devices: the one still locked asks for its passphrase.
  mem_disk zeros(std::vector<unsigned char>(65536));
  EXPECT_EQ(cryptomount({"-a"}, "slot zero\n"), 0);
  EXPECT_NE(volume_of(other), nullptr);
  EXPECT_EQ(volume_of(d), v);
}

TEST(Cryptomount, VolumeNamesThatOpenNothing)
{
  start_unlocking();
  vesk_disk_dev *drv = vesk_disk_dev_list;
  while (drv && std::strcmp(drv->name, "cryptodisk") != 0)
    drv = drv->next;
  ASSERT_NE(drv, nullptr);
  for (const char *name : {"crypto", "cryptox", "crypto-1", "crypto300", "cryptouuid/nothing",
                           "hd0"}) {
    SCOPED_TRACE(name);
    vesk_disk disk{};
    vesk_errno = vesk_err_success;
    EXPECT_EQ(drv->open(name, &disk), vesk_err_no_device);
    EXPECT_STREQ(vesk_errmsg, "No such device");
  }
  vesk_errno = vesk_err_success;
}

// The keys of unlocked LUKS1 volumes, for the booted system; LUKS2
// volumes are not listed.
TEST(Cryptomount, LuksScriptListsLuks1Keys)
{
  start_unlocking();
  auto b1 = image_bytes("luks1-cbc-essiv-sha1");
  std::string u1 = give_new_uuid(b1, "luks");
  auto b2 = image_bytes("luks2-512");
  std::string u2 = give_new_uuid(b2, "luks2");
  mem_disk d1(b1), d2(b2);
  ASSERT_EQ(cryptomount({d1.name()}, "slot three\n"), 0) << vesk_errmsg;
  ASSERT_EQ(cryptomount({d2.name()}, "pbkdf2\n"), 0) << vesk_errmsg;
  vesk_cryptodisk_t v = volume_of(d1);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->key_len, 16u);

  bool ok;
  std::string script = read_file("(proc)/luks_script", &ok);
  ASSERT_TRUE(ok) << script;
  std::string line = "luks_mount " + u1 + " 2048 aes-cbc-essiv:SHA256 " + hex(v->key, 16) + "\n";
  EXPECT_NE(script.find(line), std::string::npos) << script;
  EXPECT_EQ(script.find(u2), std::string::npos);
  EXPECT_EQ(script.back(), '\n');
}

// Writes are encrypted on their way to the source and read back as written.
TEST(Cryptomount, WriteEncryptsAndReadsBack)
{
  start_unlocking();
  mem_disk d(image_bytes("luks2-4096-argon"));
  ASSERT_EQ(cryptomount({d.name()}, "pbkdf2\n"), 0) << vesk_errmsg;
  vesk_cryptodisk_t v = volume_of(d);
  ASSERT_NE(v, nullptr);
  vesk_disk *disk = vesk_disk_open(volume_name(v).c_str());
  ASSERT_NE(disk, nullptr);

  std::vector<unsigned char> data(8192);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (unsigned char) (i * 7 + 3);
  // Volume sectors 40 and 41 (4 KiB each) = 512-byte sectors 320 to 335.
  ASSERT_EQ(vesk_disk_write(disk, 320, 0, data.size(), data.data()), 0) << vesk_errmsg;
  std::vector<unsigned char> back(data.size());
  ASSERT_EQ(vesk_disk_read(disk, 320, 0, back.size(), back.data()), 0);
  EXPECT_EQ(back, data);
  size_t raw = v->data_offset * 4096 + 40 * 4096;
  std::vector<unsigned char> stored(d.m->bytes.begin() + raw, d.m->bytes.begin() + raw + 8192);
  EXPECT_NE(stored, data);

  auto saved = vesk_disk_write_weak;
  vesk_disk_write_weak = nullptr;
  EXPECT_EQ(vesk_disk_write(disk, 320, 0, 4096, data.data()), vesk_err_internal);
  EXPECT_STREQ(vesk_errmsg, "disk.mod not loaded");
  vesk_disk_write_weak = saved;
  vesk_disk_close(disk);
  vesk_errno = vesk_err_success;
}

// A write to the disk under an unlocked volume reaches what the volume
// serves: neither its cached blocks nor the checks ext4 took as done for
// them (by their stamps) are served again. Each case reads a file, writes
// new ciphertext for one sector of the payload (encrypted with the volume
// key) through the source disk, and reads the file again.
TEST(Cryptomount, WritesUnderTheVolumeAreRead)
{
  start_unlocking();
  const std::vector<unsigned char> payload = vesk_fixture_bytes("luks/payload.img.zst");
  const std::string hostname = "vesk-crypt\n";
  const size_t data =
      std::search(payload.begin(), payload.end(), hostname.begin(), hostname.end()) -
      payload.begin();
  ASSERT_LT(data, payload.size());
  struct change {
    const char *what;
    size_t at;  // in the payload
    std::string bytes;
    std::string want;  // the file, or "!" and what the debug lines of the probe hold
  };
  for (const change &c : std::vector<change>{
           {"file data", data, "vesk-CRYPT", "vesk-CRYPT\n"},
           {"superblock label, its checksum left", 1024 + 0x78, "X",
            "!ext2: ext2 superblock: checksum"},
       }) {
    SCOPED_TRACE(c.what);
    mem_disk d(image_bytes("luks1-xts-sha256"));
    ASSERT_EQ(cryptomount({d.name()}, "slot three\n"), 0) << vesk_errmsg;
    vesk_cryptodisk_t v = volume_of(d);
    ASSERT_NE(v, nullptr);
    const std::string file = "(" + volume_name(v) + ")/etc/hostname";
    bool ok;
    ASSERT_EQ(read_file(file, &ok), hostname);

    const size_t sector = c.at / 512;
    std::vector<uint8_t> block(payload.begin() + sector * 512,
                               payload.begin() + (sector + 1) * 512);
    memcpy(block.data() + c.at % 512, c.bytes.data(), c.bytes.size());
    ASSERT_EQ(vesk_cryptodisk_endecrypt(v, block.data(), block.size(), sector, 9, 1), 0);
    vesk_disk *source = vesk_disk_open(d.name());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(vesk_disk_write(source, v->data_offset + sector, 0, block.size(), block.data()), 0);
    vesk_disk_close(source);

    std::string got;
    std::string log;
    {
      console_capture con("fs");
      got = read_file(file, &ok);
      log = con.text;
    }
    if (c.want[0] != '!') {
      EXPECT_TRUE(ok);
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_FALSE(ok);
      // The refusal's reason follows the probe's text, and the debug
      // output says it too.
      EXPECT_EQ(got.rfind("unknown filesystem: " + c.want.substr(1), 0), 0u) << got;
      EXPECT_NE(log.find(c.want.substr(1)), std::string::npos) << log;
    }
    vesk_errno = vesk_err_success;
  }
}

// A volume the host has decrypted already is read from the host path.
TEST(Cryptomount, CheatMountReadsTheHostPath)
{
  start_unlocking();
  auto bytes = image_bytes("luks1-xts-sha256");
  give_new_uuid(bytes, "luks");
  mem_disk d(bytes);
  std::string plain = vesk_fixture_image("luks/payload.img.zst");
  ASSERT_EQ(vesk_cryptodisk_cheat_mount(d.name(), plain.c_str()), 0) << vesk_errmsg;
  vesk_cryptodisk_t v = volume_of(d);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->cheat_path, nullptr);
  expect_payload(luks_dir + "payload.manifest", volume_name(v));

  vesk_disk *disk = vesk_disk_open(volume_name(v).c_str());
  ASSERT_NE(disk, nullptr);
  char sector[512] = {};
  EXPECT_NE(vesk_disk_write(disk, 0, 0, sizeof sector, sector), 0);
  vesk_disk_close(disk);
  vesk_errno = vesk_err_success;
  // Mounted once only.
  EXPECT_EQ(vesk_cryptodisk_cheat_mount(d.name(), "/nonexistent"), 0);
  EXPECT_EQ(volume_of(d), v);
}

TEST(Password, ReadsOneLineFromStandardInput)
{
  start_unlocking();
  auto saved = vesk_xputs;
  vesk_xputs = [](const char *) {};
  char buf[256];
  feed_stdin("secret words\r\nnext\n");
  EXPECT_EQ(vesk_password_get(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "secret words");
  EXPECT_EQ(vesk_password_get(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "next");
  EXPECT_EQ(vesk_password_get(buf, sizeof buf), 0);

  feed_stdin(std::string(300, 'x') + "\n");
  EXPECT_EQ(vesk_password_get(buf, sizeof buf), 1);
  EXPECT_EQ(std::strlen(buf), 255u);
  feed_stdin("no newline");
  EXPECT_EQ(vesk_password_get(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "no newline");
  vesk_xputs = saved;
}

// LUKS1 headers edited into hostile shapes: every value that sizes a
// buffer or places a read is bounded by the source.
TEST(Luks1Hostile, HeaderValuesAreBounded)
{
  start_unlocking();
  auto put32 = [](std::vector<unsigned char> &b, size_t off, uint32_t v) {
    b[off] = (unsigned char) (v >> 24);
    b[off + 1] = (unsigned char) (v >> 16);
    b[off + 2] = (unsigned char) (v >> 8);
    b[off + 3] = (unsigned char) v;
  };
  const size_t slot3 = 208 + 3 * 48;
  struct hostile {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> edit;
    std::string passphrase;
    int code;
    const char *message;  // prefix
  } cases[] = {
      {"key bytes 129, refused before the passphrase",
       [&](auto &b) { put32(b, 108, 129); }, "", vesk_err_fs_invalid, "key is too long"},
      {"payload beyond the source", [&](auto &b) { put32(b, 104, 0xFFFFFFFF); }, "",
       vesk_err_fs_invalid, "payload offset 4294967295 beyond the end"},
      {"version 2 is not LUKS1", [&](auto &b) { b[7] = 2; }, "", 0, ""},
      {"too short for a header", [&](auto &b) { b.resize(512); }, "", 0, ""},
      {"no stripes", [&](auto &b) { put32(b, slot3 + 44, 0); }, "slot three\n", vesk_err_denied,
       "access denied"},
      {"stripes beyond the source", [&](auto &b) { put32(b, slot3 + 44, 0xFFFFFFFF); },
       "slot three\n", vesk_err_denied, "access denied"},
      {"key material beyond the source", [&](auto &b) { put32(b, slot3 + 40, 0x7FFFFFFF); },
       "slot three\n", vesk_err_denied, "access denied"},
      {"other slots still open", [&](auto &b) { put32(b, slot3 + 44, 0); }, "slot zero\n", 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = image_bytes("luks1-xts-sha256");
    c.edit(bytes);
    mem_disk d(bytes);
    EXPECT_EQ(cryptomount({d.name()}, c.passphrase), c.code) << vesk_errmsg;
    if (c.code) {
      EXPECT_EQ(std::string(vesk_errmsg).rfind(c.message, 0), 0u) << vesk_errmsg;
    }
    EXPECT_EQ(volume_of(d) != nullptr, c.passphrase == "slot zero\n");
  }
}

// LUKS2 headers edited into hostile shapes. The JSON area is rewritten in
// both copies (the checksum is not verified).
struct luks2_image {
  std::vector<unsigned char> bytes = image_bytes("luks2-512");
  static constexpr size_t hdr = 16384;
  std::string json() const
  {
    return std::string((const char *) &bytes[4096], strnlen((const char *) &bytes[4096], hdr - 4096));
  }
  void set_json(const std::string &text, bool primary = true, bool secondary = true)
  {
    for (size_t base : {size_t{0}, hdr}) {
      if ((base == 0 && !primary) || (base == hdr && !secondary))
        continue;
      std::memset(&bytes[base + 4096], 0, hdr - 4096);
      std::memcpy(&bytes[base + 4096], text.data(), std::min(text.size(), hdr - 4096));
    }
  }
  // Replaces the first occurrence (key slot 0 comes first in the text).
  bool edit(const std::string &from, const std::string &to)
  {
    std::string j = json();
    size_t at = j.find(from);
    if (at == std::string::npos)
      return false;
    set_json(j.replace(at, from.size(), to));
    return true;
  }
  void put64(size_t off, uint64_t v)
  {
    for (int i = 0; i < 8; i++)
      bytes[off + i] = (unsigned char) (v >> (56 - 8 * i));
  }
};

// A key slot with a value out of range is refused; the other slot (its
// passphrase "second") still opens.
TEST(Luks2Hostile, BadKeySlotIsRefusedOthersStillOpen)
{
  start_unlocking();
  struct {
    const char *from, *to, *debug;
  } cases[] = {
      {"\"type\":\"luks2\",\"key_size\":32", "\"type\":\"luks2\",\"key_size\":200",
       "Invalid key size 200"},
      {"\"stripes\":4000", "\"stripes\":0", "Invalid stripe count 0"},
      {"\"size\":\"131072\"", "\"size\":\"4096\"", "Key area of 4096 bytes is smaller"},
      {"\"offset\":\"32768\"", "\"offset\":\"18446744073709551615\"", "Key area beyond"},
      {"\"aes-xts-plain64\",\"key_size\":32", "\"aes-xts-plain64-abcdefghijklmnopq\",\"key_size\":32",
       "Invalid encryption"},
      {"\"encryption\":\"aes-xts-plain64\",\"key_size\":32}",
       "\"encryption\":\"aes-xts-plain64\",\"key_size\":129}", "Invalid key area key size 129"},
      {"\"iterations\":1000", "\"iterations\":0", "Invalid iteration count 0"},
      {"\"salt\":\"", "\"salt\":\"!!", "Invalid keyslot salt"},
      {"\"hash\":\"sha256\",\"iterations\"", "\"hash\":\"nohash\",\"iterations\"",
       "Couldn't load nohash hash"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.to);
    luks2_image img;
    ASSERT_TRUE(img.edit(c.from, c.to));
    {
      mem_disk d(img.bytes);
      console_capture con("luks2");
      EXPECT_EQ(cryptomount({d.name()}, "pbkdf2\n"), vesk_err_denied);
      EXPECT_STREQ(vesk_errmsg, "Invalid passphrase");
      EXPECT_NE(con.text.find("Decryption with keyslot \"0\" failed: " + std::string(c.debug)),
                std::string::npos)
          << con.text;
    }
    mem_disk d(img.bytes);
    console_capture con;
    EXPECT_EQ(cryptomount({d.name()}, "second\n"), 0) << vesk_errmsg;
    EXPECT_NE(con.text.find("Slot \"1\" opened"), std::string::npos);
  }
}

TEST(Luks2Hostile, HeaderFaults)
{
  start_unlocking();
  struct {
    const char *what;
    std::function<void(luks2_image &)> edit;
    int code;
    const char *message;
    bool unlocked;
  } cases[] = {
      {"digest names key slot 33",
       [](luks2_image &i) { i.edit("\"keyslots\":[\"0\",\"1\"]", "\"keyslots\":[\"0\",\"33\"]"); },
       vesk_err_invalid_arg, "Could not parse digest index 0", false},
      {"key slot 33 has no digest", [](luks2_image &i) { i.edit("{\"0\":{\"type\":\"luks2\"", "{\"33\":{\"type\":\"luks2\""); },
       vesk_err_not_found, "No digest for keyslot \"33\"", false},
      {"segment sector size 1000",
       [](luks2_image &i) { i.edit("\"sector_size\":512", "\"sector_size\":1000"); },
       vesk_err_denied, "Invalid passphrase", false},
      {"segment beyond the source",
       [](luks2_image &i) { i.edit("\"offset\":\"1048576\"", "\"offset\":\"10485760\""); },
       vesk_err_denied, "Invalid passphrase", false},
      {"segment size not a number",
       [](luks2_image &i) { i.edit("\"size\":\"dynamic\"", "\"size\":\"many\""); },
       vesk_err_denied, "Invalid passphrase", false},
      {"segment longer than the source is cut",
       [](luks2_image &i) { i.edit("\"size\":\"dynamic\"", "\"size\":\"999999999\""); }, 0, "",
       true},
      {"segment encryption text too long",
       [](luks2_image &i) {
         i.edit("\"encryption\":\"aes-xts-plain64\",\"sector_size\"",
                "\"encryption\":\"aes-xts-plain64-0123456789abcdef\",\"sector_size\"");
       },
       vesk_err_denied, "Invalid passphrase", false},
      // Both copies have the same sequence number: the primary is read.
      {"JSON without a NUL",
       [](luks2_image &i) { std::memset(&i.bytes[4096], ' ', 16384 - 4096); }, vesk_err_invalid_arg,
       "Invalid LUKS2 JSON header", false},
      {"no key slots",
       [](luks2_image &i) { i.edit("\"keyslots\":", "\"keyslotz\":"); }, vesk_err_invalid_arg,
       "Could not get keyslots", false},
      {"newer secondary copy",
       [](luks2_image &i) {
         std::memset(&i.bytes[4096], ' ', 16384 - 4096);
         i.put64(16, 5);
         i.put64(16384 + 16, 7);
       },
       0, "", true},
      // Not taken for LUKS2 (nor LUKS1) at all.
      {"header size 8 KiB", [](luks2_image &i) { i.put64(8, 8192); }, 0, "", false},
      {"header size 8 MiB", [](luks2_image &i) { i.put64(8, 8 << 20); }, 0, "", false},
      {"secondary magic", [](luks2_image &i) { i.bytes[16384] = 'X'; }, 0, "", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    luks2_image img;
    c.edit(img);
    mem_disk d(img.bytes);
    EXPECT_EQ(cryptomount({d.name()}, "pbkdf2\n"), c.code) << vesk_errmsg;
    if (c.code) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
    EXPECT_EQ(volume_of(d) != nullptr, c.unlocked);
    vesk_errno = vesk_err_success;
  }
}

// A source whose size is not a whole number of 4 KiB volume sectors: the
// size is rounded up, and a fixed segment size beyond it is cut.
TEST(Luks2Hostile, VolumeSizeFromASourceOfOddLength)
{
  start_unlocking();
  auto bytes = image_bytes("luks2-4096-argon");
  bytes.resize(bytes.size() - 7 * 512);  // 2553 sectors of 512 bytes
  mem_disk d(bytes);
  ASSERT_EQ(cryptomount({d.name()}, "pbkdf2\n"), 0) << vesk_errmsg;
  vesk_cryptodisk_t v = volume_of(d);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data_offset, 256u);
  EXPECT_EQ(v->sector_shift, 12);
  EXPECT_EQ(v->data_sectors, 320u - 256u);
}

// The whole road as a user takes it: the host tool, an image file, the
// passphrase on standard input, files listed and read through crypto0.
TEST(Cryptomount, ShellUnlocksAndListsTheVolume)
{
  std::string img = vesk_fixture_image("luks/luks2-512.img.zst");
  std::string out = std::string(VESK_BINARY_DIR) + "/luks-shell-" + std::to_string(getpid());
  std::string cmd = "printf 'pbkdf2\\n' | " + vesk_build_program("vesk-shell") + " -d hd0='" +
                    img + "' -c 'cryptomount -u b2b2b2b2000140008000000000000001' -c 'ls (crypto0)/'" +
                    " -c 'cat (crypto0)/dir/inner' >'" + out + "' 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::remove(out.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("Slot \"0\" opened\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dir/ empty etc/ link medium small"), std::string::npos) << text;
  EXPECT_NE(text.find("inside a directory\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pbkdf2"), std::string::npos) << text;
}

}  // namespace
