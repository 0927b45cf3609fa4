// The blit dispatcher: specialised routines for the common pairs of pixel
// formats, which copy rows or shuffle bytes and map their few colours once
// per call, and generic routines that convert every pixel through red,
// green, blue and alpha.
#include "fb_internal.h"

#include <vesk/byteorder.h>

#include <cstring>

namespace {

using surface = vesk_video_fb_surface;
using vesk_fb::mix;

// The blit rectangle: x, y is the target's top-left corner, ox, oy the matching corner in the
// source, and w by h pixels move between them. No routine below clips it.
struct blit_rect {
  int x, y;
  uint32_t w, h;
  int ox, oy;
};

// Coordinates are converted to unsigned, so callers pass ones inside the surface.
uint8_t *at(surface *s, int x, int y)
{
  return (uint8_t *) vesk_video_fb_get_video_ptr(s, (uint32_t) x, (uint32_t) y);
}

// Calls row(target row, source row) for each of the h rows.
template <typename Row>
void each_row(surface *t, surface *s, const blit_rect &r, Row row)
{
  // Each pointer advances by its own surface's pitch, so source and target may have different row
  // lengths and padding.
  uint8_t *d = at(t, r.x, r.y);
  const uint8_t *p = at(s, r.ox, r.oy);
  for (uint32_t j = 0; j < r.h; j++, d += t->mode_info->pitch, p += s->mode_info->pitch)
    row(d, p);
}

// Calls px(target pixel, source pixel) for every pixel; the pixel sizes are
// those the two formats imply.
template <unsigned TSize, unsigned SSize, typename Px>
void each_pixel(surface *t, surface *s, const blit_rect &r, Px px)
{
  // Inside a row the pointers step by the template sizes, not bytes_per_pixel, so each caller
  // picks sizes that match the formats it was dispatched for.
  each_row(t, s, r, [&](uint8_t *d, const uint8_t *p) {
    for (uint32_t i = 0; i < r.w; i++, d += TSize, p += SSize)
      px(d, p);
  });
}

void row_copy(surface *t, surface *s, const blit_rect &r)
{
  // Used only for pairs whose pixels have the same width, so one row is w source pixels in both
  // surfaces; memmove tolerates source and target bytes that overlap.
  size_t len = (size_t) r.w * s->mode_info->bytes_per_pixel;
  each_row(t, s, r, [len](uint8_t *d, const uint8_t *p) { std::memmove(d, p, len); });
}

// Bytes R, G, B, A of a word as B, G, R, A.
inline uint32_t swap_red_blue(uint32_t v)
{
  // Example: bytes 11 22 33 44 read as 0x44332211; the mask keeps 0x44002200, 0x33 moves to the
  // low byte and 0x11 to bits 16 to 23, giving 0x44112233, stored back as 33 22 11 44.
  return (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
}

// Source and target of a conversion are different surfaces (they differ in
// format), so the rows do not overlap and the loop may do many pixels at
// once.
void rgba_to_bgra_row(uint8_t *__restrict d, const uint8_t *__restrict p, uint32_t n)
{
  // Reading and writing little-endian keeps the byte order in memory the same on any host.
  for (uint32_t i = 0; i < n; i++)
    vesk_put_le32(d + 4 * (size_t) i, swap_red_blue(vesk_le32(p + 4 * (size_t) i)));
}

// Alpha passes through unchanged; only red and blue trade places.
void rgba_to_bgra(surface *t, surface *s, const blit_rect &r)
{
  each_row(t, s, r, [&r](uint8_t *d, const uint8_t *p) { rgba_to_bgra_row(d, p, r.w); });
}

// 24- and 32-bit pixels by byte order: the positions of red, green and blue
// in the pixel.
struct order {
  // Byte offsets inside one pixel.
  unsigned r, g, b;
};
// rgb_order puts red at byte 0, where formats with red at bit 0 store it; bgr_order puts it at
// byte 2.
constexpr order rgb_order = {0, 1, 2}, bgr_order = {2, 1, 0};

// Moves red, green and blue from byte positions `from` to positions `to`. A 4-byte target takes
// byte 3 from a 4-byte source, or 255 from a 3-byte one; a 3-byte target drops the source's fourth
// byte.
template <unsigned TSize, unsigned SSize>
void shuffle(surface *t, surface *s, const blit_rect &r, order to, order from)
{
  each_pixel<TSize, SSize>(t, s, r, [to, from](uint8_t *d, const uint8_t *p) {
    uint8_t red = p[from.r], green = p[from.g], blue = p[from.b];
    d[to.r] = red;
    d[to.g] = green;
    d[to.b] = blue;
    if constexpr (TSize == 4)
      d[3] = SSize == 4 ? p[3] : 255;
  });
}

// Source bytes 0 to 2 are red, green and blue; each pixel becomes an 8-bit index through map_rgb,
// and a source alpha byte is ignored.
template <unsigned SSize>
void to_index(surface *t, surface *s, const blit_rect &r)
{
  const vesk_video_mode_info &m = *t->mode_info;
  each_pixel<1, SSize>(t, s, r, [&m](uint8_t *d, const uint8_t *p) {
    *d = (uint8_t) vesk_fb::map_rgb(m, p[0], p[1], p[2]);
  });
}

// Stores a pixel value in the target's width.
inline void store(uint8_t *d, unsigned size, vesk_video_pixel v)
{
  // Little-endian; a 3-byte pixel keeps bits 0 to 23, and any size other than 2, 3 or 4 stores one
  // byte.
  switch (size) {
  case 4: vesk_put_le32(d, v); break;
  case 3:
    d[0] = (uint8_t) v;
    d[1] = (uint8_t) (v >> 8);
    d[2] = (uint8_t) (v >> 16);
    break;
  case 2: vesk_put_le16(d, (uint16_t) v); break;
  default: *d = (uint8_t) v; break;
  }
}

// Each source byte is 0xF0, meaning transparent, or a colour whose low four bits pick one of 16
// palette colours mapped before the loop. Example: 0x07 stores colors[7]; 0xF0 stores transparent
// black when replacing and leaves the target pixel alone when blending.
void index_alpha_expand(surface *t, surface *s, const blit_rect &r, bool blend)
{
  const vesk_video_mode_info &m = *t->mode_info;
  vesk_video_pixel colors[16];
  for (uint32_t i = 0; i < 16; i++)
    colors[i] = vesk_fb::map_color(m, i);
  vesk_video_pixel transparent = vesk_fb::map_rgba(m, 0, 0, 0, 0);
  unsigned size = m.bytes_per_pixel;
  each_row(t, s, r, [&](uint8_t *d, const uint8_t *p) {
    for (uint32_t i = 0; i < r.w; i++, d += size) {
      uint8_t v = p[i];
      if (v != 0xF0)
        store(d, size, colors[v & 0x0F]);
      else if (!blend)
        store(d, size, transparent);
    }
  });
}

// Walks a 1-bit packed source: px(target pixel, bit set).
template <typename Px>
void each_bit(surface *t, surface *s, const blit_rect &r, Px px)
{
  // The source is one unpadded bit stream from its data pointer; its pitch is not used.
  const uint8_t *bits = (const uint8_t *) s->data;
  unsigned size = t->mode_info->bytes_per_pixel;
  uint64_t sw = s->mode_info->width;
  uint8_t *d = at(t, r.x, r.y);
  for (uint32_t j = 0; j < r.h; j++, d += t->mode_info->pitch) {
    // Example: source width 10, ox 3, oy 1, first row: n = 13, byte 1, mask 0x80 >> 5 = 0x04. The
    // highest bit of each byte is the leftmost pixel.
    uint64_t n = ((uint64_t) r.oy + j) * sw + (uint64_t) r.ox;
    uint8_t *q = d;
    for (uint32_t i = 0; i < r.w; i++, n++, q += size)
      px(q, (bits[n >> 3] & (0x80 >> (n & 7))) != 0);
  }
}

struct two_colors {
  vesk_video_pixel fg, bg;
};

// Foreground and background, alpha included, are mapped into the target's format once per blit.
two_colors one_bit_colors(surface *t, surface *s)
{
  const vesk_video_mode_info &sm = *s->mode_info;
  return {vesk_fb::map_rgba(*t->mode_info, sm.fg_red, sm.fg_green, sm.fg_blue, sm.fg_alpha),
          vesk_fb::map_rgba(*t->mode_info, sm.bg_red, sm.bg_green, sm.bg_blue, sm.bg_alpha)};
}

void one_bit_expand(surface *t, surface *s, const blit_rect &r)
{
  two_colors c = one_bit_colors(t, s);
  unsigned size = t->mode_info->bytes_per_pixel;
  each_bit(t, s, r, [&](uint8_t *d, bool set) { store(d, size, set ? c.fg : c.bg); });
}

// Alpha 255 stores the colour, 0 leaves the pixel, anything else mixes the three low bytes with
// the old pixel and puts alpha in the top byte. Since the colour is already in target format, one
// byte-wise mix serves RGBA and BGRA. Example, a = 128: 255 over 0 gives t = 32640, h = 127, l =
// 128, h + l = 255, so 128.
void one_bit_blend32(surface *t, surface *s, const blit_rect &r)
{
  two_colors c = one_bit_colors(t, s);
  uint8_t fg_alpha = s->mode_info->fg_alpha, bg_alpha = s->mode_info->bg_alpha;
  each_bit(t, s, r, [&](uint8_t *d, bool set) {
    vesk_video_pixel v = set ? c.fg : c.bg;
    uint8_t a = set ? fg_alpha : bg_alpha;
    if (a == 255) {
      vesk_put_le32(d, v);
    } else if (a != 0) {
      uint32_t old = vesk_le32(d);
      uint32_t out = (uint32_t) a << 24;
      for (unsigned k = 0; k < 3; k++)
        out |= (uint32_t) mix((uint8_t) (v >> 8 * k), (uint8_t) (old >> 8 * k), a) << 8 * k;
      vesk_put_le32(d, out);
    }
  });
}

// The 5-6-5 fields at bits 0, 5 and 11 are mixed separately on their own scales. Example: field 31
// over 0 at a = 128: t = 3968, h = 15, l = 128, h + l < 255, so 15. The result carries no alpha.
void one_bit_blend16(surface *t, surface *s, const blit_rect &r)
{
  two_colors c = one_bit_colors(t, s);
  uint8_t fg_alpha = s->mode_info->fg_alpha, bg_alpha = s->mode_info->bg_alpha;
  each_bit(t, s, r, [&](uint8_t *d, bool set) {
    vesk_video_pixel v = set ? c.fg : c.bg;
    uint8_t a = set ? fg_alpha : bg_alpha;
    if (a == 255) {
      vesk_put_le16(d, (uint16_t) v);
    } else if (a != 0) {
      uint16_t old = vesk_le16(d);
      auto field = [&](unsigned pos, unsigned bits) {
        unsigned mask = (1u << bits) - 1;
        return (unsigned) mix((uint8_t) (v >> pos & mask), (uint8_t) (old >> pos & mask), a) << pos;
      };
      vesk_put_le16(d, (uint16_t) (field(0, 5) | field(5, 6) | field(11, 5)));
    }
  });
}

// Alpha 255 copies all four bytes, 0 skips the pixel, and anything else mixes red, green and blue
// and stores the source alpha.
void rgba_blend_rgba(surface *t, surface *s, const blit_rect &r)
{
  each_pixel<4, 4>(t, s, r, [](uint8_t *d, const uint8_t *p) {
    uint8_t a = p[3];
    if (a == 255) {
      std::memcpy(d, p, 4);
    } else if (a != 0) {
      d[0] = mix(p[0], d[0], a);
      d[1] = mix(p[1], d[1], a);
      d[2] = mix(p[2], d[2], a);
      d[3] = a;
    }
  });
}

// Source bytes 0 to 2 are red, green and blue and byte 3 alpha; `to` says where the target keeps
// each colour. A 4-byte target takes the source alpha for every pixel drawn.
template <unsigned TSize>
void rgba_blend_bytes(surface *t, surface *s, const blit_rect &r, order to)
{
  each_pixel<TSize, 4>(t, s, r, [to](uint8_t *d, const uint8_t *p) {
    uint8_t a = p[3];
    if (a == 0)
      return;
    if (a == 255) {
      d[to.r] = p[0];
      d[to.g] = p[1];
      d[to.b] = p[2];
    } else {
      d[to.r] = mix(p[0], d[to.r], a);
      d[to.g] = mix(p[1], d[to.g], a);
      d[to.b] = mix(p[2], d[to.b], a);
    }
    if constexpr (TSize == 4)
      d[3] = a;
  });
}

// A stored index cannot be mixed directly, so a partly transparent pixel unmaps the old index to
// its colour, mixes in RGB and maps the result back through map_rgb.
void rgba_blend_index(surface *t, surface *s, const blit_rect &r)
{
  const vesk_video_mode_info &m = *t->mode_info;
  each_pixel<1, 4>(t, s, r, [&m](uint8_t *d, const uint8_t *p) {
    uint8_t a = p[3];
    if (a == 0)
      return;
    if (a == 255) {
      *d = (uint8_t) vesk_fb::map_rgb(m, p[0], p[1], p[2]);
      return;
    }
    vesk_fb::rgba old = vesk_fb::unmap(m, *d);
    *d = (uint8_t) vesk_fb::map_rgb(m, mix(p[0], old.r, a), mix(p[1], old.g, a),
                                    mix(p[2], old.b, a));
  });
}

// Fallback for any pair: each pixel goes through get_pixel, unmap with the source description,
// map_rgba with the target's and set_pixel, several calls per pixel.
void generic_replace(surface *t, surface *s, const blit_rect &r)
{
  const vesk_video_mode_info &tm = *t->mode_info, &sm = *s->mode_info;
  for (uint32_t j = 0; j < r.h; j++)
    for (uint32_t i = 0; i < r.w; i++) {
      vesk_fb::rgba c = vesk_fb::unmap(sm, vesk_video_fb_get_pixel(s, r.ox + i, r.oy + j));
      vesk_video_fb_set_pixel(t, r.x + i, r.y + j, vesk_fb::map_rgba(tm, c.r, c.g, c.b, c.a));
    }
}

// Same path as generic_replace with the blenders' alpha rules: transparent skipped, opaque stored
// with alpha 255, otherwise the target pixel is unmapped, mixed and remapped with the source
// alpha.
void generic_blend(surface *t, surface *s, const blit_rect &r)
{
  const vesk_video_mode_info &tm = *t->mode_info, &sm = *s->mode_info;
  for (uint32_t j = 0; j < r.h; j++)
    for (uint32_t i = 0; i < r.w; i++) {
      vesk_fb::rgba c = vesk_fb::unmap(sm, vesk_video_fb_get_pixel(s, r.ox + i, r.oy + j));
      if (c.a == 0)
        continue;
      uint32_t x = r.x + i, y = r.y + j;
      if (c.a == 255) {
        vesk_video_fb_set_pixel(t, x, y, vesk_fb::map_rgba(tm, c.r, c.g, c.b, 255));
        continue;
      }
      vesk_fb::rgba d = vesk_fb::unmap(tm, vesk_video_fb_get_pixel(t, x, y));
      vesk_video_fb_set_pixel(t, x, y,
                              vesk_fb::map_rgba(tm, mix(c.r, d.r, c.a), mix(c.g, d.g, c.a),
                                                mix(c.b, d.b, c.a), c.a));
    }
}

// The replace routines shared by both operators for sources without alpha
// (RGBA_8888 and RGB_888 sources); false when the pair has none.
bool replace_rgb(surface *t, surface *s, const blit_rect &r, uint32_t from, uint32_t to)
{
  using namespace vesk_fb;
  if (from == vesk_video_blit_format_rgba_8888) {
    switch (to) {
    case vesk_video_blit_format_rgba_8888: row_copy(t, s, r); return true;
    case vesk_video_blit_format_bgra_8888: rgba_to_bgra(t, s, r); return true;
    case vesk_video_blit_format_rgb_888: shuffle<3, 4>(t, s, r, rgb_order, rgb_order); return true;
    case vesk_video_blit_format_bgr_888: shuffle<3, 4>(t, s, r, bgr_order, rgb_order); return true;
    case vesk_video_blit_format_index: to_index<4>(t, s, r); return true;
    default: return false;
    }
  }
  if (from == vesk_video_blit_format_rgb_888) {
    switch (to) {
    case vesk_video_blit_format_rgba_8888: shuffle<4, 3>(t, s, r, rgb_order, rgb_order); return true;
    case vesk_video_blit_format_bgra_8888: shuffle<4, 3>(t, s, r, bgr_order, rgb_order); return true;
    case vesk_video_blit_format_rgb_888: row_copy(t, s, r); return true;
    case vesk_video_blit_format_bgr_888: shuffle<3, 3>(t, s, r, bgr_order, rgb_order); return true;
    case vesk_video_blit_format_index: to_index<3>(t, s, r); return true;
    default: return false;
    }
  }
  return false;
}

// RGBA and RGB sources go through replace_rgb; equal BGRA formats and index into index or
// index-with-alpha copy rows unchanged; index-with-alpha and 1-bit sources expand when the target
// width is allowed; the rest ends in generic_replace.
void dispatch_replace(surface *t, surface *s, const blit_rect &r)
{
  uint32_t from = s->mode_info->blit_format, to = t->mode_info->blit_format;
  unsigned tsize = t->mode_info->bytes_per_pixel;
  if (replace_rgb(t, s, r, from, to))
    return;
  if (from == vesk_video_blit_format_bgra_8888 && to == vesk_video_blit_format_bgra_8888)
    row_copy(t, s, r);
  else if (from == vesk_video_blit_format_index
           && (to == vesk_video_blit_format_index || to == vesk_video_blit_format_index_alpha))
    row_copy(t, s, r);
  else if (from == vesk_video_blit_format_index_alpha && tsize >= 1 && tsize <= 4)
    index_alpha_expand(t, s, r, false);
  else if (from == vesk_video_blit_format_1bit_packed && (tsize == 4 || tsize == 2 || tsize == 1))
    one_bit_expand(t, s, r);
  else
    generic_replace(t, s, r);
}

// An RGB source has no alpha, so blending it is replacing. 1-bit sources blend only into 32-bit
// and 5-6-5 targets here; every pair not returned from, such as 1-bit into 24-bit or indexed
// targets, ends in generic_blend.
void dispatch_blend(surface *t, surface *s, const blit_rect &r)
{
  uint32_t from = s->mode_info->blit_format, to = t->mode_info->blit_format;
  unsigned tsize = t->mode_info->bytes_per_pixel;
  if (from == vesk_video_blit_format_rgba_8888) {
    switch (to) {
    case vesk_video_blit_format_rgba_8888: rgba_blend_rgba(t, s, r); return;
    case vesk_video_blit_format_bgra_8888: rgba_blend_bytes<4>(t, s, r, bgr_order); return;
    case vesk_video_blit_format_rgb_888: rgba_blend_bytes<3>(t, s, r, rgb_order); return;
    case vesk_video_blit_format_bgr_888: rgba_blend_bytes<3>(t, s, r, bgr_order); return;
    case vesk_video_blit_format_index: rgba_blend_index(t, s, r); return;
    default: break;
    }
  } else if (from == vesk_video_blit_format_rgb_888) {
    if (replace_rgb(t, s, r, from, to))
      return;
  } else if (from == vesk_video_blit_format_index_alpha && tsize >= 1 && tsize <= 4) {
    index_alpha_expand(t, s, r, true);
    return;
  } else if (from == vesk_video_blit_format_1bit_packed) {
    if (to == vesk_video_blit_format_rgba_8888 || to == vesk_video_blit_format_bgra_8888) {
      one_bit_blend32(t, s, r);
      return;
    }
    if (to == vesk_video_blit_format_rgb_565 || to == vesk_video_blit_format_bgr_565) {
      one_bit_blend16(t, s, r);
      return;
    }
  }
  generic_blend(t, s, r);
}

}  // namespace

extern "C" void vesk_video_fb_dispatch_blit(struct vesk_video_fb_surface *target,
                                            struct vesk_video_fb_surface *src, int op, int x,
                                            int y, uint32_t w, uint32_t h, int offset_x,
                                            int offset_y)
{
  // A description failing the check makes the blit do nothing and report nothing.
  if (!vesk_fb::addressable(*target->mode_info) || !vesk_fb::addressable(*src->mode_info))
    return;
  blit_rect r = {x, y, w, h, offset_x, offset_y};
  // Any op other than replace blends.
  if (op == vesk_video_blit_replace)
    dispatch_replace(target, src, r);
  else
    dispatch_blend(target, src, r);
}
