// What an unlocked volume keeps: the disk it was unlocked on (LUKS1 and
// LUKS2 images made by cryptsetup, GELI images from the generator), never
// that disk's name, and the header its key fits. The name freed (a memory disk removed, `loopback -d`)
// and given to another image is never read as the volume's source; a
// source that is gone fails the volume's reads with the volume's name; a
// volume whose reads would come back to itself fails them; and a volume
// number, the volume's identity, is never given twice.
#include <gtest/gtest.h>

#include <vesk/crypto.h>
#include <vesk/cryptomount.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../fixtures/fixture.h"
#include "relay_disk.h"
#include "unlock_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vesk_unlock_test;

// A volume, and another image of the same size that its source's name is
// given to: the same payload under another key, so that the old key reads
// it as garbage.
struct volume_pair {
  const char *what;
  std::string image, passphrase;
  std::string other, other_passphrase;
  std::string manifest;
  std::string header;  // what the volume was unlocked from, in messages
};

const volume_pair pairs[] = {
    {"LUKS1", "luks/luks1-cbc-essiv-sha1", "slot three", "luks/luks1-ecb-sha512", "slot three",
     "luks/payload.manifest", "LUKS1 header"},
    {"LUKS2", "luks/luks2-512", "pbkdf2", "luks/luks2-4096-argon", "pbkdf2",
     "luks/payload.manifest", "LUKS2 header"},
    {"GELI", "geli/geli-v7-xts128-512", "geli zero", "geli/geli-v4-xts256-512", "four xts",
     "geli/geli-payload.manifest", "GELI metadata"},
};

std::string manifest_path(const std::string &rel)
{
  return std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + rel;
}

// A pair's first image unlocked from memory disk `name`, and the other
// image's bytes, which the tests give that name or write over the source.
struct unlocked {
  std::vector<unsigned char> b;
  vesk_memdisk *m = nullptr;
  vesk_cryptodisk_t v = nullptr;
  std::string vol;
};

void unlock_first(const volume_pair &p, const std::string &name, unlocked *u)
{
  const std::vector<unsigned char> a = vesk_fixture_bytes(p.image + ".img.zst");
  u->b = vesk_fixture_bytes(p.other + ".img.zst");
  ASSERT_EQ(a.size(), u->b.size());
  u->m = vesk_memdisk_add(name.c_str(), a.data(), a.size());
  ASSERT_EQ(cryptomount({name}, p.passphrase + "\n"), 0) << vesk_errmsg;
  u->v = volume_of(name);
  ASSERT_NE(u->v, nullptr);
  u->vol = volume_name(u->v);
}

// Unlocking the name again makes a new volume, which reads the other
// image's payload; the memory disk is removed after.
void unlock_other(const volume_pair &p, const std::string &name, unlocked *u)
{
  ASSERT_EQ(cryptomount({name}, p.other_passphrase + "\n"), 0) << vesk_errmsg;
  vesk_cryptodisk_t w = volume_of(name);
  ASSERT_NE(w, nullptr);
  EXPECT_NE(w, u->v);
  expect_payload(manifest_path(p.manifest), volume_name(w));
  vesk_memdisk_remove(u->m);
  vesk_errno = vesk_err_success;
}

