// The video core: the adapter list and the active adapter, forwarders to
// it, blit-format classification, EDID checks and mode selection.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/video.h>

#include <cstring>

// Adapters linked through next, tried in this order by mode selection.
struct vesk_video_adapter *vesk_video_adapter_list;
// The adapter whose mode is set, or null while the text console shows; every forwarder reads it.
struct vesk_video_adapter *vesk_video_adapter_active;

namespace {

using adapter = vesk_video_adapter;

int no_mode()
{
  return vesk_error(vesk_err_device_unusable, "no video mode activated");
}

// An adapter without a name shows an empty string.
int empty_slot(const char *op)
{
  return vesk_error(vesk_err_unsupported, "video adapter `%s' has no %s operation",
                    vesk_video_adapter_active->name ? vesk_video_adapter_active->name : "", op);
}

// Calls slot `op` of the active adapter: error 13 without an adapter, 24
// when the adapter leaves the slot empty.
template <typename Slot, typename... Args>
int forward(Slot adapter::*slot, const char *name, Args... args)
{
  // slot is a pointer to member, so one template serves every operation, passing the arguments on
  // unchanged.
  adapter *a = vesk_video_adapter_active;
  if (!a)
    return no_mode();
  if (!(a->*slot))
    return empty_slot(name);
  return (a->*slot)(args...);
}

// The colour mappers return a pixel and have no error path, so without an adapter or slot they
// give 0.
template <typename Slot, typename... Args>
vesk_video_pixel forward_map(Slot adapter::*slot, Args... args)
{
  adapter *a = vesk_video_adapter_active;
  if (!a || !(a->*slot))
    return 0;
  return (a->*slot)(args...);
}

bool blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One item of a mode list: "auto", or WIDTHxHEIGHT[xDEPTH].
struct mode_request {
  // "auto" leaves width and height 0 and no depth, and adapters' setup receives those zeros.
  uint32_t width = 0, height = 0;
  bool has_depth = false;
  uint32_t depth = 0;
};

int invalid_item(const char *item)
{
  return vesk_error(vesk_err_invalid_arg, "invalid video mode specification `%s'", item);
}

// Reads one number of an item; false when it has no digits or overflows.
bool read_number(const char *text, unsigned long *value)
{
  // Cleared first so only an error from this conversion counts, and again on failure so it does
  // not linger.
  vesk_errno = vesk_err_success;
  *value = vesk_strtoul(text, nullptr, 0);
  if (vesk_errno) {
    vesk_errno = vesk_err_success;
    return false;
  }
  return true;
}

// Example: "1024x768x32" finds x before "768" and before "32", reading 1024, 768 and 32; "800x600"
// has no second x and so no depth. Values are truncated to 32 bits.
int parse_item(const char *item, mode_request *req)
{
  if (vesk_strcmp(item, "auto") == 0)
    return 0;
  const char *x1 = vesk_strchr(item, 'x');
  if (!x1)
    return invalid_item(item);
  const char *x2 = vesk_strchr(x1 + 1, 'x');
  unsigned long w, h, d = 0;
  if (!read_number(item, &w) || !read_number(x1 + 1, &h) || (x2 && !read_number(x2 + 1, &d)))
    return invalid_item(item);
  req->width = (uint32_t) w;
  req->height = (uint32_t) h;
  req->has_depth = x2 != nullptr;
  req->depth = (uint32_t) d;
  return 0;
}

// Whether the mode the active adapter (or the text console) shows fits
// mask and value.
bool current_mode_fits(uint32_t mode_mask, uint32_t mode_value)
{
  // Without an adapter the text console shows, which fits unless the mask holds the text-only bit
  // and the value clears it.
  if (!vesk_video_adapter_active)
    return !((mode_mask & vesk_video_mode_text_only) && !(mode_value & vesk_video_mode_text_only));
  vesk_video_mode_info info{};
  // A failing query counts as no fit, and its error is cleared.
  if (vesk_video_get_info(&info) != vesk_err_success) {
    vesk_errno = vesk_err_success;
    return false;
  }
  return (info.mode_type & mode_mask) == mode_value;
}

// Tries every listed adapter on one request; true when one took it.
bool try_adapters(const mode_request &req, uint32_t mode_mask, uint32_t mode_value)
{
  // A requested depth becomes bits 8 to 15 of the flags and joins the mask; depth 32 gives 0x2000.
  // If the caller's mask already fixes another depth, no adapter is tried.
  uint32_t flags = mode_value, mask = mode_mask;
  if (req.has_depth) {
    uint32_t depth_bits = (req.depth & 0xFF) << 8;
    if ((mask & vesk_video_mode_depth) && (flags & vesk_video_mode_depth) != depth_bits)
      return false;
    flags |= depth_bits;
    mask |= vesk_video_mode_depth;
  }
  for (adapter *a = vesk_video_adapter_list; a; a = a->next) {
    // An adapter failing init, or setup or get_info after it, is finalised when init succeeded and
    // skipped with errno cleared, so the search goes on.
    if (a->init() != vesk_err_success) {
      vesk_errno = vesk_err_success;
      continue;
    }
    vesk_video_mode_info info{};
    if (a->setup(req.width, req.height, flags, mask) != vesk_err_success
        || a->get_info(&info) != vesk_err_success) {
      a->fini();
      vesk_errno = vesk_err_success;
      continue;
    }
    // The reported depth field is replaced by the actual bpp before matching.
    uint32_t found = (info.mode_type & ~(uint32_t) vesk_video_mode_depth) | ((info.bpp & 0xFF) << 8);
    bool text = found & vesk_video_mode_text_only;
    // Text modes pass whenever the caller allows text; graphics modes must match the caller's own
    // mask and value, not the widened ones given to setup. A refused adapter is finalised before
    // the next.
    bool accept = text ? (!(mode_mask & vesk_video_mode_text_only)
                          || (mode_value & vesk_video_mode_text_only))
                       : (found & mode_mask) == mode_value;
    if (accept) {
      vesk_video_adapter_active = a;
      return true;
    }
    a->fini();
    vesk_errno = vesk_err_success;
  }
  return false;
}

}  // namespace

