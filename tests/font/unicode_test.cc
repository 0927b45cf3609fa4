// Unicode properties and clustering: every code point of the first two
// planes against the Unicode Character Database files of Debian's
// unicode-data (characters assigned in 6.0), the table's own telling rows,
// and the order of combining marks against Python's NFD where the two
// agree, with hand-made cases where they do not.
#include <gtest/gtest.h>

#include <vesk/mm.h>
#include <vesk/unicode.h>

#include "../fixtures/run.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *ucd = "/usr/share/unicode/";

// Splits each line of a database file at ';' after dropping '#' comments, and skips blank lines;
// spaces around each field are trimmed. Because the loop runs while pos <= size, a trailing ';'
// gives an empty last field.
std::vector<std::vector<std::string>> ucd_fields(const std::string &name)
{
  std::ifstream in(ucd + name);
  EXPECT_TRUE(in.good()) << ucd << name << " (package unicode-data)";
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos)
      continue;
    std::vector<std::string> f;
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t end = line.find(';', pos);
      if (end == std::string::npos)
        end = line.size();
      size_t a = line.find_first_not_of(' ', pos), b = line.find_last_not_of(' ', end - 1);
      f.push_back(a >= end || b == std::string::npos || b < a ? "" : line.substr(a, b - a + 1));
      pos = end + 1;
    }
    rows.push_back(std::move(f));
  }
  return rows;
}

// The four values the library reports for one code point, compared as a whole.
struct props {
  int bidi = 0, comb = 0, mirror = 0, join = 0;
  bool operator==(const props &o) const
  {
    return bidi == o.bidi && comb == o.comb && mirror == o.mirror && join == o.join;
  }
};

std::ostream &operator<<(std::ostream &o, const props &p)
{
  return o << "bidi " << p.bidi << " comb " << p.comb << " mirror " << p.mirror << " join "
           << p.join;
}

// What the database says of every code point below `limit`, for a text
// layer that knows Unicode 6.0.
std::vector<props> expected_props(uint32_t limit)
{
  // A class's index in this list is its number: L is 0, R 3, AL 4, NSM 13, BN 14. The defaults and
  // the table rows below use these numbers.
  const char *classes[] = {"L",  "LRE", "LRO", "R",  "AL",  "RLE", "RLO", "PDF", "EN", "ES",
                           "ET", "AN",  "CS",  "NSM", "BN", "B",   "S",   "WS",  "ON"};
  std::map<std::string, int> bidi;
  for (int i = 0; i < 19; i++)
    bidi[classes[i]] = i;

  // Only code points whose DerivedAge value is at most 6.0 count as assigned. The 6.01 bound keeps
  // a parsed "6.0" from being refused over a rounding error.
  std::vector<bool> assigned(limit);
  for (auto &f : ucd_fields("DerivedAge.txt")) {
    double age = std::stod(f[1]);
    if (age > 6.01)
      continue;
    size_t dots = f[0].find("..");
    uint32_t a = std::stoul(f[0].substr(0, dots), nullptr, 16);
    uint32_t b = dots == std::string::npos ? a : std::stoul(f[0].substr(dots + 2), nullptr, 16);
    for (uint32_t c = a; c <= b && c < limit; c++)
      assigned[c] = true;
  }

  // Every unassigned code point outside the blocks below stays all zero, which is bidi class L.
  std::vector<props> p(limit);
  // Unassigned code points of right-to-left blocks: Unicode 6.0's defaults.
  struct {
    uint32_t lo, hi;
    int cls;
  } defaults[] = {{0x0590, 0x05FF, 3}, {0x0600, 0x07BF, 4}, {0x07C0, 0x08FF, 3},
                  {0xFB1D, 0xFB4F, 3}, {0xFB50, 0xFDCF, 4}, {0xFDF0, 0xFDFF, 4},
                  {0xFE70, 0xFEFF, 4}, {0x10800, 0x10FFF, 3}, {0x1E800, 0x1EFFF, 3}};
  // Only unassigned points get these defaults; assigned ones are overwritten from UnicodeData.txt.
  for (auto &d : defaults)
    for (uint32_t c = d.lo; c <= d.hi && c < limit; c++)
      if (!assigned[c])
        p[c].bidi = d.cls;

  // UnicodeData.txt gives a large range as a "<..., First>" row followed by a "<..., Last>" row.
  // first remembers the start, so the Last row's properties fill the whole range.
  uint32_t first = 0;
  for (auto &f : ucd_fields("UnicodeData.txt")) {
    uint32_t cp = std::stoul(f[0], nullptr, 16);
    if (f[1].find(", First>") != std::string::npos) {
      first = cp;
      continue;
    }
    uint32_t start = f[1].find(", Last>") != std::string::npos ? first : cp;
    for (uint32_t c = start; c <= cp && c < limit; c++) {
      if (!assigned[c])
        continue;
      int ccc = std::stoi(f[3]);
      p[c].bidi = bidi.at(f[4]);
      // The comb type is the canonical class when that is nonzero. Otherwise an enclosing mark is
      // 253, a spacing mark 254, a nonspacing mark 255, and any other character 0.
      p[c].comb = ccc ? ccc : f[2] == "Me" ? 253 : f[2] == "Mc" ? 254 : f[2] == "Mn" ? 255 : 0;
      p[c].mirror = f[9] == "Y";
      // Marks and format characters default to transparent (5) and all else to 0.
      // ArabicShaping.txt then overrides the points it lists.
      p[c].join = f[2] == "Mn" || f[2] == "Me" || f[2] == "Cf" ? 5 : 0;
    }
  }
  // The joining letters U, L, R, D, C, T map to 0 through 5 in that order.
  const std::map<std::string, int> join = {{"U", 0}, {"L", 1}, {"R", 2}, {"D", 3}, {"C", 4}, {"T", 5}};
  for (auto &f : ucd_fields("ArabicShaping.txt")) {
    uint32_t cp = std::stoul(f[0], nullptr, 16);
    if (cp < limit && assigned[cp])
      p[cp].join = join.at(f[2]);
  }
  return p;
}

