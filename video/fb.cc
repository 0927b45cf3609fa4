// The software frame-buffer layer: render targets, clipping to viewport
// and region, scrolling, and the three screen strategies (drawing in place,
// copy-back double buffering, page flipping over two screen pages).
#include "fb_internal.h"

#include <vesk/err.h>
#include <vesk/mm.h>

#include <algorithm>
#include <cstring>

namespace vesk_fb {
// The layer's only state: the display and active targets, the off-screen buffer, the screen pages,
// the update strategy, the dirty rows and the palette. Every function here and the palette code
// read or change it.
layer_state state;
}

using vesk_fb::state;

namespace {

using target_t = vesk_video_render_target;

// Shared by every call that needs an active target; it returns vesk_error's code.
int no_target()
{
  return vesk_error(vesk_err_internal, "no active render target");
}

int invalid_argument()
{
  return vesk_error(vesk_err_internal, "invalid argument given");
}

// An empty row range, first = display height and end = 0, which the min and max in mark_dirty then
// narrow to the rows actually drawn. Example: height 480 gives {480,0}, and marking rows 10 to 14
// makes it {10,15}. With no display target the height is 0.
vesk_fb::line_range nothing_dirty()
{
  int height = state.display_target ? (int) state.display_target->mode_info.height : 0;
  return {height, 0};
}

// Frees a target whatever its role; the callers fix up the state.
void destroy_target(target_t *t)
{
  if (!t)
    return;
  // Only buffers the target allocated itself are freed. Targets over memory supplied by the caller
  // leave that memory alone.
  if (t->owns_data)
    vesk_free(t->data);
  vesk_free(t);
}

// Releases everything the layer owns and forgets every target.
void release_all()
{
  // When the display target draws into the off-screen buffer, both pointers name one allocation.
  // Dropping the second pointer keeps it from being freed twice.
  if (state.display_target && state.display_target->data == state.offscreen_buffer)
    state.offscreen_buffer = nullptr;  // the display target owns it
  destroy_target(state.display_target);
  vesk_free(state.offscreen_buffer);
  vesk_free(state.palette);
  // The reset clears every pointer, so targets created by callers are no longer known to the
  // layer, though they are not freed here.
  state = vesk_fb::layer_state{};
}

void mark_dirty(int64_t y, int64_t h)
{
  // Only drawing onto the display target is tracked. Other render targets never reach the screen
  // pages directly.
  if (!state.display_target || state.active_target != state.display_target)
    return;
  // Widens the range to cover rows y to y+h-1.
  state.dirty_lines.first = std::min<int>(state.dirty_lines.first, (int) y);
  state.dirty_lines.end = std::max<int>(state.dirty_lines.end, (int) (y + h));
}

// Copies display rows first to end (clamped to the display) to a page.
void copy_rows(vesk_fb::line_range rows, void *page)
{
  // Copies whole rows of pitch bytes at the same offset, so the page must have the display
  // target's pitch and at least its height.
  const vesk_video_mode_info &m = state.display_target->mode_info;
  // Example: rows {-5,20} on a 480-row display with pitch 2560 give first 0 and end 20, so 51200
  // bytes are copied from offset 0. An empty range such as {480,0} copies nothing.
  int64_t first = std::max(rows.first, 0);
  int64_t end = std::min<int64_t>(rows.end, m.height);
  if (first >= end)
    return;
  size_t offset = (size_t) first * m.pitch;
  std::memcpy((uint8_t *) page + offset, (uint8_t *) state.display_target->data + offset,
              (size_t) (end - first) * m.pitch);
}

// Copy-back: all drawing goes to the off-screen buffer, and each swap copies only the changed rows
// to the one visible page.
int copy_back_update()
{
  copy_rows(state.dirty_lines, state.page_address[0]);
  state.dirty_lines = nothing_dirty();
  return vesk_err_success;
}

int page_flip_update()
{
  // The drawing page last received a copy two swaps ago. Rows changed in the previous frame went
  // only to the other page, so the union of both frames' dirty rows brings this page fully up to
  // date.
  vesk_fb::line_range both = {std::min(state.dirty_lines.first, state.previous_dirty_lines.first),
                              std::max(state.dirty_lines.end, state.previous_dirty_lines.end)};
  copy_rows(both, state.page_address[state.drawing_page]);
  // Kept for the next swap, when the page shown now becomes the drawing page.
  state.previous_dirty_lines = state.dirty_lines;
  state.dirty_lines = nothing_dirty();
  // The roles swap before page_switch, so page_switch is asked to show the page just updated.
  std::swap(state.shown_page, state.drawing_page);
  int err = state.page_switch(state.shown_page);
  // On failure the roles swap back, so shown_page still names the page on screen.
  if (err != vesk_err_success) {
    std::swap(state.shown_page, state.drawing_page);
    return err;
  }
  return vesk_err_success;
}

// A display target over a new buffer of the layer's own.
int offscreen_start(vesk_video_mode_info *mode_info, bool zeroed)
{
  // Example: a pitch of 4096 bytes times 2^20 rows is 2^32 bytes, one more than UINT32_MAX, so it
  // is refused.
  uint64_t size = (uint64_t) mode_info->pitch * mode_info->height;
  if (size > UINT32_MAX)
    return vesk_error(vesk_err_invalid_arg, "render target of %u rows of %u bytes is too large",
                      (unsigned) mode_info->height, (unsigned) mode_info->pitch);
  // Both paths then go through vesk_video_fb_create_render_target_from_pointer, which clears the
  // visible part of each row anyway.
  void *buffer = zeroed ? vesk_zalloc((size_t) size) : vesk_malloc((size_t) size);
  if (!buffer)
    return vesk_errno;
  target_t *display;
  // On failure the buffer is freed here, because no target owns it yet.
  if (int err = vesk_video_fb_create_render_target_from_pointer(&display, mode_info, buffer)) {
    vesk_free(buffer);
    return err;
  }
  // From now on, destroying the display target frees the buffer. offscreen_buffer is an alias,
  // which release_all and vesk_video_fb_setup account for.
  display->owns_data = 1;
  state.offscreen_buffer = buffer;
  state.display_target = display;
  return vesk_err_success;
}

// Page flipping: drawing goes off screen, and each swap updates the hidden page and has
// page_switch show it.
int page_flip_start(vesk_video_mode_info *mode_info, void *page0,
                    vesk_video_fb_page_switch_fn page_switch, void *page1)
{
  if (int err = offscreen_start(mode_info, false))
    return err;
  // Page 0 is shown first, and page 1 receives the first update.
  state.shown_page = 0;
  state.drawing_page = 1;
  state.screen_update = page_flip_update;
  state.page_address[0] = page0;
  state.page_address[1] = page1;
  // Both ranges start empty, so the first swap copies only what the first frame drew.
  state.dirty_lines = state.previous_dirty_lines = nothing_dirty();
  // Page 0 is made visible from the start. If that fails, everything offscreen_start built is
  // undone (destroying the display target also frees the buffer it owns), and the layer is left
  // with no display target.
  if (int err = page_switch(0)) {
    destroy_target(state.display_target);
    state.display_target = nullptr;
    state.offscreen_buffer = nullptr;
    state.screen_update = nullptr;
    return err;
  }
  // Stored only on success. vesk_video_fb_get_info_and_fini treats a non-null page_switch as
  // meaning page flipping is in use.
  state.page_switch = page_switch;
  return vesk_err_success;
}

int copy_back_start(vesk_video_mode_info *mode_info, void *page0)
{
  if (int err = offscreen_start(mode_info, true))
    return err;
  state.screen_update = copy_back_update;
  state.page_address[0] = page0;
  // There is one page, so both indexes are 0 and page 0 is what vesk_video_fb_get_info_and_fini
  // returns.
  state.shown_page = state.drawing_page = 0;
  state.dirty_lines = nothing_dirty();
  return vesk_err_success;
}

// Viewport and region are cut to the target.
void clip_rect(const target_t *t, vesk_video_rect *r, uint32_t x, uint32_t y, uint32_t width,
               uint32_t height)
{
  uint32_t w = t->mode_info.width, h = t->mode_info.height;
  // A start beyond the target empties the rectangle; a start exactly at the edge gets width 0 from
  // the min below. Example on a 640-wide target: x = 600 and width 100 give width 40, while x =
  // 700 gives x 0 and width 0.
  if (x > w) {
    x = 0;
    width = 0;
  }
  if (y > h) {
    y = 0;
    height = 0;
  }
  *r = {x, y, std::min(width, w - x), std::min(height, h - y)};
}

// area is the overlap of viewport and region in target coordinates. The offsets are how far the
// region starts right of and below the viewport. Example: viewport (10,10,100,100) and region
// (30,20,50,200) give area (30,20,50,90) with offsets 20 and 10.
void update_area(target_t *t)
{
  const vesk_video_rect &v = t->viewport, &r = t->region;
  uint64_t x1 = std::max(v.x, r.x), y1 = std::max(v.y, r.y);
  // The sums are 64-bit, so a position plus a width near UINT32_MAX cannot wrap.
  uint64_t x2 = std::min((uint64_t) v.x + v.width, (uint64_t) r.x + r.width);
  uint64_t y2 = std::min((uint64_t) v.y + v.height, (uint64_t) r.y + r.height);
  // An empty rectangle or a disjoint pair gives a zero area, which turns every draw into a no-op
  // while the area is enabled.
  if (!v.width || !v.height || !r.width || !r.height || x1 >= x2 || y1 >= y2) {
    t->area = {0, 0, 0, 0};
    t->area_offset_x = t->area_offset_y = 0;
    return;
  }
  t->area = {(uint32_t) x1, (uint32_t) y1, (uint32_t) (x2 - x1), (uint32_t) (y2 - y1)};
  t->area_offset_x = r.x > v.x ? r.x - v.x : 0;
  t->area_offset_y = r.y > v.y ? r.y - v.y : 0;
}

// Null outputs are skipped, so a caller can ask for only some of the fields.
void get_rect(const vesk_video_rect &r, uint32_t *x, uint32_t *y, uint32_t *width,
              uint32_t *height)
{
  if (x)
    *x = r.x;
  if (y)
    *y = r.y;
  if (width)
    *width = r.width;
  if (height)
    *height = r.height;
}

// Where drawing may go, and the caller's position moved into it.
struct frame {
  // The origin is in target coordinates; x and y are added to the caller's position after
  // clipping.
  int64_t x, y, width, height;
};

// With the area enabled, the caller's position is relative to the viewport and is moved by the
// offsets into area coordinates.
frame drawing_frame(const target_t *t, int64_t *x, int64_t *y)
{
  if (t->area_enabled) {
    *x -= t->area_offset_x;
    *y -= t->area_offset_y;
    return {t->area.x, t->area.y, t->area.width, t->area.height};
  }
  return {t->viewport.x, t->viewport.y, t->viewport.width, t->viewport.height};
}

int blit(vesk_video_mode_info *src_info, void *src_data, int op, int x, int y, int offset_x,
         int offset_y, uint32_t width, uint32_t height)
{
  target_t *t = state.active_target;
  if (!t)
    return no_target();
  // 64-bit, so negative positions and sums of int and uint32_t values cannot overflow.
  int64_t X = x, Y = y, ox = offset_x, oy = offset_y, w = width, h = height;
  frame f = drawing_frame(t, &X, &Y);
  int64_t sw = src_info->width, sh = src_info->height;
  // Returns success without drawing when nothing of the source can land in the frame: a zero size,
  // a destination off one side, or source offsets outside the source.
  if (!f.width || !f.height || !w || !h || X >= f.width || X + w < 0 || Y >= f.height
      || Y + h < 0 || X + sw < 0 || Y + sh < 0 || ox >= sw || ox + w < 0 || oy >= sh
      || oy + h < 0)
    return vesk_err_success;
  // A negative source offset names columns before the source. Those columns are dropped, and the
  // destination moves right by the same amount.
  if (ox < 0) {
    w += ox;
    X -= ox;
    ox = 0;
  }
  if (oy < 0) {
    h += oy;
    Y -= oy;
    oy = 0;
  }
  // Destination columns left of the frame are cut, and the source offset advances to match.
  // Example: X = -10, ox = 0 and w = 50 become X = 0, ox = 10 and w = 40.
  if (X < 0) {
    w += X;
    ox -= X;
    X = 0;
  }
  if (Y < 0) {
    h += Y;
    oy -= Y;
    Y = 0;
  }
  // The width is then limited by the room left in the frame and in the source after the offset.
  w = std::min({w, f.width - X, sw - ox, sw});
  h = std::min({h, f.height - Y, sh - oy, sh});
  if (w <= 0 || h <= 0)
    return vesk_err_success;
  // Clipping is done in frame coordinates; this turns the result into target coordinates.
  X += f.x;
  Y += f.y;
  // Only rows are recorded, because screen updates always copy whole rows.
  mark_dirty(Y, h);
  vesk_video_fb_surface target = {&t->mode_info, t->data};
  vesk_video_fb_surface source = {src_info, src_data};
  vesk_video_fb_dispatch_blit(&target, &source, op, (int) X, (int) Y, (uint32_t) w, (uint32_t) h,
                              (int) ox, (int) oy);
  return vesk_err_success;
}

}  // namespace

