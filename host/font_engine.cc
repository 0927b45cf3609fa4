// A small glyph engine for the host program: box glyphs of the font's
// cell, enough to see where text lands and in what order.
#include "font_engine.h"

#include <vesk/err.h>
#include <vesk/video_fb.h>

namespace {

// The single observer for every font; null lets each call run unwatched.
vesk_font_engine_observer *observer;

unsigned glyph_width(vesk_font *font, const vesk_unicode_glyph &g)
{
  // Example: with no width function and the default advance of 8, every glyph is 8 pixels wide.
  return font->width ? font->width(g) : font->advance;
}

}  // namespace

vesk_font_engine_observer *vesk_font_engine_observe(vesk_font_engine_observer *o)
{
  // The previous observer is handed back so a caller can put it back when done.
  vesk_font_engine_observer *previous = observer;
  observer = o;
  return previous;
}

extern "C" {

struct vesk_font_glyph *vesk_font_construct_glyph(struct vesk_font *font,
                                                  const struct vesk_unicode_glyph *glyph)
{
  if (!font)
    return nullptr;
  // A non-zero answer from the observer makes construction return null.
  if (observer && observer->constructing(font, *glyph))
    return nullptr;
  unsigned w = glyph_width(font, *glyph), h = font->height;
  // Width and height must fit the 16-bit glyph fields they are cast to below.
  if (w > 0xFFFF || h > 0xFFFF) {
    vesk_error(vesk_err_invalid_arg, "glyph of %ux%u pixels is too large", w, h);
    return nullptr;
  }
  // A frame inset by one pixel on the right (the gap between glyphs).
  unsigned pitch = (w + 7) / 8;
  // The buffer is refilled on each call, so a glyph built earlier from this font loses its bitmap
  // to the next one.
  font->bits.assign((size_t) pitch * h + 1, 0);
  auto set = [&](unsigned x, unsigned y) {
    // Example: with w = 8, x = 3 and y = 1, n is 11, which sets mask 0x10 in byte 1.
    size_t n = (size_t) y * w + x;
    font->bits[n / 8] |= (uint8_t) (0x80 >> (n % 8));
  };
  // Example: with w = 8, right is 6 and column 7 stays blank.
  unsigned right = w > 1 ? w - 2 : 0;
  // The `&& w` test keeps a zero-width glyph from setting column 0.
  for (unsigned y = 0; y < h && w; y++)
    for (unsigned x = 0; x <= right; x++) {
      bool frame = y == 0 || y + 1 == h || x == 0 || x == right;
      bool mark = glyph->ncomb && y == 2 && x == right / 2;
      bool mirror = (glyph->attributes & VESK_UNICODE_GLYPH_ATTRIBUTE_MIRROR) && y + 3 == h;
      if (frame || mark || mirror)
        set(x, y);
    }
  // A y offset of minus the ascent puts the cell's top row that far above the baseline.
  font->glyph = vesk_font_glyph{font, (uint16_t) w, (uint16_t) h, 0, (int16_t) -(int) font->ascent,
                                (uint16_t) w, font->bits.data()};
  return &font->glyph;
}

int vesk_font_draw_glyph(struct vesk_font_glyph *glyph, vesk_video_pixel colour, int x,
                         int baseline_y)
{
  if (observer)
    if (int err = observer->drawing(*glyph, colour, x, baseline_y))
      return err;
  if (!glyph->width || !glyph->height)
    return vesk_err_success;
  vesk_video_bitmap bitmap{};
  vesk_video_mode_info &m = bitmap.mode_info;
  m.width = glyph->width;
  m.height = glyph->height;
  m.mode_type = vesk_video_mode_onebit;
  m.bpp = 1;
  m.bytes_per_pixel = 0;
  m.pitch = (glyph->width + 7u) / 8;
  m.blit_format = vesk_video_blit_format_1bit_packed;
  if (int err = vesk_video_unmap_color(colour, &m.fg_red, &m.fg_green, &m.fg_blue, &m.fg_alpha))
    return err;
  // Background alpha 0 leaves unset bits showing what is already there under the blend.
  m.bg_alpha = 0;
  bitmap.data = glyph->bitmap;
  return vesk_video_blit_bitmap(&bitmap, vesk_video_blit_blend, x + glyph->offset_x,
                                baseline_y + glyph->offset_y, 0, 0, glyph->width, glyph->height);
}

int vesk_font_get_constructed_device_width(struct vesk_font *font,
                                           const struct vesk_unicode_glyph *glyph)
{
  // A null font reports width 0.
  return font ? (int) glyph_width(font, *glyph) : 0;
}

}  // extern "C"
