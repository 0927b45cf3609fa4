// Encrypted datasets: the AES-CCM and AES-GCM modes against the published
// examples and python3-cryptography (tests/fixtures/zfs/
// make_crypto_vectors.py), the block decryption hook with its tag check,
// and zfskey with raw, hex and passphrase keys on the generated pool
// gen-crypt (tests/fixtures/zfs/make_synthetic.py), whose stored keys and
// encrypted blocks python3-cryptography made.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/command.h>
#include <vesk/crypto.h>
#include <vesk/password.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../../fs/zfs/zfs.h"
#include "../disk/unlock_helpers.h"
#include "../fixtures/capture.h"
#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/run.h"
#include "../fixtures/sha256.h"
#include "hostdisk.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using namespace vesk::zfs;

bytes unhex(const std::string &s)
{
  bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back((uint8_t) std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

struct aead_case {
  std::string mode, name;
  bytes key, nonce, aad, plain, cipher, tag;
};

std::vector<aead_case> load_cases()
{
  std::vector<aead_case> out;
  std::istringstream in(vesk_fixture_text("zfs/crypto-vectors.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    f.resize(8);
    out.push_back({f[0], f[1], unhex(f[2]), unhex(f[3]), unhex(f[4]), unhex(f[5]), unhex(f[6]),
                   unhex(f[7])});
  }
  return out;
}

struct handle_closer {
  void operator()(vesk_cipher_handle *h) const { vesk_free(h); }
};
using handle_ptr = std::unique_ptr<vesk_cipher_handle, handle_closer>;

handle_ptr aes(const bytes &key)
{
  handle_ptr h(vesk_crypto_cipher_open(&_gcry_cipher_spec_aes));
  EXPECT_TRUE(h);
  if (h) {
    EXPECT_EQ(vesk_crypto_cipher_set_key(h.get(), key.data(), (unsigned) key.size()), 0);
  }
  return h;
}

TEST(ZfsCryptModes, DecryptPublishedAndReferenceCases)
{
  auto cases = load_cases();
  ASSERT_GE(cases.size(), 30u);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_ptr h = aes(c.key);
    bytes out(c.cipher.size() + 1, 0xEE), tag(c.tag.size());
    vesk_cipher_status st;
    if (c.mode == "ccm")
      st = ccm_decrypt(h.get(), out.data(), c.cipher.data(), c.cipher.size(), c.nonce.data(),
                       (unsigned) (15 - c.nonce.size()), c.aad.data(), c.aad.size(), tag.data(),
                       tag.size());
    else
      st = gcm_decrypt(h.get(), out.data(), c.cipher.data(), c.cipher.size(), c.nonce.data(),
                       c.nonce.size(), c.aad.data(), c.aad.size(), tag.data(), tag.size());
    ASSERT_EQ(st, vesk_cipher_ok);
    EXPECT_EQ(bytes(out.begin(), out.end() - 1), c.plain);
    EXPECT_EQ(out.back(), 0xEE);
    EXPECT_EQ(tag, c.tag);
    // The pool's shapes, in place through the shared routine.
    if (c.aad.empty() && (c.nonce.size() == 12 || c.nonce.size() == 13)) {
      bytes buf = c.cipher;
      ASSERT_EQ(crypt_mode(h.get(), c.mode == "ccm" ? 0 : 1, buf.data(), buf.data(), buf.size(),
                           tag.data(), c.nonce.data(), (unsigned) (15 - c.nonce.size()),
                           c.tag.size()),
                vesk_cipher_ok);
      EXPECT_EQ(buf, c.plain);
      EXPECT_EQ(tag, c.tag);
    }
  }
  // No third algorithm.
  handle_ptr h = aes(bytes(16));
  uint8_t buf[16] = {}, tag[16], nonce[13] = {};
  EXPECT_NE(crypt_mode(h.get(), 2, buf, buf, 16, tag, nonce, 2, 16), vesk_cipher_ok);
}

class ZfsCrypt : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    wrap_keys_clear();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    wrap_keys_clear();
    vesk_hostdisk_detach_all();
    vesk_env_unset("debug");
    vesk_errno = 0;
  }
};

