/*
 * Tests the vesk formatting engine mainly through fmt1, which runs vesk_vsnprintf into a fixed
 * buffer. Results are compared with the host snprintf where the two agree, and with literal text
 * where the engine has its own rules. Further tests cover truncation and return counts, long
 * argument lists and the allocating vesk_xasprintf. They also cover console output, captured by
 * swapping the vesk_xputs hook through ConsoleCapture, and the format checker
 * vesk_printf_fmt_check with its error codes and messages.
 */
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/util.h>

#include <cstdio>
#include <string>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

// Formats into a 512-byte stack buffer and returns a copy as a string, so every expected text here
// must stay well under that size.
std::string fmt1(const char *f, ...)
{
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vesk_vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Where the engine and the C library agree, they must give the same text.
TEST(Print, AgreesWithCLibrary)
{
  struct {
    const char *fmt;
    long long v;
  } ints[] = {
      {"%d", 0},        {"%d", -1},        {"%d", 2147483647}, {"%d", -2147483647 - 1},
      {"%5d", 42},      {"%-5d|", 42},     {"%05d", 42},       {"%u", 4000000000LL},
      {"%x", 255},      {"%X", 255},       {"%8x", 0xbeef},    {"%08X", 0xbeef},
      {"%c", 'A'},      {"[%3u]", 7},      {"%1d", 12345},
  };
  // Each value goes through an int cast so both formatters read the same int; 4000000000 wraps to
  // -294967296, and %u prints it back as 4000000000.
  for (auto &c : ints) {
    char want[128];
    snprintf(want, sizeof want, c.fmt, (int) c.v);
    EXPECT_EQ(fmt1(c.fmt, (int) c.v), want) << c.fmt;
  }
  struct {
    const char *fmt;
    long long v;
  } longs[] = {
      {"%ld", -1},  {"%lld", -9223372036854775807LL - 1}, {"%lu", -1}, {"%llx", -1},
      {"%lX", 0xabcdef0123LL}, {"%20llu", -1LL}, {"%-20ld|", -5},
  };
  // Passed whole as long long so the l and ll conversions read the full value on both sides.
  for (auto &c : longs) {
    char want[128];
    snprintf(want, sizeof want, c.fmt, c.v);
    EXPECT_EQ(fmt1(c.fmt, c.v), want) << c.fmt;
  }
  const char *strs[] = {"%s", "%5s", "%-5s|", "%.1s", "%.0s|", "%10.3s|", "x%sy"};
  // Width pads after precision cuts: %10.3s of ab keeps both letters and adds eight spaces in
  // front.
  for (const char *f : strs) {
    char want[128];
    snprintf(want, sizeof want, f, "ab");
    EXPECT_EQ(fmt1(f, "ab"), want) << f;
  }
  EXPECT_EQ(fmt1("%2$s %1$s", "a", "b"), "b a");
  EXPECT_EQ(fmt1("100%%"), "100%");
}

// Where the engine's own rules differ from the C library.
TEST(Print, OwnRules)
{
  // Left alignment with the zero flag pads zeros on the right, and the zero padding of a negative
  // number goes before its sign.
  EXPECT_EQ(fmt1("%-05d|", 42), "42000|");
  EXPECT_EQ(fmt1("%05d", -42), "00-42");
  EXPECT_EQ(fmt1("%s", (char *) nullptr), "(null)");
  // %p prints 0x and hex digits, and a width pads the digits alone, after the prefix: 4096 is
  // 1000, padded to six with two spaces.
  EXPECT_EQ(fmt1("%p", (void *) 4096), "0x1000");
  EXPECT_EQ(fmt1("%6p", (void *) 4096), "0x  1000");
  // %C writes a code point as UTF-8 of one to four bytes, as the next line shows with one of each
  // length; anything above 0x10FFFF prints as ?.
  EXPECT_EQ(fmt1("%C", 0x20ac), "\xe2\x82\xac");
  EXPECT_EQ(fmt1("%C%C%C", 0x41, 0x7ff, 0x10348), "A\xdf\xbf\xf0\x90\x8d\x88");
  EXPECT_EQ(fmt1("%C", 0x110000), "?");
  // A position past the arguments given prints nothing.
  EXPECT_EQ(fmt1("%3$s", "a"), "");
  EXPECT_EQ(fmt1("%k|%d", 5), "k|");  // an unknown conversion still takes a number
  EXPECT_EQ(fmt1("%hd", 5), "d");  // h is an unknown conversion with no slot
  // %lx reads 64 bits and %x 32, so -1 gives sixteen and eight f digits.
  EXPECT_EQ(fmt1("%lx", -1L), "ffffffffffffffff");
  EXPECT_EQ(fmt1("%x", -1), "ffffffff");
  // Flags, width and zero padding work on positional conversions as on plain ones.
  EXPECT_EQ(fmt1("%2$-4s|%1$03d", 7, "ab"), "ab  |007");
  // A lone % at the end of the format is dropped.
  EXPECT_EQ(fmt1("tail %"), "tail ");
}

TEST(Print, BoundsAndCounts)
{
  char buf[16];
  // The Z bytes show which bytes each call wrote.
  memset(buf, 'Z', sizeof buf);
  // With size 0 nothing is written, not even a terminator, and 0 is returned.
  EXPECT_EQ(vesk_snprintf(buf, 0, "%s", "0123456789"), 0);
  EXPECT_EQ(buf[0], 'Z');
  // The return is the count actually stored, 3 for a 4-byte buffer, not the 10 the full text
  // needs; the byte after the terminator stays Z.
  EXPECT_EQ(vesk_snprintf(buf, 4, "%s", "0123456789"), 3);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(buf[4], 'Z');
  EXPECT_EQ(vesk_snprintf(buf, sizeof buf, "%d", 123), 3);
}

TEST(Print, ManyArgumentsUseAllocatedSlots)
{
  std::string f, want;
  // Forty conversions: 0 to 9 take two characters each with the comma and 10 to 39 take three, so
  // the 110 characters fit in buf.
  for (int i = 0; i < 40; i++) {
    f += "%d,";
    want += std::to_string(i) + ",";
  }
  char buf[256];
  vesk_snprintf(buf, sizeof buf, f.c_str(), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                37, 38, 39);
  EXPECT_EQ(std::string(buf), want);
}

TEST(Print, Asprintf)
{
  char *s = vesk_xasprintf("%s-%d", "disk", 7);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "disk-7");
  vesk_free(s);
  std::string big(1000, 'q');
  // The result must hold 1002 characters, twice fmt1's buffer size; each result is released with
  // vesk_free.
  s = vesk_xasprintf("<%s>", big.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "<" + big + ">");
  vesk_free(s);
}

