// The blit dispatcher: byte-order conversions against what PIL packs the
// same image into (tests/fixtures/video/make_pixels.py), every specialised
// routine against the generic path where the two agree, the routines that
// differ from it by their own rules, and the alpha mix by its worked value
// and over every 8-bit input.
#include "../fixtures/fixture.h"
#include "video_helpers.h"

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using video_test::canvas;
using video_test::mode;

constexpr uint32_t RGBA = vesk_video_blit_format_rgba_8888, BGRA = vesk_video_blit_format_bgra_8888,
                   RGB = vesk_video_blit_format_rgb_888, BGR = vesk_video_blit_format_bgr_888,
                   RGB565 = vesk_video_blit_format_rgb_565, BGR565 = vesk_video_blit_format_bgr_565,
                   INDEX = vesk_video_blit_format_index, IA = vesk_video_blit_format_index_alpha,
                   BIT = vesk_video_blit_format_1bit_packed, GENERIC = vesk_video_blit_format_rgba;

std::vector<uint8_t> fixture(const std::string &name)
{
  return vesk_fixture_bytes("video/" + name);
}

// The pixels of a surface without the padding at the end of its rows.
std::vector<uint8_t> packed_rows(canvas &c)
{
  std::vector<uint8_t> out;
  size_t row = (size_t) c.info.width * c.info.bytes_per_pixel;
  for (uint32_t y = 0; y < c.info.height; y++)
    out.insert(out.end(), c.data() + (size_t) y * c.info.pitch,
               c.data() + (size_t) y * c.info.pitch + row);
  return out;
}

void load_rows(canvas &c, const std::vector<uint8_t> &pixels)
{
  size_t row = (size_t) c.info.width * c.info.bytes_per_pixel;
  for (uint32_t y = 0; y < c.info.height; y++)
    std::copy(pixels.begin() + (ptrdiff_t) (y * row), pixels.begin() + (ptrdiff_t) ((y + 1) * row),
              c.data() + (size_t) y * c.info.pitch);
}

class VideoBlit : public video_test::fb_test {
 protected:
  void SetUp() override
  {
    fb_test::SetUp();
    // 256 distinct opaque colours.
    std::vector<vesk_video_palette_entry> pal(256);
    for (int i = 0; i < 256; i++)
      pal[i] = {(uint8_t) i, (uint8_t) (255 - i), (uint8_t) (i * 7), 255};
    ASSERT_EQ(vesk_video_fb_set_palette(0, 256, pal.data()), 0);
  }
  void TearDown() override
  {
    fb_test::TearDown();
    for (auto *t : targets_)
      vesk_video_fb_delete_render_target(t);
  }
  // Makes the surface over c's memory the active target (clearing its
  // rows), then loads `pixels` into it when given.
  void activate(canvas &c, const std::vector<uint8_t> *pixels = nullptr)
  {
    vesk_video_render_target *t = nullptr;
    ASSERT_EQ(vesk_video_fb_create_render_target_from_pointer(&t, &c.info, c.data()), 0);
    ASSERT_EQ(vesk_video_fb_set_active_render_target(t), 0);
    targets_.push_back(t);
    if (pixels)
      std::copy(pixels->begin(), pixels->end(), c.data());
  }
  std::vector<vesk_video_render_target *> targets_;
};

const char *ext(uint32_t f)
{
  switch (f) {
  case RGBA: return "rgba";
  case BGRA: return "bgra";
  case RGB: return "rgb";
  default: return "bgr";
  }
}

// Replacing, and blending from sources without alpha, between the four
// byte orders; the source rows are padded, the target rows differently.
TEST_F(VideoBlit, ByteOrdersAsPilPacksThem)
{
  for (uint32_t from : {RGBA, BGRA, RGB, BGR})
    for (uint32_t to : {RGBA, BGRA, RGB, BGR})
      for (int op : {0, 1}) {
        bool src_alpha = from == RGBA || from == BGRA, dst_alpha = to == RGBA || to == BGRA;
        if (op && src_alpha)
          continue;  // real blending: below
        SCOPED_TRACE(std::string(ext(from)) + " to " + ext(to) + (op ? " blending" : ""));
        canvas src(mode(from, 7, 5, 7 * (from == RGBA || from == BGRA ? 4 : 3) + 2));
        load_rows(src, fixture(std::string("pixels.") + ext(from)));
        canvas dst(mode(to, 7, 5, 7 * (dst_alpha ? 4 : 3) + 4), 0x3C);
        activate(dst);
        vesk_video_bitmap bm = src.bitmap();
        ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, op, 0, 0, 0, 0, 7, 5), 0);
        std::string want = std::string(src_alpha || !dst_alpha ? "pixels." : "opaque.") + ext(to);
        EXPECT_EQ(packed_rows(dst), fixture(want));
        EXPECT_TRUE(dst.fences_intact());
      }
}

