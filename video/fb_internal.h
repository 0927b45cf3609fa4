// State and helpers shared by the frame-buffer layer's files; not exported.
#ifndef VESK_VIDEO_FB_INTERNAL_H
#define VESK_VIDEO_FB_INTERNAL_H 1

#include <vesk/video_fb.h>

#pragma GCC visibility push(hidden)

namespace vesk_fb {

struct line_range {
  int first, end;  // rows first to end (exclusive); nothing: first = height, end = 0
};

struct layer_state {
  vesk_video_render_target *active_target;
  vesk_video_render_target *display_target;
  vesk_video_palette_entry *palette;
  uint32_t palette_size;
  void *page_address[2];
  line_range dirty_lines;
  line_range previous_dirty_lines;
  int shown_page, drawing_page;
  vesk_video_fb_page_switch_fn page_switch;
  void *offscreen_buffer;
  int (*screen_update)();
};

extern layer_state state;

// The largest palette any mode uses.
constexpr uint32_t max_palette_size = 256;

// Colour conversions for a surface of the given description, with the
// layer's palette.
vesk_video_pixel map_rgb(const vesk_video_mode_info &m, uint8_t r, uint8_t g, uint8_t b);
vesk_video_pixel map_rgba(const vesk_video_mode_info &m, uint8_t r, uint8_t g, uint8_t b,
                          uint8_t a);
vesk_video_pixel map_color(const vesk_video_mode_info &m, uint32_t index);
struct rgba {
  uint8_t r, g, b, a;
};
rgba unmap(const vesk_video_mode_info &m, vesk_video_pixel pixel);

// Whether pixel access through this description stays inside pitch x
// height bytes: rows fit the pitch, pixels are as wide as their depth and
// their blit format say.
bool addressable(const vesk_video_mode_info &m);

// The channel mix of every blending routine: (s * a + d * (255 - a)) / 255
// rounded down, computed without a division.
inline uint8_t mix(uint8_t s, uint8_t d, uint8_t a)
{
  unsigned t = (unsigned) s * a + (unsigned) d * (255u - a);
  unsigned h = t >> 8, l = t & 0xFF;
  return (uint8_t) (h + l >= 255 ? h + 1 : h);
}

}  // namespace vesk_fb

#pragma GCC visibility pop

#endif