// The source removed and its name given to the other image: the volume
// fails, naming itself and the disk it lost, where it read the other
// image through the old key (garbage, or a file system that is not
// there); unlocking the name again makes a new volume over the new image.
TEST(CryptoSource, ANameGivenToAnotherImageIsNeverReadAsTheSource)
{
  start_unlocking();
  static int counter;
  for (const volume_pair &p : pairs) {
    SCOPED_TRACE(p.what);
    const std::string name = "src" + std::to_string(counter++);
    unlocked u;
    ASSERT_NO_FATAL_FAILURE(unlock_first(p, name, &u));
    vesk_memdisk *&m = u.m;
    const std::string &vol = u.vol;
    expect_payload(manifest_path(p.manifest), vol);

    vesk_memdisk_remove(m);
    m = vesk_memdisk_add(name.c_str(), u.b.data(), u.b.size());
    bool ok;
    const std::string got = read_file("(" + vol + ")/medium", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(got.find("cryptodisk `" + vol + "': memory disk `" + name + "' is removed"),
              std::string::npos)
        << got;

    ASSERT_NO_FATAL_FAILURE(unlock_other(p, name, &u));
  }
}

// How often the volume's key stands in the entry that hands LUKS1 keys to
// the booted system.
size_t handed_keys(vesk_cryptodisk_t v)
{
  std::string key;
  for (size_t i = 0; i < v->key_len; i++) {
    key += "0123456789abcdef"[v->key[i] >> 4];
    key += "0123456789abcdef"[v->key[i] & 15];
  }
  vesk_errno = vesk_err_success;
  bool ok;
  const std::string script = read_file("(proc)/luks_script", &ok);
  EXPECT_TRUE(ok) << script;
  size_t n = 0;
  for (size_t at = script.find(key); at != std::string::npos; at = script.find(key, at + 1))
    n++;
  return n;
}

// The other image written over the source in place, the disk dropped (a
// host program that formatted another volume there): the volume's key
// fits no header there now, and the volume fails for good, naming itself
// and the header; cryptomount of the disk unlocks the new volume. Dropped
// with nothing changed, the volume reads on.
TEST(CryptoSource, AnotherVolumeFormattedInPlaceIsNeverReadWithTheOldKey)
{
  start_unlocking();
  static int counter;
  for (const volume_pair &p : pairs) {
    SCOPED_TRACE(p.what);
    const std::string name = "fmt" + std::to_string(counter++);
    unlocked u;
    ASSERT_NO_FATAL_FAILURE(unlock_first(p, name, &u));
    vesk_memdisk *&m = u.m;
    const vesk_cryptodisk_t v = u.v;
    const std::string &vol = u.vol;
    vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, m->id);
    expect_payload(manifest_path(p.manifest), vol);
    const size_t keys_before = handed_keys(v);

    vesk_memdisk_put(m, 0, u.b.data(), u.b.size());
    vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, m->id);
    const std::string why =
        "cryptodisk `" + vol + "': the " + p.header + " on `" + name + "' changed since it was read";
    for (int pass = 0; pass < 2; pass++) {
      bool ok;
      EXPECT_EQ(read_file("(" + vol + ")/medium", &ok), why);
      EXPECT_FALSE(ok);
    }
    // Nor is its key handed to the booted system any more (other volumes
    // unlocked from the same image, elsewhere in the run, hand on theirs).
    EXPECT_EQ(handed_keys(v), keys_before - (p.header == "LUKS1 header"));
    ASSERT_NO_FATAL_FAILURE(unlock_other(p, name, &u));
  }
}

// What vesk-shell prints on standard output for the script, with `input`
// on standard input (the passphrases), and its exit status.
std::string shell(const std::vector<std::string> &disks, const std::vector<std::string> &script,
                  const std::string &input, int *status)
{
  const std::string base = std::string(VESK_BINARY_DIR) + "/crypto-source-" +
                           std::to_string(getpid());
  std::ofstream(base + ".in") << input;
  std::string cmd = vesk_build_program("vesk-shell");
  for (const std::string &d : disks)
    cmd += " -d " + d;
  for (const std::string &line : script)
    cmd += " -c '" + line + "'";
  cmd += " <'" + base + ".in' >'" + base + ".out' 2>/dev/null";
  const int st = std::system(cmd.c_str());
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(base + ".out");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove((base + ".in").c_str());
  std::remove((base + ".out").c_str());
  return out;
}