props lookup(uint32_t c)
{
  return {vesk_unicode_get_bidi_type(c), vesk_unicode_get_comb_type(c),
          vesk_unicode_get_bidi_mirror(c), vesk_unicode_get_join_type(c)};
}

TEST(UnicodeProperties, FirstTwoPlanesAsTheDatabaseHasThem)
{
  std::vector<props> want = expected_props(0x20000);
  size_t wrong = 0;
  // Every mismatch is counted, but only the first ten are printed, because wrong++ < 10 is tested
  // only after a mismatch.
  for (uint32_t c = 0; c < 0x20000; c++)
    if (!(lookup(c) == want[c]) && wrong++ < 10)
      ADD_FAILURE() << std::hex << "U+" << c << ": " << lookup(c) << ", database " << want[c];
  EXPECT_EQ(wrong, 0u);
}

// Beyond plane 1, each row is checked at both of its ends and at the first code point past them.
// The tag characters are BN and transparent, and the variation selectors are NSM, 255 and
// transparent. Everything after them, up to 0xFFFFFFFF, is all zero.
TEST(UnicodeProperties, AboveTheCachesTheTableIsScanned)
{
  struct {
    uint32_t code;
    props p;
  } rows[] = {
      {0xE0000, {0, 0, 0, 0}},      {0xE0001, {14, 0, 0, 5}},   {0xE0020, {14, 0, 0, 5}},
      {0xE007F, {14, 0, 0, 5}},     {0xE0080, {0, 0, 0, 0}},    {0xE0100, {13, 255, 0, 5}},
      {0xE01EF, {13, 255, 0, 5}},   {0xE01F0, {0, 0, 0, 0}},    {0x10FFFF, {0, 0, 0, 0}},
      {0xFFFFFFFF, {0, 0, 0, 0}},
  };
  for (auto &r : rows)
    EXPECT_EQ(lookup(r.code), r.p) << std::hex << r.code;
}

struct row_view {
  uint32_t start, len, bidi, comb, mirror, join;
};

// Reads six bytes, least significant first, as a 48-bit value whose top bit must be clear. Start
// takes bits 0-20, length 21-29, bidi 30-34, comb 35-42, mirror 43 and join 44-46.
row_view decode_row(const vesk_unicode_compact_range &r)
{
  uint64_t v = 0;
  for (int i = 5; i >= 0; i--)
    v = v << 8 | r.bytes[i];
  EXPECT_EQ(v >> 47, 0u);
  return {(uint32_t) (v & 0x1FFFFF), (uint32_t) (v >> 21 & 0x1FF), (uint32_t) (v >> 30 & 31),
          (uint32_t) (v >> 35 & 255), (uint32_t) (v >> 43 & 1), (uint32_t) (v >> 44 & 7)};
}

