// UTF-8 and UCS-4 conversion: tables of malformed input with the "?" each
// sequence becomes, the encoder's room and surrogate rules, and every code
// point's encoding against Python's.
#include <gtest/gtest.h>

#include <vesk/charset.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../fixtures/run.h"
#include "../fixtures/sha256.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using codes = std::vector<uint32_t>;
using bytes = std::vector<uint8_t>;

codes decode(const bytes &in, size_t *consumed = nullptr, size_t limit = 64)
{
  codes out(limit, 0xDEADBEEF);
  const uint8_t *end = nullptr;
  size_t n = vesk_utf8_to_ucs4(out.data(), out.size(), in.data(), in.size(), &end);
  if (consumed)
    *consumed = (size_t) (end - in.data());
  out.resize(n);
  return out;
}

TEST(Utf8Decode, MalformedSequences)
{
  struct row {
    bytes in;
    codes out;
    size_t consumed;
  } rows[] = {
      {{0x41, 0xC3, 0xA9}, {0x41, 0xE9}, 3},
      {{0xF0, 0x9F, 0x98, 0x80}, {0x1F600}, 4},
      // An overlong form: the second byte is refused and read again as a
      // stray continuation byte, and so is the third.
      {{0xE0, 0x80, 0x80}, {'?', '?', '?'}, 3},
      {{0xE0, 0x41}, {'?', 0x41}, 2},
      {{0xC0, 0xAF}, {'?', '?'}, 2},
      {{0xC1, 0x81, 0x42}, {'?', '?', 0x42}, 3},
      {{0xF0, 0x8F, 0xBF, 0xBF}, {'?', '?', '?', '?'}, 4},
      {{0xE0, 0x9F, 0xBF}, {'?', '?', '?'}, 3},
      {{0xE1, 0x80, 0x41}, {'?', 0x41}, 3},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, {'?', '?', '?', '?', '?'}, 5},
      {{0xFF, 0x41}, {'?', 0x41}, 2},
      // Encoded surrogates and values past U+10FFFF pass the decoder.
      {{0xED, 0xA0, 0x80}, {0xD800}, 3},
      {{0xF4, 0x90, 0x80, 0x80}, {0x110000}, 4},
      {{0xF7, 0xBF, 0xBF, 0xBF}, {0x1FFFFF}, 4},
      // A sequence the source ends in the middle of gives nothing.
      {{0x41, 0xE2, 0x82}, {0x41}, 3},
      // The first NUL ends decoding; it is consumed but not stored.
      {{0x41, 0x00, 0x42}, {0x41}, 2},
      {{0xE2, 0x00, 0x42}, {'?'}, 2},
  };
  for (const row &r : rows) {
    size_t consumed;
    EXPECT_EQ(decode(r.in, &consumed), r.out) << testing::PrintToString(r.in);
    EXPECT_EQ(consumed, r.consumed) << testing::PrintToString(r.in);
  }
}

TEST(Utf8Decode, DestinationLimitAndAllocation)
{
  size_t consumed;
  EXPECT_EQ(decode({0x41, 0x42, 0x43}, &consumed, 2), (codes{0x41, 0x42}));
  EXPECT_EQ(consumed, 2u);

  uint32_t *out = nullptr, *end = nullptr;
  EXPECT_EQ(vesk_utf8_to_ucs4_alloc("", &out, &end), 0);
  EXPECT_EQ(end, out);
  vesk_free(out);
  EXPECT_EQ(vesk_utf8_to_ucs4_alloc("a\xC3\xA9\xE0\x80z", &out, &end), 5);
  EXPECT_EQ(codes(out, end), (codes{'a', 0xE9, '?', '?', 'z'}));
  vesk_free(out);
}

