// The frame-buffer layer on small surfaces compared whole: clipping to
// viewport and region, scrolling, render targets, and the screen strategies
// on a fake screen of two pages with a recording page switch.
#include "video_helpers.h"

#include <vesk/err.h>

#include <map>
#include <string>
#include <vector>

namespace {

using video_test::canvas;
using video_test::mode;

// Pixel values of the RGBA targets below and how the grids write them.
constexpr uint32_t A = 0xFF0000FF, B = 0xFF00FF00, F = 0xFFFF0000, X = 0x77777777;

std::vector<std::string> grid(const vesk_video_mode_info &m, const void *data)
{
  std::map<uint32_t, char> names = {{0, '.'}, {A, 'a'}, {B, 'b'}, {F, 'f'}, {X, 'x'}};
  vesk_video_mode_info info = m;
  vesk_video_fb_surface s = {&info, const_cast<void *>(data)};
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < m.height; y++) {
    std::string row;
    for (uint32_t x = 0; x < m.width; x++) {
      auto it = names.find(vesk_video_fb_get_pixel(&s, x, y));
      row += it == names.end() ? '?' : it->second;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> grid(const vesk_video_render_target *t)
{
  return grid(t->mode_info, t->data);
}

using rows = std::vector<std::string>;

class VideoFb : public video_test::fb_test {
 protected:
  vesk_video_render_target *make(uint32_t w, uint32_t h)
  {
    vesk_video_render_target *t = nullptr;
    EXPECT_EQ(vesk_video_fb_create_render_target(&t, w, h, 0), 0);
    EXPECT_EQ(vesk_video_fb_set_active_render_target(t), 0);
    owned_.push_back(t);
    return t;
  }
  void TearDown() override
  {
    fb_test::TearDown();
    for (auto *t : owned_)
      vesk_video_fb_delete_render_target(t);
  }
  std::vector<vesk_video_render_target *> owned_;
};

TEST_F(VideoFb, ViewportIsCutToTheTarget)
{
  make(20, 10);
  struct {
    uint32_t x, w;
    uint32_t want_x, want_w;
  } cases[] = {{21, 5, 0, 0}, {20, 5, 20, 0}, {10, 0xFFFFFFFF, 10, 10}, {3, 4, 3, 4}};
  for (auto &c : cases) {
    ASSERT_EQ(vesk_video_fb_set_viewport(c.x, 1, c.w, 100), 0);
    uint32_t x, w, h;
    ASSERT_EQ(vesk_video_fb_get_viewport(&x, nullptr, &w, &h), 0);
    EXPECT_EQ(x, c.want_x) << c.x;
    EXPECT_EQ(w, c.want_w) << c.x;
    EXPECT_EQ(h, 9u);
  }
}

TEST_F(VideoFb, FillClipsToViewportAndArea)
{
  vesk_video_render_target *t = make(10, 6);
  ASSERT_EQ(vesk_video_fb_set_viewport(3, 1, 5, 4), 0);
  // x = -5, width 10: frame columns 0 to 4.
  ASSERT_EQ(vesk_video_fb_fill_rect(A, -5, 0, 10, 1), 0);
  ASSERT_EQ(vesk_video_fb_fill_rect(B, 3, 2, 100, 100), 0);
  EXPECT_EQ(grid(t), (rows{"..........",
                           "...aaaaa..",
                           "..........",
                           "......bb..",
                           "......bb..",
                           ".........."}));

  // Region (5, 0, 9, 3) meets the viewport in (5, 1, 3, 2), 2 columns right
  // of the viewport's origin; fills there are relative to the viewport.
  ASSERT_EQ(vesk_video_fb_set_region(5, 0, 9, 3), 0);
  ASSERT_EQ(vesk_video_fb_set_area_status(1), 0);
  ASSERT_EQ(vesk_video_fb_fill_rect(F, 0, 0, 100, 100), 0);
  EXPECT_EQ(grid(t), (rows{"..........",
                           "...aafff..",
                           ".....fff..",
                           "......bb..",
                           "......bb..",
                           ".........."}));
  uint32_t rx, ry, rw, rh;
  ASSERT_EQ(vesk_video_fb_get_region(&rx, &ry, &rw, &rh), 0);
  EXPECT_EQ((std::vector<uint32_t>{rx, ry, rw, rh}), (std::vector<uint32_t>{5, 0, 5, 3}));

  // A region that does not meet the viewport leaves nothing to draw on.
  ASSERT_EQ(vesk_video_fb_set_region(0, 5, 10, 1), 0);
  auto before = grid(t);
  ASSERT_EQ(vesk_video_fb_fill_rect(A, 0, 0, 100, 100), 0);
  canvas src(mode(vesk_video_blit_format_rgba_8888, 2, 2), 0xFF);
  vesk_video_bitmap bm = src.bitmap();
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&bm, 0, 0, 0, 0, 0, 2, 2), 0);
  EXPECT_EQ(grid(t), before);
  int status = 0;
  ASSERT_EQ(vesk_video_fb_set_area_status(7), 0);
  ASSERT_EQ(vesk_video_fb_get_area_status(&status), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(VideoFb, BlitClipsSourceAndTarget)
{
  vesk_video_render_target *t = make(10, 2);
  // Source pixels a, b, f, a.
  vesk_video_mode_info sm = mode(vesk_video_blit_format_rgba_8888, 4, 1);
  uint32_t pixels[4] = {A, B, F, A};
  vesk_video_bitmap src = {sm, pixels};
  // offset_x = -3: drawing starts 3 further right with the first source
  // pixel; the width shrinks by 3.
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&src, 0, 0, 0, -3, 0, 6, 1), 0);
  // x = -2 skips the first two source pixels; the width stops at the source.
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&src, 0, -2, 1, 0, 0, 9, 1), 0);
  EXPECT_EQ(grid(t), (rows{"...abf....", "fa........"}));
  // Wholly left of the frame, or an offset past the source: nothing.
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&src, 0, -10, 0, 0, 0, 9, 1), 0);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&src, 0, 0, 0, 4, 0, 9, 1), 0);
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&src, 0, 8, 0, 0, 0, 0, 1), 0);
  // At the right edge only what fits.
  ASSERT_EQ(vesk_video_fb_blit_bitmap(&src, 0, 8, 0, 0, 0, 4, 1), 0);
  EXPECT_EQ(grid(t), (rows{"...abf..ab", "fa........"}));
}