extern "C" {

int vesk_video_get_info(struct vesk_video_mode_info *mode_info)
{
  if (!vesk_video_adapter_active)
    return no_mode();
  // A null pointer gets success without asking the adapter, only confirming a mode is active.
  if (!mode_info) {
    vesk_errno = vesk_err_success;
    return vesk_err_success;
  }
  return forward(&adapter::get_info, "get_info", mode_info);
}

int vesk_video_get_info_and_fini(struct vesk_video_mode_info *mode_info, void **framebuffer)
{
  int err = forward(&adapter::get_info_and_fini, "get_info_and_fini", mode_info, framebuffer);
  // The adapter has finished, so it is no longer active.
  if (err == vesk_err_success)
    vesk_video_adapter_active = nullptr;
  return err;
}

int vesk_video_set_palette(uint32_t start, uint32_t count, struct vesk_video_palette_entry *entries)
{
  return forward(&adapter::set_palette, "set_palette", start, count, entries);
}

int vesk_video_get_palette(uint32_t start, uint32_t count, struct vesk_video_palette_entry *entries)
{
  return forward(&adapter::get_palette, "get_palette", start, count, entries);
}

int vesk_video_set_viewport(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
  return forward(&adapter::set_viewport, "set_viewport", x, y, width, height);
}

int vesk_video_get_viewport(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height)
{
  return forward(&adapter::get_viewport, "get_viewport", x, y, width, height);
}

int vesk_video_set_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
  return forward(&adapter::set_region, "set_region", x, y, width, height);
}

int vesk_video_get_region(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height)
{
  return forward(&adapter::get_region, "get_region", x, y, width, height);
}

int vesk_video_set_area_status(int status)
{
  return forward(&adapter::set_area_status, "set_area_status", status);
}

int vesk_video_get_area_status(int *status)
{
  return forward(&adapter::get_area_status, "get_area_status", status);
}

vesk_video_pixel vesk_video_map_color(uint32_t index)
{
  return forward_map(&adapter::map_color, index);
}

vesk_video_pixel vesk_video_map_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
  return forward_map(&adapter::map_rgb, red, green, blue);
}

vesk_video_pixel vesk_video_map_rgba(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
  return forward_map(&adapter::map_rgba, red, green, blue, alpha);
}

int vesk_video_unmap_color(vesk_video_pixel pixel, uint8_t *red, uint8_t *green, uint8_t *blue,
                           uint8_t *alpha)
{
  return forward(&adapter::unmap_color, "unmap_color", pixel, red, green, blue, alpha);
}