TEST(UnicodeTable, TellingRowsAndShape)
{
  std::map<uint32_t, row_view> rows;
  uint32_t next_free = 0;
  size_t count = 0;
  // The table ends at a row of length 0. Each row must start at or after the end (start + len) of
  // the one before, which keeps the rows sorted and apart.
  for (const vesk_unicode_compact_range *r = vesk_unicode_compact;; r++) {
    row_view v = decode_row(*r);
    if (!v.len)
      break;
    EXPECT_GE(v.start, next_free) << "rows sorted and apart";
    next_free = v.start + v.len;
    rows[v.start] = v;
    count++;
  }
  std::printf("property table: %zu rows and the end row\n", count);
  struct {
    uint32_t start, len, bidi, comb, mirror, join;
  } telling[] = {
      {0x0000, 9, 14, 0, 0, 0}, {0x0009, 1, 16, 0, 0, 0}, {0x000A, 1, 15, 0, 0, 0},
      {0x0028, 2, 18, 0, 1, 0}, {0x0030, 10, 8, 0, 0, 0}, {0x064B, 1, 13, 27, 0, 5},
      {0x0651, 1, 13, 33, 0, 5}, {0x0640, 1, 4, 0, 0, 4}, {0x202B, 1, 5, 0, 0, 5},
      {0xE0001, 1, 14, 0, 0, 5}, {0xE0020, 96, 14, 0, 0, 5}, {0xE0100, 240, 13, 255, 0, 5},
  };
  // Each of these rows must start exactly where given, with that length and those properties.
  // Examples are tab as S (16), the parentheses as mirrored ON, fathatan with class 27, and
  // tatweel joining as C (4).
  for (auto &t : telling) {
    ASSERT_TRUE(rows.count(t.start)) << std::hex << t.start;
    const row_view &v = rows[t.start];
    EXPECT_EQ(std::vector<uint32_t>({v.len, v.bidi, v.comb, v.mirror, v.join}),
              std::vector<uint32_t>({t.len, t.bidi, t.comb, t.mirror, t.join}))
        << std::hex << t.start;
  }
  // Past the three rows of plane 14, nothing below them ends above U+1F773.
  auto last = std::prev(rows.find(0xE0001));
  EXPECT_EQ(last->second.start + last->second.len, 0x1F774u);
}

// Clusters `text` from the start; the marks as (code, type) pairs.
struct cluster {
  size_t consumed;
  uint32_t base, variant;
  std::vector<uint32_t> marks;
};

// Reads one cluster from the start of text, copies the mark codes out, and then destroys the
// glyph. Destroying must reset ncomb to 0.
cluster agglomerate(const std::vector<uint32_t> &text)
{
  vesk_unicode_glyph g;
  size_t n = vesk_unicode_aglomerate_comb(text.data(), text.size(), &g);
  cluster c = {n, g.base, g.variant, {}};
  for (unsigned i = 0; i < g.ncomb; i++)
    c.marks.push_back(vesk_unicode_get_comb(&g)[i].code);
  vesk_unicode_destroy_glyph(&g);
  EXPECT_EQ(g.ncomb, 0);
  return c;
}

TEST(UnicodeCluster, HandMadeCases)
{
  struct row {
    std::vector<uint32_t> text;
    size_t consumed;
    uint32_t base, variant;
    std::vector<uint32_t> marks;
  } rows[] = {
      // Ascending types: 220 before 230.
      {{'e', 0x301, 0x323, 'f'}, 3, 'e', 0, {0x323, 0x301}},
      {{'\n', 0x301, 0x302}, 1, '\n', 0, {}},
      {{0, 0x301}, 1, 0, 0, {}},
      {{0x301, 0x302, 'x', 0x300}, 4, 'x', 0, {0x300}},
      {{0x301}, 1, 0, 0, {}},
      {{'a', 0xFE0F, 'b'}, 2, 'a', 16, {}},
      {{'a', 0xE01EF}, 2, 'a', 256, {}},
      {{0xFE00, 'a'}, 2, 'a', 0, {}},
      // Shadda goes before fatha, and fatha after shadda stays after it.
      {{0x628, 0x64E, 0x651}, 3, 0x628, 0, {0x651, 0x64E}},
      {{0x628, 0x651, 0x64E}, 3, 0x628, 0, {0x651, 0x64E}},
      // Shadda still passes a kasra held before it, not the other way.
      // Fathatan then passes the kasra but not the shadda.
      {{0x628, 0x650, 0x651, 0x64B}, 4, 0x628, 0, {0x651, 0x64B, 0x650}},
      // A class-0 mark (type 255) after two 230s goes last; a later 220
      // stops at it instead of moving before the 230s.
      {{'a', 0x301, 0x300, 0x20E3, 0x323}, 5, 'a', 0, {0x301, 0x300, 0x323, 0x20E3}},
      // Equal types keep their order across a grown array.
      {{'a', 0x300, 0x301, 0x302, 0x303, 0x304}, 6, 'a', 0, {0x300, 0x301, 0x302, 0x303, 0x304}},
  };
  // In the rows, no mark attaches to a newline or to 0. FE0F gives variant 16 and E01EF gives 256,
  // so the selectors appear to count 1 to 16 and then 17 to 256.
  for (const row &r : rows) {
    cluster c = agglomerate(r.text);
    EXPECT_EQ(c.consumed, r.consumed) << testing::PrintToString(r.text);
    EXPECT_EQ(c.base, r.base) << testing::PrintToString(r.text);
    EXPECT_EQ(c.variant, r.variant) << testing::PrintToString(r.text);
    EXPECT_EQ(c.marks, r.marks) << testing::PrintToString(r.text);
  }
  // An empty text consumes nothing.
  EXPECT_EQ(agglomerate({}).consumed, 0u);
}

