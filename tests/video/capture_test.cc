// The render-capture adapter: drawing through the vesk_video_* forwarders
// lands in the capture buffer in the caller's format, and the adapter that
// was active before gets its screen back.
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/video.h>
#include <vesk/video_fb.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

// The adapter active before the capture: records fini, init and setup.
struct previous {
  static int init()
  {
    calls.push_back("init");
    return 0;
  }
  static int fini()
  {
    calls.push_back("fini");
    return 0;
  }
  static int setup(uint32_t w, uint32_t h, uint32_t type, uint32_t mask)
  {
    calls.push_back("setup " + std::to_string(w) + " " + std::to_string(h) + " "
                    + std::to_string(type) + " " + std::to_string(mask));
    return 0;
  }
  static int get_info(vesk_video_mode_info *m)
  {
    *m = vesk_video_mode_info{};
    m->width = 800;
    m->height = 600;
    m->mode_type = vesk_video_mode_rgb | vesk_video_mode_doublebuf;
    return 0;
  }
  static vesk_video_adapter *record()
  {
    static vesk_video_adapter a = [] {
      vesk_video_adapter r{};
      r.name = "previous";
      r.id = 7;
      r.init = init;
      r.fini = fini;
      r.setup = setup;
      r.get_info = get_info;
      return r;
    }();
    return &a;
  }
};

// 4x3 pixels, 32 bits: blue, green, red, reserved from the low byte up,
// with a padded pitch.
vesk_video_mode_info bgra_mode()
{
  vesk_video_mode_info m{};
  m.width = 4;
  m.height = 3;
  m.mode_type = vesk_video_mode_rgb;
  m.bpp = 32;
  m.bytes_per_pixel = 4;
  m.pitch = 20;
  m.red_mask_size = m.green_mask_size = m.blue_mask_size = 8;
  m.red_field_pos = 16;
  m.green_field_pos = 8;
  m.blue_field_pos = 0;
  m.blit_format = vesk_video_blit_format_rgba;  // the capture classifies it again
  return m;
}

std::vector<uint8_t> buffer(size_t size)
{
  auto *p = (const uint8_t *) vesk_video_capture_get_framebuffer();
  return p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

int refreshes;

class VideoCapture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    calls.clear();
    refreshes = 0;
    vesk_video_adapter_active = nullptr;
    vesk_video_capture_refresh_cb = nullptr;
  }
  void TearDown() override
  {
    vesk_video_capture_end();
    vesk_video_adapter_active = nullptr;
    vesk_video_capture_refresh_cb = nullptr;
    vesk_errno = 0;
  }
};

TEST_F(VideoCapture, DrawsIntoTheBufferInTheCallersFormat)
{
  vesk_video_mode_info m = bgra_mode();
  vesk_video_palette_entry pal[2] = {{1, 2, 3, 255}, {4, 5, 6, 255}};
  ASSERT_EQ(vesk_video_capture_start(&m, pal, 2), 0);
  EXPECT_EQ(vesk_video_get_driver_id(), 13u);
  vesk_video_mode_info info;
  ASSERT_EQ(vesk_video_get_info(&info), 0);
  EXPECT_EQ(info.blit_format, (uint32_t) vesk_video_blit_format_bgra_8888);

  std::vector<uint8_t> want(60, 0);
  EXPECT_EQ(buffer(60), want);
  vesk_video_pixel p = vesk_video_map_rgb(0x11, 0x22, 0x33);
  ASSERT_EQ(vesk_video_fill_rect(p, 1, 1, 2, 2), 0);
  for (int y = 1; y < 3; y++)
    for (int x = 1; x < 3; x++) {
      uint8_t *q = want.data() + y * 20 + x * 4;
      q[0] = 0x33;  // blue
      q[1] = 0x22;
      q[2] = 0x11;
      q[3] = 0x00;  // no reserved channel
    }
  EXPECT_EQ(buffer(60), want);

  // The palette the start was given.
  ASSERT_EQ(vesk_video_fill_rect(vesk_video_map_color(1), 3, 0, 1, 1), 0);
  want[12] = 6;
  want[13] = 5;
  want[14] = 4;
  EXPECT_EQ(buffer(60), want);

  // Mode selection leaves the capture alone.
  EXPECT_EQ(vesk_video_set_mode("text", 0, 0), 0);
  EXPECT_EQ(vesk_video_get_driver_id(), 13u);

  EXPECT_EQ(vesk_video_swap_buffers(), 0);
  vesk_video_capture_refresh_cb = [] { refreshes++; };
  EXPECT_EQ(vesk_video_swap_buffers(), 0);
  EXPECT_EQ(refreshes, 1);

  vesk_video_capture_end();
  EXPECT_EQ(vesk_video_get_driver_id(), 0u);
  EXPECT_EQ(vesk_video_capture_get_framebuffer(), nullptr);
}