// The hook on one block of the reference cases: a 12-byte nonce and tag,
// laid out as a pool of either byte order stores them.
TEST_F(ZfsCrypt, BlockHookChecksTheTag)
{
  ASSERT_NE(vesk_zfs_decrypt, nullptr);
  for (auto &c : load_cases()) {
    if (c.nonce.size() != 12 || c.tag.size() != 12 || !c.aad.empty())
      continue;
    for (int little : {0, 1}) {
      SCOPED_TRACE(c.name + (little ? " little-endian" : " big-endian"));
      handle_ptr h = aes(c.key);
      uint8_t slot[16] = {}, mac[12];
      memcpy(slot + 4, c.nonce.data(), 12);
      memcpy(mac, c.tag.data(), 12);
      if (little) {
        for (int w = 0; w < 4; w++)
          vesk_put_le32(slot + 4 * w, vesk_be32(slot + 4 * w));
        for (int w = 0; w < 3; w++)
          vesk_put_le32(mac + 4 * w, vesk_be32(c.tag.data() + 4 * w));
      }
      uint64_t algo = c.mode == "ccm" ? 0 : 1;
      bytes buf = c.cipher;
      EXPECT_EQ(vesk_zfs_decrypt(h.get(), algo, slot, (char *) buf.data(), buf.size(), mac, little), 0)
          << vesk_errmsg;
      EXPECT_EQ(buf, c.plain);
      // One bit of the first tag word: the block is decrypted, then refused.
      buf = c.cipher;
      mac[little ? 3 : 0] ^= 0x80;
      EXPECT_EQ(vesk_zfs_decrypt(h.get(), algo, slot, (char *) buf.data(), buf.size(), mac, little),
                vesk_err_fs_invalid);
      EXPECT_STREQ(vesk_errmsg, "MAC verification failed");
      EXPECT_EQ(buf, c.plain);
      EXPECT_EQ(vesk_zfs_decrypt(nullptr, algo, slot, (char *) buf.data(), buf.size(), mac, little),
                vesk_err_denied);
      EXPECT_STREQ(vesk_errmsg, "no decryption key available");
      EXPECT_EQ(vesk_zfs_decrypt(h.get(), 7, slot, (char *) buf.data(), buf.size(), mac, little),
                vesk_err_denied);
      EXPECT_STREQ(vesk_errmsg, "access denied");
      vesk_errno = 0;
    }
  }
}

class ZfsCryptPool : public ZfsCrypt {
 protected:
  void SetUp() override
  {
    ZfsCrypt::SetUp();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("zfs/gen-crypt-0.img.zst").c_str()), 0);
    std::istringstream in(vesk_fixture_text("zfs/gen-crypt.files"));
    std::string line;
    while (std::getline(in, line)) {
      auto f = vesk_split_tabs(line);
      if (f[0] == "file")
        sha[f[1]] = f[3];
    }
  }
  // zfskey with the words given; its result.
  int zfskey(std::vector<std::string> words)
  {
    vesk_command *cmd = vesk_command_find("zfskey");
    EXPECT_NE(cmd, nullptr);
    std::vector<char *> argv;
    for (auto &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    vesk_errno = 0;
    return cmd->func(cmd, (int) words.size(), argv.data());
  }
  // The file's SHA-256, or "error N: message".
  std::string read(const std::string &path)
  {
    vesk_errno = 0;
    vesk_file *f = vesk_file_open(("(hd0)" + path).c_str(), 0);
    if (!f)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    vesk_test_sha256 h;
    std::vector<char> buf(7000);
    vesk_ssize_t r;
    while ((r = vesk_file_read(f, buf.data(), buf.size())) > 0)
      h.update(buf.data(), (size_t) r);
    vesk_file_close(f);
    if (r < 0)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    return h.hex();
  }
  std::map<std::string, std::string> sha;
};

TEST_F(ZfsCryptPool, WithoutKeysBlocksStayClosed)
{
  EXPECT_EQ(read("/@/sub/data"), sha["/@/sub/data"]);
  for (const char *p : {"/raw/@/secret", "/pass/@/secret", "/two/@/old"})
    EXPECT_EQ(read(p), "error 30: no decryption key available") << p;
  // Without the module the blocks cannot be read at all.
  vesk_zfscrypt_fini();
  EXPECT_EQ(read("/raw/@/secret"), "error 9: module `zfscrypt' isn't loaded");
  vesk_zfscrypt_init();
}