int vesk_video_fill_rect(vesk_video_pixel pixel, int x, int y, uint32_t width, uint32_t height)
{
  return forward(&adapter::fill_rect, "fill_rect", pixel, x, y, width, height);
}

int vesk_video_blit_bitmap(struct vesk_video_bitmap *bitmap, int op, int x, int y, int offset_x,
                           int offset_y, uint32_t width, uint32_t height)
{
  return forward(&adapter::blit_bitmap, "blit_bitmap", bitmap, op, x, y, offset_x, offset_y,
                 width, height);
}

int vesk_video_blit_render_target(struct vesk_video_render_target *source, int op, int x, int y,
                                  int offset_x, int offset_y, uint32_t width, uint32_t height)
{
  return forward(&adapter::blit_render_target, "blit_render_target", source, op, x, y, offset_x,
                 offset_y, width, height);
}

int vesk_video_scroll(vesk_video_pixel pixel, int dx, int dy)
{
  return forward(&adapter::scroll, "scroll", pixel, dx, dy);
}

int vesk_video_swap_buffers(void)
{
  return forward(&adapter::swap_buffers, "swap_buffers");
}

int vesk_video_create_render_target(struct vesk_video_render_target **result, uint32_t width,
                                    uint32_t height, uint32_t mode_type)
{
  // Nulled first so callers see null on every error, including no adapter.
  if (result)
    *result = nullptr;
  return forward(&adapter::create_render_target, "create_render_target", result, width, height,
                 mode_type);
}

int vesk_video_delete_render_target(struct vesk_video_render_target *target)
{
  // Deleting null succeeds even without an adapter.
  if (!target)
    return vesk_err_success;
  return forward(&adapter::delete_render_target, "delete_render_target", target);
}

int vesk_video_set_active_render_target(struct vesk_video_render_target *target)
{
  return forward(&adapter::set_active_render_target, "set_active_render_target", target);
}

int vesk_video_get_active_render_target(struct vesk_video_render_target **target)
{
  return forward(&adapter::get_active_render_target, "get_active_render_target", target);
}

int vesk_video_restore(void)
{
  adapter *a = vesk_video_adapter_active;
  if (!a)
    return vesk_err_success;
  a->fini();
  // An error from fini is returned and the adapter stays active.
  if (vesk_errno)
    return vesk_errno;
  vesk_video_adapter_active = nullptr;
  return vesk_err_success;
}

uint32_t vesk_video_get_driver_id(void)
{
  return vesk_video_adapter_active ? vesk_video_adapter_active->id : 0;
}

vesk_video_blit_format vesk_video_get_blit_format(struct vesk_video_mode_info *m)
{
  auto fields = [m](uint32_t rs, uint32_t rp, uint32_t gs, uint32_t gp, uint32_t bs, uint32_t bp) {
    return m->red_mask_size == rs && m->red_field_pos == rp && m->green_mask_size == gs
           && m->green_field_pos == gp && m->blue_mask_size == bs && m->blue_field_pos == bp;
  };
  // Matched on bits per pixel plus exact field sizes and positions. Example: 32-bit red at 16,
  // blue at 0 stores blue in byte 0, so BGRA; red at 0 is RGBA. 1-bit is packed whatever its
  // masks; other depths up to 8 are indexed; anything else, such as 15-bit 5-5-5, is generic RGB,
  // or RGBA with a reserved field.
  if (m->bpp == 32) {
    if (fields(8, 16, 8, 8, 8, 0))
      return vesk_video_blit_format_bgra_8888;
    if (fields(8, 0, 8, 8, 8, 16))
      return vesk_video_blit_format_rgba_8888;
  } else if (m->bpp == 24) {
    if (fields(8, 16, 8, 8, 8, 0))
      return vesk_video_blit_format_bgr_888;
    if (fields(8, 0, 8, 8, 8, 16))
      return vesk_video_blit_format_rgb_888;
  } else if (m->bpp == 16) {
    if (fields(5, 11, 6, 5, 5, 0))
      return vesk_video_blit_format_bgr_565;
    if (fields(5, 0, 6, 5, 5, 11))
      return vesk_video_blit_format_rgb_565;
  } else if (m->bpp == 1) {
    return vesk_video_blit_format_1bit_packed;
  }
  if (m->bpp <= 8)
    return vesk_video_blit_format_index;
  return m->reserved_mask_size ? vesk_video_blit_format_rgba : vesk_video_blit_format_rgb;
}

