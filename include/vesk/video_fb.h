/* The software frame-buffer layer: the adapter operations of
   <vesk/video.h> over memory. An adapter with a linear frame buffer points
   its slots at these functions (the render-capture adapter does). Drawing
   is clipped to the active render target's viewport, or to where viewport
   and region meet while the area is enabled, and never fails. */
#ifndef VESK_VIDEO_FB_H
#define VESK_VIDEO_FB_H 1

#include <vesk/video.h>

VESK_BEGIN_DECLS

struct vesk_video_rect {
  uint32_t x, y, width, height;
};

/* A render target, made by the layer. Pixel (x, y) begins at
   data + y * pitch + x * bytes_per_pixel. */
struct vesk_video_render_target {
  struct vesk_video_mode_info mode_info;
  struct vesk_video_rect viewport; /* drawing coordinates are relative to it */
  struct vesk_video_rect region;   /* narrows drawing while the area is enabled */
  int area_enabled;
  struct vesk_video_rect area; /* viewport and region met, in target coordinates */
  uint32_t area_offset_x, area_offset_y;
  int owns_data;
  void *data;
};

/* A bitmap: made and owned by the caller; the layer only reads it. */
struct vesk_video_bitmap {
  struct vesk_video_mode_info mode_info;
  void *data;
};

/* What the fill routines, the blitters and the pixel accessors work on. */
struct vesk_video_fb_surface {
  struct vesk_video_mode_info *mode_info;
  void *data;
};

typedef int (*vesk_video_fb_page_switch_fn)(int page);

VESK_EXPORT int vesk_video_fb_init(void);
VESK_EXPORT int vesk_video_fb_fini(void);
/* Builds the display target over the screen's page 0: page flipping over
   pages 0 and 1 when page_switch is given and double buffering is wanted,
   else copy-back double buffering, else drawing straight to page 0. The
   strategy shows in mode_info->mode_type afterwards. */
VESK_EXPORT int vesk_video_fb_setup(uint32_t mode_type, uint32_t mode_mask,
                                    struct vesk_video_mode_info *mode_info, void *page0,
                                    vesk_video_fb_page_switch_fn page_switch, void *page1);
VESK_EXPORT int vesk_video_fb_swap_buffers(void);
VESK_EXPORT int vesk_video_fb_get_info(struct vesk_video_mode_info *mode_info);
VESK_EXPORT int vesk_video_fb_get_info_and_fini(struct vesk_video_mode_info *mode_info,
                                                void **framebuffer);
VESK_EXPORT int vesk_video_fb_set_viewport(uint32_t x, uint32_t y, uint32_t width,
                                           uint32_t height);
VESK_EXPORT int vesk_video_fb_get_viewport(uint32_t *x, uint32_t *y, uint32_t *width,
                                           uint32_t *height);
VESK_EXPORT int vesk_video_fb_set_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
VESK_EXPORT int vesk_video_fb_get_region(uint32_t *x, uint32_t *y, uint32_t *width,
                                         uint32_t *height);
VESK_EXPORT int vesk_video_fb_set_area_status(int status);
VESK_EXPORT int vesk_video_fb_get_area_status(int *status);
VESK_EXPORT int vesk_video_fb_fill_rect(vesk_video_pixel pixel, int x, int y, uint32_t width,
                                        uint32_t height);
VESK_EXPORT int vesk_video_fb_blit_bitmap(struct vesk_video_bitmap *bitmap, int op, int x, int y,
                                          int offset_x, int offset_y, uint32_t width,
                                          uint32_t height);
VESK_EXPORT int vesk_video_fb_blit_render_target(struct vesk_video_render_target *source, int op,
                                                 int x, int y, int offset_x, int offset_y,
                                                 uint32_t width, uint32_t height);
VESK_EXPORT int vesk_video_fb_scroll(vesk_video_pixel pixel, int dx, int dy);
VESK_EXPORT int vesk_video_fb_create_render_target(struct vesk_video_render_target **result,
                                                   uint32_t width, uint32_t height,
                                                   uint32_t mode_type);
VESK_EXPORT int vesk_video_fb_create_render_target_from_pointer(
    struct vesk_video_render_target **result, const struct vesk_video_mode_info *mode_info,
    void *ptr);
