// Pixel access and rectangle fills, the lowest layer of the frame buffer.
// Nothing here clips: callers pass rectangles inside the surface.
#include "fb_internal.h"

#include <vesk/byteorder.h>

namespace {

using surface = vesk_video_fb_surface;

// Nothing is checked; callers pass coordinates inside the surface.
uint8_t *row_start(surface *s, int x, int y)
{
  return (uint8_t *) vesk_video_fb_get_video_ptr(s, (uint32_t) x, (uint32_t) y);
}

// The direct fills differ only in how they store one pixel.
template <unsigned Size, typename Store>
void fill_direct(surface *s, int x, int y, uint32_t width, uint32_t height, Store store)
{
  // The routine steps by its own pixel size, which dispatch makes the
  // surface's bytes per pixel.
  uint64_t row = (uint64_t) width * Size;
  // A rectangle whose rows at Size bytes per pixel exceed one pitch is refused whole, with nothing
  // written. Example: width 800 at 4 bytes needs a pitch of at least 3200.
  if (row > s->mode_info->pitch)
    return;
  uint8_t *line = row_start(s, x, y);
  // Rows advance by the pitch, so padding at each row's end stays untouched.
  for (uint32_t j = 0; j < height; j++, line += s->mode_info->pitch) {
    uint8_t *p = line;
    for (uint32_t i = 0; i < width; i++, p += Size)
      store(p);
  }
}

}  // namespace

namespace vesk_fb {

// Three checks in turn: bytes_per_pixel covers what the depth needs, the blit format agrees with
// depth and pixel width, and one row fits the pitch. Depths outside 32, 24, 16, 15 and 8 set no
// minimum, and unlisted formats add no format check.
bool addressable(const vesk_video_mode_info &m)
{
  uint32_t min_bytes = 0;
  switch (m.bpp) {
  case 32: min_bytes = 4; break;
  case 24: min_bytes = 3; break;
  case 16:
  case 15: min_bytes = 2; break;
  case 8: min_bytes = 1; break;
  default: break;
  }
  if (m.bytes_per_pixel < min_bytes)
    return false;
  switch (m.blit_format) {
  case vesk_video_blit_format_rgba_8888:
  case vesk_video_blit_format_bgra_8888:
    if (m.bpp != 32 || m.bytes_per_pixel != 4)
      return false;
    break;
  case vesk_video_blit_format_rgb_888:
  case vesk_video_blit_format_bgr_888:
    if (m.bpp != 24 || m.bytes_per_pixel != 3)
      return false;
    break;
  case vesk_video_blit_format_rgb_565:
  case vesk_video_blit_format_bgr_565:
    if (m.bpp != 16 || m.bytes_per_pixel != 2)
      return false;
    break;
  case vesk_video_blit_format_index:
  case vesk_video_blit_format_index_alpha:
    if (m.bytes_per_pixel != 1)
      return false;
    break;
  case vesk_video_blit_format_1bit_packed:
    if (m.bpp != 1)
      return false;
    break;
  default: break;
  }
  // A row of bytes_per_pixel-wide pixels, or of bits when pixels are
  // narrower than a byte (1-bit packed rows follow each other unpadded, so
  // pitch x height bytes hold them when a pitch holds one row).
  uint64_t row = m.bytes_per_pixel ? (uint64_t) m.width * m.bytes_per_pixel
                                   : ((uint64_t) m.width * m.bpp + 7) / 8;
  // Example: width 10 at 1 bit with bytes_per_pixel 0 needs (10 + 7) / 8 = 2 bytes.
  return row <= m.pitch;
}

}  // namespace vesk_fb

