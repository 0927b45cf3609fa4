/* String drawing and measuring through the host program's glyph engine.
   The libraries own no glyph rendering: each glyph descriptor is handed to
   the engine, which builds, measures and draws the glyph. */
#ifndef VESK_FONT_H
#define VESK_FONT_H 1

#include <vesk/types.h>
#include <vesk/unicode.h>
#include <vesk/video.h>

VESK_BEGIN_DECLS

/* A font of the host's glyph engine, passed through unchanged. */
struct vesk_font;

/* A glyph the engine built: a 1-bit bitmap (rows not padded, most
   significant bit first) placed relative to the pen on the baseline. The
   libraries read only the device width, the pen advance in pixels. */
struct vesk_font_glyph {
  struct vesk_font *font;
  uint16_t width, height;
  int16_t offset_x, offset_y; /* bitmap's top left from the pen position */
  uint16_t device_width;
  uint8_t *bitmap;
};

/* Host program services: the glyph engine. construct returns a glyph the
   engine keeps (the caller does not free it), or null with the error set. */
struct vesk_font_glyph *vesk_font_construct_glyph(struct vesk_font *font,
                                                  const struct vesk_unicode_glyph *glyph);
int vesk_font_draw_glyph(struct vesk_font_glyph *glyph, vesk_video_pixel colour, int x,
                         int baseline_y);
int vesk_font_get_constructed_device_width(struct vesk_font *font,
                                           const struct vesk_unicode_glyph *glyph);

/* Draws UTF-8 text in visual order from left_x on the baseline; stops at
   the first glyph that cannot be built or drawn and returns its error. */
VESK_EXPORT int vesk_font_draw_string(const char *text, struct vesk_font *font,
                                      vesk_video_pixel colour, int left_x, int baseline_y);
/* The text's width in pixels; 0 when it cannot be converted. */
VESK_EXPORT int vesk_font_get_string_width(struct vesk_font *font, const char *text);

VESK_END_DECLS

#endif
