// Reordering, wrapping, positions, mirroring and Arabic joining: spot
// checks against fribidi (package libfribidi-bin) on plain texts, and the
// cases the layer's own rules decide.
#include <gtest/gtest.h>

#include <vesk/charset.h>
#include <vesk/mm.h>
#include <vesk/unicode.h>

#include "../fixtures/run.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using codes = std::vector<uint32_t>;

codes utf8(const std::string &s)
{
  codes out(s.size() + 1);
  size_t n = vesk_utf8_to_ucs4(out.data(), out.size(), (const uint8_t *) s.data(), s.size(), nullptr);
  out.resize(n);
  return out;
}

struct glyph_view {
  uint32_t base;
  unsigned level, attributes, ncomb;
  size_t orig_pos;
};

struct visual {
  std::vector<glyph_view> glyphs;
  vesk_ssize_t result;
  // The bases as text (for readable expectations): U+000A as '|'.
  std::string bases() const
  {
    std::string s;
    for (auto &g : glyphs) {
      uint8_t buf[5];
      uint32_t c = g.base == '\n' ? '|' : g.base;
      s.append((char *) buf, vesk_ucs4_to_utf8(&c, 1, buf, sizeof buf));
    }
    return s;
  }
  std::vector<size_t> order() const
  {
    std::vector<size_t> v;
    for (auto &g : glyphs)
      v.push_back(g.orig_pos);
    return v;
  }
};

vesk_ssize_t unit_width(const vesk_unicode_glyph *, void *)
{
  return 1;
}

visual reorder(const codes &text, vesk_ssize_t max_width = 0, size_t start_width = 0,
               uint32_t contchar = 0, std::vector<vesk_term_pos> *pos = nullptr,
               vesk_bidi_width_fn width = nullptr)
{
  vesk_unicode_glyph *out = nullptr;
  visual v;
  v.result = vesk_bidi_logical_to_visual(text.data(), text.size(), &out, width, nullptr,
                                         max_width, start_width, contchar,
                                         pos ? pos->data() : nullptr, 0);
  for (vesk_ssize_t i = 0; i < v.result; i++) {
    v.glyphs.push_back({out[i].base, out[i].bidi_level, out[i].attributes, out[i].ncomb,
                        out[i].orig_pos});
    vesk_unicode_destroy_glyph(&out[i]);
  }
  vesk_free(out);
  return v;
}

// fribidi's visual-to-logical map and levels for one line of text.
bool fribidi(const std::string &text, std::vector<size_t> *order, std::vector<unsigned> *levels)
{
  char path[] = "/tmp/vesk-bidi-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return false;
  if (write(fd, text.data(), text.size()) != (ssize_t) text.size() || write(fd, "\n", 1) != 1) {
    close(fd);
    return false;
  }
  close(fd);
  int status;
  std::string out = vesk_test_run(std::string("fribidi --nopad --nobreak --novisual --vtol --levels ") + path, &status);
  unlink(path);
  if (status != 0)
    return false;
  std::istringstream lines(out);
  std::string vtol, lv;
  std::getline(lines, vtol);
  std::getline(lines, lv);
  std::istringstream a(vtol), b(lv);
  size_t x;
  while (a >> x)
    order->push_back(x);
  unsigned y;
  while (b >> y)
    levels->push_back(y);
  return true;
}

TEST(Bidi, PlainTextsAsFribidiOrdersThem)
{
  const char *texts[] = {
      "abc אבג 123",
      "אבג abc 123",
      "שלום world, how are you",
      "שלום עולם 2024 and 7 days",
      "مرحبا 12 world",
      "نص عربي ١٢٣ مع أرقام",
      "a - b! שורה? עברית. end",
      "קוד 12 ו 34 מספרים",
      "mixed עברית English עוד",
      "٣٤ ١٢ abc و",
      "12 34 אב",
      "first.שני!third",
  };
  for (const char *text : texts) {
    std::vector<size_t> order;
    std::vector<unsigned> levels;
    ASSERT_TRUE(fribidi(text, &order, &levels)) << "fribidi (libfribidi-bin) is needed";
    visual v = reorder(utf8(text));
    EXPECT_EQ(v.order(), order) << text;
    std::vector<unsigned> ours(levels.size());
    for (auto &g : v.glyphs)
      if (g.orig_pos < ours.size())
        ours[g.orig_pos] = g.level;
    EXPECT_EQ(ours, levels) << text;
  }
}

TEST(Bidi, LeftToRightTextKeepsLogicalOrder)
{
  // LRE, LRO, PDF, a BN (soft hyphen) and a tag character: none shows.
  codes text = {'a', 'b', 0x202A, 'c', '1', 0x202C, 0x202D, 'd', 0x202C, 0xAD, 0xE0041, 'e'};
  visual v = reorder(text);
  EXPECT_EQ(v.bases(), "abc1de");
  for (auto &g : v.glyphs)
    EXPECT_EQ(g.level, 0u);
}

TEST(Bidi, DigitsAfterHebrewStayLeftToRight)
{
  visual v = reorder(utf8("אבג 123"));
  EXPECT_EQ(v.bases(), "123 גבא");
}