TEST(UnicodeCluster, AtMost255Marks)
{
  std::vector<uint32_t> text = {'a'};
  // Mark i = 0 is 0x316, and marks then alternate. The first 255 marks hold 128 of type 220 and
  // 127 of type 230. Sorted by type, the 220s come first, at indices 0 to 127.
  for (int i = 0; i < 300; i++)
    text.push_back(i % 2 ? 0x301 : 0x316);  // types 230 and 220
  text.push_back('b');
  cluster c = agglomerate(text);
  // All 300 marks are consumed even though only 255 are kept; 'b' is left for the next cluster.
  EXPECT_EQ(c.consumed, 301u);
  ASSERT_EQ(c.marks.size(), 255u);
  // 128 of type 220 came before any of type 230 was passed over.
  EXPECT_EQ(c.marks[0], 0x316u);
  EXPECT_EQ(c.marks[127], 0x316u);
  EXPECT_EQ(c.marks[128], 0x301u);
}

TEST(UnicodeCluster, CombiningStartAndEnd)
{
  std::vector<uint32_t> t = {0x301, 'a', 0x301, 0xFE0F, 'b', 0x302};
  const uint32_t *s = t.data(), *e = s + t.size();
  // comb_start walks back from a mark to its base, so s + 3 (U+FE0F) goes back to 'a' at s + 1. A
  // base, such as 'b' at s + 4, stays where it is.
  EXPECT_EQ(vesk_unicode_get_comb_start(s, s + 3), s + 1);
  EXPECT_EQ(vesk_unicode_get_comb_start(s, s + 0), s);
  EXPECT_EQ(vesk_unicode_get_comb_start(s, s + 4), s + 4);
  // comb_end takes the end of the text first. It walks forward past marks, from the accent at s +
  // 2 to 'b' at s + 4, and from the trailing mark at s + 5 to e.
  EXPECT_EQ(vesk_unicode_get_comb_end(e, s + 2), s + 4);
  EXPECT_EQ(vesk_unicode_get_comb_end(e, s + 5), e);
}

// Base plus marks of non-zero canonical class (no decomposition, none of
// the Arabic vowel classes 27 to 33, assigned in 6.0): the marks come out
// in the order NFD puts them.
TEST(UnicodeCluster, MarkOrderAsNfd)
{
  int status;
  // The script prints 2000 lines from seed 36. Each line holds 'a' plus one to seven eligible
  // marks, then "|", then that string's NFD, all as hex code points.
  std::string out = vesk_test_python(
      "import random, unicodedata\n"
      "age = {}\n"
      "for line in open('/usr/share/unicode/DerivedAge.txt'):\n"
      "    line = line.split('#')[0].strip()\n"
      "    if not line: continue\n"
      "    r, v = [x.strip() for x in line.split(';')]\n"
      "    a, _, b = r.partition('..')\n"
      "    for c in range(int(a, 16), int(b or a, 16) + 1): age[c] = float(v)\n"
      "marks = [c for c in range(0x300, 0x20000) if age.get(c, 99) <= 6.0\n"
      "         and unicodedata.combining(chr(c)) and not 27 <= unicodedata.combining(chr(c)) <= 33\n"
      "         and not unicodedata.decomposition(chr(c))]\n"
      "rng = random.Random(36)\n"
      "for _ in range(2000):\n"
      "    s = 'a' + ''.join(chr(rng.choice(marks)) for _ in range(rng.randrange(1, 8)))\n"
      "    print(' '.join('%x' % ord(c) for c in s), '|', ' '.join('%x' % ord(c) for c in unicodedata.normalize('NFD', s)))\n",
      &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    std::vector<uint32_t> in, nfd;
    std::istringstream words(line);
    std::string w;
    bool after = false;
    while (words >> w) {
      if (w == "|")
        after = true;
      else
        (after ? nfd : in).push_back(std::stoul(w, nullptr, 16));
    }
    cluster c = agglomerate(in);
    EXPECT_EQ(c.consumed, in.size()) << line;
    // NFD's first code point is the base 'a'. The rest must match the cluster's marks, in order.
    EXPECT_EQ(std::vector<uint32_t>(nfd.begin() + 1, nfd.end()), c.marks) << line;
    cases++;
  }
  // Exactly 2000 lines must be parsed, so a short script output also fails.
  EXPECT_EQ(cases, 2000);
}

}  // namespace
