// Colour names, colour texts and the standard palette.
#include <vesk/err.h>
#include <vesk/str.h>
#include <vesk/video.h>

#include <array>

namespace {

// One named colour: a NUL-terminated keyword and its red, green, blue and alpha bytes. Every entry
// in the table below has alpha 255, and vesk_video_get_named_color copies all four bytes into the
// result.
struct named_color {
  const char *name;
  uint8_t r, g, b, a;
};

// The colour keywords of SVG 1.1 and CSS Color Level 3, in ASCII order.
const named_color named_colors[] = {
    {"aliceblue", 240, 248, 255, 255},
    {"antiquewhite", 250, 235, 215, 255},
    {"aqua", 0, 255, 255, 255},
    {"aquamarine", 127, 255, 212, 255},
    {"azure", 240, 255, 255, 255},
    {"beige", 245, 245, 220, 255},
    {"bisque", 255, 228, 196, 255},
    {"black", 0, 0, 0, 255},
    {"blanchedalmond", 255, 235, 205, 255},
    {"blue", 0, 0, 255, 255},
    {"blueviolet", 138, 43, 226, 255},
    {"brown", 165, 42, 42, 255},
    {"burlywood", 222, 184, 135, 255},
    {"cadetblue", 95, 158, 160, 255},
    {"chartreuse", 127, 255, 0, 255},
    {"chocolate", 210, 105, 30, 255},
    {"coral", 255, 127, 80, 255},
    {"cornflowerblue", 100, 149, 237, 255},
    {"cornsilk", 255, 248, 220, 255},
    {"crimson", 220, 20, 60, 255},
    {"cyan", 0, 255, 255, 255},
    {"darkblue", 0, 0, 139, 255},
    {"darkcyan", 0, 139, 139, 255},
    {"darkgoldenrod", 184, 134, 11, 255},
    {"darkgray", 169, 169, 169, 255},
    {"darkgreen", 0, 100, 0, 255},
    {"darkgrey", 169, 169, 169, 255},
    {"darkkhaki", 189, 183, 107, 255},
    {"darkmagenta", 139, 0, 139, 255},
    {"darkolivegreen", 85, 107, 47, 255},
    {"darkorange", 255, 140, 0, 255},
    {"darkorchid", 153, 50, 204, 255},
    {"darkred", 139, 0, 0, 255},
    {"darksalmon", 233, 150, 122, 255},
    {"darkseagreen", 143, 188, 143, 255},
    {"darkslateblue", 72, 61, 139, 255},
    {"darkslategray", 47, 79, 79, 255},
    {"darkslategrey", 47, 79, 79, 255},
    {"darkturquoise", 0, 206, 209, 255},
    {"darkviolet", 148, 0, 211, 255},
    {"deeppink", 255, 20, 147, 255},
    {"deepskyblue", 0, 191, 255, 255},
    {"dimgray", 105, 105, 105, 255},
    {"dimgrey", 105, 105, 105, 255},
    {"dodgerblue", 30, 144, 255, 255},
    {"firebrick", 178, 34, 34, 255},
    {"floralwhite", 255, 250, 240, 255},
    {"forestgreen", 34, 139, 34, 255},
    {"fuchsia", 255, 0, 255, 255},
    {"gainsboro", 220, 220, 220, 255},
    {"ghostwhite", 248, 248, 255, 255},
    {"gold", 255, 215, 0, 255},
    {"goldenrod", 218, 165, 32, 255},
    {"gray", 128, 128, 128, 255},
    {"green", 0, 128, 0, 255},
    {"greenyellow", 173, 255, 47, 255},
    {"grey", 128, 128, 128, 255},
    {"honeydew", 240, 255, 240, 255},
    {"hotpink", 255, 105, 180, 255},
    {"indianred", 205, 92, 92, 255},
    {"indigo", 75, 0, 130, 255},
    {"ivory", 255, 255, 240, 255},
    {"khaki", 240, 230, 140, 255},
    {"lavender", 230, 230, 250, 255},
    {"lavenderblush", 255, 240, 245, 255},
    {"lawngreen", 124, 252, 0, 255},
    {"lemonchiffon", 255, 250, 205, 255},
    {"lightblue", 173, 216, 230, 255},
    {"lightcoral", 240, 128, 128, 255},
    {"lightcyan", 224, 255, 255, 255},
    {"lightgoldenrodyellow", 250, 250, 210, 255},
    {"lightgray", 211, 211, 211, 255},
    {"lightgreen", 144, 238, 144, 255},
    {"lightgrey", 211, 211, 211, 255},
    {"lightpink", 255, 182, 193, 255},
    {"lightsalmon", 255, 160, 122, 255},
    {"lightseagreen", 32, 178, 170, 255},
    {"lightskyblue", 135, 206, 250, 255},
    {"lightslategray", 119, 136, 153, 255},
    {"lightslategrey", 119, 136, 153, 255},
    {"lightsteelblue", 176, 196, 222, 255},
    {"lightyellow", 255, 255, 224, 255},
    {"lime", 0, 255, 0, 255},
    {"limegreen", 50, 205, 50, 255},
    {"linen", 250, 240, 230, 255},
    {"magenta", 255, 0, 255, 255},
    {"maroon", 128, 0, 0, 255},
    {"mediumaquamarine", 102, 205, 170, 255},
    {"mediumblue", 0, 0, 205, 255},
    {"mediumorchid", 186, 85, 211, 255},
    {"mediumpurple", 147, 112, 219, 255},
    {"mediumseagreen", 60, 179, 113, 255},
    {"mediumslateblue", 123, 104, 238, 255},
    {"mediumspringgreen", 0, 250, 154, 255},
    {"mediumturquoise", 72, 209, 204, 255},
    {"mediumvioletred", 199, 21, 133, 255},
    {"midnightblue", 25, 25, 112, 255},
    {"mintcream", 245, 255, 250, 255},
    {"mistyrose", 255, 228, 225, 255},
    {"moccasin", 255, 228, 181, 255},
    {"navajowhite", 255, 222, 173, 255},
    {"navy", 0, 0, 128, 255},
    {"oldlace", 253, 245, 230, 255},
    {"olive", 128, 128, 0, 255},
    {"olivedrab", 107, 142, 35, 255},
    {"orange", 255, 165, 0, 255},
    {"orangered", 255, 69, 0, 255},
    {"orchid", 218, 112, 214, 255},
    {"palegoldenrod", 238, 232, 170, 255},
    {"palegreen", 152, 251, 152, 255},
    {"paleturquoise", 175, 238, 238, 255},
    {"palevioletred", 219, 112, 147, 255},
    {"papayawhip", 255, 239, 213, 255},
    {"peachpuff", 255, 218, 185, 255},
    {"peru", 205, 133, 63, 255},
    {"pink", 255, 192, 203, 255},
    {"plum", 221, 160, 221, 255},
    {"powderblue", 176, 224, 230, 255},
    {"purple", 128, 0, 128, 255},
    {"red", 255, 0, 0, 255},
    {"rosybrown", 188, 143, 143, 255},
    {"royalblue", 65, 105, 225, 255},
    {"saddlebrown", 139, 69, 19, 255},
    {"salmon", 250, 128, 114, 255},
    {"sandybrown", 244, 164, 96, 255},
    {"seagreen", 46, 139, 87, 255},
    {"seashell", 255, 245, 238, 255},
    {"sienna", 160, 82, 45, 255},
    {"silver", 192, 192, 192, 255},
    {"skyblue", 135, 206, 235, 255},
    {"slateblue", 106, 90, 205, 255},
    {"slategray", 112, 128, 144, 255},
    {"slategrey", 112, 128, 144, 255},
    {"snow", 255, 250, 250, 255},
    {"springgreen", 0, 255, 127, 255},
    {"steelblue", 70, 130, 180, 255},
    {"tan", 210, 180, 140, 255},
    {"teal", 0, 128, 128, 255},
    {"thistle", 216, 191, 216, 255},
    {"tomato", 255, 99, 71, 255},
    {"turquoise", 64, 224, 208, 255},
    {"violet", 238, 130, 238, 255},
    {"wheat", 245, 222, 179, 255},
    {"white", 255, 255, 255, 255},
    {"whitesmoke", 245, 245, 245, 255},
    {"yellow", 255, 255, 0, 255},
    {"yellowgreen", 154, 205, 50, 255},
    {nullptr, 0, 0, 0, 0},
};
// The table has 147 keywords plus the entry with a null name, which ends the lookup loop. Adding
// or removing a keyword means changing this count too.
static_assert(std::size(named_colors) == 147 + 1);

// Entries 0-15: the text console's colours; then every level triple
// (red 0-7 by 36, green 0-7 by 36, blue 0-3 by 85) that those 16 do not
// already stand for (each of their components rounded to a level).
constexpr std::array<vesk_video_palette_entry, 256> standard_palette()
{
  // The array starts all zero. When the counts work out, every slot is then written: slots 0-15
  // from the console table and slots 16-255 from the level loop.
  std::array<vesk_video_palette_entry, 256> p{};
  const uint8_t console[16][3] = {
      {0x00, 0x00, 0x00}, {0x00, 0x00, 0xA8}, {0x00, 0xA8, 0x00}, {0x00, 0xA8, 0xA8},
      {0xA8, 0x00, 0x00}, {0xA8, 0x00, 0xA8}, {0xA8, 0x54, 0x00}, {0xA8, 0xA8, 0xA8},
      {0x54, 0x54, 0x54}, {0x54, 0x54, 0xFE}, {0x54, 0xFE, 0x54}, {0x54, 0xFE, 0xFE},
      {0xFE, 0x54, 0x54}, {0xFE, 0x54, 0xFE}, {0xFE, 0xFE, 0x54}, {0xFE, 0xFE, 0xFE},
  };
  // Indexed by red level, green level and blue level. It marks the level triples that one of the
  // first 16 entries already stands for, so the loop below skips them.
  bool taken[8][8][4] = {};
  for (int i = 0; i < 16; i++) {
    p[i] = {console[i][0], console[i][1], console[i][2], 255};
    // Adding half a step before dividing rounds each component to the nearest level. Example:
    // component 168 gives (168+18)/36 = 5 for red or green (level 5 is 180), and (168+42)/85 = 2
    // for blue (level 2 is 170).
    taken[(console[i][0] + 18) / 36][(console[i][1] + 18) / 36][(console[i][2] + 42) / 85] = true;
  }
  // n is the next free slot. The 16 console entries must mark 16 different triples, which leaves
  // 8*8*4 - 16 = 240 triples to fill slots 16 to 255.
  int n = 16;
  // Red is the outermost loop and blue the innermost, so the new entries ascend by red, then
  // green, then blue. Example: the level triple (2,3,1) becomes 72,108,85.
  for (int r = 0; r < 8; r++)
    for (int g = 0; g < 8; g++)
      for (int b = 0; b < 4; b++)
        if (!taken[r][g][b])
          p[n++] = {(uint8_t) (36 * r), (uint8_t) (36 * g), (uint8_t) (85 * b), 255};
  // Any final count other than 256 returns an all-zero array, which the checks on std_palette
  // below reject at compile time.
  return n == 256 ? p : std::array<vesk_video_palette_entry, 256>{};
}

// Built during compilation, so the palette costs no work at start-up.
constexpr std::array<vesk_video_palette_entry, 256> std_palette = standard_palette();
// Pins the layout: slot 16 is blue level 1 (85), slot 17 is blue level 3 (255), slot 18 is green
// level 1 (36), and slot 255 is levels (7,7,2), which is 252,252,170. These only hold when exactly
// the expected triples are marked taken, so a change to the console table or to the rounding fails
// to compile.
static_assert(std_palette[16].b == 0x55 && std_palette[17].b == 0xFF && std_palette[18].g == 0x24
              && std_palette[255].r == 0xFC && std_palette[255].g == 0xFC
              && std_palette[255].b == 0xAA);

// Only space, tab, CR and LF count. They are skipped only at the start of a colour text.
bool blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reports the text after its leading white space, and returns vesk_error's result, which
// vesk_video_parse_color hands straight back to its caller.
int invalid(const char *spec)
{
  return vesk_error(vesk_err_invalid_arg, "invalid color specification `%s'", spec);
}

// One or two hexadecimal digits (one digit stands for itself twice).
uint8_t parse_hex_color_component(const char *digits, int count)
{
  // With count 1 the single digit is doubled, so "a" reads as "aa" = 170. The terminator confines
  // the conversion to these one or two characters even when more digits follow in the input.
  char text[3] = {digits[0], count == 1 ? digits[0] : digits[1], '\0'};
  // Two hexadecimal digits never exceed 255, so the cast keeps the whole value.
  return (uint8_t) vesk_strtoul(text, nullptr, 16);
}

}  // namespace

