// The frame-buffer layer's palette and its conversions between colours and
// pixel values: index colour by the nearest palette entry, 1-bit bitmaps by
// their foreground colour, direct colour by the channel fields.
#include "fb_internal.h"

#include <vesk/err.h>
#include <vesk/mm.h>

namespace vesk_fb {

namespace {

bool index_color(const vesk_video_mode_info &m)
{
  return m.mode_type & vesk_video_mode_indexed;
}

bool one_bit(const vesk_video_mode_info &m)
{
  return m.mode_type & vesk_video_mode_onebit;
}

// A channel of size s (0 to 8) at position p: the top s bits of the byte.
uint32_t pack(uint8_t v, uint32_t size, uint32_t pos)
{
  // A size of 0 or a position of 32 or more contributes nothing. Example: v = 200, size 5 and
  // position 11 keep 200>>3 = 25 in bits 11 to 15.
  if (size == 0 || pos >= 32)
    return 0;
  if (size > 8)
    size = 8;
  // Shifted in 64 bits and then cut to 32.
  return (uint32_t) ((uint64_t) (v >> (8 - size)) << pos);
}

// The reverse: the channel's bits on top, ones below them.
uint8_t unpack(vesk_video_pixel pixel, uint32_t size, uint32_t pos)
{
  if (size > 8)
    size = 8;
  // Example: the 5-bit value 25 becomes 25<<3 = 200, and ones in the low 3 bits give 207. Size 0
  // gives 255, and size 8 returns the bits as they are.
  uint32_t v = pos >= 32 ? 0 : (pixel >> pos) & ((1u << size) - 1);
  return (uint8_t) ((v << (8 - size)) | ((1u << (8 - size)) - 1));
}

}  // namespace

// In index modes the result is the palette entry nearest by squared RGB distance. The first entry
// wins a tie, an exact match ends the search, and an empty palette gives 0. The largest distance,
// 3*255^2 = 195075, fits in an int.
vesk_video_pixel map_rgb(const vesk_video_mode_info &m, uint8_t r, uint8_t g, uint8_t b)
{
  if (index_color(m)) {
    uint32_t best = 0;
    int best_distance = -1;
    for (uint32_t i = 0; i < state.palette_size; i++) {
      const vesk_video_palette_entry &e = state.palette[i];
      int dr = r - e.r, dg = g - e.g, db = b - e.b;
      int distance = dr * dr + dg * dg + db * db;
      if (best_distance < 0 || distance < best_distance) {
        best = i;
        best_distance = distance;
        if (distance == 0)
          break;
      }
    }
    return best;
  }
  if (one_bit(m))
    return r == m.fg_red && g == m.fg_green && b == m.fg_blue;
  return map_rgba(m, r, g, b, 255);
}

vesk_video_pixel map_rgba(const vesk_video_mode_info &m, uint8_t r, uint8_t g, uint8_t b,
                          uint8_t a)
{
  if (index_color(m)) {
    // Index modes ignore alpha, except that alpha 0 in an alpha mode gives the transparent value
    // 0xF0.
    if ((m.mode_type & vesk_video_mode_alpha) && a == 0)
      return 0xF0;
    return map_rgb(m, r, g, b);
  }
  if (one_bit(m))
    return r == m.fg_red && g == m.fg_green && b == m.fg_blue && a == m.fg_alpha;
  // Direct colour: the channels are packed into their fields and ORed together, with alpha going
  // into the reserved field.
  return pack(r, m.red_mask_size, m.red_field_pos) | pack(g, m.green_mask_size, m.green_field_pos)
         | pack(b, m.blue_mask_size, m.blue_field_pos)
         | pack(a, m.reserved_mask_size, m.reserved_field_pos);
}

vesk_video_pixel map_color(const vesk_video_mode_info &m, uint32_t index)
{
  // An index beyond the palette gives 0. Index modes use the index as it is, and other modes
  // convert the entry through map_rgb, ignoring its alpha.
  if (index >= state.palette_size)
    return 0;
  if (index_color(m))
    return index;
  const vesk_video_palette_entry &e = state.palette[index];
  return map_rgb(m, e.r, e.g, e.b);
}

rgba unmap(const vesk_video_mode_info &m, vesk_video_pixel pixel)
{
  if (index_color(m)) {
    // The transparent value and any pixel outside the palette come back as transparent black.
    if (((m.mode_type & vesk_video_mode_alpha) && pixel == 0xF0) || pixel > 255
        || pixel >= state.palette_size)
      return {0, 0, 0, 0};
    const vesk_video_palette_entry &e = state.palette[pixel];
    return {e.r, e.g, e.b, e.a};
  }
  if (one_bit(m)) {
    // The low bit chooses the foreground colour; other bits are ignored.
    if (pixel & 1)
      return {m.fg_red, m.fg_green, m.fg_blue, m.fg_alpha};
    return {m.bg_red, m.bg_green, m.bg_blue, m.bg_alpha};
  }
  // Without a reserved field the pixel reads as opaque.
  return {unpack(pixel, m.red_mask_size, m.red_field_pos),
          unpack(pixel, m.green_mask_size, m.green_field_pos),
          unpack(pixel, m.blue_mask_size, m.blue_field_pos),
          m.reserved_mask_size ? unpack(pixel, m.reserved_mask_size, m.reserved_field_pos)
                               : (uint8_t) 255};
}

}  // namespace vesk_fb

