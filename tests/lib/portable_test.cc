// The switch VESK_PORTABLE: with it set, every run-time choice of a
// processor-specific path takes the portable one (our CRC-32C and Adler-32,
// libgcrypt's ciphers and digests); without it, the processor's own where
// it has one. ctest runs the suites on those paths a second time with the
// switch set (the tests named "portable.*"), so the portable code is
// checked on processors where it would otherwise never run.
#include <gtest/gtest.h>

#include <vesk/crypto.h>

#include "../../kern/portable.h"
#include "../../lib/adler32.h"
#include "../../lib/crc32c.h"

#include <gcrypt.h>

#include <cstdio>
#include <string>

namespace {

// The hardware features libgcrypt uses ("hwflist:a:b:...:"), "?" when it
// does not say.
std::string libgcrypt_features()
{
  char *config = gcry_get_config(0, "hwflist");
  if (!config)
    return "?";
  std::string line = config;
  gcry_free(config);
  if (line.rfind("hwflist:", 0) != 0)
    return "?";
  line.erase(0, 8);
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  return line;
}

TEST(FastPaths, FollowTheSwitch)
{
  vesk_gcry_init_all();
  const bool portable = vesk::portable_only();
  SCOPED_TRACE(portable ? "VESK_PORTABLE set" : "VESK_PORTABLE not set");
  EXPECT_EQ(vesk::crc32c::hardware_selected(), vesk::crc32c::hardware_available() && !portable);
  EXPECT_EQ(vesk::adler32::ssse3_selected(), vesk::adler32::ssse3_available() && !portable);

  // A digest through the registry starts libgcrypt the libraries' way.
  const vesk_md_spec *sha = vesk_crypto_lookup_md_by_name("sha256");
  ASSERT_NE(sha, nullptr);
  unsigned char out[VESK_CRYPTO_MAX_MDLEN];
  vesk_crypto_hash(sha, out, "abc", 3);
  EXPECT_EQ(out[0], 0xba);
  std::string features = libgcrypt_features();
  EXPECT_NE(features, "?");
  if (portable)
    EXPECT_EQ(features, "") << "libgcrypt still uses hardware features";
  else
    std::printf("libgcrypt uses: %s\n", features.c_str());
  vesk_gcry_fini_all();
}

}  // namespace