extern "C" {

int vesk_video_fb_init(void)
{
  // Releasing first also resets a layer that was set up earlier.
  release_all();
  return vesk_err_success;
}

int vesk_video_fb_fini(void)
{
  release_all();
  return vesk_err_success;
}

int vesk_video_fb_setup(uint32_t mode_type, uint32_t mode_mask,
                        struct vesk_video_mode_info *mode_info, void *page0,
                        vesk_video_fb_page_switch_fn page_switch, void *page1)
{
  // A second setup replaces the screen of the first.
  if (state.display_target) {
    // Cleared so the active pointer does not outlive the target; any other active target is kept.
    if (state.active_target == state.display_target)
      state.active_target = nullptr;
    // The same aliasing as in release_all: the buffer is freed once, by destroy_target.
    if (state.display_target->data == state.offscreen_buffer)
      state.offscreen_buffer = nullptr;
    destroy_target(state.display_target);
    vesk_free(state.offscreen_buffer);
    state.display_target = nullptr;
    state.offscreen_buffer = nullptr;
  }
  state.screen_update = nullptr;
  state.page_switch = nullptr;

  // Both flags are set while a double-buffered strategy is tried and removed if that attempt
  // fails, so mode_info tells the caller which strategy is in use.
  const uint32_t db_bits = vesk_video_mode_doublebuf | vesk_video_mode_swap_updates;
  // Double buffering is wanted unless the mask covers the doublebuf bit and mode_type clears it.
  bool double_buffer = (mode_mask & vesk_video_mode_doublebuf)
                           ? (mode_type & vesk_video_mode_doublebuf) != 0
                           : true;
  // Page flipping needs a page_switch callback. Without one, or if it fails, copy-back is tried
  // next, and last comes drawing straight into page0.
  if (page_switch && double_buffer) {
    mode_info->mode_type |= db_bits;
    if (page_flip_start(mode_info, page0, page_switch, page1) == vesk_err_success) {
      state.active_target = state.display_target;
      return vesk_err_success;
    }
    mode_info->mode_type &= ~db_bits;
    // The failed attempt's error is cleared so the next strategy starts clean.
    vesk_errno = vesk_err_success;
  }
  if (double_buffer) {
    mode_info->mode_type |= db_bits;
    // Copy-back gets a copy of mode_info; the caller's struct changes only in its flag bits.
    vesk_video_mode_info copy = *mode_info;
    if (copy_back_start(&copy, page0) == vesk_err_success) {
      state.active_target = state.display_target;
      return vesk_err_success;
    }
    mode_info->mode_type &= ~db_bits;
    vesk_errno = vesk_err_success;
  }
  target_t *display;
  // Direct drawing: the display target is page0 itself, not owned by the layer. If this fails, the
  // call returns with no display target.
  if (int err = vesk_video_fb_create_render_target_from_pointer(&display, mode_info, page0))
    return err;
  state.display_target = display;
  // No update function, because drawing already lands on screen and a swap has nothing to do.
  state.screen_update = nullptr;
  state.page_address[0] = page0;
  state.shown_page = state.drawing_page = 0;
  state.page_switch = nullptr;
  state.dirty_lines = nothing_dirty();
  // Only the doublebuf bit is cleared here; the failed attempts above already removed both bits
  // they added.
  mode_info->mode_type &= ~(uint32_t) vesk_video_mode_doublebuf;
  state.active_target = display;
  return vesk_err_success;
}

int vesk_video_fb_swap_buffers(void)
{
  // Runs the page-flip or copy-back update, or does nothing and succeeds when drawing goes
  // straight to the screen.
  return state.screen_update ? state.screen_update() : vesk_err_success;
}

int vesk_video_fb_get_info(struct vesk_video_mode_info *mode_info)
{
  if (!state.active_target)
    return no_target();
  *mode_info = state.active_target->mode_info;
  return vesk_err_success;
}

int vesk_video_fb_get_info_and_fini(struct vesk_video_mode_info *mode_info, void **framebuffer)
{
  if (!state.display_target)
    return vesk_error(vesk_err_internal, "no display render target");
  *mode_info = state.display_target->mode_info;
  // With page 1 on screen, one more swap makes page 0 the shown page when the switch succeeds. The
  // returned page belongs to the caller and is not freed by the fini that follows.
  if (state.page_switch && state.shown_page != 0)
    state.screen_update();
  *framebuffer = state.page_address[state.shown_page];
  return vesk_video_fb_fini();
}

int vesk_video_fb_set_viewport(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
  target_t *t = state.active_target;
  if (!t)
    return no_target();
  // The viewport is cut to the target. The area follows the new viewport only while it is enabled.
  clip_rect(t, &t->viewport, x, y, width, height);
  if (t->area_enabled)
    update_area(t);
  return vesk_err_success;
}

int vesk_video_fb_get_viewport(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height)
{
  if (!state.active_target)
    return no_target();
  get_rect(state.active_target->viewport, x, y, width, height);
  return vesk_err_success;
}

int vesk_video_fb_set_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
  target_t *t = state.active_target;
  if (!t)
    return no_target();
  clip_rect(t, &t->region, x, y, width, height);
  // A region change recomputes the area whether or not it is enabled.
  update_area(t);
  return vesk_err_success;
}