/* The display target cannot be deleted; deleting the active target makes
   the display target active again. */
VESK_EXPORT int vesk_video_fb_delete_render_target(struct vesk_video_render_target *target);
VESK_EXPORT int vesk_video_fb_set_active_render_target(struct vesk_video_render_target *target);
VESK_EXPORT int vesk_video_fb_get_active_render_target(struct vesk_video_render_target **target);

/* Palette and colour mapping. The palette is one array shared by every
   target and bitmap of the layer, at most 256 entries. */
VESK_EXPORT int vesk_video_fb_set_palette(uint32_t start, uint32_t count,
                                          struct vesk_video_palette_entry *entries);
VESK_EXPORT int vesk_video_fb_get_palette(uint32_t start, uint32_t count,
                                          struct vesk_video_palette_entry *entries);
VESK_EXPORT vesk_video_pixel vesk_video_fb_map_color(uint32_t index);
VESK_EXPORT vesk_video_pixel vesk_video_fb_map_rgb(uint8_t red, uint8_t green, uint8_t blue);
VESK_EXPORT vesk_video_pixel vesk_video_fb_map_rgba(uint8_t red, uint8_t green, uint8_t blue,
                                                    uint8_t alpha);
VESK_EXPORT int vesk_video_fb_unmap_color(vesk_video_pixel pixel, uint8_t *red, uint8_t *green,
                                          uint8_t *blue, uint8_t *alpha);
VESK_EXPORT void vesk_video_fb_unmap_color_int(struct vesk_video_fb_surface *surface,
                                               vesk_video_pixel pixel, uint8_t *red,
                                               uint8_t *green, uint8_t *blue, uint8_t *alpha);

/* Pixel access and fills. Nothing here clips: the rectangle must lie inside
   the surface. */
VESK_EXPORT void *vesk_video_fb_get_video_ptr(struct vesk_video_fb_surface *surface, uint32_t x,
                                              uint32_t y);
VESK_EXPORT vesk_video_pixel vesk_video_fb_get_pixel(struct vesk_video_fb_surface *surface,
                                                     uint32_t x, uint32_t y);
VESK_EXPORT void vesk_video_fb_set_pixel(struct vesk_video_fb_surface *surface, uint32_t x,
                                         uint32_t y, vesk_video_pixel value);
VESK_EXPORT void vesk_video_fb_fill_dispatch(struct vesk_video_fb_surface *surface,
                                             vesk_video_pixel pixel, int x, int y, uint32_t width,
                                             uint32_t height);
VESK_EXPORT void vesk_video_fbfill_direct32(struct vesk_video_fb_surface *surface,
                                            vesk_video_pixel pixel, int x, int y, uint32_t width,
                                            uint32_t height);
VESK_EXPORT void vesk_video_fbfill_direct24(struct vesk_video_fb_surface *surface,
                                            vesk_video_pixel pixel, int x, int y, uint32_t width,
                                            uint32_t height);
VESK_EXPORT void vesk_video_fbfill_direct16(struct vesk_video_fb_surface *surface,
                                            vesk_video_pixel pixel, int x, int y, uint32_t width,
                                            uint32_t height);
VESK_EXPORT void vesk_video_fbfill_direct8(struct vesk_video_fb_surface *surface,
                                           vesk_video_pixel pixel, int x, int y, uint32_t width,
                                           uint32_t height);
VESK_EXPORT void vesk_video_fbfill(struct vesk_video_fb_surface *surface, vesk_video_pixel pixel,
                                   int x, int y, uint32_t width, uint32_t height);

/* Copies or blends (op not 0) a w x h rectangle from (offset_x, offset_y)
   of src to (x, y) of target, already clipped to both. Colour conversions
   use the target's description and the layer's palette. A surface whose
   description cannot be addressed safely (pitch shorter than a row, pixel
   size below its depth or its blit format) is left alone. */
VESK_EXPORT void vesk_video_fb_dispatch_blit(struct vesk_video_fb_surface *target,
                                             struct vesk_video_fb_surface *src, int op, int x,
                                             int y, uint32_t w, uint32_t h, int offset_x,
                                             int offset_y);

VESK_END_DECLS

#endif