// As a user meets it: a volume unlocked over a loopback device, whose name
// is deleted and made again over another image, or over a file inside the
// volume itself. The volume reads its own bytes, as a fresh process that
// unlocks the images directly reads them, and the new device reads what it
// was made over.
TEST(CryptoSource, ShellLoopbackNameGivenToAnotherDevice)
{
  auto image = [](const std::string &rel) { return vesk_fixture_image(rel + ".img.zst"); };
  const std::string luks = image("luks/luks1-cbc-essiv-sha1"), luks_other = image("luks/luks1-ecb-sha512");
  const std::string geli = image("geli/geli-v7-xts128-512"), geli_other = image("geli/geli-v4-xts256-512");
  struct {
    const char *what;
    std::vector<std::string> disks;
    std::string input;
    std::vector<std::string> script, fresh;
  } cases[] = {
      {"LUKS1 under a name given to another image",
       {"hd0=" + luks, "hd1=" + luks_other},
       "slot three\nslot three\n",
       {"loopback L (hd0)0+", "cryptomount (L)", "cat (crypto0)/etc/hostname", "loopback -d L",
        "loopback L (hd1)0+", "cat (crypto0)/medium", "cryptomount (L)", "cat (crypto1)/small"},
       {"cryptomount (hd0)", "cat (crypto0)/etc/hostname", "cat (crypto0)/medium",
        "cryptomount (hd1)", "cat (crypto1)/small"}},
      // Nothing read through the volume before: none of it is cached.
      {"GELI under a name given to another image",
       {"hd0=" + geli, "hd1=" + geli_other},
       "geli zero\nfour xts\n",
       {"loopback L (hd0)0+", "cryptomount (L)", "loopback -d L", "loopback L (hd1)0+",
        "cat (crypto0)/etc/hostname", "cat (crypto0)/medium", "cryptomount (L)",
        "cat (crypto1)/small"},
       {"cryptomount (hd0)", "cat (crypto0)/etc/hostname", "cat (crypto0)/medium",
        "cryptomount (hd1)", "cat (crypto1)/small"}},
      {"the name given to a device over a file inside the volume",
       {"hd0=" + luks},
       "slot three\n",
       {"loopback L (hd0)0+", "cryptomount (L)", "loopback -d L", "loopback L (crypto0)/medium",
        "cat (crypto0)/etc/hostname", "cat (crypto0)/small", "cat (L)0+1"},
       {"cryptomount (hd0)", "cat (crypto0)/etc/hostname", "cat (crypto0)/small",
        "loopback L (crypto0)/medium", "cat (L)0+1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int status, fresh_status;
    const std::string got = shell(c.disks, c.script, c.input, &status);
    const std::string want = shell(c.disks, c.fresh, c.input, &fresh_status);
    EXPECT_EQ(fresh_status, 0);
    EXPECT_GT(want.size(), 700u);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
  }
}

// A volume whose source, a driver that looks a name up again, comes to
// name the volume itself (GELI: its data begin at the source's first
// sector, so each read reaches the same sectors again): its reads fail
// with an error naming it, never recursing until the stack runs out, and
// read again once the name under it means the old disk again.
TEST(CryptoSource, AVolumeThatWouldLieOnItself)
{
  start_unlocking();
  named_memdisk d("self", vesk_fixture_bytes("geli/geli-v7-xts128-512.img.zst"));
  vesk_relay_target = d.name();
  vesk_disk_dev_register(&vesk_relay_dev);
  ASSERT_EQ(cryptomount({"relay"}, "geli zero\n"), 0) << vesk_errmsg;
  vesk_cryptodisk_t v = volume_of("relay");
  ASSERT_NE(v, nullptr);
  const std::string file = "(" + volume_name(v) + ")/etc/hostname";
  bool ok;
  const std::string hostname = read_file(file, &ok);
  ASSERT_TRUE(ok) << hostname;
  for (const std::string &target : {volume_name(v), std::string(d.name())}) {
    SCOPED_TRACE(target);
    vesk_relay_target = target;
    vesk_disk_cache_drop(vesk_relay_driver_id, 1);
    vesk_errno = vesk_err_success;
    const std::string got = read_file(file, &ok);
    if (target == d.name()) {
      EXPECT_EQ(got, hostname);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(got.find("cryptodisk `" + volume_name(v) + "' would lie on itself"),
              std::string::npos)
        << got;
  }
  vesk_disk_dev_unregister(&vesk_relay_dev);
  vesk_relay_target.clear();
  vesk_errno = vesk_err_success;
}

// 257 volumes: each has a number of its own, so the name of the first
// still opens the first, where numbers that wrapped at 256 gave its name
// (and its identity in the caches) to the last.
TEST(CryptoVolumeNumbers, AreNeverGivenTwice)
{
  start_unlocking();
  named_memdisk d("num", std::vector<unsigned char>(64 * 1024));
  const std::string plain = vesk_fixture_image("luks/payload.img.zst");
  vesk_disk *source = vesk_disk_open(d.name());
  ASSERT_NE(source, nullptr);
  std::vector<vesk_cryptodisk_t> made;
  std::set<unsigned long> ids;
  for (int i = 0; i < 257; i++) {
    auto *rec = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof(vesk_cryptodisk)));
    ASSERT_NE(rec, nullptr);
    rec->module_name = "plain";
    rec->sector_shift = 9;
    rec->data_sectors = 1;
    snprintf(rec->uuid, sizeof rec->uuid, "numbered-%d", i);
    ASSERT_EQ(vesk_cryptodisk_cheat_insert(rec, d.name(), source, plain.c_str()), 0)
        << vesk_errmsg;
    made.push_back(rec);
    ids.insert(rec->id);
  }
  vesk_disk_close(source);
  EXPECT_EQ(ids.size(), made.size());
  vesk_disk *first = vesk_disk_open(volume_name(made.front()).c_str());
  ASSERT_NE(first, nullptr) << vesk_errmsg;
  EXPECT_EQ(first->data, made.front());
  vesk_disk_close(first);
}

}  // namespace