int vesk_video_fb_get_region(uint32_t *x, uint32_t *y, uint32_t *width, uint32_t *height)
{
  if (!state.active_target)
    return no_target();
  get_rect(state.active_target->region, x, y, width, height);
  return vesk_err_success;
}

int vesk_video_fb_set_area_status(int status)
{
  if (!state.active_target)
    return no_target();
  // Any status other than vesk_video_area_enabled disables the area.
  state.active_target->area_enabled = status == vesk_video_area_enabled;
  return vesk_err_success;
}

int vesk_video_fb_get_area_status(int *status)
{
  if (!state.active_target)
    return no_target();
  if (status)
    *status = state.active_target->area_enabled ? 1 : 0;
  return vesk_err_success;
}

int vesk_video_fb_fill_rect(vesk_video_pixel pixel, int x, int y, uint32_t width, uint32_t height)
{
  target_t *t = state.active_target;
  if (!t)
    return no_target();
  int64_t X = x, Y = y, w = width, h = height;
  frame f = drawing_frame(t, &X, &Y);
  // Returns success without drawing when the rectangle misses the frame or the frame is empty.
  if (!f.width || !f.height || X >= f.width || X + w < 0 || Y >= f.height || Y + h < 0)
    return vesk_err_success;
  // Example: X = -4 and w = 10 become X = 0 and w = 6.
  if (X < 0) {
    w += X;
    X = 0;
  }
  if (Y < 0) {
    h += Y;
    Y = 0;
  }
  w = std::min(w, f.width - X);
  h = std::min(h, f.height - Y);
  if (w <= 0 || h <= 0)
    return vesk_err_success;
  X += f.x;
  Y += f.y;
  // Only display-target fills are recorded, by rows.
  mark_dirty(Y, h);
  vesk_video_fb_surface s = {&t->mode_info, t->data};
  vesk_video_fb_fill_dispatch(&s, pixel, (int) X, (int) Y, (uint32_t) w, (uint32_t) h);
  return vesk_err_success;
}