int vesk_video_edid_checksum(const uint8_t *edid)
{
  unsigned sum = 0;
  for (int i = 0; i < 128; i++)
    sum += edid[i];
  // All 128 bytes must sum to a multiple of 256; otherwise the low byte is reported, e.g. a sum of
  // 0x3FF reports 255.
  sum &= 0xFF;
  if (sum)
    return vesk_error(vesk_err_device_unusable, "invalid EDID checksum %d", (int) sum);
  vesk_errno = vesk_err_success;
  return vesk_err_success;
}

int vesk_video_edid_preferred_mode(const uint8_t *edid, uint32_t *width, uint32_t *height)
{
  // Offsets in the EDID base block: version, feature flags, first detailed timing descriptor.
  const unsigned version = 18, features = 24, timing = 54;
  const unsigned preferred_timing = 0x02;
  // Needs version 1, the feature bit marking the first descriptor as preferred, and a nonzero
  // pixel clock in its first two bytes, which makes it a timing rather than another kind of
  // descriptor.
  if (edid[version] == 1 && (edid[features] & preferred_timing)
      && (edid[timing] | edid[timing + 1] << 8) != 0) {
    *width = edid[timing + 2] | (edid[timing + 4] & 0xF0u) << 4;
    *height = edid[timing + 5] | (edid[timing + 7] & 0xF0u) << 4;
    // Each size takes 8 low bits from one byte and 4 high bits from a later byte's upper nibble:
    // 0x80 with nibble 7 gives 0x780 = 1920. A zero size counts as no preferred mode.
    if (*width && *height)
      return vesk_err_success;
  }
  return vesk_error(vesk_err_device_unusable, "no preferred mode available");
}

int vesk_video_set_mode(const char *mode_string, uint32_t mode_mask, uint32_t mode_value)
{
  // Value bits outside the mask are dropped so comparisons with masked mode types can match.
  mode_value &= mode_mask;
  // While the capture driver is active, mode changes are ignored and reported as success.
  if (vesk_video_adapter_active && vesk_video_adapter_active->id == VESK_VIDEO_DRIVER_CAPTURE)
    return vesk_err_success;

  // Copied because items are split in place by writing NUL over separators.
  vesk_unique_ptr<char> copy(vesk_strdup(mode_string));
  if (!copy)
    return vesk_errno;
  char *next = copy.get();

  // A leading "keep" keeps the current mode if it fits; a bare "keep" that does not fit fails;
  // otherwise the rest is tried, e.g. "1024x768;auto" after "keep,".
  if (std::strcmp(next, "keep") == 0 || std::strncmp(next, "keep,", 5) == 0
      || std::strncmp(next, "keep;", 5) == 0) {
    if (current_mode_fits(mode_mask, mode_value))
      return vesk_err_success;
    if (next[4] == '\0')
      return vesk_error(vesk_err_invalid_arg, "no suitable video mode found");
    next += 5;
  }

  // The current adapter is finalised first, so each item starts with none active; an error from
  // fini is discarded.
  if (vesk_video_adapter_active) {
    vesk_video_adapter_active->fini();
    vesk_errno = vesk_err_success;
    vesk_video_adapter_active = nullptr;
  }

  while (next) {
    char *item = next;
    // Items end at a comma or semicolon; leading blanks are skipped, trailing ones kept.
    char *sep = item + std::strcspn(item, ",;");
    if (*sep) {
      *sep = '\0';
      next = sep + 1;
    } else {
      next = nullptr;
    }
    while (blank(*item))
      item++;

    // "text" succeeds with no adapter active when the caller allows text; otherwise the item is
    // skipped.
    if (std::strcmp(item, "text") == 0) {
      if (!(mode_mask & vesk_video_mode_text_only) || (mode_value & vesk_video_mode_text_only))
        return vesk_err_success;
      continue;
    }
    mode_request req;
    // A malformed item ends the whole search with its error.
    if (int err = parse_item(item, &req))
      return err;
    if (try_adapters(req, mode_mask, mode_value))
      return vesk_err_success;
  }
  return vesk_error(vesk_err_invalid_arg, "no suitable video mode found");
}

}  // extern "C"