struct routine_case {
  uint32_t from, to;
  int op;
};

// Random surface content that every path reads alike: index values inside
// the palette, index-with-alpha values 0-15 and 0xF0.
void randomise(canvas &c, std::mt19937 &rng)
{
  uint8_t *p = c.data();
  for (size_t i = 0; i < c.size(); i++) {
    uint8_t v = (uint8_t) rng();
    if (c.info.blit_format == IA)
      v = (v & 0x10) ? 0xF0 : v & 0x0F;
    else if (c.info.bpp == 32 && i % 4 == 3 && (v & 3) != 3)
      v = (v & 1) ? 255 : 0;  // plenty of opaque and clear pixels
    p[i] = v;
  }
}

// Every specialised routine that the generic routine must agree with: the
// same blit into a target whose description differs only in its blit
// format (generic), which sends the dispatcher down the generic path.
TEST_F(VideoBlit, SpecialisedRoutinesAgreeWithTheGenericPath)
{
  const routine_case cases[] = {
      {RGBA, RGBA, 0}, {RGBA, BGRA, 0}, {RGBA, RGB, 0}, {RGBA, BGR, 0}, {RGBA, INDEX, 0},
      {BGRA, BGRA, 0}, {RGB, RGBA, 0},  {RGB, BGRA, 0}, {RGB, RGB, 0},  {RGB, BGR, 0},
      {RGB, INDEX, 0}, {INDEX, INDEX, 0}, {INDEX, IA, 0}, {IA, RGBA, 0}, {IA, RGB, 0},
      {IA, RGB565, 0}, {IA, INDEX, 0},  {BIT, RGBA, 0}, {BIT, RGB565, 0}, {BIT, INDEX, 0},
      {RGBA, RGBA, 1}, {RGBA, BGRA, 1}, {RGBA, RGB, 1}, {RGBA, BGR, 1}, {RGBA, INDEX, 1},
      {RGB, RGBA, 1},  {RGB, BGRA, 1},  {RGB, RGB, 1},  {RGB, BGR, 1},  {RGB, INDEX, 1},
      {IA, BGRA, 1},   {IA, BGR, 1},    {IA, BGR565, 1}, {IA, INDEX, 1}, {BIT, RGBA, 1},
      {BIT, BGRA, 1},
  };
  std::mt19937 rng(36);
  for (const routine_case &c : cases) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE("from " + std::to_string(c.from) + " to " + std::to_string(c.to) + " op "
                   + std::to_string(c.op) + " round " + std::to_string(round));
      canvas src(mode(c.from, 9, 4));
      randomise(src, rng);
      src.info.fg_red = (uint8_t) rng();
      src.info.fg_green = (uint8_t) rng();
      src.info.bg_blue = (uint8_t) rng();
      uint8_t alphas[][2] = {{255, 0}, {128, 77}, {0, 255}};
      src.info.fg_alpha = alphas[round][0];
      src.info.bg_alpha = alphas[round][1];
      vesk_video_bitmap bm = src.bitmap();

      canvas special(mode(c.to, 7, 3, 0));
      activate(special);
      randomise(special, rng);
      std::vector<uint8_t> before = special.bytes();
      ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, c.op, 1, 0, 2, 1, 5, 3), 0);

      canvas generic(mode(c.to, 7, 3, 0));
      generic.info.blit_format = GENERIC;
      activate(generic, &before);
      ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, c.op, 1, 0, 2, 1, 5, 3), 0);
      EXPECT_EQ(special.bytes(), generic.bytes());
      EXPECT_NE(special.bytes(), before);
    }
  }
}

TEST_F(VideoBlit, AlphaZeroLeavesEveryBlendTargetAlone)
{
  for (uint32_t to : {RGBA, BGRA, RGB, BGR, INDEX, RGB565, GENERIC}) {
    canvas src(mode(RGBA, 3, 2), 0x99);
    for (size_t i = 3; i < src.size(); i += 4)
      src.data()[i] = 0;
    canvas dst(mode(to, 3, 2));
    activate(dst);
    std::fill(dst.data(), dst.data() + dst.size(), 0x42);
    vesk_video_bitmap bm = src.bitmap();
    ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 1, 0, 0, 0, 0, 3, 2), 0);
    EXPECT_EQ(dst.bytes(), std::vector<uint8_t>(dst.size(), 0x42)) << to;
  }
}

