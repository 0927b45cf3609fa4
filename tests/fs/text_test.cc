// Names stored as UTF-16 in either byte order, or as Latin-1, as UTF-8:
// each case converted in both orders and as a new text, into a buffer of
// exactly the worst-case room (the sanitizers see any byte past it). And
// UTF-8 names as UTF-16 units, for lookups that compare them so.
#include <gtest/gtest.h>

#include "../../fs/text.h"

#include <string>
#include <vector>

namespace {

using namespace vesk_fs_internal;

std::string convert(const std::vector<uint16_t> &units, utf16_order order, text_end end)
{
  std::vector<uint8_t> raw;
  for (uint16_t u : units) {
    uint8_t lo = (uint8_t) u, hi = (uint8_t) (u >> 8);
    if (order == utf16_order::big)
      raw.insert(raw.end(), {hi, lo});
    else
      raw.insert(raw.end(), {lo, hi});
  }
  std::vector<char> out(utf8_room_utf16(units.size()) + 1, 'x');
  char *stop = utf16_to_utf8(out.data(), raw.data(), units.size(), order, end);
  EXPECT_EQ(*stop, '\0');
  std::string got(out.data(), stop);
  char *text = utf16_text(raw.data(), units.size(), order, end);
  EXPECT_EQ(std::string(text, text + got.size()), got);
  vesk_free(text);
  return got;
}

TEST(Utf16Text, Table)
{
  struct {
    const char *what;
    std::vector<uint16_t> units;
    std::string whole;   // text_end::whole
    std::string at_nul;  // text_end::at_nul
  } cases[] = {
    {"ASCII", {'a', 'B', '1'}, "aB1", "aB1"},
    {"two and three bytes", {0xE9, 0x20AC, 0xFFFF}, "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF",
     "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
    {"surrogate pair", {'a', 0xD83D, 0xDE00, 'b'}, "a\xF0\x9F\x98\x80" "b",
     "a\xF0\x9F\x98\x80" "b"},
    {"lone low surrogate", {'a', 0xDC00, 'b'}, "a?b", "a?b"},
    {"high surrogate before a plain unit", {0xD800, 'b'}, "?b", "?b"},
    {"high surrogate before a high one", {0xD800, 0xD801, 0xDC01}, "?\xF0\x90\x90\x81",
     "?\xF0\x90\x90\x81"},
    {"high surrogate last", {'a', 0xDBFF}, "a", "a"},
    // A zero unit is a NUL in the text; at_nul ends the units there, so a
    // high surrogate before it is the last unit.
    {"zero unit", {'a', 0, 'b'}, std::string("a\0b", 3), "a"},
    {"high surrogate then zero", {'a', 0xD800, 0, 'b'}, std::string("a?\0b", 4), "a"},
    {"empty", {}, "", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto order : {utf16_order::little, utf16_order::big}) {
      EXPECT_EQ(convert(c.units, order, text_end::whole), c.whole);
      EXPECT_EQ(convert(c.units, order, text_end::at_nul), c.at_nul);
    }
  }
}

// Long names go through the converter in pieces: a pair across a piece's
// end stays one character, and the worst case fills the room exactly.
TEST(Utf16Text, LongNames)
{
  for (size_t lead : {126, 127, 128, 255}) {
    SCOPED_TRACE(lead);
    std::vector<uint16_t> units(lead, 'x');
    units.insert(units.end(), {0xD83D, 0xDE00});
    EXPECT_EQ(convert(units, utf16_order::little, text_end::whole),
              std::string(lead, 'x') + "\xF0\x9F\x98\x80");
  }
  std::vector<uint16_t> widest(1000, 0x20AC);
  EXPECT_EQ(convert(widest, utf16_order::big, text_end::whole).size(), utf8_room_utf16(1000));
}

TEST(Latin1Text, Table)
{
  struct {
    const char *what;
    std::string in;
    std::string whole, at_nul;
  } cases[] = {
    {"ASCII", "abc", "abc", "abc"},
    {"high bytes", "\xE9t\xE9\xFF\x80", "\xC3\xA9t\xC3\xA9\xC3\xBF\xC2\x80",
     "\xC3\xA9t\xC3\xA9\xC3\xBF\xC2\x80"},
    {"NUL inside", std::string("a\0\xE9", 3), std::string("a\0\xC3\xA9", 4), "a"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto end : {text_end::whole, text_end::at_nul}) {
      std::vector<char> out(utf8_room_latin1(c.in.size()) + 1, 'x');
      char *stop = latin1_to_utf8(out.data(), (const uint8_t *) c.in.data(), c.in.size(), end);
      EXPECT_EQ(std::string(out.data(), stop), end == text_end::whole ? c.whole : c.at_nul);
      char *text = latin1_text((const uint8_t *) c.in.data(), c.in.size(), end);
      EXPECT_EQ(std::string(text, text + (stop - out.data())), std::string(out.data(), stop));
      vesk_free(text);
    }
  }
  std::string widest(500, '\xFF');
  std::vector<char> out(utf8_room_latin1(widest.size()) + 1);
  EXPECT_EQ((size_t) (latin1_to_utf8(out.data(), (const uint8_t *) widest.data(), 500) - out.data()),
            utf8_room_latin1(500));
}

TEST(Utf8ToUtf16, Table)
{
  struct {
    const char *what;
    std::string in;
    size_t room;
    std::vector<uint16_t> units;  // empty with `overflows`
    bool overflows;
  } cases[] = {
    {"ASCII", "aB1", 3, {'a', 'B', '1'}, false},
    {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", 2, {0xE9, 0x20AC}, false},
    {"a pair for a code point past the plane", "a\xF0\x9F\x98\x80", 3, {'a', 0xD83D, 0xDE00},
     false},
    {"a stray byte", "a\x80z", 3, {'a', '?', 'z'}, false},
    {"a sequence cut short", "a\xE2\x82", 2, {'a', '?'}, false},
    {"one unit too many", "abcd", 3, {}, true},
    {"a pair past the room", "ab\xF0\x9F\x98\x80", 3, {}, true},
    {"empty", "", 0, {}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> out(c.room + 1, 0x5555);
    size_t n = utf8_to_utf16(out.data(), c.room, c.in.c_str());
    if (c.overflows) {
      EXPECT_EQ(n, c.room + 1);
    } else {
      ASSERT_EQ(n, c.units.size());
      EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + (long) n), c.units);
    }
    EXPECT_EQ(out[c.room], 0x5555) << "written past the room";
  }
}

}  // namespace
