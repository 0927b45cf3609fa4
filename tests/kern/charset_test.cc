/*
 * Converts UTF-16 code units to UTF-8 and checks the bytes against a table. The table covers lone
 * surrogates, which come out as '?', and a high surrogate at the very end, which comes out as
 * nothing.
 */
#include <gtest/gtest.h>

#include <vesk/charset.h>

#include <string>
#include <vector>

namespace {

TEST(Utf16ToUtf8, Table)
{
  struct {
    std::vector<uint16_t> in;
    std::string out;
  } cases[] = {
    {{'a', 'b'}, "ab"},
    {{0xE9}, "\xC3\xA9"},
    {{0x20AC}, "\xE2\x82\xAC"},
    {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // surrogate pair
    {{0xDE00, 'x'}, "?x"},                    // lone low surrogate
    {{0xD83D, 'x'}, "?x"},                    // high surrogate, then another unit
    {{0xD83D, 0xD83D, 0xDE00}, "?\xF0\x9F\x98\x80"},
    {{'x', 0xD83D}, "x"},                     // high surrogate last: nothing
    {{0xFFFF}, "\xEF\xBF\xBF"},
    {{}, ""},
  };
  for (auto &c : cases) {
    // 64 bytes is enough here: no case in the table has more than three units, so no output
    // exceeds nine bytes.
    uint8_t buf[64];
    uint8_t *end = vesk_utf16_to_utf8(buf, c.in.data(), c.in.size());
    EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), c.out);
    // Three bytes per unit is the upper bound: a BMP unit gives at most 3 bytes, and a surrogate
    // pair gives 4 bytes for 2 units.
    EXPECT_LE((size_t) (end - buf), 3 * c.in.size());
  }
}

}  // namespace