int vesk_video_fb_blit_bitmap(struct vesk_video_bitmap *bitmap, int op, int x, int y, int offset_x,
                              int offset_y, uint32_t width, uint32_t height)
{
  return blit(&bitmap->mode_info, bitmap->data, op, x, y, offset_x, offset_y, width, height);
}

int vesk_video_fb_blit_render_target(struct vesk_video_render_target *source, int op, int x, int y,
                                     int offset_x, int offset_y, uint32_t width, uint32_t height)
{
  return blit(&source->mode_info, source->data, op, x, y, offset_x, offset_y, width, height);
}

// Positive dx or dy move the contents right or down, and the strip left uncovered is filled with
// pixel.
int vesk_video_fb_scroll(vesk_video_pixel pixel, int dx, int dy)
{
  target_t *t = state.active_target;
  if (!t)
    return no_target();
  if (dx == 0 && dy == 0)
    return vesk_err_success;
  const vesk_video_rect v = t->viewport;
  // Absolute values are taken in 64 bits, so negating INT_MIN cannot overflow.
  int64_t adx = dx < 0 ? -(int64_t) dx : dx, ady = dy < 0 ? -(int64_t) dy : dy;
  int64_t width = (int64_t) v.width - adx, height = (int64_t) v.height - ady;
  // The whole viewport is marked, since every row in it may change.
  mark_dirty(v.y, v.height);

  // Content is moved only when the shift is smaller than the viewport both ways; otherwise the
  // fills below cover the whole viewport.
  if (adx < v.width && ady < v.height) {
    // Example: dy = 5 on a viewport at y 0 with height 100 copies rows 0-94 to rows 5-99, last row
    // first, then fills rows 0-4.
    int64_t src_x = dx < 0 ? v.x - (int64_t) dx : v.x, dst_x = dx < 0 ? v.x : v.x + (int64_t) dx;
    int64_t src_y = dy < 0 ? v.y - (int64_t) dy : v.y, dst_y = dy < 0 ? v.y : v.y + (int64_t) dy;
    vesk_video_fb_surface s = {&t->mode_info, t->data};
    size_t line = (size_t) width * t->mode_info.bytes_per_pixel;
    // Rows never overlap one another; a row may overlap itself, which
    // memmove handles. Moving up (or left) walks from the top, otherwise
    // from the bottom, so no row is overwritten before it is read.
    bool top_down = dy < 0 || (dy == 0 && dx < 0);
    for (int64_t j = 0; j < height; j++) {
      int64_t row = top_down ? j : height - 1 - j;
      std::memmove(vesk_video_fb_get_video_ptr(&s, (uint32_t) dst_x, (uint32_t) (dst_y + row)),
                   vesk_video_fb_get_video_ptr(&s, (uint32_t) src_x, (uint32_t) (src_y + row)),
                   line);
    }
  }

  // The fills go through vesk_video_fb_fill_rect, so they use its frame-relative positions and its
  // clipping. A negative shift larger than the viewport is clamped, so dy = -300 with height 100
  // fills rows 0-99.
  if (dy > 0) {
    vesk_video_fb_fill_rect(pixel, 0, 0, v.width, (uint32_t) dy);
  } else if (dy < 0) {
    int64_t d = std::max<int64_t>(dy, -(int64_t) v.height);
    vesk_video_fb_fill_rect(pixel, 0, (int) (v.height + d), v.width, (uint32_t) -d);
  }
  if (dx > 0) {
    vesk_video_fb_fill_rect(pixel, 0, 0, (uint32_t) dx, v.height);
  } else if (dx < 0) {
    int64_t d = std::max<int64_t>(dx, -(int64_t) v.width);
    vesk_video_fb_fill_rect(pixel, (int) (v.width + d), 0, (uint32_t) -d, v.height);
  }
  return vesk_err_success;
}