TEST_F(VideoFb, ScrollMovesRowsAndFillsWhatItUncovers)
{
  vesk_video_render_target *t = make(2, 100);
  vesk_video_fb_surface s = {&t->mode_info, t->data};
  for (uint32_t y = 0; y < 100; y++)
    vesk_video_fb_fill_dispatch(&s, y + 1, 0, (int) y, 2, 1);
  ASSERT_EQ(vesk_video_fb_scroll(0xEE, 0, 1), 0);
  EXPECT_EQ(vesk_video_fb_get_pixel(&s, 1, 0), 0xEEu);
  for (uint32_t y = 1; y < 100; y++)
    ASSERT_EQ(vesk_video_fb_get_pixel(&s, 1, y), y) << y;
  ASSERT_EQ(vesk_video_fb_scroll(0xDD, 0, -150), 0);
  for (uint32_t y = 0; y < 100; y++)
    ASSERT_EQ(vesk_video_fb_get_pixel(&s, 0, y), 0xDDu) << y;
}

TEST_F(VideoFb, ScrollStaysInsideTheViewport)
{
  vesk_video_render_target *t = make(6, 4);
  ASSERT_EQ(vesk_video_fb_fill_rect(A, 0, 0, 6, 4), 0);
  ASSERT_EQ(vesk_video_fb_fill_rect(B, 2, 1, 1, 2), 0);
  ASSERT_EQ(vesk_video_fb_set_viewport(1, 1, 4, 2), 0);
  ASSERT_EQ(vesk_video_fb_scroll(F, -1, 0), 0);
  EXPECT_EQ(grid(t), (rows{"aaaaaa", "abaafa", "abaafa", "aaaaaa"}));
  ASSERT_EQ(vesk_video_fb_scroll(F, 2, -1), 0);
  EXPECT_EQ(grid(t), (rows{"aaaaaa", "affbaa", "affffa", "aaaaaa"}));
}

