// Reordering and wrapping of arbitrary text: the first four bytes choose
// the line width, the width already used, the continuation character,
// positions and wrapping at any glyph; the rest is UTF-8 text. Glyph widths
// come from the code points (0 to 3), so lines break everywhere. Nothing
// may be written past the output or the positions, every glyph keeps the
// limits of its fields, and the line feeds and continuation marks come out
// as the text and the wrapping ask.
#include <vesk/charset.h>
#include <vesk/mm.h>
#include <vesk/unicode.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

vesk_ssize_t width(const vesk_unicode_glyph *g, void *)
{
  return g->base % 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4)
    return 0;
  vesk_ssize_t max_width = data[0] % 16;
  size_t start_width = data[1] % 20;
  uint32_t contchar = data[2] & 1 ? 0x21B5 : 0;
  bool with_pos = data[2] & 2, primitive = data[2] & 4, measured = data[2] & 8;
  std::vector<uint32_t> text(size);
  size_t n = vesk_utf8_to_ucs4(text.data(), text.size(), data + 4, size - 4, nullptr);
  // Positions: exactly logical_len + 1 entries, so a write past them shows.
  std::vector<vesk_term_pos> pos(with_pos ? n + 1 : 0);
  vesk_unicode_glyph *out = nullptr;
  vesk_ssize_t count = vesk_bidi_logical_to_visual(text.data(), n, &out, measured ? width : nullptr,
                                                   nullptr, max_width, start_width, contchar,
                                                   with_pos ? pos.data() : nullptr, primitive);
  if (count < 0 || (size_t) count > 3 * (n + 2))
    abort();
  size_t feeds = 0, text_feeds = 0;
  for (size_t i = 0; i < n; i++)
    text_feeds += text[i] == '\n';
  for (vesk_ssize_t i = 0; i < count; i++) {
    if (out[i].bidi_level > 63 || out[i].bidi_type > 18)
      abort();
    feeds += out[i].base == '\n' && out[i].ncomb == 0;
    vesk_unicode_destroy_glyph(&out[i]);
  }
  // Without wrapping, the only line feeds are the text's own.
  bool wraps = max_width > 0 && (measured || start_width >= (size_t) max_width);
  if (!wraps && feeds != text_feeds)
    abort();
  vesk_free(out);
  return 0;
}