// Index-alpha is used only when mode_type is exactly indexed plus alpha. Any other mode_type gives
// a 32-bit RGBA target, which owns its buffer.
int vesk_video_fb_create_render_target(struct vesk_video_render_target **result, uint32_t width,
                                       uint32_t height, uint32_t mode_type)
{
  if (!result || !width || !height)
    return invalid_argument();
  const uint32_t index_alpha = vesk_video_mode_indexed | vesk_video_mode_alpha;
  bool indexed = mode_type == index_alpha;
  uint32_t bytes = indexed ? 1 : 4;
  // 64-bit, so a large request such as 70000 by 70000 pixels at 4 bytes is caught by the check
  // below instead of wrapping.
  uint64_t pitch = (uint64_t) width * bytes, size = pitch * height;
  if (size > UINT32_MAX)
    return vesk_error(vesk_err_invalid_arg, "render target of %ux%u pixels is too large",
                      (unsigned) width, (unsigned) height);
  vesk_unique_ptr<target_t> t((target_t *) vesk_zalloc(sizeof(target_t)));
  if (!t)
    return vesk_errno;
  t->data = vesk_malloc((size_t) size);
  if (!t->data)
    return vesk_errno;
  t->owns_data = 1;
  vesk_video_mode_info &m = t->mode_info;
  m.width = width;
  m.height = height;
  m.bytes_per_pixel = bytes;
  m.pitch = (uint32_t) pitch;
  if (indexed) {
    m.mode_type = index_alpha;
    m.bpp = 8;
    m.number_of_colors = 16;
    m.blit_format = vesk_video_blit_format_index_alpha;
    // 0xF0 is what map_rgba returns for alpha 0 in indexed alpha modes and what unmap reads back
    // as transparent, so a new indexed target starts fully transparent.
    std::memset(t->data, 0xF0, (size_t) size);
  } else {
    m.mode_type = vesk_video_mode_rgb | vesk_video_mode_alpha;
    m.bpp = 32;
    // Channels sit in the order R, G, B, A from bit 0 upwards, eight bits each.
    m.red_mask_size = m.green_mask_size = m.blue_mask_size = m.reserved_mask_size = 8;
    m.red_field_pos = 0;
    m.green_field_pos = 8;
    m.blue_field_pos = 16;
    m.reserved_field_pos = 24;
    // Taken from the palette size at creation; later palette changes do not update it.
    m.number_of_colors = state.palette_size;
    m.blit_format = vesk_video_blit_format_rgba_8888;
    // Every channel is 0, including alpha.
    std::memset(t->data, 0, (size_t) size);
  }
  t->viewport = t->region = t->area = {0, 0, width, height};
  *result = t.release();
  return vesk_err_success;
}

