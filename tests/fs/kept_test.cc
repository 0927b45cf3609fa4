// What drivers keep across mounts (fs/kept.h): served only for the same
// key and the same bytes, within its byte budget, the least recently used
// going first unless a mount holds it.
#include <gtest/gtest.h>

#include "../../fs/kept.h"

#include <string>

namespace {

using vesk_fs_internal::kept_results;

const uint8_t *u8(const std::string &s) { return (const uint8_t *) s.data(); }

// The result kept for key and raw bytes, or "-".
template <size_t N>
std::string found(kept_results<N> &k, const std::string &key, const std::string &raw)
{
  int i = k.find(key.data(), key.size(), u8(raw), raw.size());
  if (i < 0)
    return "-";
  size_t len;
  const uint8_t *r = k.result(i, &len);
  return std::string((const char *) r, len);
}

template <size_t N>
int keep(kept_results<N> &k, const std::string &key, const std::string &raw,
         const std::string &result)
{
  return k.keep(key.data(), key.size(), u8(raw), raw.size(), u8(result), result.size());
}

TEST(Kept, ServedOnlyForTheSameKeyAndBytes)
{
  kept_results<4> k(1000);
  ASSERT_GE(keep(k, "at 8", "raw bytes", "decoded"), 0);
  EXPECT_EQ(found(k, "at 8", "raw bytes"), "decoded");
  EXPECT_EQ(found(k, "at 8", "raw bytez"), "-");
  EXPECT_EQ(found(k, "at 9", "raw bytes"), "-");
  EXPECT_EQ(found(k, "at 8", "raw byte"), "-");
  // Another disk's bytes at the same place are kept beside them.
  ASSERT_GE(keep(k, "at 8", "other disk", "other"), 0);
  EXPECT_EQ(found(k, "at 8", "raw bytes"), "decoded");
  EXPECT_EQ(found(k, "at 8", "other disk"), "other");
  k.clear();
  EXPECT_EQ(found(k, "at 8", "raw bytes"), "-");
}

TEST(Kept, BudgetAndHeldResults)
{
  // Room for three results of 100 bytes (raw and result).
  kept_results<8> k(300);
  const std::string raw(60, 'r'), res(40, 'd');
  for (const char *key : {"a", "b", "c"})
    ASSERT_GE(keep(k, key, raw, res), 0);
  EXPECT_EQ(found(k, "a", raw), res);  // "a" used last, "b" least lately
  int held = k.find("c", 1, u8(raw), raw.size());
  ASSERT_GE(held, 0);
  k.pin(held);
  ASSERT_GE(keep(k, "d", raw, res), 0);
  EXPECT_EQ(found(k, "b", raw), "-");
  EXPECT_EQ(found(k, "c", raw), res);
  // Larger than the whole budget: not kept, nothing else lost.
  EXPECT_EQ(keep(k, "e", std::string(301, 'x'), ""), -1);
  EXPECT_EQ(found(k, "d", raw), res);
  // A held result outlives a clear; let go, it goes.
  k.clear();
  EXPECT_EQ(found(k, "c", raw), res);
  EXPECT_EQ(found(k, "d", raw), "-");
  k.unpin(held);
  k.clear();
  EXPECT_EQ(found(k, "c", raw), "-");
}

}  // namespace