extern "C" {

// Copies the compile-time palette into a plain array with C linkage. E covers four entries and E16
// sixteen, so the sixteen E16 groups at steps of 16 give exactly the 256 initialisers.
const struct vesk_video_palette_entry vesk_video_fbstd_colors[256] = {
#define E(i) std_palette[i], std_palette[i + 1], std_palette[i + 2], std_palette[i + 3]
#define E16(i) E(i), E(i + 4), E(i + 8), E(i + 12)
    E16(0), E16(16), E16(32), E16(48), E16(64), E16(80), E16(96), E16(112),
    E16(128), E16(144), E16(160), E16(176), E16(192), E16(208), E16(224), E16(240),
#undef E16
#undef E
};

// Scans the table in order with an exact vesk_strcmp until it reaches the null-name entry. On a
// hit it writes *color and returns 1. Otherwise it returns 0, leaves *color as it was and raises
// no error.
int vesk_video_get_named_color(const char *name, struct vesk_video_rgba *color)
{
  for (const named_color *c = named_colors; c->name; c++)
    if (vesk_strcmp(c->name, name) == 0) {
      *color = {c->r, c->g, c->b, c->a};
      return 1;
    }
  return 0;
}

int vesk_video_parse_color(const char *text, struct vesk_video_rgba *color)
{
  // Only leading white space is skipped.
  while (blank(*text))
    text++;
  // The start after the white space, kept for error messages.
  const char *spec = text;
  // Opaque black by default; alpha stays 255 unless the text gives one.
  vesk_video_rgba c = {0, 0, 0, 255};
  // Cleared so that the check at the end sees only errors raised during this call.
  vesk_errno = vesk_err_success;

  if (*spec == '#') {
    const char *digits = spec + 1;
    int n = 0;
    // Counts the run of hexadecimal digits after '#'. The count alone picks the form.
    while (vesk_isxdigit((unsigned char) digits[n]))
      n++;
    // Example: "#f80" has n = 3 and width 1, giving red 0xff, green 0x88, blue 0x00 and alpha 255.
    // "#ff880080" has n = 8 and width 2, giving alpha 0x80. Any other count, such as 0 or 5, is
    // rejected.
    int width;
    if (n == 3 || n == 4)
      width = 1;
    else if (n == 6 || n == 8)
      width = 2;
    else
      return invalid(spec);
    // Each component starts width digits after the one before it.
    c.red = parse_hex_color_component(digits, width);
    c.green = parse_hex_color_component(digits + width, width);
    c.blue = parse_hex_color_component(digits + 2 * width, width);
    // Four or eight digits carry alpha as the fourth component.
    if (n == 4 || n == 8)
      c.alpha = parse_hex_color_component(digits + 3 * width, width);
  } else if (vesk_isdigit((unsigned char) *spec)) {
    // The form is "r,g,b" or "r,g,b,a", each number read by vesk_strtoul with base 0. Example:
    // "255,128,0" gives 255,128,0 with alpha left at 255.
    c.red = (uint8_t) vesk_strtoul(spec, nullptr, 0);
    const char *comma = vesk_strchr(spec, ',');
    // The first two commas are required. A third comma is optional, and without it alpha stays
    // 255.
    if (!comma)
      return invalid(spec);
    const char *green = comma + 1;
    c.green = (uint8_t) vesk_strtoul(green, nullptr, 0);
    comma = vesk_strchr(green, ',');
    if (!comma)
      return invalid(spec);
    const char *blue = comma + 1;
    c.blue = (uint8_t) vesk_strtoul(blue, nullptr, 0);
    comma = vesk_strchr(blue, ',');
    if (comma)
      c.alpha = (uint8_t) vesk_strtoul(comma + 1, nullptr, 0);
  } else if (!vesk_video_get_named_color(spec, &c)) {
    return invalid(spec);
  }

  // *color is written only if no error is pending, so after any failure the caller's colour keeps
  // its old value. The result is vesk_err_success on success.
  if (vesk_errno == vesk_err_success)
    *color = c;
  return vesk_errno;
}

}  // extern "C"