extern "C" {

void *vesk_video_fb_get_video_ptr(struct vesk_video_fb_surface *s, uint32_t x, uint32_t y)
{
  // Both products are taken in 64 bits, so a large y times pitch does not wrap at 32 bits.
  return (uint8_t *) s->data + (uint64_t) y * s->mode_info->pitch
         + (uint64_t) x * s->mode_info->bytes_per_pixel;
}

vesk_video_pixel vesk_video_fb_get_pixel(struct vesk_video_fb_surface *s, uint32_t x, uint32_t y)
{
  const vesk_video_mode_info &m = *s->mode_info;
  auto *p = (const uint8_t *) vesk_video_fb_get_video_ptr(s, x, y);
  // Little-endian at the width bpp implies; 15-bit pixels take two bytes like 16-bit ones.
  switch (m.bpp) {
  case 32: return vesk_le32(p);
  case 24: return p[0] | p[1] << 8 | (uint32_t) p[2] << 16;
  case 16:
  case 15: return vesk_le16(p);
  case 8: return *p;
  // Packed bits ignore the pitch: bit n = y * width + x of the data, highest bit first. Example:
  // width 10, x 3, y 1 gives n 13, byte 1, shift 2. Other 1-bit formats read as 0.
  case 1:
    if (m.blit_format == vesk_video_blit_format_1bit_packed) {
      uint64_t n = (uint64_t) y * m.width + x;
      return ((const uint8_t *) s->data)[n / 8] >> (7 - n % 8) & 1;
    }
    return 0;
  default: return 0;
  }
}

void vesk_video_fb_set_pixel(struct vesk_video_fb_surface *s, uint32_t x, uint32_t y,
                             vesk_video_pixel value)
{
  const vesk_video_mode_info &m = *s->mode_info;
  auto *p = (uint8_t *) vesk_video_fb_get_video_ptr(s, x, y);
  switch (m.bpp) {
  case 32: vesk_put_le32(p, value); break;
  case 24:
    p[0] = (uint8_t) value;
    p[1] = (uint8_t) (value >> 8);
    p[2] = (uint8_t) (value >> 16);
    break;
  case 16:
  case 15: vesk_put_le16(p, (uint16_t) value); break;
  case 8: *p = (uint8_t) value; break;
  case 1:
    // Only the value's lowest bit counts; it sets or clears one bit, leaving the byte's other
    // seven pixels. Other 1-bit formats are not written.
    if (m.blit_format == vesk_video_blit_format_1bit_packed) {
      uint64_t n = (uint64_t) y * m.width + x;
      uint8_t mask = (uint8_t) (0x80 >> (n % 8));
      uint8_t &byte = ((uint8_t *) s->data)[n / 8];
      byte = (uint8_t) ((value & 1) ? byte | mask : byte & ~mask);
    }
    break;
  default: break;
  }
}

void vesk_video_fbfill_direct32(struct vesk_video_fb_surface *s, vesk_video_pixel pixel, int x,
                                int y, uint32_t width, uint32_t height)
{
  fill_direct<4>(s, x, y, width, height, [pixel](uint8_t *p) { vesk_put_le32(p, pixel); });
}

void vesk_video_fbfill_direct24(struct vesk_video_fb_surface *s, vesk_video_pixel pixel, int x,
                                int y, uint32_t width, uint32_t height)
{
  // The three little-endian bytes are split out once, before the loop.
  uint8_t b0 = (uint8_t) pixel, b1 = (uint8_t) (pixel >> 8), b2 = (uint8_t) (pixel >> 16);
  fill_direct<3>(s, x, y, width, height, [=](uint8_t *p) {
    p[0] = b0;
    p[1] = b1;
    p[2] = b2;
  });
}

void vesk_video_fbfill_direct16(struct vesk_video_fb_surface *s, vesk_video_pixel pixel, int x,
                                int y, uint32_t width, uint32_t height)
{
  fill_direct<2>(s, x, y, width, height,
                 [pixel](uint8_t *p) { vesk_put_le16(p, (uint16_t) pixel); });
}

void vesk_video_fbfill_direct8(struct vesk_video_fb_surface *s, vesk_video_pixel pixel, int x,
                               int y, uint32_t width, uint32_t height)
{
  fill_direct<1>(s, x, y, width, height, [pixel](uint8_t *p) { *p = (uint8_t) pixel; });
}

// Works for any layout set_pixel handles, 1-bit packed included, at one call per pixel and with no
// pitch check.
void vesk_video_fbfill(struct vesk_video_fb_surface *s, vesk_video_pixel pixel, int x, int y,
                       uint32_t width, uint32_t height)
{
  for (uint32_t j = 0; j < height; j++)
    for (uint32_t i = 0; i < width; i++)
      vesk_video_fb_set_pixel(s, (uint32_t) x + i, (uint32_t) y + j, pixel);
}

void vesk_video_fb_fill_dispatch(struct vesk_video_fb_surface *s, vesk_video_pixel pixel, int x,
                                 int y, uint32_t width, uint32_t height)
{
  // Chosen by bytes_per_pixel so the store width matches the pixel stride; widths outside 1 to 4,
  // such as 0, take the per-pixel path.
  switch (s->mode_info->bytes_per_pixel) {
  case 4: vesk_video_fbfill_direct32(s, pixel, x, y, width, height); break;
  case 3: vesk_video_fbfill_direct24(s, pixel, x, y, width, height); break;
  case 2: vesk_video_fbfill_direct16(s, pixel, x, y, width, height); break;
  case 1: vesk_video_fbfill_direct8(s, pixel, x, y, width, height); break;
  default: vesk_video_fbfill(s, pixel, x, y, width, height); break;
  }
}

}  // extern "C"