// Filled by capture while a ConsoleCapture lives; global because the hook is a plain function
// pointer with no context argument.
std::string console;
void capture(const char *text) { console += text; }

// Points vesk_xputs at capture for its lifetime and restores the earlier hook on destruction;
// saved is set by its initializer before the constructor body replaces the hook.
struct ConsoleCapture {
  void (*saved)(const char *) = vesk_xputs;
  ConsoleCapture()
  {
    console.clear();
    vesk_xputs = capture;
  }
  ~ConsoleCapture() { vesk_xputs = saved; }
};

TEST(Print, ConsoleShortAndLong)
{
  ConsoleCapture c;
  // vesk_printf returns the characters printed: 4 for x, =, 3 and the newline.
  EXPECT_EQ(vesk_printf("%s=%u\n", "x", 3u), 4);
  EXPECT_EQ(console, "x=3\n");
  console.clear();
  std::string big(600, 'a');
  // The 601 characters are printed in full and all counted.
  EXPECT_EQ(vesk_printf("%s!", big.c_str()), 601);
  EXPECT_EQ(console, big + "!");
  console.clear();
  // vesk_puts_ returns 1, not a length, and adds the newline.
  EXPECT_EQ(vesk_puts_("line"), 1);
  EXPECT_EQ(console, "line\n");
}

TEST(Print, FormatCheck)
{
  struct {
    const char *fmt, *expected;
    int code;
    const char *msg;
  } cases[] = {
      {"%s %d", "%s %d %u", 0, nullptr},
      {"%s %d", "%s %d", 0, nullptr},
      {"x", "%s", 0, nullptr},
      {"%lld", "%lld", 0, nullptr},
      {"%d", "%s", vesk_err_invalid_arg, "arguments types do not match"},
      {"%d", "%ld", vesk_err_invalid_arg, "arguments types do not match"},
      {"%1$s", "%s", vesk_err_invalid_arg, "positional arguments are not supported"},
      {"%s", "%1$s", vesk_err_invalid_arg, "positional arguments are not supported"},
      {"%s %s", "%s", vesk_err_invalid_arg, "too many arguments"},
      {"%f", "%s", vesk_err_invalid_arg, "unexpected format"},
      {"100%%", "", 0, nullptr},
  };
  // fmt may use fewer arguments than expected, a prefix of its list. A different type, an extra
  // argument, a positional argument on either side or a conversion such as %f fails with
  // vesk_err_invalid_arg, and %% takes no argument.
  for (auto &c : cases) {
    vesk_errno = 0;
    EXPECT_EQ(vesk_printf_fmt_check(c.fmt, c.expected), c.code) << c.fmt << " vs " << c.expected;
    if (c.msg) {
      EXPECT_STREQ(vesk_errmsg, c.msg);
    }
  }
  // A null format fails as well; vesk_errno is cleared afterwards so later tests start without
  // this error.
  EXPECT_EQ(vesk_printf_fmt_check(nullptr, "%s"), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "invalid format");
  vesk_errno = 0;
}

}  // namespace