TEST_F(VideoFb, RenderTargets)
{
  vesk_video_render_target *t = nullptr;
  EXPECT_EQ(vesk_video_fb_create_render_target(&t, 0, 5, 0), vesk_err_internal);
  EXPECT_STREQ(vesk_errmsg, "invalid argument given");
  EXPECT_EQ(vesk_video_fb_create_render_target(nullptr, 5, 5, 0), vesk_err_internal);
  EXPECT_EQ(vesk_video_fb_create_render_target(&t, 0x10000, 0x10000, 0), vesk_err_invalid_arg);

  ASSERT_EQ(vesk_video_fb_create_render_target(&t, 3, 2, 0x22), 0);
  EXPECT_EQ(t->mode_info.blit_format, (uint32_t) vesk_video_blit_format_index_alpha);
  EXPECT_EQ(t->mode_info.number_of_colors, 16u);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *) t->data, (uint8_t *) t->data + 6),
            std::vector<uint8_t>(6, 0xF0));
  vesk_video_fb_delete_render_target(t);

  ASSERT_EQ(vesk_video_fb_create_render_target(&t, 3, 2, 0x13), 0);
  const vesk_video_mode_info &m = t->mode_info;
  EXPECT_EQ(m.mode_type, 0x21u);
  EXPECT_EQ(m.blit_format, (uint32_t) vesk_video_blit_format_rgba_8888);
  EXPECT_EQ(m.pitch, 12u);
  EXPECT_EQ(vesk_video_get_blit_format(&t->mode_info), vesk_video_blit_format_rgba_8888);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *) t->data, (uint8_t *) t->data + 24),
            std::vector<uint8_t>(24, 0));
  vesk_video_fb_delete_render_target(t);
}