TEST(Bidi, EmbeddingLevelsAndOverflow)
{
  // RLE at level 0 gives 1; LRE there gives 2.
  visual v = reorder({'x', 0x202B, 0x05D0, 0x202A, 'a'});
  ASSERT_EQ(v.bases(), "xaא");
  EXPECT_EQ(v.glyphs[1].level, 2u);
  EXPECT_EQ(v.glyphs[2].level, 1u);

  // Pushes up to level 61; the next one does not fit and is only
  // counted, and its PDF takes the count back instead of popping.
  codes deep;
  for (int i = 0; i < 61; i++)
    deep.push_back(i % 2 ? 0x202A : 0x202B);  // RLE, LRE, ... ends at 61
  deep.insert(deep.end(), {0x202A, 'x', 0x202C, 'y', 0x202C, 'z'});
  v = reorder(deep);
  ASSERT_EQ(v.glyphs.size(), 3u);
  std::map<uint32_t, unsigned> level;
  for (auto &g : v.glyphs)
    level[g.base] = g.level;
  EXPECT_EQ(level['x'], 62u);  // L at 61
  EXPECT_EQ(level['y'], 62u);  // still at 61
  EXPECT_EQ(level['z'], 60u);  // popped to 60
}

TEST(Bidi, MirroringAtOddLevelsOnly)
{
  // Between Hebrew letters in a right-to-left paragraph: mirrored.
  visual v = reorder({0x05D0, '(', 0x05D1});
  ASSERT_EQ(v.bases(), "ב(א");
  EXPECT_EQ(v.glyphs[1].attributes & VESK_UNICODE_GLYPH_ATTRIBUTE_MIRROR, 1u);
  EXPECT_EQ(v.glyphs[1].level, 1u);
  // Latin text embedded in a right-to-left paragraph sits at level 2 and
  // is shown left to right: its "(" stays as it is.
  v = reorder({0x05D0, ' ', 0x202A, 'a', '(', 'b', 0x202C});
  ASSERT_EQ(v.bases(), "a(b א");
  EXPECT_EQ(v.glyphs[1].level, 2u);
  EXPECT_EQ(v.glyphs[1].attributes & VESK_UNICODE_GLYPH_ATTRIBUTE_MIRROR, 0u);
}

TEST(Bidi, DirectionMarksShowOnlyWithMarks)
{
  visual v = reorder({'a', 0x200E, 'b', 0x200F, 0x0301, 'c'});
  EXPECT_EQ(v.bases(), "ab\u200Fc");
  EXPECT_EQ(v.glyphs[2].ncomb, 1u);
}

TEST(Bidi, WrappingAtBlanks)
{
  visual v = reorder(utf8("abc def"), 5, 0, 0x2192, nullptr, unit_width);
  EXPECT_EQ(v.bases(), "abc→|def");
  v = reorder(utf8("abc def"), 5, 0, 0, nullptr, unit_width);
  EXPECT_EQ(v.bases(), "abc|def");
  // A word wider than the line is cut at the width.
  v = reorder(utf8("abcdefg"), 3, 0, 0, nullptr, unit_width);
  EXPECT_EQ(v.bases(), "abc|def|g");
  // A prompt 3 wide and a 9-wide word in a 10-wide line: the word starts
  // the next line.
  v = reorder(utf8("abcdefghi"), 10, 3, '>', nullptr, unit_width);
  EXPECT_EQ(v.bases(), ">|abcdefghi");
  // No room at all on the first line.
  v = reorder(utf8("ab"), 4, 4, 0, nullptr, unit_width);
  EXPECT_EQ(v.bases(), "|ab");
  // Without a width function nothing is ever too wide.
  v = reorder(utf8("abc def"), 2);
  EXPECT_EQ(v.bases(), "abc def");
}

TEST(Bidi, WrappedRightToLeftLinesReorderSeparately)
{
  visual v = reorder(utf8("אבג דהו"), 5, 0, 0, nullptr, unit_width);
  EXPECT_EQ(v.bases(), "גבא|והד");
}

TEST(Bidi, Positions)
{
  std::vector<vesk_term_pos> pos(8);
  reorder(utf8("ab cd"), 0, 0, 0, &pos, unit_width);
  for (size_t i = 0; i <= 5; i++) {
    if (i == 5) {
      EXPECT_TRUE(pos[i].valid);
      EXPECT_EQ(pos[i].x, 5u);  // after the last glyph
      continue;
    }
    EXPECT_EQ(pos[i].x, i) << i;
    EXPECT_EQ(pos[i].y, 0u) << i;
  }
  // Reversed runs mirror x: the Hebrew word's first letter is drawn last.
  pos.assign(8, {});
  reorder(utf8("אבג"), 0, 0, 0, &pos, unit_width);
  EXPECT_EQ(pos[0].x, 2u);
  EXPECT_EQ(pos[1].x, 1u);
  EXPECT_EQ(pos[2].x, 0u);
  EXPECT_EQ(pos[3].x, 3u);
  // After a wrap the first glyph of the next line is at x 0 on line 1.
  pos.assign(8, {});
  reorder(utf8("abc def"), 5, 0, 0, &pos, unit_width);
  EXPECT_EQ(pos[4].x, 0u);
  EXPECT_EQ(pos[4].y, 1u);
  EXPECT_EQ(pos[7].y, 1u);
  EXPECT_EQ(pos[7].x, 3u);
  // Later paragraphs count indexes and lines from their own start.
  pos.assign(8, {});
  visual v = reorder(utf8("ab\nxyz"), 0, 0, 0, &pos, unit_width);
  EXPECT_EQ(v.bases(), "ab|xyz");
  EXPECT_EQ(pos[2].x, 2u);  // 'z', index 2 of its paragraph
  EXPECT_EQ(pos[2].y, 0u);
  EXPECT_EQ(pos[6].x, 3u);
}

