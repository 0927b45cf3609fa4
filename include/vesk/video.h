/* The video core: adapter records, mode descriptions, blit formats, the
   forwarders to the active adapter, EDID checks and mode selection. The
   core draws nothing itself; an adapter (the render-capture adapter, or a
   host program's own) does, usually through the frame-buffer layer of
   <vesk/video_fb.h>. */
#ifndef VESK_VIDEO_H
#define VESK_VIDEO_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* A pixel value in the encoding of the surface it is meant for: a palette
   index, 0 or 1 for a 1-bit bitmap, or the channels packed at their field
   positions. */
typedef uint32_t vesk_video_pixel;

/* Mode-type bits. The depth field holds bits per pixel, requested or
   actual. */
enum vesk_video_mode_type_bits {
  vesk_video_mode_rgb = 0x01,
  vesk_video_mode_indexed = 0x02,
  vesk_video_mode_onebit = 0x04,
  vesk_video_mode_doublebuf = 0x10,
  vesk_video_mode_alpha = 0x20,
  vesk_video_mode_text_only = 0x40,
  vesk_video_mode_swap_updates = 0x80,
  vesk_video_mode_depth = 0xFF00
};

/* Pixel layouts; multi-byte pixels are stored little-endian. */
typedef enum vesk_video_blit_format {
  vesk_video_blit_format_rgba = 0,      /* any layout, with an alpha channel */
  vesk_video_blit_format_rgba_8888 = 1, /* bytes R, G, B, A */
  vesk_video_blit_format_bgra_8888 = 2, /* bytes B, G, R, A */
  vesk_video_blit_format_rgb = 3,       /* any layout, no alpha */
  vesk_video_blit_format_rgb_888 = 4,   /* bytes R, G, B */
  vesk_video_blit_format_bgr_888 = 5,   /* bytes B, G, R */
  vesk_video_blit_format_rgb_565 = 6,   /* red at 0, green at 5, blue at 11 */
  vesk_video_blit_format_bgr_565 = 7,   /* blue at 0, green at 5, red at 11 */
  vesk_video_blit_format_index = 8,     /* one byte, a palette index */
  vesk_video_blit_format_index_alpha = 9, /* 0xF0 transparent, else palette (v & 15) */
  vesk_video_blit_format_1bit_packed = 10 /* MSB first, rows not padded */
} vesk_video_blit_format;

/* Blit operators: 0 replaces, anything else blends by the source alpha. */
enum vesk_video_blit_operator {
  vesk_video_blit_replace = 0,
  vesk_video_blit_blend = 1
};

/* Area status: 1 enables the region, anything else disables it. */
enum vesk_video_area_status {
  vesk_video_area_disabled = 0,
  vesk_video_area_enabled = 1
};

/* A mode description, shared by adapters, bitmaps and render targets. */
struct vesk_video_mode_info {
  uint32_t width;
  uint32_t height;
  uint32_t mode_type;
  uint32_t bpp;
  uint32_t bytes_per_pixel;
  uint32_t pitch;
  uint32_t number_of_colors;
  uint32_t mode_number; /* carried along; no operation reads it */
  uint32_t blit_format; /* a vesk_video_blit_format */
  uint32_t red_mask_size;
  uint32_t red_field_pos;
  uint32_t green_mask_size;
  uint32_t green_field_pos;
  uint32_t blue_mask_size;
  uint32_t blue_field_pos;
  uint32_t reserved_mask_size; /* the reserved channel carries alpha */
  uint32_t reserved_field_pos;
  uint8_t bg_red, bg_green, bg_blue, bg_alpha; /* 0 bits of a 1-bit bitmap */
  uint8_t fg_red, fg_green, fg_blue, fg_alpha; /* 1 bits */
};

struct vesk_video_palette_entry {
  uint8_t r, g, b, a;
};

struct vesk_video_bitmap;
struct vesk_video_render_target;

/* An adapter: static data of whoever provides it. Every slot returns an
   error code unless another result is named. Mode selection calls init,
   setup, get_info and fini of listed adapters, and vesk_video_restore the
   active adapter's fini, without testing them: those four must be set. */
