// The layer's palette and its colour conversions on index, 1-bit and direct
// colour targets.
#include "video_helpers.h"

#include <vesk/err.h>

#include <array>

namespace {

using video_test::canvas;
using video_test::mode;

// Each test builds a canvas, makes a target over its memory the active one, and checks colour
// mapping against it; target_ stays null in tests that never call activate.
class VideoColors : public video_test::fb_test {
 protected:
  // Makes a target over c's memory the active one.
  void activate(canvas &c)
  {
    ASSERT_EQ(vesk_video_fb_create_render_target_from_pointer(&target_, &c.info, c.data()), 0);
    ASSERT_EQ(vesk_video_fb_set_active_render_target(target_), 0);
  }
  void TearDown() override
  {
    fb_test::TearDown();
    vesk_video_fb_delete_render_target(target_);
  }
  void set_palette(std::initializer_list<vesk_video_palette_entry> entries, uint32_t start = 0)
  {
    // The vector supplies the pointer and count the call takes; start is the first palette index
    // written.
    std::vector<vesk_video_palette_entry> v(entries);
    ASSERT_EQ(vesk_video_fb_set_palette(start, (uint32_t) v.size(), v.data()), 0);
  }
  std::array<uint8_t, 4> unmap(vesk_video_pixel p)
  {
    // Channels come back in r, g, b, a order.
    std::array<uint8_t, 4> c;
    EXPECT_EQ(vesk_video_fb_unmap_color(p, &c[0], &c[1], &c[2], &c[3]), 0);
    return c;
  }
  vesk_video_render_target *target_ = nullptr;
};

using rgba = std::array<uint8_t, 4>;

TEST_F(VideoColors, IndexNearestEntryFirstOfEquals)
{
  canvas c(mode(vesk_video_blit_format_index, 4, 1));
  activate(c);
  EXPECT_EQ(vesk_video_fb_map_rgb(9, 9, 9), 0u);  // empty palette
  set_palette({{0, 0, 0, 255}, {10, 0, 0, 255}, {10, 0, 0, 255}});
  // Entries 1 and 2 are equal, so the tie goes to the lower index.
  EXPECT_EQ(vesk_video_fb_map_rgb(10, 0, 0), 1u);
  // Red 5 is 5 away from both entry 0 and entry 1; the tie again picks the lower index, 0.
  EXPECT_EQ(vesk_video_fb_map_rgb(5, 0, 0), 0u);
  EXPECT_EQ(vesk_video_fb_map_rgb(200, 0, 0), 1u);
  // Without the alpha bit, alpha 0 is just another colour.
  EXPECT_EQ(vesk_video_fb_map_rgba(10, 0, 0, 0), 1u);
  // On an index target a palette index maps to itself while it is inside the palette; index 3 is
  // past the three entries and gives 0.
  EXPECT_EQ(vesk_video_fb_map_color(2), 2u);
  EXPECT_EQ(vesk_video_fb_map_color(3), 0u);
  EXPECT_EQ(unmap(2), (rgba{10, 0, 0, 255}));
  // An index past the palette unmaps to all zeros.
  EXPECT_EQ(unmap(3), (rgba{0, 0, 0, 0}));
}

TEST_F(VideoColors, IndexWithAlpha)
{
  canvas c(mode(vesk_video_blit_format_index_alpha, 4, 1));
  activate(c);
  std::vector<vesk_video_palette_entry> full(256, {1, 2, 3, 4});
  ASSERT_EQ(vesk_video_fb_set_palette(0, 256, full.data()), 0);
  // With the alpha bit, alpha 0 maps to 0xF0 even though every entry matches r, g, b; alpha 1
  // takes the nearest entry, the first of 256 equals.
  EXPECT_EQ(vesk_video_fb_map_rgba(1, 2, 3, 0), 0xF0u);
  EXPECT_EQ(vesk_video_fb_map_rgba(1, 2, 3, 1), 0u);
  EXPECT_EQ(unmap(0xF0), (rgba{0, 0, 0, 0}));
  // 0xF1 is an ordinary entry inside a 256-entry palette, while 300 is past it and reads as clear.
  EXPECT_EQ(unmap(0xF1), (rgba{1, 2, 3, 4}));
  EXPECT_EQ(unmap(300), (rgba{0, 0, 0, 0}));
}

TEST_F(VideoColors, DirectColour)
{
  canvas c(mode(vesk_video_blit_format_rgba_8888, 1, 1));
  activate(c);
  vesk_video_pixel p = vesk_video_fb_map_rgb(255, 128, 0);
  ASSERT_EQ(vesk_video_fb_fill_rect(p, 0, 0, 1, 1), 0);
  EXPECT_EQ(c.bytes(), (std::vector<uint8_t>{255, 128, 0, 255}));
  // RGBA 8888 puts red in the low byte: 1, 2, 3, 4 pack to 0x04030201.
  EXPECT_EQ(vesk_video_fb_map_rgba(1, 2, 3, 4), 0x04030201u);
  set_palette({{0, 0, 0, 0}, {9, 8, 7, 0}});
  EXPECT_EQ(vesk_video_fb_map_color(1), 0xFF070809u);  // the entry's alpha is not used
  // 0x80FF0001 splits low byte first into r 1, g 0, b 255, a 128.
  EXPECT_EQ(unmap(0x80FF0001), (rgba{1, 0, 255, 128}));

  // The surface is read directly, with no active target involved.
  c.info = mode(vesk_video_blit_format_rgb_565, 1, 1);
  vesk_video_fb_surface s = c.surface();
  rgba got;
  vesk_video_fb_unmap_color_int(&s, 0, &got[0], &got[1], &got[2], &got[3]);
  EXPECT_EQ(got, (rgba{7, 3, 7, 255}));
  vesk_video_fb_unmap_color_int(&s, 0xFFFF, &got[0], &got[1], &got[2], &got[3]);
  EXPECT_EQ(got, (rgba{255, 255, 255, 255}));
  // A channel of size 0 reads as 255 and packs to nothing.
  c.info.green_mask_size = 0;
  vesk_video_fb_unmap_color_int(&s, 0, &got[0], &got[1], &got[2], &got[3]);
  EXPECT_EQ(got, (rgba{7, 255, 7, 255}));
}

TEST_F(VideoColors, OneBitBitmap)
{
  canvas c(mode(vesk_video_blit_format_1bit_packed, 8, 1));
  // The foreground colour is set before activate because the target takes its description from
  // c.info.
  c.info.fg_red = 10;
  c.info.fg_green = 20;
  c.info.fg_blue = 30;
  c.info.fg_alpha = 40;
  c.info.bg_alpha = 50;
  activate(c);
  // Only an exact foreground match maps to 1: blue 31 or alpha 255 against fg_alpha 40 gives 0.
  EXPECT_EQ(vesk_video_fb_map_rgb(10, 20, 30), 1u);
  EXPECT_EQ(vesk_video_fb_map_rgb(10, 20, 31), 0u);
  EXPECT_EQ(vesk_video_fb_map_rgba(10, 20, 30, 40), 1u);
  EXPECT_EQ(vesk_video_fb_map_rgba(10, 20, 30, 255), 0u);
  // Bits 3 and 2 differ only in the low bit: 3 reads as foreground, 2 as black with bg_alpha 50.
  EXPECT_EQ(unmap(3), (rgba{10, 20, 30, 40}));
  EXPECT_EQ(unmap(2), (rgba{0, 0, 0, 50}));
}

TEST_F(VideoColors, PaletteGrowsUpTo256Entries)
{
  set_palette({{1, 1, 1, 1}, {2, 2, 2, 2}});
  // Writing at index 3 grows the palette to 5 entries and fills the skipped entry 2 with black.
  set_palette({{3, 3, 3, 3}, {4, 4, 4, 4}}, 3);
  std::vector<vesk_video_palette_entry> got(6, {9, 9, 9, 9});
  ASSERT_EQ(vesk_video_fb_get_palette(0, 6, got.data()), 0);
  EXPECT_EQ(got[1].r, 2);
  EXPECT_EQ(got[2].r, 0);  // the gap is black
  EXPECT_EQ(got[4].r, 4);
  EXPECT_EQ(got[5].r, 9);  // beyond the palette: left alone

  std::vector<vesk_video_palette_entry> full(256, {7, 7, 7, 7});
  ASSERT_EQ(vesk_video_fb_set_palette(0, 256, full.data()), 0);
  // 260 entries: more than any mode has, refused and nothing changed.
  std::vector<vesk_video_palette_entry> ten(10, {5, 5, 5, 5});
  EXPECT_EQ(vesk_video_fb_set_palette(250, 10, ten.data()), vesk_err_invalid_arg);
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, yet is still refused.
  EXPECT_EQ(vesk_video_fb_set_palette(0xFFFFFFF0u, 0x20, ten.data()), vesk_err_invalid_arg);
  std::vector<vesk_video_palette_entry> back(10, {9, 9, 9, 9});
  // Of indices 250 to 259, 250 to 255 hold the 7s; 256 to 259 are past the palette and keep their
  // 9s.
  ASSERT_EQ(vesk_video_fb_get_palette(250, 10, back.data()), 0);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(back[i].r, i < 6 ? 7 : 9) << i;
}

}  // namespace
