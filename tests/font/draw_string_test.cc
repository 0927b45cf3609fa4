// Drawing and measuring strings through the host's glyph engine, watched by
// a recording observer; right-to-left strings against fribidi's visual
// order; and the pixels a short string leaves in a capture buffer.
#include <gtest/gtest.h>

#include <vesk/charset.h>
#include <vesk/err.h>
#include <vesk/font.h>
#include <vesk/video.h>

#include "../fixtures/run.h"
#include "../video/video_helpers.h"
#include "font_engine.h"

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Records every glyph the engine builds (base code point and mark count) and the pen x of every
// glyph it draws. It can make the Nth build or draw fail; the count is 1-based and checked after
// the push, so -1 never matches.
struct recorder : vesk_font_engine_observer {
  struct call {
    uint32_t base;
    unsigned ncomb;
  };
  std::vector<call> built;
  std::vector<int> drawn_at;  // pen x of each drawn glyph
  int fail_construct_at = -1, fail_draw_at = -1;

  int constructing(const vesk_font *, const vesk_unicode_glyph &g) override
  {
    built.push_back({g.base, g.ncomb});
    // The size is taken after the push, so the failing call is itself recorded: with
    // fail_construct_at 3, built holds three entries when the error returns.
    if ((int) built.size() == fail_construct_at)
      return vesk_error(vesk_err_io_failure, "glyph %u unavailable", (unsigned) built.size());
    return 0;
  }
  int drawing(const vesk_font_glyph &, vesk_video_pixel, int x, int) override
  {
    drawn_at.push_back(x);
    if ((int) drawn_at.size() == fail_draw_at)
      return vesk_error(vesk_err_read_failed, "cannot draw");
    return 0;
  }
  std::vector<uint32_t> bases() const
  {
    std::vector<uint32_t> v;
    for (auto &c : built)
      v.push_back(c.base);
    return v;
  }
};

class DrawString : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The previous observer is saved here and put back in TearDown, so rec watches only this
    // test's calls.
    previous_ = vesk_font_engine_observe(&rec);
    // Advance is used when width is null: PixelsInTheCapture sets width to nullptr and advance to
    // 4, and its two glyphs land at x 1 and x 5.
    font.advance = 8;
    font.height = 4;
    font.ascent = 3;
    // Narrow "i" and wide "w", to tell sums from counts.
    font.width = [](const vesk_unicode_glyph &g) -> unsigned {
      return g.base == 'i' ? 3 : g.base == 'w' ? 11 : 8;
    };
    // Drawing needs an active adapter: a capture in memory.
    mode = video_test::mode(vesk_video_blit_format_rgba_8888, 40, 6);
    // A 40 by 6 RGBA capture; PixelsInTheCapture reads it back as 40 * 6 pixels of 4 bytes each.
    ASSERT_EQ(vesk_video_capture_start(&mode, nullptr, 0), 0);
  }
  void TearDown() override
  {
    vesk_video_capture_end();
    vesk_font_engine_observe(previous_);
    // Clears the error state so an error from one test is not seen by the next.
    vesk_errno = 0;
  }
  vesk_font font;
  recorder rec;
  vesk_video_mode_info mode;
  vesk_font_engine_observer *previous_ = nullptr;
};

TEST_F(DrawString, EmptyString)
{
  EXPECT_EQ(vesk_font_draw_string("", &font, 1, 0, 3), 0);
  EXPECT_TRUE(rec.built.empty());
  EXPECT_EQ(vesk_font_get_string_width(&font, ""), 0);
}

TEST_F(DrawString, LeftToRightWithAMark)
{
  // "e" with an acute accent is one glyph.
  EXPECT_EQ(vesk_font_draw_string("we\xCC\x81i", &font, 1, 5, 3), 0);
  EXPECT_EQ(rec.bases(), (std::vector<uint32_t>{'w', 'e', 'i'}));
  EXPECT_EQ(rec.built[1].ncomb, 1u);
  // Pen x starts at left_x 5; the wide 'w' (11) puts 'e' at 16, and 'e' (8) puts 'i' at 24. The
  // width is 11 + 8 + 3 = 22, because the accent adds nothing.
  EXPECT_EQ(rec.drawn_at, (std::vector<int>{5, 16, 24}));
  EXPECT_EQ(vesk_font_get_string_width(&font, "we\xCC\x81i"), 22);
}

TEST_F(DrawString, LineFeedsAreGlyphsOnTheSameBaseline)
{
  EXPECT_EQ(vesk_font_draw_string("a\nb", &font, 1, 0, 3), 0);
  EXPECT_EQ(rec.bases(), (std::vector<uint32_t>{'a', '\n', 'b'}));
  // The newline is built and drawn like any other glyph and advances the pen by 8, with no move to
  // a new line.
  EXPECT_EQ(rec.drawn_at, (std::vector<int>{0, 8, 16}));
}