struct vesk_video_adapter {
  struct vesk_video_adapter *next;
  struct vesk_video_adapter **prev;
  const char *name;
  uint32_t id;
  uint32_t prio; /* no operation reads it */

  int (*init)(void);
  int (*fini)(void);
  int (*setup)(uint32_t width, uint32_t height, uint32_t mode_type, uint32_t mode_mask);
  int (*get_info)(struct vesk_video_mode_info *mode_info);
  int (*get_info_and_fini)(struct vesk_video_mode_info *mode_info, void **framebuffer);
  int (*set_palette)(uint32_t start, uint32_t count, struct vesk_video_palette_entry *entries);
  int (*get_palette)(uint32_t start, uint32_t count, struct vesk_video_palette_entry *entries);
  int (*set_viewport)(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  int (*get_viewport)(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height);
  int (*set_region)(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  int (*get_region)(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height);
  int (*set_area_status)(int status);
  int (*get_area_status)(int *status);
  vesk_video_pixel (*map_color)(uint32_t index);
  vesk_video_pixel (*map_rgb)(uint8_t red, uint8_t green, uint8_t blue);
  vesk_video_pixel (*map_rgba)(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
  int (*unmap_color)(vesk_video_pixel pixel, uint8_t *red, uint8_t *green, uint8_t *blue,
                     uint8_t *alpha);
  int (*fill_rect)(vesk_video_pixel pixel, int x, int y, uint32_t width, uint32_t height);
  int (*blit_bitmap)(struct vesk_video_bitmap *bitmap, int op, int x, int y, int offset_x,
                     int offset_y, uint32_t width, uint32_t height);
  int (*blit_render_target)(struct vesk_video_render_target *source, int op, int x, int y,
                            int offset_x, int offset_y, uint32_t width, uint32_t height);
  int (*scroll)(vesk_video_pixel pixel, int dx, int dy);
  int (*swap_buffers)(void);
  int (*create_render_target)(struct vesk_video_render_target **result, uint32_t width,
                              uint32_t height, uint32_t mode_type);
  int (*delete_render_target)(struct vesk_video_render_target *target);
  int (*set_active_render_target)(struct vesk_video_render_target *target);
  int (*get_active_render_target)(struct vesk_video_render_target **target);
  void (*spare[3])(void); /* called by nothing */
};

/* The render-capture adapter's id. */
#define VESK_VIDEO_DRIVER_CAPTURE 13

/* The adapters mode selection tries, from the head along next; the host
   program fills the list. */
extern VESK_EXPORT struct vesk_video_adapter *vesk_video_adapter_list;
extern VESK_EXPORT struct vesk_video_adapter *vesk_video_adapter_active;

/* Forwarders to the active adapter. Without one they fail with error 13
   "no video mode activated" (the map functions give 0 without an error). A
   slot the active adapter leaves empty fails with error 24. */
VESK_EXPORT int vesk_video_get_info(struct vesk_video_mode_info *mode_info);
VESK_EXPORT int vesk_video_get_info_and_fini(struct vesk_video_mode_info *mode_info,
                                             void **framebuffer);
VESK_EXPORT int vesk_video_set_palette(uint32_t start, uint32_t count,
                                       struct vesk_video_palette_entry *entries);
VESK_EXPORT int vesk_video_get_palette(uint32_t start, uint32_t count,
                                       struct vesk_video_palette_entry *entries);
VESK_EXPORT int vesk_video_set_viewport(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
VESK_EXPORT int vesk_video_get_viewport(uint32_t *x, uint32_t *y, uint32_t *width,
                                        uint32_t *height);
VESK_EXPORT int vesk_video_set_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
VESK_EXPORT int vesk_video_get_region(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height);
VESK_EXPORT int vesk_video_set_area_status(int status);
VESK_EXPORT int vesk_video_get_area_status(int *status);
VESK_EXPORT vesk_video_pixel vesk_video_map_color(uint32_t index);
VESK_EXPORT vesk_video_pixel vesk_video_map_rgb(uint8_t red, uint8_t green, uint8_t blue);
VESK_EXPORT vesk_video_pixel vesk_video_map_rgba(uint8_t red, uint8_t green, uint8_t blue,
                                                 uint8_t alpha);
VESK_EXPORT int vesk_video_unmap_color(vesk_video_pixel pixel, uint8_t *red, uint8_t *green,
                                       uint8_t *blue, uint8_t *alpha);
VESK_EXPORT int vesk_video_fill_rect(vesk_video_pixel pixel, int x, int y, uint32_t width,
                                     uint32_t height);
VESK_EXPORT int vesk_video_blit_bitmap(struct vesk_video_bitmap *bitmap, int op, int x, int y,
                                       int offset_x, int offset_y, uint32_t width,
                                       uint32_t height);
VESK_EXPORT int vesk_video_blit_render_target(struct vesk_video_render_target *source, int op,
                                              int x, int y, int offset_x, int offset_y,
                                              uint32_t width, uint32_t height);
VESK_EXPORT int vesk_video_scroll(vesk_video_pixel pixel, int dx, int dy);
VESK_EXPORT int vesk_video_swap_buffers(void);
VESK_EXPORT int vesk_video_create_render_target(struct vesk_video_render_target **result,
                                                uint32_t width, uint32_t height,
                                                uint32_t mode_type);
VESK_EXPORT int vesk_video_delete_render_target(struct vesk_video_render_target *target);
VESK_EXPORT int vesk_video_set_active_render_target(struct vesk_video_render_target *target);
VESK_EXPORT int vesk_video_get_active_render_target(struct vesk_video_render_target **target);

/* Calls the active adapter's fini and forgets it; 0 without one. */
VESK_EXPORT int vesk_video_restore(void);
/* The active adapter's id, 0 when none is active. */
VESK_EXPORT uint32_t vesk_video_get_driver_id(void);
/* The blit format a mode description's layout amounts to. */
VESK_EXPORT vesk_video_blit_format vesk_video_get_blit_format(struct vesk_video_mode_info *mode_info);

/* The 128-byte EDID 1.x base block. */
VESK_EXPORT int vesk_video_edid_checksum(const uint8_t *edid);
VESK_EXPORT int vesk_video_edid_preferred_mode(const uint8_t *edid, uint32_t *width,
                                               uint32_t *height);

/* Chooses a mode from a list such as "keep,1024x768x32;auto" by trying the
   listed adapters; see video/video.cc. */
VESK_EXPORT int vesk_video_set_mode(const char *mode_string, uint32_t mode_mask,
                                    uint32_t mode_value);

/* Colours from text: names (the 147 CSS colour keywords), "#RGB",
   "#RGBA", "#RRGGBB", "#RRGGBBAA" and "R,G,B[,A]". */
struct vesk_video_rgba {
  uint8_t red, green, blue, alpha;
};

/* 1 and the colour stored when the name (compared exactly) is known. */
VESK_EXPORT int vesk_video_get_named_color(const char *name, struct vesk_video_rgba *color);
/* Error 18 "invalid color specification `%s'" (or the number reader's
   error) when the text is no colour; the colour is stored on success only. */
VESK_EXPORT int vesk_video_parse_color(const char *text, struct vesk_video_rgba *color);

/* The standard palette of index-colour modes: the 16 text-console colours,
   then a 3-3-2 colour cube without the levels those stand for. */
extern VESK_EXPORT const struct vesk_video_palette_entry vesk_video_fbstd_colors[256];

/* The render-capture adapter: draws into memory in the caller's format
   through the frame-buffer layer, as the active adapter, until the end
   gives the screen back to the adapter active before. */
VESK_EXPORT int vesk_video_capture_start(struct vesk_video_mode_info *mode_info,
                                         struct vesk_video_palette_entry *palette,
                                         uint32_t palette_size);
/* The pixel buffer of the running capture (height x pitch bytes), null
   when none runs. */
VESK_EXPORT void *vesk_video_capture_get_framebuffer(void);
VESK_EXPORT void vesk_video_capture_end(void);
/* Called by swap_buffers while capturing, when set. */
extern VESK_EXPORT void (*vesk_video_capture_refresh_cb)(void);

VESK_END_DECLS

#endif
