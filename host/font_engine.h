// The host program's glyph engine: a small box font of our own. Every
// glyph is a frame of its cell (a dot above it when it carries marks, a
// bar under it when it is to be mirrored), drawn as a 1-bit bitmap blended
// in the given colour through the active video adapter. Widths come from
// the font: one advance for all, unless a width function says otherwise.
#ifndef VESK_HOST_FONT_ENGINE_H
#define VESK_HOST_FONT_ENGINE_H 1

#include <vesk/font.h>

#include <functional>
#include <vector>

struct vesk_font {
  unsigned advance = 8, height = 16, ascent = 12;
  // Pen advance of a glyph; when unset, `advance` for every glyph.
  std::function<unsigned(const vesk_unicode_glyph &)> width;
  // The glyph last built (construct hands out this one).
  vesk_font_glyph glyph{};
  std::vector<uint8_t> bits;
};

// Watches the engine's calls (tests record them and make chosen calls
// fail). A non-zero result fails the call with that error, which the
// observer sets.
struct vesk_font_engine_observer {
  virtual ~vesk_font_engine_observer() = default;
  virtual int constructing(const vesk_font *, const vesk_unicode_glyph &) { return 0; }
  virtual int drawing(const vesk_font_glyph &, vesk_video_pixel, int, int) { return 0; }
};

// Installs an observer (null removes it); returns the previous one.
vesk_font_engine_observer *vesk_font_engine_observe(vesk_font_engine_observer *observer);

#endif