TEST(Bidi, ArabicJoiningAndItsControls)
{
  // BEH ALEF: BEH joins on its left side to ALEF (initial form), ALEF on
  // its right side (final form). Visual order: ALEF, BEH.
  visual v = reorder({0x0628, 0x0627});
  ASSERT_EQ(v.glyphs.size(), 2u);
  uint8_t alef = (uint8_t) v.glyphs[0].attributes, beh = (uint8_t) v.glyphs[1].attributes;
  EXPECT_EQ(vesk_unicode_shape_code(0x0628, beh), 0xFE91u);
  EXPECT_EQ(vesk_unicode_shape_code(0x0627, alef), 0xFE8Eu);

  // ZWJ forces both sides joined even where letters would not join; ZWNJ
  // forces them apart. Neither makes a glyph.
  const uint8_t lj = VESK_UNICODE_GLYPH_ATTRIBUTE_LEFT_JOINED,
                rj = VESK_UNICODE_GLYPH_ATTRIBUTE_RIGHT_JOINED;
  v = reorder({0x0627, 0x200D, 0x0628});
  ASSERT_EQ(v.glyphs.size(), 2u);
  // Visual: BEH, ALEF. ALEF (logically first) joined towards BEH on its
  // left, BEH joined on its right.
  EXPECT_TRUE(v.glyphs[1].attributes & lj);
  EXPECT_TRUE(v.glyphs[0].attributes & rj);
  v = reorder({0x0628, 0x200C, 0x0628});
  ASSERT_EQ(v.glyphs.size(), 2u);
  EXPECT_FALSE(v.glyphs[1].attributes & lj);
  EXPECT_FALSE(v.glyphs[0].attributes & rj);
  EXPECT_EQ(vesk_unicode_shape_code(0x0628, (uint8_t) v.glyphs[0].attributes), 0xFE8Fu);
}

TEST(Bidi, ShapeAndMirrorTables)
{
  const uint8_t lj = VESK_UNICODE_GLYPH_ATTRIBUTE_LEFT_JOINED,
                rj = VESK_UNICODE_GLYPH_ATTRIBUTE_RIGHT_JOINED;
  EXPECT_EQ(vesk_unicode_shape_code(0x0628, lj), 0xFE91u);
  EXPECT_EQ(vesk_unicode_shape_code(0x0628, 0), 0xFE8Fu);
  EXPECT_EQ(vesk_unicode_shape_code(0x0628, rj), 0xFE90u);
  EXPECT_EQ(vesk_unicode_shape_code(0x0628, lj | rj), 0xFE92u);
  EXPECT_EQ(vesk_unicode_shape_code(0x0627, lj | rj), 0x0627u);  // no medial form
  EXPECT_EQ(vesk_unicode_shape_code(0x0644, lj), 0xFEDFu);
  EXPECT_EQ(vesk_unicode_shape_code('a', lj), (uint32_t) 'a');
  EXPECT_EQ(vesk_unicode_mirror_code(0x41), 0x41u);
  EXPECT_EQ(vesk_unicode_mirror_code('('), (uint32_t) ')');
  EXPECT_EQ(vesk_unicode_mirror_code(')'), (uint32_t) '(');
  EXPECT_EQ(vesk_unicode_mirror_code('<'), (uint32_t) '>');
  EXPECT_EQ(vesk_unicode_mirror_code('['), (uint32_t) ']');
  uint32_t largest = 0;
  for (const vesk_unicode_bidi_pair *p = vesk_unicode_bidi_pairs; p->key; p++) {
    EXPECT_EQ(vesk_unicode_mirror_code(p->replace), p->key) << std::hex << p->key;
    largest = std::max({largest, p->key, p->replace});
  }
  EXPECT_EQ(largest, 0xFF63u);
  const vesk_unicode_arabic_shape *s = vesk_unicode_arabic_shapes;
  EXPECT_EQ(s->code, 0x0621u);
  while (s[1].code)
    s++;
  EXPECT_EQ(s->code, 0x06D3u);
}

TEST(Bidi, EmptyAndLineFeedsOnly)
{
  visual v = reorder({});
  EXPECT_EQ(v.result, 0);
  v = reorder({'\n', '\n'});
  EXPECT_EQ(v.bases(), "||");
}

}  // namespace