TEST_F(ZfsCryptPool, RawHexAndPassphraseKeys)
{
  struct key_case {
    std::vector<std::string> words;
    const char *opens;   // the dataset file this key opens, or null
  };
  const key_case cases[] = {
    {{"-r", "(hd0)/@/keys/wrong.key"}, nullptr},
    {{"-p", "(hd0)/@/keys/raw.key"}, nullptr},  // the same bytes taken as a passphrase
    {{"-p", "(hd0)/@/keys/pass-nl.txt"}, nullptr},  // the line feed is part of it
    {{"-r", "(hd0)/@/keys/raw40.key"}, "/raw/@/secret"},  // its first 32 bytes
    {{"-h", "(hd0)/@/keys/raw.hex"}, "/raw/@/secret"},
    {{"(hd0)/@/keys/raw.key"}, "/raw/@/secret"},  // a file is raw unless -p
    {{"-p", "(hd0)/@/keys/pass.txt"}, "/pass/@/secret"},
    {{"-r", "(hd0)/@/keys/two.key"}, "/two/@/old"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.words.back() + " " + c.words.front());
    wrap_keys_clear();
    EXPECT_EQ(zfskey(c.words), 0) << vesk_errmsg;
    for (const char *p : {"/raw/@/secret", "/pass/@/secret", "/two/@/old"}) {
      bool want = c.opens && std::string(c.opens) == p;
      EXPECT_EQ(read(p), want ? sha[p] : "error 30: no decryption key available") << p;
    }
  }
  // Both keys of the key chain: each block takes the one of its birth.
  EXPECT_EQ(read("/two/@/new"), sha["/two/@/new"]);
}

TEST_F(ZfsCryptPool, OlderKeyFitsAfterNewerFails)
{
  ASSERT_EQ(zfskey({"-r", "(hd0)/@/keys/raw.key"}), 0);
  ASSERT_EQ(zfskey({"-r", "(hd0)/@/keys/wrong.key"}), 0);
  vesk_env_set("debug", "zfs");
  vesk_console_capture out;
  EXPECT_EQ(read("/raw/@/secret"), sha["/raw/@/secret"]);
  vesk_env_unset("debug");
  EXPECT_NE(out.take().find("key loading failed\n"), std::string::npos);
}

TEST_F(ZfsCryptPool, PassphraseAtThePrompt)
{
  vesk_unlock_test::feed_stdin("correct horse battery staple\n");
  vesk_console_capture out;
  EXPECT_EQ(zfskey({}), 0) << vesk_errmsg;
  EXPECT_NE(out.take().find("Enter ZFS password: "), std::string::npos);
  EXPECT_EQ(read("/pass/@/secret"), sha["/pass/@/secret"]);
  // A raw key at the prompt needs -r: the typed text is not it.
  wrap_keys_clear();
  vesk_unlock_test::feed_stdin("correct horse battery staple\n");
  EXPECT_EQ(zfskey({"-r"}), 0);
  EXPECT_EQ(read("/pass/@/secret"), "error 30: no decryption key available");
}

// As a user runs it: the passphrase typed at zfskey's prompt unlocks the
// dataset that cat reads in the same invocation. Standard output holds
// exactly the file's bytes; the prompt goes to standard error.
TEST_F(ZfsCryptPool, ShellCatAfterPromptIsByteExact)
{
  const std::string err = std::string(VESK_BINARY_DIR) + "/zfskey-shell-" +
                          std::to_string(getpid()) + ".err";
  int status = -1;
  std::string out = vesk_test_run("printf 'correct horse battery staple\\n' | " +
                                      vesk_build_program("vesk-shell") + " -d hd0='" +
                                      vesk_fixture_image("zfs/gen-crypt-0.img.zst") +
                                      "' -c zfskey -c 'cat (hd0)/pass/@/secret' 2>'" + err + "'",
                                  &status);
  std::ifstream in(err);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  std::remove(err.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  ASSERT_EQ(out.size(), 10000u) << said;
  vesk_test_sha256 h;
  h.update(out.data(), out.size());
  EXPECT_EQ(h.hex(), sha["/pass/@/secret"]);
  EXPECT_NE(said.find("Enter ZFS password: "), std::string::npos) << said;
}

TEST_F(ZfsCryptPool, KeyFileMissing)
{
  EXPECT_EQ(zfskey({"(hd0)/@/keys/none"}), vesk_err_not_found);
  EXPECT_STREQ(vesk_errmsg, "file `/@/keys/none' not found");
}

}  // namespace