TEST(Utf8Encode, RoomSurrogatesAndCounting)
{
  uint8_t buf[8];
  struct row {
    uint32_t code;
    size_t room;
    vesk_ssize_t result;
    bytes out;
  } rows[] = {
      {0x41, 1, 1, {0x41}},
      {0x41, 0, -2, {}},
      {0xE9, 1, -2, {}},
      {0xE9, 2, 2, {0xC3, 0xA9}},
      {0x20AC, 2, -2, {}},
      {0x20AC, 3, 3, {0xE2, 0x82, 0xAC}},
      {0xD800, 0, -2, {}},
      {0xDFFF, 2, -1, {}},  // a surrogate, before any room test
      {0xFFFF, 3, 3, {0xEF, 0xBF, 0xBF}},
      {0x1F600, 3, -2, {}},
      {0x10FFFF, 4, 4, {0xF4, 0x8F, 0xBF, 0xBF}},
      {0x1FFFFF, 4, 4, {0xF7, 0xBF, 0xBF, 0xBF}},
      {0x200000, 8, -1, {}},
      {0xFFFFFFFF, 8, -1, {}},
  };
  for (const row &r : rows) {
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(vesk_encode_utf8_character(buf, buf + r.room, r.code), r.result) << std::hex << r.code;
    size_t n = r.result > 0 ? (size_t) r.result : 0;
    EXPECT_EQ(bytes(buf, buf + n), r.out) << std::hex << r.code;
    EXPECT_EQ(buf[n], 0xAA) << std::hex << r.code;
  }

  // Four bytes of room hold three and the NUL: U+1F600 needs five.
  uint32_t smile = 0x1F600;
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(vesk_ucs4_to_utf8(&smile, 1, buf, 4), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(vesk_ucs4_to_utf8(&smile, 1, buf, 5), 4u);
  EXPECT_EQ(bytes(buf, buf + 5), (bytes{0xF0, 0x9F, 0x98, 0x80, 0}));

  codes mixed = {'a', 0xD801, 0xE9, 0x20AC, 0x1F600, 0x300000};
  EXPECT_EQ(vesk_get_num_of_utf8_bytes(mixed.data(), mixed.size()), 1u + 1 + 2 + 3 + 4 + 1);
  char *text = vesk_ucs4_to_utf8_alloc(mixed.data(), mixed.size());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "a?\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80?");
  vesk_free(text);
  // Room for the NUL only.
  EXPECT_EQ(vesk_ucs4_to_utf8(mixed.data(), mixed.size(), buf, 1), 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST(Utf8Valid, Rules)
{
  struct row {
    bytes in;
    int valid;
  } rows[] = {
      {{}, 1},
      {{0x41, 0xC3, 0xA9}, 1},
      {{0xED, 0xA0, 0x80}, 1},        // an encoded surrogate
      {{0x41, 0xE2, 0x82}, 1},        // a truncated last sequence
      {{0xF4, 0x8F, 0xBF, 0xBF}, 1},  // U+10FFFF
      {{0xF4, 0x90, 0x80, 0x80}, 0},  // above it
      {{0x80}, 0},
      {{0x41, 0xBF}, 0},
      {{0xE0, 0x80, 0x80}, 0},
      {{0xC0, 0x80}, 0},
      {{0x41, 0x00, 0xFF}, 1},        // the NUL ends the scan
  };
  for (const row &r : rows)
    EXPECT_EQ(vesk_is_valid_utf8(r.in.data(), r.in.size()), r.valid) << testing::PrintToString(r.in);
  EXPECT_EQ(vesk_is_valid_utf8((const uint8_t *) "ok\xC3\xA9", SIZE_MAX), 1);
  EXPECT_EQ(vesk_is_valid_utf8((const uint8_t *) "\xF5\x80\x80\x80", SIZE_MAX), 0);
}

// Every code point but the surrogates, encoded one after another, hashes
// as Python's encoding does; and each decodes back to itself.
TEST(Utf8RoundTrip, EveryCodePointAsPythonEncodesIt)
{
  int status;
  std::string want = vesk_test_python(
      "import hashlib\n"
      "h = hashlib.sha256()\n"
      "for c in range(0x110000):\n"
      "    if not 0xD800 <= c <= 0xDFFF:\n"
      "        h.update(chr(c).encode('utf-8'))\n"
      "print(h.hexdigest())\n",
      &status);
  ASSERT_EQ(status, 0);
  vesk_test_sha256 h;
  size_t wrong = 0;
  for (uint32_t c = 0; c < 0x110000; c++) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    uint8_t buf[5];
    vesk_ssize_t n = vesk_encode_utf8_character(buf, buf + 4, c);
    ASSERT_GT(n, 0) << c;
    h.update(buf, (size_t) n);
    uint32_t back = 0xFFFFFFFF;
    if (vesk_utf8_to_ucs4(&back, 1, buf, (size_t) n, nullptr) != (c ? 1u : 0u) || (c && back != c))
      wrong++;
  }
  EXPECT_EQ(h.hex() + "\n", want);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