int vesk_video_fb_create_render_target_from_pointer(struct vesk_video_render_target **result,
                                                    const struct vesk_video_mode_info *mode_info,
                                                    void *ptr)
{
  if (!result || !mode_info || !ptr)
    return invalid_argument();
  uint32_t bytes = mode_info->bytes_per_pixel;
  // Alignment is checked only for power-of-two pixel sizes; a size of 0 or 3 skips the check.
  if (bytes && !(bytes & (bytes - 1))) {
    if ((uintptr_t) ptr % bytes)
      return vesk_error(vesk_err_invalid_arg, "unaligned pointer");
    if (mode_info->pitch % bytes)
      return vesk_error(vesk_err_invalid_arg, "unaligned pitch");
  }
  // The layer addresses pitch x height bytes from ptr by this description;
  // one that would reach past them is refused here, not drawn through.
  if (!vesk_fb::addressable(*mode_info))
    return vesk_error(vesk_err_invalid_arg,
                      "pixel layout of %u bits in %u bytes does not fit %u pixels in a pitch of %u",
                      (unsigned) mode_info->bpp, (unsigned) bytes, (unsigned) mode_info->width,
                      (unsigned) mode_info->pitch);
  // The same size cap as the other ways of making a target.
  if ((uint64_t) mode_info->pitch * mode_info->height > UINT32_MAX)
    return vesk_error(vesk_err_invalid_arg, "render target of %u rows of %u bytes is too large",
                      (unsigned) mode_info->height, (unsigned) mode_info->pitch);
  // owns_data is not set here, so destroy_target leaves ptr to the caller.
  auto *t = (target_t *) vesk_zalloc(sizeof(target_t));
  if (!t)
    return vesk_errno;
  t->mode_info = *mode_info;
  t->data = ptr;
  t->viewport = t->region = t->area = {0, 0, mode_info->width, mode_info->height};
  // Clears width times bytes of each row, which also clears a screen page given as ptr. Bytes
  // between the row's end and the pitch keep their contents.
  size_t row = (size_t) mode_info->width * bytes;
  for (uint32_t y = 0; y < mode_info->height; y++)
    std::memset((uint8_t *) ptr + (size_t) y * mode_info->pitch, 0, row);
  *result = t;
  return vesk_err_success;
}

int vesk_video_fb_delete_render_target(struct vesk_video_render_target *target)
{
  if (!target)
    return vesk_err_success;
  // The display target is the screen itself: drawing with the display
  // active would use it after it was gone.
  if (target == state.display_target)
    return vesk_error(vesk_err_invalid_arg, "the display render target cannot be deleted");
  // When the active target is deleted, drawing falls back to the display target.
  if (target == state.active_target)
    state.active_target = state.display_target;
  destroy_target(target);
  return vesk_err_success;
}

int vesk_video_fb_set_active_render_target(struct vesk_video_render_target *target)
{
  if (!target)
    target = state.display_target;
  // Rejects a missing display when null was given, and any target without data.
  if (!target || !target->data)
    return vesk_error(vesk_err_internal, "invalid render target given");
  state.active_target = target;
  return vesk_err_success;
}

int vesk_video_fb_get_active_render_target(struct vesk_video_render_target **target)
{
  *target = state.active_target == state.display_target ? nullptr : state.active_target;
  return vesk_err_success;
}

}  // extern "C"