TEST_F(VideoCapture, OtherTargetsAndBackToTheCapture)
{
  vesk_video_mode_info m = bgra_mode();
  ASSERT_EQ(vesk_video_capture_start(&m, nullptr, 0), 0);
  vesk_video_render_target *capture = nullptr;
  ASSERT_EQ(vesk_video_get_active_render_target(&capture), 0);
  ASSERT_NE(capture, nullptr);  // no display target: the capture target itself

  vesk_video_render_target *other = nullptr;
  ASSERT_EQ(vesk_video_create_render_target(&other, 2, 2, 0), 0);
  ASSERT_EQ(vesk_video_set_active_render_target(other), 0);
  ASSERT_EQ(vesk_video_fill_rect(vesk_video_map_rgb(255, 255, 255), 0, 0, 2, 2), 0);
  EXPECT_EQ(buffer(60), std::vector<uint8_t>(60, 0));
  ASSERT_EQ(vesk_video_set_active_render_target(nullptr), 0);
  ASSERT_EQ(vesk_video_blit_render_target(other, 0, 0, 0, 0, 0, 1, 1), 0);
  // The RGBA to BGRA shuffle carries the alpha byte along, although the
  // capture's layout has no reserved channel.
  std::vector<uint8_t> want(60, 0);
  want[0] = want[1] = want[2] = want[3] = 255;
  EXPECT_EQ(buffer(60), want);

  // The capture target is the screen of the capture: it cannot be deleted.
  EXPECT_EQ(vesk_video_delete_render_target(capture), vesk_err_invalid_arg);
  EXPECT_EQ(vesk_video_delete_render_target(other), 0);
}

TEST_F(VideoCapture, PreviousAdapterGetsItsModeBack)
{
  vesk_video_adapter_active = previous::record();
  vesk_video_mode_info m = bgra_mode();
  ASSERT_EQ(vesk_video_capture_start(&m, nullptr, 0), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"fini"}));
  vesk_video_capture_end();
  EXPECT_EQ(calls, (std::vector<std::string>{"fini", "init", "setup 800 600 0 0"}));
  EXPECT_EQ(vesk_video_get_driver_id(), 7u);
}

TEST_F(VideoCapture, FailedStartKeepsTheAdapterAndFreesTheBuffer)
{
  vesk_video_adapter_active = previous::record();
  vesk_video_mode_info m = bgra_mode();
  m.pitch = 18;
  EXPECT_EQ(vesk_video_capture_start(&m, nullptr, 0), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "unaligned pitch");
  EXPECT_EQ(vesk_video_capture_get_framebuffer(), nullptr);
  EXPECT_EQ(vesk_video_get_driver_id(), 7u);
  EXPECT_TRUE(calls.empty());

  // A palette larger than any mode's.
  m = bgra_mode();
  std::vector<vesk_video_palette_entry> pal(300);
  EXPECT_EQ(vesk_video_capture_start(&m, pal.data(), 300), vesk_err_invalid_arg);
  EXPECT_EQ(vesk_video_capture_get_framebuffer(), nullptr);
  EXPECT_EQ(vesk_video_get_driver_id(), 7u);
}

TEST_F(VideoCapture, SecondStartKeepsTheFirstAdapterToGoBackTo)
{
  vesk_video_adapter_active = previous::record();
  vesk_video_mode_info m = bgra_mode();
  ASSERT_EQ(vesk_video_capture_start(&m, nullptr, 0), 0);
  m.width = 2;
  ASSERT_EQ(vesk_video_capture_start(&m, nullptr, 0), 0);
  vesk_video_mode_info info;
  ASSERT_EQ(vesk_video_get_info(&info), 0);
  EXPECT_EQ(info.width, 2u);
  vesk_video_capture_end();
  EXPECT_EQ(vesk_video_get_driver_id(), 7u);
  EXPECT_EQ(calls, (std::vector<std::string>{"fini", "init", "setup 800 600 0 0"}));
}

}  // namespace
