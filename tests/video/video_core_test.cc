// The video core against recording fake adapters: every forwarder, mode
// selection over its edge cases, blit-format classification, and EDID
// blocks made from the VESA layout and checked by edid-decode
// (tests/fixtures/edid/make_edid.py).
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/video.h>
#include <vesk/video_fb.h>

#include "../fixtures/fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every fake adapter call is appended here in call order, shared by both fakes; SetUp clears it
// and log() joins it into the string each test compares.
std::vector<std::string> calls;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Formats through vsnprintf into a 256-byte stack buffer, so output longer than 255 characters is
// cut short rather than overrunning; the format attribute lets the compiler check each call's
// arguments against the format.
std::string fmt(const char *f, ...)
{
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// What a fake adapter answers; reset before each test.
struct script {
  // init, setup, get_info and fini are the return values of those steps; result answers every
  // other operation. A test sets one of them to an error to make that step fail.
  int init = 0, setup = 0, get_info = 0, fini = 0, result = 0;
  // Copied out by get_info and get_info_and_fini; mode selection judges the adapter by this.
  vesk_video_mode_info info{};
};

// Fake adapter N logs every call as "N.operation arguments" and answers
// from its script; every slot is set.
template <int N>
struct fake {
  // Static inline members give each template instance its own script and adapter record, so
  // fake<0> and fake<1> never share state. The capture-less static functions stored in the record
  // can reach them without a pointer.
  static inline script s;
  static inline vesk_video_adapter record;

  static int log(const std::string &text, int result)
  {
    // The N prefix lets one log show which adapter took each call, as in "1.setup 1024 768 0x2000
    // 0xff00".
    calls.push_back(std::to_string(N) + "." + text);
    return result;
  }
  static int init() { return log("init", s.init); }
  static int fini() { return log("fini", s.fini); }
  static int setup(uint32_t w, uint32_t h, uint32_t type, uint32_t mask)
  {
    // With the # flag, printf prints a zero value as plain "0" with no 0x prefix, which is why the
    // auto case logs "setup 0 0 0 0".
    return log(fmt("setup %u %u %#x %#x", w, h, type, mask), s.setup);
  }
  static int get_info(vesk_video_mode_info *m)
  {
    *m = s.info;
    return log("get_info", s.get_info);
  }
  static int get_info_and_fini(vesk_video_mode_info *m, void **fb)
  {
    *m = s.info;
    *fb = nullptr;
    return log("get_info_and_fini", s.result);
  }
  static int set_palette(uint32_t start, uint32_t count, vesk_video_palette_entry *)
  {
    return log(fmt("set_palette %u %u", start, count), s.result);
  }
  static int get_palette(uint32_t start, uint32_t count, vesk_video_palette_entry *)
  {
    return log(fmt("get_palette %u %u", start, count), s.result);
  }
  static int set_viewport(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
  {
    return log(fmt("set_viewport %u %u %u %u", x, y, w, h), s.result);
  }
  static int get_viewport(uint32_t *, uint32_t *, uint32_t *, uint32_t *)
  {
    return log("get_viewport", s.result);
  }
  static int set_region(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
  {
    return log(fmt("set_region %u %u %u %u", x, y, w, h), s.result);
  }
  static int get_region(uint32_t *, uint32_t *, uint32_t *, uint32_t *)
  {
    return log("get_region", s.result);
  }
  static int set_area_status(int st) { return log(fmt("set_area_status %d", st), s.result); }
  static int get_area_status(int *) { return log("get_area_status", s.result); }
  // Returns 0x100 plus the index, so map_color 5 answers 0x105. The fixed 0x200 and 0x300 of
  // map_rgb and map_rgba let a test tell which slot produced a value.
  static vesk_video_pixel map_color(uint32_t i) { return (vesk_video_pixel) log(fmt("map_color %u", i), 0x100 + (int) i); }
  static vesk_video_pixel map_rgb(uint8_t r, uint8_t g, uint8_t b)
  {
    return (vesk_video_pixel) log(fmt("map_rgb %u %u %u", r, g, b), 0x200);
  }
  static vesk_video_pixel map_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
  {
    return (vesk_video_pixel) log(fmt("map_rgba %u %u %u %u", r, g, b, a), 0x300);
  }
  static int unmap_color(vesk_video_pixel p, uint8_t *, uint8_t *, uint8_t *, uint8_t *)
  {
    return log(fmt("unmap_color %#x", p), s.result);
  }
  static int fill_rect(vesk_video_pixel p, int x, int y, uint32_t w, uint32_t h)
  {
    return log(fmt("fill_rect %#x %d %d %u %u", p, x, y, w, h), s.result);
  }
  static int blit_bitmap(vesk_video_bitmap *, int op, int x, int y, int ox, int oy, uint32_t w,
                         uint32_t h)
  {
    return log(fmt("blit_bitmap %d %d %d %d %d %u %u", op, x, y, ox, oy, w, h), s.result);
  }
  static int blit_render_target(vesk_video_render_target *, int op, int x, int y, int ox, int oy,
                                uint32_t w, uint32_t h)
  {
    return log(fmt("blit_render_target %d %d %d %d %d %u %u", op, x, y, ox, oy, w, h), s.result);
  }
  static int scroll(vesk_video_pixel p, int dx, int dy)
  {
    return log(fmt("scroll %#x %d %d", p, dx, dy), s.result);
  }
  static int swap_buffers() { return log("swap_buffers", s.result); }
  static int create_render_target(vesk_video_render_target **, uint32_t w, uint32_t h, uint32_t t)
  {
    return log(fmt("create_render_target %u %u %#x", w, h, t), s.result);
  }
  static int delete_render_target(vesk_video_render_target *)
  {
    return log("delete_render_target", s.result);
  }
  static int set_active_render_target(vesk_video_render_target *t)
  {
    // Only null versus non-null is logged, so the expected strings do not depend on pointer
    // values.
    return log(t ? "set_active_render_target target" : "set_active_render_target null", s.result);
  }
  static int get_active_render_target(vesk_video_render_target **)
  {
    return log("get_active_render_target", s.result);
  }

  // Wipes the script and rebuilds the record from a zeroed adapter, so next is null and must be
  // linked again afterwards. The default ids are 100 for fake<0> and 101 for fake<1>; the returned
  // pointer is the static record itself.
  static vesk_video_adapter *reset(uint32_t id = 100 + N)
  {
    s = script{};
    record = vesk_video_adapter{};
    record.name = N == 0 ? "fake0" : "fake1";
    record.id = id;
    record.init = init;
    record.fini = fini;
    record.setup = setup;
    record.get_info = get_info;
    record.get_info_and_fini = get_info_and_fini;
    record.set_palette = set_palette;
    record.get_palette = get_palette;
    record.set_viewport = set_viewport;
    record.get_viewport = get_viewport;
    record.set_region = set_region;
    record.get_region = get_region;
    record.set_area_status = set_area_status;
    record.get_area_status = get_area_status;
    record.map_color = map_color;
    record.map_rgb = map_rgb;
    record.map_rgba = map_rgba;
    record.unmap_color = unmap_color;
    record.fill_rect = fill_rect;
    record.blit_bitmap = blit_bitmap;
    record.blit_render_target = blit_render_target;
    record.scroll = scroll;
    record.swap_buffers = swap_buffers;
    record.create_render_target = create_render_target;
    record.delete_render_target = delete_render_target;
    record.set_active_render_target = set_active_render_target;
    record.get_active_render_target = get_active_render_target;
    return &record;
  }
};

// A mode the fakes report: 1024x768, 32 bits, direct colour.
vesk_video_mode_info rgb_mode(uint32_t bpp = 32, uint32_t type = vesk_video_mode_rgb)
{
  // Every field left unset, such as pitch and the channel masks, stays zero from the value
  // initialisation.
  vesk_video_mode_info m{};
  m.width = 1024;
  m.height = 768;
  m.bpp = bpp;
  m.mode_type = type;
  return m;
}

class VideoCoreTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Both fakes are reset before linking, because reset zeroes next; the list is a0 then a1, and
    // no adapter starts active.
    calls.clear();
    a0 = fake<0>::reset();
    a1 = fake<1>::reset();
    a0->next = a1;
    vesk_video_adapter_list = a0;
    vesk_video_adapter_active = nullptr;
    vesk_errno = 0;
  }
  void TearDown() override
  {
    // Clearing the globals keeps pointers to the static fake records from reaching later tests,
    // including those outside this fixture.
    vesk_video_adapter_list = nullptr;
    vesk_video_adapter_active = nullptr;
    vesk_errno = 0;
  }
  // Entries are joined with ", "; an empty log gives the empty string.
  static std::string log()
  {
    std::string all;
    for (auto &c : calls)
      all += (all.empty() ? "" : ", ") + c;
    return all;
  }
  vesk_video_adapter *a0, *a1;
};

TEST_F(VideoCoreTest, ForwardersPassArgumentsAndResultsThrough)
{
  vesk_video_adapter_active = a1;
  fake<1>::s.result = 77;
  vesk_video_palette_entry pal[2]{};
  uint32_t u;
  int st;
  vesk_video_bitmap bm{};
  vesk_video_render_target *rt = nullptr;
  void *fb;
  vesk_video_mode_info info;
  // The braced array is initialised in order, so the forwarders run top to bottom and calls[i]
  // lines up with rows[i].
  struct row {
    int result;
    const char *call;
  } rows[] = {
      {vesk_video_set_palette(3, 2, pal), "1.set_palette 3 2"},
      {vesk_video_get_palette(4, 1, pal), "1.get_palette 4 1"},
      {vesk_video_set_viewport(1, 2, 3, 4), "1.set_viewport 1 2 3 4"},
      {vesk_video_get_viewport(&u, &u, nullptr, &u), "1.get_viewport"},
      {vesk_video_set_region(5, 6, 7, 8), "1.set_region 5 6 7 8"},
      {vesk_video_get_region(&u, nullptr, &u, &u), "1.get_region"},
      {vesk_video_set_area_status(1), "1.set_area_status 1"},
      {vesk_video_get_area_status(&st), "1.get_area_status"},
      {vesk_video_unmap_color(0xabc, nullptr, nullptr, nullptr, nullptr), "1.unmap_color 0xabc"},
      {vesk_video_fill_rect(0x11, -3, 4, 5, 6), "1.fill_rect 0x11 -3 4 5 6"},
      {vesk_video_blit_bitmap(&bm, 1, -1, 2, -3, 4, 5, 6), "1.blit_bitmap 1 -1 2 -3 4 5 6"},
      {vesk_video_blit_render_target(rt, 0, 1, 2, 3, 4, 5, 6),
       "1.blit_render_target 0 1 2 3 4 5 6"},
      {vesk_video_scroll(0x22, -7, 8), "1.scroll 0x22 -7 8"},
      {vesk_video_swap_buffers(), "1.swap_buffers"},
      {vesk_video_create_render_target(&rt, 9, 10, 0x22), "1.create_render_target 9 10 0x22"},
      {vesk_video_delete_render_target((vesk_video_render_target *) &bm), "1.delete_render_target"},
      {vesk_video_set_active_render_target(nullptr), "1.set_active_render_target null"},
      {vesk_video_get_active_render_target(&rt), "1.get_active_render_target"},
      {vesk_video_get_info(&info), "1.get_info"},
      {vesk_video_get_info_and_fini(&info, &fb), "1.get_info_and_fini"},
  };
  // Asserting the count first keeps the loop from indexing past the end of calls.
  ASSERT_EQ(calls.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(calls[i], rows[i].call);
    // get_info answers from its own script entry (0).
    EXPECT_EQ(rows[i].result, std::string(rows[i].call) == "1.get_info" ? 0 : 77) << rows[i].call;
  }
  // A failed get_info_and_fini leaves the adapter active.
  EXPECT_EQ(vesk_video_adapter_active, a1);

  calls.clear();
  // 0x105 is the fake's 0x100 plus the index 5, which shows that both the argument and the result
  // pass through unchanged.
  EXPECT_EQ(vesk_video_map_color(5), 0x105u);
  EXPECT_EQ(vesk_video_map_rgb(1, 2, 3), 0x200u);
  EXPECT_EQ(vesk_video_map_rgba(1, 2, 3, 4), 0x300u);
  EXPECT_EQ(log(), "1.map_color 5, 1.map_rgb 1 2 3, 1.map_rgba 1 2 3 4");

  // Success of get_info_and_fini deactivates.
  fake<1>::s.result = 0;
  EXPECT_EQ(vesk_video_get_info_and_fini(&info, &fb), 0);
  EXPECT_EQ(vesk_video_adapter_active, nullptr);
}

TEST_F(VideoCoreTest, WithoutAnAdapter)
{
  vesk_video_mode_info info;
  // rt starts as a non-null dummy so the later check can see that create_render_target cleared it.
  vesk_video_render_target *rt = (vesk_video_render_target *) &info;
  EXPECT_EQ(vesk_video_fill_rect(1, 0, 0, 1, 1), vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "no video mode activated");
  EXPECT_EQ(vesk_video_get_info(nullptr), vesk_err_device_unusable);
  EXPECT_EQ(vesk_video_create_render_target(&rt, 1, 1, 0), vesk_err_device_unusable);
  EXPECT_EQ(rt, nullptr);
  // errno is cleared here so the checks that follow show that delete_render_target with null, and
  // map_rgb with no adapter, report nothing. restore and get_driver_id also succeed quietly, with
  // 0 as the id.
  vesk_errno = 0;
  EXPECT_EQ(vesk_video_delete_render_target(nullptr), 0);
  EXPECT_EQ(vesk_video_map_rgb(1, 2, 3), 0u);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(vesk_video_restore(), 0);
  EXPECT_EQ(vesk_video_get_driver_id(), 0u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(VideoCoreTest, NullInfoTestsForAnAdapterAndEmptySlotsAreRefused)
{
  // With an adapter active, a null info pointer returns 0, clears the preset errno and calls no
  // adapter slot.
  vesk_video_adapter_active = a0;
  vesk_errno = vesk_err_range;
  EXPECT_EQ(vesk_video_get_info(nullptr), 0);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_TRUE(calls.empty());
  a0->get_info_and_fini = nullptr;
  a0->map_rgb = nullptr;
  vesk_video_mode_info info;
  void *fb;
  // A null slot is refused as unsupported, and the adapter stays active.
  EXPECT_EQ(vesk_video_get_info_and_fini(&info, &fb), vesk_err_unsupported);
  EXPECT_EQ(vesk_video_adapter_active, a0);
  EXPECT_EQ(vesk_video_map_rgb(1, 2, 3), 0u);
  // create_render_target clears the result even with an adapter.
  vesk_video_render_target *rt = (vesk_video_render_target *) &info;
  EXPECT_EQ(vesk_video_create_render_target(&rt, 1, 1, 0), 0);
  EXPECT_EQ(rt, nullptr);
}

TEST_F(VideoCoreTest, Restore)
{
  vesk_video_adapter_active = a0;
  // The driver id is the active adapter's id, 100 for fake<0>.
  EXPECT_EQ(vesk_video_get_driver_id(), 100u);
  // fini leaving an error keeps the adapter.
  a0->fini = [] { return vesk_error(vesk_err_io_failure, "stuck"); };
  EXPECT_EQ(vesk_video_restore(), vesk_err_io_failure);
  EXPECT_EQ(vesk_video_adapter_active, a0);
  a0->fini = fake<0>::fini;
  vesk_errno = 0;
  EXPECT_EQ(vesk_video_restore(), 0);
  EXPECT_EQ(vesk_video_adapter_active, nullptr);
  EXPECT_EQ(log(), "0.fini");
}

// One table row of set_mode: the mode string and the mask and value passed with it, the expected
// code and message, the exact adapter log, and which fake ends active.
struct selection_case {
  const char *name;
  const char *modes;
  uint32_t mask, value;
  int result;
  const char *message;      // expected message when result is not 0
  const char *calls;        // the adapters' log
  int active;               // -1 none, else the fake's number
  bool a0_active_before = false;
};

// Inheriting VideoCoreTest gives every parameter the same reset adapter list and teardown.
class ModeSelection : public VideoCoreTest, public ::testing::WithParamInterface<selection_case> {};

TEST_P(ModeSelection, Case)
{
  const selection_case &c = GetParam();
  // fake<0> reports 16 bits and fake<1> reports 32, so a request that fixes 32 bits through DEPTH
  // rejects a0 after get_info and accepts a1.
  fake<0>::s.info = rgb_mode(16);
  fake<1>::s.info = rgb_mode(32);
  if (c.a0_active_before)
    vesk_video_adapter_active = a0;
  EXPECT_EQ(vesk_video_set_mode(c.modes, c.mask, c.value), c.result);
  if (c.result) {
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  EXPECT_EQ(log(), c.calls);
  // Turns the case's number into the expected pointer: -1 means none, 0 means a0, and anything
  // else means a1.
  vesk_video_adapter *want = c.active < 0 ? nullptr : c.active == 0 ? a0 : a1;
  EXPECT_EQ(vesk_video_adapter_active, want);
}

// The depth travels in bits 8 to 15, so D32 is 0x2000 and 24 << 8 shows up in the logs as 0x1800,
// with the mask logged as 0xff00.
const uint32_t D32 = 32 << 8, DEPTH = 0xFF00, TEXT = 0x40;

// Items are separated by commas or semicolons and each is tried on every adapter in list order. In
// OctalAndTextBeforeX the height 0300 is read as octal, 3 × 64 = 192. In
// KeepUnfittingAdapterGoesOn the active a0 fails the 32-bit test, so it is finished before the
// next item is tried on each adapter. When the last adapter is rejected it is finished, and no
// adapter stays active.
INSTANTIATE_TEST_SUITE_P(
    VideoCore, ModeSelection,
    ::testing::Values(
        selection_case{"KeepTextConsole", "keep", 0, 0, 0, "", "", -1},
        selection_case{"KeepTextConsoleNeedsGraphics", "keep", TEXT, 0, vesk_err_invalid_arg,
                       "no suitable video mode found", "", -1},
        selection_case{"KeepFittingAdapter", "keep,1024x768", 0x01, 0x01, 0, "", "0.get_info", 0,
                       true},
        selection_case{"KeepUnfittingAdapterGoesOn", "keep;1024x768", DEPTH, D32, 0, "",
                       "0.get_info, 0.fini, 0.init, 0.setup 1024 768 0x2000 0xff00, "
                       "0.get_info, 0.fini, 1.init, 1.setup 1024 768 0x2000 0xff00, 1.get_info",
                       1, true},
        selection_case{"BlankBeforeKeep", " keep", 0, 0, vesk_err_invalid_arg,
                       "invalid video mode specification `keep'", "", -1},
        selection_case{"AutoWithTrailingBlank", "auto ", 0, 0, vesk_err_invalid_arg,
                       "invalid video mode specification `auto '", "", -1},
        selection_case{"EmptyString", "", 0, 0, vesk_err_invalid_arg,
                       "invalid video mode specification `'", "", -1},
        selection_case{"DepthClashSkipsItem", "640x480x16", DEPTH, D32, vesk_err_invalid_arg,
                       "no suitable video mode found", "", -1},
        selection_case{"TextSkippedWhenGraphicsWanted", "text", TEXT, 0, vesk_err_invalid_arg,
                       "no suitable video mode found", "", -1},
        selection_case{"TextAfterRejectedItem", "1x1, text", DEPTH, 8 << 8, 0, "",
                       "0.init, 0.setup 1 1 0x800 0xff00, 0.get_info, 0.fini, "
                       "1.init, 1.setup 1 1 0x800 0xff00, 1.get_info, 1.fini",
                       -1},
        selection_case{"TextEndsActiveMode", "text", 0, 0, 0, "", "0.fini", -1, true},
        selection_case{"BadItemAfterRejectedOne", "2000x2000;  bad", DEPTH, 24 << 8,
                       vesk_err_invalid_arg, "invalid video mode specification `bad'",
                       "0.init, 0.setup 2000 2000 0x1800 0xff00, 0.get_info, 0.fini, "
                       "1.init, 1.setup 2000 2000 0x1800 0xff00, 1.get_info, 1.fini",
                       -1},
        selection_case{"DepthAndLeadingBlanks", " \t1024x768x32", DEPTH, D32, 0, "",
                       "0.init, 0.setup 1024 768 0x2000 0xff00, 0.get_info, 0.fini, "
                       "1.init, 1.setup 1024 768 0x2000 0xff00, 1.get_info",
                       1},
        selection_case{"AutoPassesZeroSize", "auto", 0, 0, 0, "",
                       "0.init, 0.setup 0 0 0 0, 0.get_info", 0},
        selection_case{"OctalAndTextBeforeX", "1024 wide x 0300", 0, 0, 0, "",
                       "0.init, 0.setup 1024 192 0 0, 0.get_info", 0},
        selection_case{"OverflowingNumber", "99999999999999999999x1", 0, 0, vesk_err_invalid_arg,
                       "invalid video mode specification `99999999999999999999x1'", "", -1},
        selection_case{"NoAdapterFits", "1x1", DEPTH, 24 << 8, vesk_err_invalid_arg,
                       "no suitable video mode found",
                       "0.init, 0.setup 1 1 0x1800 0xff00, 0.get_info, 0.fini, "
                       "1.init, 1.setup 1 1 0x1800 0xff00, 1.get_info, 1.fini",
                       -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoCoreTest, FailingStepsMoveOnToTheNextAdapter)
{
  fake<1>::s.info = rgb_mode(32);
  // A pointer to a script member picks which of a0's steps fails in each row.
  struct {
    int script::*step;
    const char *calls;
  } rows[] = {
      {&script::init, "0.init, 1.init"},
      {&script::setup, "0.init, 0.setup 640 480 0 0, 0.fini, 1.init"},
      {&script::get_info, "0.init, 0.setup 640 480 0 0, 0.get_info, 0.fini, 1.init"},
  };
  for (auto &r : rows) {
    calls.clear();
    fake<0>::s = script{};
    // vesk_error returns the code it raises, as the Restore test shows, so the failing step
    // answers vesk_err_io_failure.
    fake<0>::s.*r.step = vesk_error(vesk_err_io_failure, "broken");
    // Success clears the error a0 raised, so errno is 0 again.
    EXPECT_EQ(vesk_video_set_mode("640x480", 0, 0), 0);
    EXPECT_EQ(vesk_errno, 0);
    // Only a prefix is compared, because a1's calls after its init vary. The rows show that a
    // failed init gets no fini, while a failed setup or get_info does.
    EXPECT_EQ(log().substr(0, std::strlen(r.calls)), r.calls);
    EXPECT_EQ(vesk_video_adapter_active, a1);
    vesk_video_adapter_active = nullptr;
  }
}

TEST_F(VideoCoreTest, TextModeAdapterAcceptedOnlyWhenTextIsAllowed)
{
  // a0 reports a text mode (type TEXT, 0 bits) and a1 a 32-bit one.
  fake<0>::s.info = rgb_mode(0, TEXT);
  fake<1>::s.info = rgb_mode(32);
  // Mask TEXT with value 0 demands graphics, so a0 is passed over for a1. The second call does not
  // exclude text, and a0 is accepted.
  EXPECT_EQ(vesk_video_set_mode("auto", TEXT, 0), 0);
  EXPECT_EQ(vesk_video_adapter_active, a1);
  vesk_video_adapter_active = nullptr;
  EXPECT_EQ(vesk_video_set_mode("auto", 0x01, 0x01), 0);
  EXPECT_EQ(vesk_video_adapter_active, a0);
}

TEST_F(VideoCoreTest, CaptureAdapterIsLeftAlone)
{
  // With the capture id active, set_mode returns 0 for every string, even an invalid one, calls no
  // adapter, and leaves the adapter active.
  fake<1>::reset(VESK_VIDEO_DRIVER_CAPTURE);
  vesk_video_adapter_active = a1;
  for (const char *modes : {"keep", "text", "bad item", "1024x768"})
    EXPECT_EQ(vesk_video_set_mode(modes, TEXT, 0), 0) << modes;
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(vesk_video_adapter_active, a1);
}

TEST(VideoClassification, BlitFormats)
{
  // The columns are bits per pixel, then size and position of red, green and blue, then the
  // reserved size. For example, 8-bit red at 16, green at 8 and blue at 0 gives bgra_8888 whether
  // reserved is 0 or 8, while 10-bit channels fall back to rgb.
  struct row {
    uint32_t bpp, rs, rp, gs, gp, bs, bp, as;
    vesk_video_blit_format format;
  } rows[] = {
      {32, 8, 16, 8, 8, 8, 0, 0, vesk_video_blit_format_bgra_8888},
      {32, 8, 16, 8, 8, 8, 0, 8, vesk_video_blit_format_bgra_8888},
      {32, 8, 0, 8, 8, 8, 16, 8, vesk_video_blit_format_rgba_8888},
      {32, 8, 24, 8, 16, 8, 8, 8, vesk_video_blit_format_rgba},
      {32, 10, 20, 10, 10, 10, 0, 0, vesk_video_blit_format_rgb},
      {24, 8, 16, 8, 8, 8, 0, 0, vesk_video_blit_format_bgr_888},
      {24, 8, 0, 8, 8, 8, 16, 0, vesk_video_blit_format_rgb_888},
      {16, 5, 11, 6, 5, 5, 0, 0, vesk_video_blit_format_bgr_565},
      {16, 5, 0, 6, 5, 5, 11, 0, vesk_video_blit_format_rgb_565},
      {16, 5, 10, 5, 5, 5, 0, 1, vesk_video_blit_format_rgba},
      {15, 5, 10, 5, 5, 5, 0, 0, vesk_video_blit_format_rgb},
      {15, 5, 10, 5, 5, 5, 0, 1, vesk_video_blit_format_rgba},
      {8, 3, 5, 3, 2, 2, 0, 0, vesk_video_blit_format_index},
      {4, 0, 0, 0, 0, 0, 0, 0, vesk_video_blit_format_index},
      {0, 0, 0, 0, 0, 0, 0, 0, vesk_video_blit_format_index},
      {1, 0, 0, 0, 0, 0, 0, 0, vesk_video_blit_format_1bit_packed},
  };
  for (const row &r : rows) {
    vesk_video_mode_info m{};
    m.bpp = r.bpp;
    m.red_mask_size = r.rs;
    m.red_field_pos = r.rp;
    m.green_mask_size = r.gs;
    m.green_field_pos = r.gp;
    m.blue_mask_size = r.bs;
    m.blue_field_pos = r.bp;
    m.reserved_mask_size = r.as;
    EXPECT_EQ(vesk_video_get_blit_format(&m), r.format)
        << r.bpp << " bpp red " << r.rs << "@" << r.rp << " reserved " << r.as;
  }
}

std::vector<uint8_t> edid(const std::string &name)
{
  // The size is checked, then resize pads with zeros or truncates to 128, so a wrong-sized fixture
  // fails the test without the reads that follow leaving the buffer.
  std::vector<uint8_t> b = vesk_fixture_bytes("edid/" + name);
  EXPECT_EQ(b.size(), 128u) << name;
  b.resize(128);
  return b;
}

// Each block with the preferred size edid-decode read from it.
TEST(VideoEdid, PreferredModeAsEdidDecodeReadsIt)
{
  // Each line holds a file name, width and height; blank and # lines are skipped, and a width of 0
  // means the block is expected to have no preferred mode.
  std::istringstream list(vesk_fixture_text("edid/edid.txt"));
  std::string line;
  int blocks = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    std::string name;
    uint32_t want_w, want_h;
    fields >> name >> want_w >> want_h;
    std::vector<uint8_t> b = edid(name);
    EXPECT_EQ(vesk_video_edid_checksum(b.data()), 0) << name;
    uint32_t w = 0, h = 0;
    int err = vesk_video_edid_preferred_mode(b.data(), &w, &h);
    if (want_w) {
      EXPECT_EQ(err, 0) << name;
      EXPECT_EQ(w, want_w) << name;
      EXPECT_EQ(h, want_h) << name;
    } else {
      EXPECT_EQ(err, vesk_err_device_unusable) << name;
      EXPECT_STREQ(vesk_errmsg, "no preferred mode available");
    }
    blocks++;
  }
  // The count shows that all four listed blocks were read and none was skipped by a parse slip.
  EXPECT_EQ(blocks, 4);
}

TEST(VideoEdid, ChecksumAndVersion)
{
  std::vector<uint8_t> b = edid("full-hd.bin");
  // The sum is 0 modulo 256 (a multiple of 256 passes).
  vesk_errno = vesk_err_range;
  EXPECT_EQ(vesk_video_edid_checksum(b.data()), 0);
  EXPECT_EQ(vesk_errno, 0);
  // One more makes the byte sum 1 modulo 256, which the message reports as 1. Taking two away
  // gives −1, reported as 255, and the last increment restores the block.
  b[20]++;
  EXPECT_EQ(vesk_video_edid_checksum(b.data()), vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "invalid EDID checksum 1");
  b[20] -= 2;
  EXPECT_EQ(vesk_video_edid_checksum(b.data()), vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "invalid EDID checksum 255");
  b[20]++;

  uint32_t w = 0, h = 0;
  // Byte 18 is the EDID version; with 2 there the preferred mode is refused and w stays 0.
  b[18] = 2;
  EXPECT_EQ(vesk_video_edid_preferred_mode(b.data(), &w, &h), vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "no preferred mode available");
  EXPECT_EQ(w, 0u);
  b[18] = 1;
  // A zero width after the three tests passed: sizes are stored, still no mode.
  b[56] = 0;
  b[58] &= 0x0F;
  EXPECT_EQ(vesk_video_edid_preferred_mode(b.data(), &w, &h), vesk_err_device_unusable);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 1080u);
}

}  // namespace