using vesk_fb::state;

extern "C" {

int vesk_video_fb_set_palette(uint32_t start, uint32_t count,
                              struct vesk_video_palette_entry *entries)
{
  // 64-bit, so start + count cannot wrap.
  uint64_t end = (uint64_t) start + count;
  // Growing to start + count entries is what the call asks; beyond the
  // largest palette any mode has, that would be gigabytes for nothing.
  if (end > vesk_fb::max_palette_size)
    return vesk_error(vesk_err_invalid_arg, "palette range %u+%u beyond %u entries",
                      (unsigned) start, (unsigned) count, (unsigned) vesk_fb::max_palette_size);
  // Example: a 16-entry palette with start 250 and count 10 grows to 260 entries; 16-249 become
  // zero and 250-259 are copied from entries.
  if (end > state.palette_size) {
    auto *grown = (vesk_video_palette_entry *) vesk_realloc(state.palette,
                                                            end * sizeof *state.palette);
    // A failed growth shuts the whole layer down through fini, which frees the old palette, and
    // then returns the error.
    if (!grown) {
      int err = vesk_errno;
      vesk_video_fb_fini();
      return err;
    }
    for (uint64_t i = state.palette_size; i < end; i++)
      grown[i] = {0, 0, 0, 0};
    state.palette = grown;
    state.palette_size = (uint32_t) end;
  }
  for (uint32_t i = 0; i < count; i++)
    state.palette[start + i] = entries[i];
  return vesk_err_success;
}

int vesk_video_fb_get_palette(uint32_t start, uint32_t count,
                              struct vesk_video_palette_entry *entries)
{
  // Slots past the palette's end are left as they were in the caller's buffer.
  for (uint64_t i = 0; i < count && start + i < state.palette_size; i++)
    entries[i] = state.palette[start + i];
  return vesk_err_success;
}

vesk_video_pixel vesk_video_fb_map_color(uint32_t index)
{
  // Without an active target, the result is 0.
  return state.active_target ? vesk_fb::map_color(state.active_target->mode_info, index) : 0;
}

vesk_video_pixel vesk_video_fb_map_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
  return state.active_target ? vesk_fb::map_rgb(state.active_target->mode_info, red, green, blue)
                             : 0;
}

vesk_video_pixel vesk_video_fb_map_rgba(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
  return state.active_target
             ? vesk_fb::map_rgba(state.active_target->mode_info, red, green, blue, alpha)
             : 0;
}

void vesk_video_fb_unmap_color_int(struct vesk_video_fb_surface *surface, vesk_video_pixel pixel,
                                   uint8_t *red, uint8_t *green, uint8_t *blue, uint8_t *alpha)
{
  // Only the surface's mode info is read; its data is not.
  vesk_fb::rgba c = vesk_fb::unmap(*surface->mode_info, pixel);
  *red = c.r;
  *green = c.g;
  *blue = c.b;
  *alpha = c.a;
}

int vesk_video_fb_unmap_color(vesk_video_pixel pixel, uint8_t *red, uint8_t *green, uint8_t *blue,
                              uint8_t *alpha)
{
  // Without an active target this reports transparent black and still succeeds.
  if (!state.active_target) {
    *red = *green = *blue = *alpha = 0;
    return vesk_err_success;
  }
  vesk_video_fb_surface s = {&state.active_target->mode_info, state.active_target->data};
  vesk_video_fb_unmap_color_int(&s, pixel, red, green, blue, alpha);
  return vesk_err_success;
}

}  // extern "C"