TEST_F(VideoBlit, IndexWithAlphaSource)
{
  canvas src(mode(IA, 3, 1));
  src.data()[0] = 0x13;
  src.data()[1] = 0xF0;
  src.data()[2] = 0x02;
  vesk_video_bitmap bm = src.bitmap();
  canvas dst(mode(RGBA, 3, 1));
  activate(dst);
  std::fill(dst.data(), dst.data() + dst.size(), 0x42);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 1, 0, 0, 0, 0, 3, 1), 0);
  // 0x13 is palette colour 3 (the generic path would take entry 0x13).
  EXPECT_EQ(dst.bytes(), (std::vector<uint8_t>{3, 252, 21, 255, 0x42, 0x42, 0x42, 0x42, 2, 253,
                                               14, 255}));
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 0, 0, 0, 0, 0, 3, 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(dst.data() + 4, dst.data() + 8), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(VideoBlit, IndexTargetTakesNearestColourIgnoringAlpha)
{
  canvas src(mode(RGBA, 1, 1));
  const uint8_t px[4] = {5, 250, 35, 0};  // palette entry 5, fully transparent
  std::copy(px, px + 4, src.data());
  vesk_video_bitmap bm = src.bitmap();
  // A target with the alpha bit: the generic path would write 0xF0.
  canvas dst(mode(INDEX, 1, 1));
  dst.info.mode_type |= vesk_video_mode_alpha;
  activate(dst);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 0, 0, 0, 0, 0, 1, 1), 0);
  EXPECT_EQ(dst.data()[0], 5);
}

TEST_F(VideoBlit, OneBitSourceBitsAndBlendInto565)
{
  // 10 pixels a row; from offset (3, 1) the first bit is number 13: byte 1,
  // mask 0x04.
  canvas src(mode(BIT, 10, 2));
  ASSERT_EQ(src.size(), 4u);
  src.data()[1] = 0x04;
  src.info.fg_red = 255;
  src.info.fg_alpha = 255;
  src.info.bg_alpha = 255;
  vesk_video_bitmap bm = src.bitmap();
  canvas dst(mode(RGBA, 3, 1));
  activate(dst);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 0, 0, 0, 3, 1, 3, 1), 0);
  EXPECT_EQ(dst.bytes(), (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));

  // Half-transparent red over a black 565 pixel mixes the 5-bit field:
  // 31 x 128 / 255 = 15 (through 8 bits it would be 16).
  bm.mode_info.fg_alpha = 128;
  canvas d16(mode(RGB565, 1, 1));
  activate(d16);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 1, 0, 0, 3, 1, 1, 1), 0);
  EXPECT_EQ(d16.bytes(), (std::vector<uint8_t>{15, 0}));
}

TEST_F(VideoBlit, PaddedThreeByteRowsStayAligned)
{
  canvas src(mode(RGB, 5, 3, 17));
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t i = 0; i < 15; i++)
      src.data()[y * 17 + i] = (uint8_t) (y * 16 + i);
  vesk_video_bitmap bm = src.bitmap();
  canvas dst(mode(RGB, 5, 3, 15));
  activate(dst);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 0, 0, 0, 0, 0, 5, 3), 0);
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t i = 0; i < 15; i++)
      EXPECT_EQ(dst.data()[y * 15 + i], y * 16 + i);
}

// mix(s, d, a) = floor((s a + d (255 - a)) / 255): the worked value, then
// every s, d and a through the 32-bit word blend.
TEST_F(VideoBlit, AlphaMixOverEveryInput)
{
  canvas one(mode(RGBA, 1, 1));
  const uint8_t px[4] = {255, 0, 0, 128};
  std::copy(px, px + 4, one.data());
  canvas dst(mode(RGBA, 1, 1));
  activate(dst);
  vesk_video_bitmap bm = one.bitmap();
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 1, 0, 0, 0, 0, 1, 1), 0);
  EXPECT_EQ(dst.bytes(), (std::vector<uint8_t>{128, 0, 0, 128}));

  // Source pixel (s, a) holds s in red and 255 - s in green.
  canvas src(mode(RGBA, 256, 256));
  for (uint32_t a = 0; a < 256; a++)
    for (uint32_t s = 0; s < 256; s++) {
      uint8_t *p = src.data() + (a * 256 + s) * 4;
      p[0] = (uint8_t) s;
      p[1] = (uint8_t) (255 - s);
      p[2] = 0;
      p[3] = (uint8_t) a;
    }
  canvas big(mode(RGBA, 256, 256));
  activate(big);
  vesk_video_bitmap all = src.bitmap();
  size_t wrong = 0;
  for (uint32_t d = 0; d < 256; d++) {
    std::fill(big.data(), big.data() + big.size(), (uint8_t) d);
    ASSERT_EQ(vesk_video_fb_blit_bitmap(&all, 1, 0, 0, 0, 0, 256, 256), 0);
    const uint8_t *q = big.data();
    for (uint32_t a = 0; a < 256; a++)
      for (uint32_t s = 0; s < 256; s++, q += 4) {
        uint32_t r = a == 0 ? d : (s * a + d * (255 - a)) / 255;
        uint32_t g = a == 0 ? d : ((255 - s) * a + d * (255 - a)) / 255;
        uint32_t alpha = a == 0 ? d : a;
        if (q[0] != r || q[1] != g || q[3] != alpha)
          wrong++;
      }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