TEST_F(DrawString, MalformedTextIsMeasuredAsQuestionMarks)
{
  // A lone 0xC0 yields one '?' (width 8). In "\xE0\x80", the 0x80 is refused and then read again
  // as a stray byte, so that string yields two '?'.
  EXPECT_EQ(vesk_font_get_string_width(&font, "i\xC0i"), 3 + 8 + 3);
  EXPECT_EQ(vesk_font_get_string_width(&font, "i\xE0\x80i"), 3 + 8 + 8 + 3);
}

// The order fribidi shows the text in, as logical indices.
std::vector<size_t> fribidi_order(const std::string &text)
{
  // mkstemp fills in the X's in place. The text gets a newline so the command reads it as one
  // line.
  char path[] = "/tmp/vesk-draw-XXXXXX";
  int fd = mkstemp(path);
  std::string line = text + "\n";
  bool ok = fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t) line.size();
  if (fd >= 0)
    close(fd);
  // If the temp file could not be written, the output is empty and so is the order. The size check
  // below then fails with the package hint.
  std::string out = ok ? vesk_test_run(std::string("fribidi --nopad --nobreak --novisual --vtol ") + path) : "";
  unlink(path);
  std::istringstream s(out);
  std::vector<size_t> order;
  size_t i;
  while (s >> i)
    order.push_back(i);
  return order;
}

TEST_F(DrawString, RightToLeftInFribidisOrder)
{
  for (const std::string text : {"שלום", "אבג 12 דה", "abc שלום עולם", "مرحبا 3 w"}) {
    rec.built.clear();
    rec.drawn_at.clear();
    ASSERT_EQ(vesk_font_draw_string(text.c_str(), &font, 1, 2, 3), 0) << text;
    // A code point takes at least one byte, so the byte count plus one is enough room.
    std::vector<uint32_t> logical(text.size() + 1);
    size_t n = vesk_utf8_to_ucs4(logical.data(), logical.size(), (const uint8_t *) text.data(),
                                 text.size(), nullptr);
    std::vector<size_t> order = fribidi_order(text);
    ASSERT_EQ(order.size(), n) << "fribidi (libfribidi-bin) is needed";
    std::vector<uint32_t> want;
    // Maps each visual position to its logical code point: the engine must build glyphs in this
    // visual order.
    for (size_t i : order)
      want.push_back(logical[i]);
    EXPECT_EQ(rec.bases(), want) << text;
    // Drawn from left_x, each glyph after the one before.
    int x = 2, sum = 0;
    for (size_t k = 0; k < rec.drawn_at.size(); k++) {
      EXPECT_EQ(rec.drawn_at[k], x) << text;
      vesk_unicode_glyph g{};
      g.base = rec.built[k].base;
      x += (int) font.width(g);
      sum += (int) font.width(g);
    }
    EXPECT_EQ(vesk_font_get_string_width(&font, text.c_str()), sum) << text;
  }
}

TEST_F(DrawString, EngineFailureOnTheThirdGlyph)
{
  rec.fail_construct_at = 3;
  // A glyph is built before it is drawn, so when the third build fails only the first two glyphs
  // were drawn.
  EXPECT_EQ(vesk_font_draw_string("abcd", &font, 1, 0, 3), vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "glyph 3 unavailable");
  EXPECT_EQ(rec.drawn_at.size(), 2u);

  // With the recorder reset, a failing third draw leaves three glyphs built and three drawn, and
  // the fourth is never built.
  rec = recorder{};
  rec.fail_draw_at = 3;
  EXPECT_EQ(vesk_font_draw_string("abcd", &font, 1, 0, 3), vesk_err_read_failed);
  EXPECT_EQ(rec.built.size(), 3u);
  EXPECT_EQ(rec.drawn_at.size(), 3u);
}

TEST_F(DrawString, PixelsInTheCapture)
{
  font.width = nullptr;
  font.advance = 4;
  vesk_video_pixel ink = vesk_video_map_rgb(255, 255, 255);
  ASSERT_EQ(vesk_font_draw_string("ab", &font, ink, 1, 4), 0);
  // Each glyph: a frame 3 wide and 4 high, its top 3 rows above the
  // baseline.
  const char *want[] = {
      "........................................",
      ".###.###................................",
      ".#.#.#.#................................",
      ".#.#.#.#................................",
      ".###.###................................",
      "........................................",
  };
  auto *p = (const uint8_t *) vesk_video_capture_get_framebuffer();
  bool same = true;
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 40; x++)
      same &= (p[(y * 40 + x) * 4] == 255) == (want[y][x] == '#');
  EXPECT_TRUE(same) << "what was drawn: "
                    << video_test::write_png(mode, p, "DrawString.PixelsInTheCapture");
}

}  // namespace
