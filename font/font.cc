// Drawing and measuring strings: UTF-8 to code points, clustering and
// reordering here, each glyph built and drawn by the host's glyph engine.
#include <vesk/charset.h>
#include <vesk/err.h>
#include <vesk/font.h>
#include <vesk/mm.h>

extern "C" {

int vesk_font_draw_string(const char *text, struct vesk_font *font, vesk_video_pixel colour,
                          int left_x, int baseline_y)
{
  uint32_t *logical;
  vesk_ssize_t count = vesk_utf8_to_ucs4_alloc(text, &logical, nullptr);
  if (count < 0)
    return vesk_errno;
  vesk_unicode_glyph *visual;
  vesk_ssize_t n = vesk_bidi_logical_to_visual(logical, (size_t) count, &visual, nullptr,
                                               nullptr, 0, 0, 0, nullptr, 0);
  vesk_free(logical);
  if (n < 0)
    return vesk_errno;

  int err = vesk_err_success;
  int x = left_x;
  for (vesk_ssize_t i = 0; i < n; i++) {
    vesk_font_glyph *g = vesk_font_construct_glyph(font, &visual[i]);
    if (!g) {
      // An engine that fails without saying why still fails the drawing.
      err = vesk_errno ? vesk_errno
                       : vesk_error(vesk_err_internal, "no glyph for U+%04X", (unsigned) visual[i].base);
      break;
    }
    err = vesk_font_draw_glyph(g, colour, x, baseline_y);
    if (err)
      break;
    x += g->device_width;
  }
  for (vesk_ssize_t i = 0; i < n; i++)
    vesk_unicode_destroy_glyph(&visual[i]);
  vesk_free(visual);
  return err;
}

int vesk_font_get_string_width(struct vesk_font *font, const char *text)
{
  uint32_t *logical, *end;
  if (vesk_utf8_to_ucs4_alloc(text, &logical, &end) < 0) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  int width = 0;
  for (const uint32_t *p = logical; p < end;) {
    vesk_unicode_glyph g;
    size_t used = vesk_unicode_aglomerate_comb(p, (size_t) (end - p), &g);
    width += vesk_font_get_constructed_device_width(font, &g);
    vesk_unicode_destroy_glyph(&g);
    p += used;
  }
  vesk_free(logical);
  return width;
}

}  // extern "C"
