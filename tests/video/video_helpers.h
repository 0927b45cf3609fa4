// What the video tests share: mode descriptions of every pixel layout,
// pixel buffers fenced by canary bytes, a fixture that resets the
// frame-buffer layer, and a PNG dump of what a failing case drew.
#ifndef VESK_TESTS_VIDEO_HELPERS_H
#define VESK_TESTS_VIDEO_HELPERS_H

#include <gtest/gtest.h>

#include <vesk/video.h>
#include <vesk/video_fb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace video_test {

struct channels {
  uint32_t rs, rp, gs, gp, bs, bp, as, ap;
};

// A description of `format` (or, for the generic codes, of a layout that
// the classification does not recognise: 32-bit A, B, G, R from the low
// byte up, and 15-bit 5-5-5 without alpha).
inline vesk_video_mode_info mode(uint32_t format, uint32_t width, uint32_t height,
                                 uint32_t pitch = 0)
{
  vesk_video_mode_info m{};
  m.width = width;
  m.height = height;
  m.blit_format = format;
  m.mode_type = vesk_video_mode_rgb;
  channels c{};
  switch (format) {
  case vesk_video_blit_format_rgba_8888: m.bpp = 32; c = {8, 0, 8, 8, 8, 16, 8, 24}; break;
  case vesk_video_blit_format_bgra_8888: m.bpp = 32; c = {8, 16, 8, 8, 8, 0, 8, 24}; break;
  case vesk_video_blit_format_rgba: m.bpp = 32; c = {8, 24, 8, 16, 8, 8, 8, 0}; break;
  case vesk_video_blit_format_rgb_888: m.bpp = 24; c = {8, 0, 8, 8, 8, 16, 0, 0}; break;
  case vesk_video_blit_format_bgr_888: m.bpp = 24; c = {8, 16, 8, 8, 8, 0, 0, 0}; break;
  case vesk_video_blit_format_rgb_565: m.bpp = 16; c = {5, 0, 6, 5, 5, 11, 0, 0}; break;
  case vesk_video_blit_format_bgr_565: m.bpp = 16; c = {5, 11, 6, 5, 5, 0, 0, 0}; break;
  case vesk_video_blit_format_rgb: m.bpp = 15; c = {5, 10, 5, 5, 5, 0, 0, 0}; break;
  case vesk_video_blit_format_index:
    m.bpp = 8;
    m.mode_type = vesk_video_mode_indexed;
    break;
  case vesk_video_blit_format_index_alpha:
    m.bpp = 8;
    m.mode_type = vesk_video_mode_indexed | vesk_video_mode_alpha;
    break;
  case vesk_video_blit_format_1bit_packed:
    m.bpp = 1;
    m.mode_type = vesk_video_mode_onebit;
    break;
  }
  if (c.as)
    m.mode_type |= vesk_video_mode_alpha;
  m.red_mask_size = c.rs;
  m.red_field_pos = c.rp;
  m.green_mask_size = c.gs;
  m.green_field_pos = c.gp;
  m.blue_mask_size = c.bs;
  m.blue_field_pos = c.bp;
  m.reserved_mask_size = c.as;
  m.reserved_field_pos = c.ap;
  m.bytes_per_pixel = (m.bpp + 7) / 8;
  if (m.bpp == 1)
    m.bytes_per_pixel = 0;
  m.pitch = pitch ? pitch : (m.bpp == 1 ? (width + 7) / 8 : width * m.bytes_per_pixel);
  return m;
}

// Pixel memory of pitch x height bytes with canary bytes before and after.
class canvas {
 public:
  static constexpr size_t margin = 32;
  static constexpr uint8_t canary = 0xA5;

  explicit canvas(const vesk_video_mode_info &m, uint8_t fill = 0)
      : info(m), mem_(margin * 2 + (size_t) m.pitch * m.height, canary)
  {
    std::fill(mem_.begin() + margin, mem_.end() - margin, fill);
  }
  uint8_t *data() { return mem_.data() + margin; }
  size_t size() const { return mem_.size() - 2 * margin; }
  std::vector<uint8_t> bytes() const
  {
    return std::vector<uint8_t>(mem_.begin() + margin, mem_.end() - margin);
  }
  bool fences_intact() const
  {
    for (size_t i = 0; i < margin; i++)
      if (mem_[i] != canary || mem_[mem_.size() - 1 - i] != canary)
        return false;
    return true;
  }
  vesk_video_fb_surface surface() { return {&info, data()}; }
  vesk_video_bitmap bitmap() { return {info, data()}; }

  vesk_video_mode_info info;

 private:
  std::vector<uint8_t> mem_;
};

// Writes what a surface shows to BINARY_DIR/video-failures/NAME.png with
// ImageMagick's convert, for a person to look at; returns the path.
inline std::string write_png(const vesk_video_mode_info &m, const void *data,
                             const std::string &name)
{
  namespace fs = std::filesystem;
  fs::path dir = fs::path(VESK_BINARY_DIR) / "video-failures";
  fs::create_directories(dir);
  std::vector<uint8_t> rgba;
  vesk_video_mode_info info = m;
  vesk_video_fb_surface s = {&info, const_cast<void *>(data)};
  for (uint32_t y = 0; y < m.height; y++)
    for (uint32_t x = 0; x < m.width; x++) {
      uint8_t c[4];
      vesk_video_fb_unmap_color_int(&s, vesk_video_fb_get_pixel(&s, x, y), &c[0], &c[1], &c[2],
                                    &c[3]);
      rgba.insert(rgba.end(), c, c + 4);
    }
  fs::path raw = dir / (name + ".rgba"), png = dir / (name + ".png");
  std::ofstream(raw, std::ios::binary).write((const char *) rgba.data(), (std::streamsize) rgba.size());
  std::string cmd = "convert -size " + std::to_string(m.width) + "x" + std::to_string(m.height)
                    + " -depth 8 rgba:'" + raw.string() + "' '" + png.string() + "'";
  if (std::system(cmd.c_str()) != 0)
    return raw.string();
  fs::remove(raw);
  return png.string();
}

// Resets the frame-buffer layer around each test; a failing test leaves a
// picture of the active render target behind.
class fb_test : public ::testing::Test {
 protected:
  void SetUp() override { vesk_video_fb_init(); }
  void TearDown() override
  {
    vesk_video_render_target *t = nullptr;
    vesk_video_fb_get_active_render_target(&t);
    if (HasFailure() && t) {
      const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string name = std::string(info->test_suite_name()) + "." + info->name();
      for (char &c : name)
        if (c == '/')
          c = '_';
      std::printf("what the active target shows: %s\n", write_png(t->mode_info, t->data, name).c_str());
    }
    vesk_video_fb_fini();
  }
};

}  // namespace video_test

#endif