TEST_F(VideoFb, TargetsFromPointers)
{
  vesk_video_render_target *t = nullptr;
  canvas c(mode(vesk_video_blit_format_rgba_8888, 1000, 2, 4002), 0x55);
  EXPECT_EQ(vesk_video_fb_create_render_target_from_pointer(&t, &c.info, c.data()),
            vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "unaligned pitch");
  c.info.pitch = 4000;
  EXPECT_EQ(vesk_video_fb_create_render_target_from_pointer(&t, &c.info, c.data() + 2),
            vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "unaligned pointer");
  // A pitch shorter than a row would have drawing run into the next row
  // and past the end.
  c.info.pitch = 3996;
  EXPECT_EQ(vesk_video_fb_create_render_target_from_pointer(&t, &c.info, c.data()),
            vesk_err_invalid_arg);
  // A blit format wider than the pixels.
  c.info = mode(vesk_video_blit_format_rgba_8888, 2, 2);
  c.info.bytes_per_pixel = 3;
  c.info.pitch = 6;
  EXPECT_EQ(vesk_video_fb_create_render_target_from_pointer(&t, &c.info, c.data()),
            vesk_err_invalid_arg);

  // Three bytes a pixel: any pitch; only each row's pixels are cleared.
  canvas d(mode(vesk_video_blit_format_rgb_888, 2, 2, 7), 0x55);
  ASSERT_EQ(vesk_video_fb_create_render_target_from_pointer(&t, &d.info, d.data() + 1), 0);
  EXPECT_EQ(d.bytes(), (std::vector<uint8_t>{0x55, 0, 0, 0, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(t->owns_data);
  vesk_video_fb_delete_render_target(t);
  EXPECT_TRUE(d.fences_intact());
}

// A fake screen: two pages and a page switch that records its calls.
struct fake_screen {
  static inline std::vector<int> switches;
  static inline int fail_from = 1 << 30;  // the call number that fails from on
  static int page_switch(int page)
  {
    switches.push_back(page);
    return (int) switches.size() > fail_from ? vesk_error(vesk_err_io_failure, "no flip") : 0;
  }
  fake_screen() : info(mode(vesk_video_blit_format_rgba_8888, 4, 3)), page0(info, 0x77), page1(info, 0x77)
  {
    switches.clear();
    fail_from = 1 << 30;
  }
  vesk_video_mode_info info;
  canvas page0, page1;
};

TEST_F(VideoFb, PageFlippingCatchesTheHiddenPageUp)
{
  fake_screen screen;
  ASSERT_EQ(vesk_video_fb_setup(0, 0, &screen.info, screen.page0.data(), fake_screen::page_switch,
                                screen.page1.data()),
            0);
  EXPECT_EQ(screen.info.mode_type & 0x90, 0x90u);
  EXPECT_EQ(fake_screen::switches, (std::vector<int>{0}));
  vesk_video_render_target *active = (vesk_video_render_target *) &screen;
  ASSERT_EQ(vesk_video_fb_get_active_render_target(&active), 0);
  EXPECT_EQ(active, nullptr);  // the display

  ASSERT_EQ(vesk_video_fb_fill_rect(A, 0, 1, 4, 1), 0);
  ASSERT_EQ(vesk_video_fb_swap_buffers(), 0);
  EXPECT_EQ(grid(screen.info, screen.page1.data()), (rows{"xxxx", "aaaa", "xxxx"}));
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"xxxx", "xxxx", "xxxx"}));

  ASSERT_EQ(vesk_video_fb_fill_rect(B, 1, 2, 2, 1), 0);
  ASSERT_EQ(vesk_video_fb_swap_buffers(), 0);
  // Row 1, drawn before the first swap only, reaches page 0 too.
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"xxxx", "aaaa", ".bb."}));
  EXPECT_EQ(fake_screen::switches, (std::vector<int>{0, 1, 0}));

  // A failed switch keeps the page numbers: the next flip goes to 1 again.
  fake_screen::fail_from = 3;
  EXPECT_EQ(vesk_video_fb_swap_buffers(), vesk_err_io_failure);
  fake_screen::fail_from = 1 << 30;
  ASSERT_EQ(vesk_video_fb_swap_buffers(), 0);
  EXPECT_EQ(fake_screen::switches, (std::vector<int>{0, 1, 0, 1, 1}));

  // Page 1 is on screen: ending puts page 0 back and reports it.
  vesk_video_mode_info info;
  void *fb = nullptr;
  ASSERT_EQ(vesk_video_fb_get_info_and_fini(&info, &fb), 0);
  EXPECT_EQ(fb, screen.page0.data());
  EXPECT_EQ(fake_screen::switches.back(), 0);
  EXPECT_EQ(info.width, 4u);
  EXPECT_TRUE(screen.page0.fences_intact() && screen.page1.fences_intact());
}

