// Pixel access and fills over every depth, on surfaces fenced by canary
// bytes and with rows padded past their pixels; the expected bytes are
// worked out here from the little-endian layout.
#include "video_helpers.h"

#include <vector>

namespace {

using video_test::canvas;

struct depth {
  uint32_t bpp, bytes;
};
const depth depths[] = {{32, 4}, {24, 3}, {16, 2}, {15, 2}, {8, 1}, {4, 1}, {1, 0}};

vesk_video_mode_info surface_mode(depth d, uint32_t w, uint32_t h, uint32_t pad)
{
  vesk_video_mode_info m{};
  m.width = w;
  m.height = h;
  m.bpp = d.bpp;
  m.bytes_per_pixel = d.bytes;
  m.blit_format = d.bpp == 1 ? vesk_video_blit_format_1bit_packed : vesk_video_blit_format_rgb;
  m.pitch = (d.bytes ? w * d.bytes : (w + 7) / 8) + pad;
  return m;
}

// The bytes after storing `value` at (x, y) of a surface that held `before`.
void store_expected(std::vector<uint8_t> &bytes, const vesk_video_mode_info &m, uint32_t x,
                    uint32_t y, uint32_t value)
{
  if (m.bpp == 1) {
    size_t n = (size_t) y * m.width + x;
    uint8_t mask = (uint8_t) (0x80 >> (n % 8));
    bytes[n / 8] = (uint8_t) ((value & 1) ? bytes[n / 8] | mask : bytes[n / 8] & ~mask);
    return;
  }
  if (m.bpp == 4)
    return;
  for (uint32_t k = 0; k < m.bytes_per_pixel; k++)
    bytes[(size_t) y * m.pitch + (size_t) x * m.bytes_per_pixel + k] = (uint8_t) (value >> 8 * k);
}

uint32_t stored_value(const vesk_video_mode_info &m, uint32_t value)
{
  switch (m.bpp) {
  case 32: return value;
  case 24: return value & 0xFFFFFF;
  case 16:
  case 15: return value & 0xFFFF;
  case 8: return value & 0xFF;
  case 1: return value & 1;
  default: return 0;
  }
}

TEST(VideoPixels, SetAndGetEveryDepth)
{
  const uint32_t value = 0x89ABCDEF;
  for (depth d : depths) {
    canvas c(surface_mode(d, 5, 3, 3), 0x11);
    std::vector<uint8_t> want = c.bytes();
    vesk_video_fb_surface s = c.surface();
    for (auto [x, y] : {std::pair{0u, 0u}, {4u, 0u}, {2u, 1u}, {4u, 2u}}) {
      vesk_video_fb_set_pixel(&s, x, y, value);
      store_expected(want, c.info, x, y, value);
      EXPECT_EQ(vesk_video_fb_get_pixel(&s, x, y), stored_value(c.info, value)) << d.bpp << " bpp";
    }
    EXPECT_EQ(c.bytes(), want) << d.bpp << " bpp";
    EXPECT_TRUE(c.fences_intact()) << d.bpp << " bpp";
  }
}

TEST(VideoPixels, ReadsWholeValuesAndNothingOfOtherDepths)
{
  canvas c(surface_mode({15, 2}, 2, 1, 0));
  c.data()[0] = 0xFF;
  c.data()[1] = 0xFF;
  vesk_video_fb_surface s = c.surface();
  EXPECT_EQ(vesk_video_fb_get_pixel(&s, 0, 0), 0xFFFFu);  // the top bit too
  c.info.bpp = 4;
  EXPECT_EQ(vesk_video_fb_get_pixel(&s, 0, 0), 0u);
  // A 1-bit surface of another format neither reads nor writes.
  c.info = surface_mode({1, 0}, 8, 1, 0);
  c.info.blit_format = vesk_video_blit_format_index;
  vesk_video_fb_set_pixel(&s, 3, 0, 1);
  EXPECT_EQ(c.data()[0], 0xFF);
  c.data()[0] = 0x10;
  EXPECT_EQ(vesk_video_fb_get_pixel(&s, 3, 0), 0u);
  c.info.blit_format = vesk_video_blit_format_1bit_packed;
  EXPECT_EQ(vesk_video_fb_get_pixel(&s, 3, 0), 1u);
}

TEST(VideoFill, EveryDepthFillsExactlyTheRectangle)
{
  const uint32_t value = 0x89ABCDEF;
  for (depth d : depths) {
    if (d.bpp == 4)
      continue;  // no pixels of that depth to fill
    canvas c(surface_mode(d, 5, 4, 3), 0x11);
    std::vector<uint8_t> want = c.bytes();
    for (uint32_t y = 1; y < 3; y++)
      for (uint32_t x = 1; x < 4; x++)
        store_expected(want, c.info, x, y, value);
    vesk_video_fb_surface s = c.surface();
    vesk_video_fb_fill_dispatch(&s, value, 1, 1, 3, 2);
    EXPECT_EQ(c.bytes(), want) << d.bpp << " bpp";
    EXPECT_TRUE(c.fences_intact()) << d.bpp << " bpp";
  }
}

TEST(VideoFill, RowWiderThanPitchDrawsNothing)
{
  for (depth d : {depth{32, 4}, depth{24, 3}, depth{16, 2}, depth{8, 1}}) {
    canvas c(surface_mode(d, 4, 2, 0), 0x11);
    vesk_video_fb_surface s = c.surface();
    vesk_video_fb_fill_dispatch(&s, 0xFFFFFFFF, 0, 0, 5, 1);
    EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x11)) << d.bpp << " bpp";
    EXPECT_TRUE(c.fences_intact());
  }
}

TEST(VideoFill, UnpaddedOneBitRowsAcrossByteBoundaries)
{
  // 5 pixels a row: row 1 starts at bit 5, row 2 at bit 10.
  canvas c(surface_mode({1, 0}, 5, 3, 0), 0x00);
  vesk_video_fb_surface s = c.surface();
  vesk_video_fb_fill_dispatch(&s, 1, 1, 1, 4, 2);
  // Bits 6-9 and 11-14: 0b00000011, 0b11011110.
  EXPECT_EQ(c.bytes(), (std::vector<uint8_t>{0x03, 0xDE, 0x00}));
  vesk_video_fb_fill_dispatch(&s, 0, 2, 1, 1, 2);
  EXPECT_EQ(c.bytes(), (std::vector<uint8_t>{0x02, 0xD6, 0x00}));
  EXPECT_TRUE(c.fences_intact());
}

}  // namespace
