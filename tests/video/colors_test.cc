// Colour names against python3-webcolors' CSS3 table, colour texts
// (names, #rgb forms, numbers), and the standard palette.
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/video.h>

#include "../fixtures/run.h"

#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace {

using rgba = std::tuple<int, int, int, int>;

rgba as_tuple(const vesk_video_rgba &c)
{
  return {c.red, c.green, c.blue, c.alpha};
}

TEST(VideoColorNames, EveryCss3NameAsWebcolorsHasIt)
{
  int status;
  std::string out = vesk_test_python(
      "import webcolors\n"
      "for name, value in sorted(webcolors.CSS3_NAMES_TO_HEX.items()):\n"
      "    print(name, *webcolors.hex_to_rgb(value))\n",
      &status);
  ASSERT_EQ(status, 0) << "python3-webcolors is needed";
  std::istringstream lines(out);
  std::string name;
  int r, g, b, count = 0;
  while (lines >> name >> r >> g >> b) {
    vesk_video_rgba c{};
    EXPECT_EQ(vesk_video_get_named_color(name.c_str(), &c), 1) << name;
    EXPECT_EQ(as_tuple(c), rgba(r, g, b, 255)) << name;
    count++;
  }
  EXPECT_EQ(count, 147);
}

TEST(VideoColorNames, ExactNamesOnly)
{
  vesk_video_rgba c = {1, 2, 3, 4};
  for (const char *name : {"transparent", "Red", "red ", " red", "", "reds"})
    EXPECT_EQ(vesk_video_get_named_color(name, &c), 0) << name;
  EXPECT_EQ(as_tuple(c), rgba(1, 2, 3, 4));
  ASSERT_EQ(vesk_video_get_named_color("darkgray", &c), 1);
  EXPECT_EQ(as_tuple(c), rgba(169, 169, 169, 255));
}

struct parse_case {
  const char *text;
  int err;
  rgba color;
  const char *message;
};

TEST(VideoColorParse, ColourTexts)
{
  const parse_case cases[] = {
      {"#FfF", 0, {255, 255, 255, 255}, nullptr},
      {"#abcd", 0, {0xAA, 0xBB, 0xCC, 0xDD}, nullptr},
      {"#102030", 0, {0x10, 0x20, 0x30, 255}, nullptr},
      {"#10203040", 0, {0x10, 0x20, 0x30, 0x40}, nullptr},
      {"#102030zz and more", 0, {0x10, 0x20, 0x30, 255}, nullptr},
      {" \t#123", 0, {0x11, 0x22, 0x33, 255}, nullptr},
      {"#12345", vesk_err_invalid_arg, {}, "invalid color specification `#12345'"},
      {"#", vesk_err_invalid_arg, {}, "invalid color specification `#'"},
      {"255,0,0,128", 0, {255, 0, 0, 128}, nullptr},
      {"1, 2,\t3", 0, {1, 2, 3, 255}, nullptr},
      {"300,0,0", 0, {44, 0, 0, 255}, nullptr},
      {"0x10,010,0", 0, {16, 8, 0, 255}, nullptr},
      {"1,2", vesk_err_invalid_arg, {}, "invalid color specification `1,2'"},
      {"  7", vesk_err_invalid_arg, {}, "invalid color specification `7'"},
      {"1,,2", vesk_err_not_number, {}, "unrecognized number"},
      {"1,2,99999999999999999999999", vesk_err_range, {}, "overflow is detected"},
      {"red", 0, {255, 0, 0, 255}, nullptr},
      {"  yellowgreen", 0, {154, 205, 50, 255}, nullptr},
      {"Red", vesk_err_invalid_arg, {}, "invalid color specification `Red'"},
      {"red ", vesk_err_invalid_arg, {}, "invalid color specification `red '"},
      {"", vesk_err_invalid_arg, {}, "invalid color specification `'"},
  };
  for (const parse_case &c : cases) {
    vesk_video_rgba got = {9, 9, 9, 9};
    EXPECT_EQ(vesk_video_parse_color(c.text, &got), c.err) << c.text;
    if (c.err) {
      EXPECT_STREQ(vesk_errmsg, c.message) << c.text;
      EXPECT_EQ(as_tuple(got), rgba(9, 9, 9, 9)) << c.text;
    } else {
      EXPECT_EQ(as_tuple(got), c.color) << c.text;
    }
  }
  vesk_errno = 0;
}

TEST(VideoStandardPalette, ConsoleColoursThenTheCube)
{
  const int console[16][3] = {
      {0x00, 0x00, 0x00}, {0x00, 0x00, 0xA8}, {0x00, 0xA8, 0x00}, {0x00, 0xA8, 0xA8},
      {0xA8, 0x00, 0x00}, {0xA8, 0x00, 0xA8}, {0xA8, 0x54, 0x00}, {0xA8, 0xA8, 0xA8},
      {0x54, 0x54, 0x54}, {0x54, 0x54, 0xFE}, {0x54, 0xFE, 0x54}, {0x54, 0xFE, 0xFE},
      {0xFE, 0x54, 0x54}, {0xFE, 0x54, 0xFE}, {0xFE, 0xFE, 0x54}, {0xFE, 0xFE, 0xFE},
  };
  for (int i = 0; i < 16; i++) {
    const vesk_video_palette_entry &e = vesk_video_fbstd_colors[i];
    EXPECT_EQ(std::make_tuple(e.r, e.g, e.b, e.a),
              std::make_tuple(console[i][0], console[i][1], console[i][2], 255))
        << i;
  }
  // The cube levels those 16 stand for are left out.
  const std::set<int> left_out = {0x000, 0x002, 0x050, 0x052, 0x500, 0x502, 0x520, 0x552,
                                  0x221, 0x223, 0x271, 0x273, 0x721, 0x723, 0x771, 0x773};
  int previous = -1;
  for (int i = 16; i < 256; i++) {
    const vesk_video_palette_entry &e = vesk_video_fbstd_colors[i];
    ASSERT_EQ(e.r % 36, 0) << i;
    ASSERT_EQ(e.g % 36, 0) << i;
    ASSERT_EQ(e.b % 85, 0) << i;
    EXPECT_EQ(e.a, 255);
    int level = (e.r / 36) << 8 | (e.g / 36) << 4 | e.b / 85;
    EXPECT_GT(level, previous) << i;
    EXPECT_FALSE(left_out.count(level)) << i;
    previous = level;
  }
  auto rgb = [](int i) {
    const vesk_video_palette_entry &e = vesk_video_fbstd_colors[i];
    return std::make_tuple(e.r, e.g, e.b);
  };
  EXPECT_EQ(rgb(16), std::make_tuple(0x00, 0x00, 0x55));
  EXPECT_EQ(rgb(17), std::make_tuple(0x00, 0x00, 0xFF));
  EXPECT_EQ(rgb(18), std::make_tuple(0x00, 0x24, 0x00));
  EXPECT_EQ(rgb(255), std::make_tuple(0xFC, 0xFC, 0xAA));
}

}  // namespace