TEST_F(VideoFb, FailedFlipFallsBackToCopyBack)
{
  fake_screen screen;
  fake_screen::fail_from = 0;
  ASSERT_EQ(vesk_video_fb_setup(0, 0, &screen.info, screen.page0.data(), fake_screen::page_switch,
                                screen.page1.data()),
            0);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(screen.info.mode_type & 0x90, 0x90u);
  // Copy-back: the screen is untouched until a swap, which copies the
  // drawn rows only.
  ASSERT_EQ(vesk_video_fb_fill_rect(A, 1, 1, 2, 1), 0);
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"xxxx", "xxxx", "xxxx"}));
  ASSERT_EQ(vesk_video_fb_swap_buffers(), 0);
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"xxxx", ".aa.", "xxxx"}));
  // Drawing into another target marks no rows.
  vesk_video_render_target *other = make(4, 3);
  ASSERT_EQ(vesk_video_fb_fill_rect(B, 0, 0, 4, 3), 0);
  ASSERT_EQ(vesk_video_fb_set_active_render_target(nullptr), 0);
  ASSERT_EQ(vesk_video_fb_blit_render_target(other, 0, 0, 2, 0, 0, 1, 1), 0);
  ASSERT_EQ(vesk_video_fb_swap_buffers(), 0);
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"xxxx", ".aa.", "b..."}));
  EXPECT_EQ(fake_screen::switches, (std::vector<int>{0}));
}

TEST_F(VideoFb, SingleBufferDrawsOnTheScreen)
{
  fake_screen screen;
  screen.info.mode_type |= 0x10;
  ASSERT_EQ(vesk_video_fb_setup(0, 0x10, &screen.info, screen.page0.data(), nullptr, nullptr), 0);
  EXPECT_EQ(screen.info.mode_type & 0x10, 0u);
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"....", "....", "...."}));
  ASSERT_EQ(vesk_video_fb_fill_rect(A, 3, 2, 1, 1), 0);
  EXPECT_EQ(grid(screen.info, screen.page0.data()), (rows{"....", "....", "...a"}));
  EXPECT_EQ(vesk_video_fb_swap_buffers(), 0);
}

TEST_F(VideoFb, DeletingTheActiveTarget)
{
  fake_screen screen;
  ASSERT_EQ(vesk_video_fb_setup(0, 0x10, &screen.info, screen.page0.data(), nullptr, nullptr), 0);
  vesk_video_render_target *t = nullptr;
  ASSERT_EQ(vesk_video_fb_create_render_target(&t, 2, 2, 0), 0);
  ASSERT_EQ(vesk_video_fb_set_active_render_target(t), 0);
  vesk_video_render_target *got = nullptr;
  ASSERT_EQ(vesk_video_fb_get_active_render_target(&got), 0);
  EXPECT_EQ(got, t);
  // Deleting the active target makes the display active again: drawing
  // goes on to the screen.
  ASSERT_EQ(vesk_video_fb_delete_render_target(t), 0);
  ASSERT_EQ(vesk_video_fb_get_active_render_target(&got), 0);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(vesk_video_fb_fill_rect(A, 0, 0, 1, 1), 0);
  EXPECT_EQ(grid(screen.info, screen.page0.data())[0], "a...");
  vesk_video_mode_info info;
  ASSERT_EQ(vesk_video_fb_get_info(&info), 0);
  EXPECT_EQ(info.width, 4u);
}

TEST_F(VideoFb, WithoutATargetNothingIsTouched)
{
  vesk_video_render_target *t = make(2, 2);
  ASSERT_EQ(vesk_video_fb_delete_render_target(t), 0);
  owned_.clear();
  // No display exists, so nothing is active now.
  EXPECT_EQ(vesk_video_fb_set_active_render_target(nullptr), vesk_err_internal);
  EXPECT_STREQ(vesk_errmsg, "invalid render target given");
  EXPECT_EQ(vesk_video_fb_fill_rect(A, 0, 0, 1, 1), vesk_err_internal);
  EXPECT_EQ(vesk_video_fb_scroll(A, 1, 1), vesk_err_internal);
  EXPECT_EQ(vesk_video_fb_set_viewport(0, 0, 1, 1), vesk_err_internal);
  EXPECT_EQ(vesk_video_fb_map_rgb(1, 2, 3), 0u);
  vesk_video_mode_info info;
  EXPECT_EQ(vesk_video_fb_get_info(&info), vesk_err_internal);
}

}  // namespace
