/*
 * Tests the vesk string, memory, number and list helpers against fixed expectations. They cover
 * number parsing with its end pointer and its error codes in vesk_errno and vesk_errmsg,
 * comparison and copy functions, overlapping moves and allocation failure. They also cover 64-bit
 * division and byte swaps, and an intrusive list whose node layout rec gives. Tests that set
 * vesk_errno clear it at the end so later tests start from no error.
 */
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/list.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include <cstdint>
#include <string>

namespace {

TEST(Strtoull, Table)
{
  // Base 0 reads 0x as hex and a leading 0 as octal, but not 0X, which stops after the 0, and 019
  // stops at the 9 with 1. Overflow gives all ones and vesk_err_range, with end before the
  // twentieth digit; no sign is accepted, and a vertical tab is not skipped as space.
  struct {
    const char *text;
    int base;
    unsigned long long value;
    int err;
    size_t end;  // offset of `end` in text
  } cases[] = {
      {" 0x1f", 0, 31, 0, 5},
      {"0X1F", 0, 0, 0, 1},
      {"017", 0, 15, 0, 3},
      {"019", 0, 1, 0, 2},
      {"0", 0, 0, 0, 1},
      {"18446744073709551615", 10, ~0ULL, 0, 20},
      {"18446744073709551616", 10, ~0ULL, vesk_err_range, 19},
      {"", 10, 0, vesk_err_not_number, 0},
      {"abc", 10, 0, vesk_err_not_number, 0},
      {"-1", 10, 0, vesk_err_not_number, 0},
      {"0x", 16, 0, vesk_err_not_number, 2},
      {"ff", 16, 255, 0, 2},
      {"Zz", 36, 35 * 36 + 35, 0, 2},
      {"\t\r\n 12 ", 10, 12, 0, 6},
      {"\v12", 10, 0, vesk_err_not_number, 0},
  };
  for (auto &c : cases) {
    vesk_errno = 0;
    const char *end = nullptr;
    // Letters count in either case, so Zz in base 36 is 35*36+35, 1295.
    EXPECT_EQ(vesk_strtoull(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(vesk_errno, c.err) << c.text;
    EXPECT_EQ((size_t) (end - c.text), c.end) << c.text;
  }
  vesk_errno = 0;
}

TEST(Strtol, SignsAndLimits)
{
  vesk_errno = 0;
  // A sign and leading space are accepted; overflow either way clamps to the limit and sets
  // vesk_err_range.
  EXPECT_EQ(vesk_strtol(" -42", nullptr, 10), -42);
  EXPECT_EQ(vesk_strtol("9223372036854775807", nullptr, 10), 9223372036854775807L);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(vesk_strtol("-9223372036854775808", nullptr, 10), (long) (-9223372036854775807L - 1));
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(vesk_strtol("9223372036854775808", nullptr, 10), 9223372036854775807L);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "overflow is detected");
  vesk_errno = 0;
  EXPECT_EQ(vesk_strtol("-9223372036854775809", nullptr, 10), (long) (-9223372036854775807L - 1));
  EXPECT_EQ(vesk_errno, vesk_err_range);
  vesk_errno = 0;
}

TEST(Strings, CompareAndCopy)
{
  EXPECT_EQ(vesk_strncmp("abc", "abd", 2), 0);
  EXPECT_EQ(vesk_strncmp("abc", "xyz", 0), 0);
  EXPECT_LT(vesk_strncmp("abc", "abd", 3), 0);
  // Bytes compare as unsigned, so 0x80 sorts after 0x01, and vesk_memcmp returns the byte
  // difference, 0x80-0x01 = 0x7f.
  EXPECT_GT(vesk_strcmp("\x80", "\x01"), 0);
  EXPECT_EQ(vesk_strcmp("same", "same"), 0);
  EXPECT_LT(vesk_strcmp("ab", "abc"), 0);
  unsigned char a = 0x80, b = 0x01;
  EXPECT_EQ(vesk_memcmp(&a, &b, 1), 0x7f);
  EXPECT_EQ(vesk_strcasecmp("HeLLo", "hello"), 0);

  // vesk_strndup copies at most n bytes and stops early at a shorter source's terminator.
  char *s = vesk_strndup("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  vesk_free(s);
  s = vesk_strndup("ab", 5);
  EXPECT_STREQ(s, "ab");
  vesk_free(s);
  s = vesk_strdup("dup");
  EXPECT_STREQ(s, "dup");
  vesk_free(s);
  vesk_free(nullptr);

  const char *t = "a/b/c";
  EXPECT_EQ(vesk_strchr(t, '/'), t + 1);
  EXPECT_EQ(vesk_strrchr(t, '/'), t + 3);
  // Searching for 0 finds the terminator, at t+5, from either end.
  EXPECT_EQ(vesk_strchr(t, 0), t + 5);
  EXPECT_EQ(vesk_strrchr(t, 0), t + 5);
  EXPECT_EQ(vesk_strchr(t, 'z'), nullptr);

  char buf[8];
  memset(buf, 'x', sizeof buf);
  // With n=2 only ab is written, with no terminator. With n=5 and a two-letter source, the copy
  // stops after the terminator and leaves the rest of buf unchanged, not zero-filled.
  vesk_strncpy(buf, "abc", 2);
  EXPECT_EQ(std::string(buf, 8), "abxxxxxx");
  vesk_strncpy(buf, "ab", 5);
  EXPECT_EQ(std::string(buf, 8), std::string("ab\0xxxxx", 8));
  // vesk_stpcpy returns a pointer to the terminator it wrote.
  EXPECT_EQ(vesk_stpcpy(buf, "hey"), buf + 3);
}

TEST(Memory, MoveOverlapsBothWays)
{
  char buf[] = "0123456789";
  // Copying 01234 two bytes to the right must read each byte before overwriting it, giving
  // 0101234789; the next call overlaps the other way.
  vesk_memmove(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "0101234789");
  char buf2[] = "0123456789";
  vesk_memmove(buf2, buf2 + 3, 5);
  EXPECT_STREQ(buf2, "3456756789");
  char fill[40];
  // Only the low byte of the fill value counts, so 0x1ab stores 0xab.
  vesk_memset(fill, 0x1ab, sizeof fill);
  for (char c : fill)
    EXPECT_EQ((unsigned char) c, 0xab);
}

TEST(Memory, AllocFailureReportsOutOfMemory)
{
  vesk_errno = 0;
  // SIZE_MAX/2 times 4 overflows size_t, and the call returns null with vesk_err_nomem and its
  // message.
  EXPECT_EQ(vesk_calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_nomem);
  EXPECT_STREQ(vesk_errmsg, "out of memory");
  vesk_errno = 0;
  void *z = vesk_zalloc(100);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(*(char *) z, 0);
  z = vesk_realloc(z, 1000);
  ASSERT_NE(z, nullptr);
  vesk_free(z);
}

TEST(Numbers, DivMod)
{
  uint64_t r;
  // 100 = 7*14 + 2; the remainder pointer may be null when only the quotient is needed.
  EXPECT_EQ(vesk_divmod64(100, 7, &r), 14u);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(vesk_divmod64(~0ULL, 3, nullptr), ~0ULL / 3);
  EXPECT_EQ(vesk_swap_bytes32(0x11223344u), 0x44332211u);
  EXPECT_EQ(vesk_swap_bytes64(0x0102030405060708ULL), 0x0807060504030201ULL);
}

// The list functions use this field order: next first, then prev, which points at whichever
// pointer points at this node (the head or the previous node's next), then name.
struct rec {
  rec *next;
  rec **prev;
  const char *name;
};

TEST(Lists, PushRemoveFind)
{
  rec *head = nullptr;
  rec a{nullptr, nullptr, "a"}, b{nullptr, nullptr, "b"};
  // Push adds at the front, so b, pushed last, becomes the head.
  vesk_list_push(VESK_AS_LIST_P(&head), VESK_AS_LIST(&a));
  vesk_list_push(VESK_AS_LIST_P(&head), VESK_AS_LIST(&b));
  EXPECT_EQ(head, &b);
  EXPECT_EQ(b.next, &a);
  EXPECT_EQ(vesk_named_list_find((vesk_named_list_t) head, "a"), &a);
  EXPECT_EQ(vesk_named_list_find((vesk_named_list_t) head, "zz"), nullptr);
  // Removing the head moves head to a, points a.prev at head and clears both links of b.
  vesk_list_remove(VESK_AS_LIST(&b));
  EXPECT_EQ(head, &a);
  EXPECT_EQ(a.prev, &head);
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.prev, nullptr);
  vesk_list_remove(VESK_AS_LIST(&b));  // not linked: nothing happens
  vesk_list_remove(VESK_AS_LIST(&a));
  EXPECT_EQ(head, nullptr);
}

}  // namespace
