// The render-capture adapter: the frame-buffer layer over a pixel buffer
// in the caller's format, made the active adapter until the capture ends.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/video.h>
#include <vesk/video_fb.h>

// Called on each swap_buffers of the capture adapter so the host can copy out the frame. When it
// is null, swapping does nothing.
void (*vesk_video_capture_refresh_cb)(void);

namespace {

// running is set only after a start succeeds. target and buffer are freed by release_capture,
// which zeroes the whole record.
struct capture_state {
  bool running;
  vesk_video_mode_info mode_info;
  vesk_video_render_target *target;
  void *buffer;
};
capture_state framebuffer;

// The adapter active before the first start and its mode, so vesk_video_capture_end can restore
// them.
vesk_video_adapter *saved;
vesk_video_mode_info saved_mode_info;

// Nothing to do here: the target and buffer are released by vesk_video_capture_end.
int capture_fini()
{
  return vesk_err_success;
}

int capture_swap_buffers()
{
  if (vesk_video_capture_refresh_cb)
    vesk_video_capture_refresh_cb();
  return vesk_err_success;
}

int capture_set_active_render_target(vesk_video_render_target *target)
{
  // A null target selects the capture's own target, which stands in for the screen.
  return vesk_video_fb_set_active_render_target(target ? target : framebuffer.target);
}

// The capture target plays the screen's part: deleting it would leave the
// capture drawing into freed memory and the end freeing it twice.
int capture_delete_render_target(vesk_video_render_target *target)
{
  if (target && target == framebuffer.target)
    return vesk_error(vesk_err_invalid_arg, "the capture render target cannot be deleted");
  return vesk_video_fb_delete_render_target(target);
}

// Built once at static initialisation. Drawing operations go straight to the frame-buffer layer;
// only fini, swap and render-target handling are the capture's own.
vesk_video_adapter capture_adapter = [] {
  vesk_video_adapter a{};
  a.name = "Render capture";
  a.id = VESK_VIDEO_DRIVER_CAPTURE;
  a.fini = capture_fini;
  a.get_info = vesk_video_fb_get_info;
  a.set_palette = vesk_video_fb_set_palette;
  a.get_palette = vesk_video_fb_get_palette;
  a.set_viewport = vesk_video_fb_set_viewport;
  a.get_viewport = vesk_video_fb_get_viewport;
  a.set_region = vesk_video_fb_set_region;
  a.get_region = vesk_video_fb_get_region;
  a.set_area_status = vesk_video_fb_set_area_status;
  a.get_area_status = vesk_video_fb_get_area_status;
  a.map_color = vesk_video_fb_map_color;
  a.map_rgb = vesk_video_fb_map_rgb;
  a.map_rgba = vesk_video_fb_map_rgba;
  a.unmap_color = vesk_video_fb_unmap_color;
  a.fill_rect = vesk_video_fb_fill_rect;
  a.blit_bitmap = vesk_video_fb_blit_bitmap;
  a.blit_render_target = vesk_video_fb_blit_render_target;
  a.scroll = vesk_video_fb_scroll;
  a.swap_buffers = capture_swap_buffers;
  a.create_render_target = vesk_video_fb_create_render_target;
  a.delete_render_target = capture_delete_render_target;
  a.set_active_render_target = capture_set_active_render_target;
  a.get_active_render_target = vesk_video_fb_get_active_render_target;
  return a;
}();

// Frees the capture's target record and buffer.
void release_capture()
{
  // The target record is freed only when owns_data is false; the pixel buffer is freed separately.
  if (framebuffer.target && !framebuffer.target->owns_data)
    vesk_free(framebuffer.target);
  vesk_free(framebuffer.buffer);
  framebuffer = capture_state{};
}

// Undoes a partial start: frees what was allocated and finalises the frame-buffer layer.
int fail_start(int err)
{
  release_capture();
  vesk_video_fb_fini();
  return err;
}

}  // namespace

extern "C" {

int vesk_video_capture_start(struct vesk_video_mode_info *mode_info,
                             struct vesk_video_palette_entry *palette, uint32_t palette_size)
{
  // Checked before release_capture, which would otherwise hide that the capture is already active.
  bool restarting = vesk_video_adapter_active == &capture_adapter;
  release_capture();
  vesk_video_fb_init();
  framebuffer.mode_info = *mode_info;
  framebuffer.mode_info.blit_format = vesk_video_get_blit_format(&framebuffer.mode_info);

  // Formed in 64 bits so the product cannot wrap. For example, pitch 65536 with height 65536 is
  // 2^32 and is rejected.
  uint64_t size = (uint64_t) mode_info->pitch * mode_info->height;
  if (size > UINT32_MAX)
    return vesk_error(vesk_err_invalid_arg, "capture of %u rows of %u bytes is too large",
                      (unsigned) mode_info->height, (unsigned) mode_info->pitch);
  // A zero-sized mode still gets one byte, so a null result always means allocation failure.
  framebuffer.buffer = vesk_zalloc(size ? (size_t) size : 1);
  if (!framebuffer.buffer)
    return fail_start(vesk_errno);
  if (int err = vesk_video_fb_create_render_target_from_pointer(
          &framebuffer.target, &framebuffer.mode_info, framebuffer.buffer))
    return fail_start(err);
  if (int err = vesk_video_fb_set_active_render_target(framebuffer.target))
    return fail_start(err);
  if (int err = vesk_video_fb_set_palette(0, palette_size, palette))
    return fail_start(err);

  // A second start keeps the adapter of the first to go back to.
  if (!restarting) {
    // The mode is read before fini, while the saved adapter can still report it.
    saved = vesk_video_adapter_active;
    if (saved) {
      vesk_video_get_info(&saved_mode_info);
      if (saved->fini)
        saved->fini();
    }
  }
  framebuffer.running = true;
  vesk_video_adapter_active = &capture_adapter;
  return vesk_err_success;
}

void *vesk_video_capture_get_framebuffer(void)
{
  return framebuffer.buffer;
}

void vesk_video_capture_end(void)
{
  // Returns early only when the capture neither runs nor is active, so ending twice is harmless.
  if (!framebuffer.running && vesk_video_adapter_active != &capture_adapter)
    return;
  release_capture();
  vesk_video_fb_fini();
  vesk_video_adapter_active = saved;
  if (saved) {
    if (saved->init)
      saved->init();
    // Restores the saved width and height; the last two arguments are passed as zero.
    if (saved->setup)
      saved->setup(saved_mode_info.width, saved_mode_info.height, 0, 0);
  }
  saved = nullptr;
}

}  // extern "C"
