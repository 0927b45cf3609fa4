// Byte and string functions and number conversion.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include <cstdint>
#include <cstring>

extern "C" {

void *vesk_memmove(void *dst, const void *src, size_t n)
{
  return std::memmove(dst, src, n);
}

// Overlapping ranges are allowed, as with vesk_memmove; ranges apart take
// the plain copy, which sanitizer builds check much faster than a move.
void *vesk_memcpy(void *dst, const void *src, size_t n)
{
  auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  // The unsigned differences wrap, so both being at least n means neither range starts inside the
  // other. For example, with d=100, s=104 and n=8, s-d is 4, which is below 8, so the move is
  // taken.
  if (d - s >= n && s - d >= n)
    return std::memcpy(dst, src, n);
  return std::memmove(dst, src, n);
}

void *vesk_memset(void *buf, int byte, size_t n)
{
  return std::memset(buf, byte & 0xff, n);
}

// Compares the bytes as unsigned and returns the difference of the first unequal pair, so 0x80
// against 0x01 gives 127.
int vesk_memcmp(const void *a, const void *b, size_t n)
{
  auto *pa = static_cast<const unsigned char *>(a);
  auto *pb = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; i++)
    if (pa[i] != pb[i])
      return (int) pa[i] - (int) pb[i];
  return 0;
}

int vesk_strcmp(const char *a, const char *b)
{
  while (*a && *a == *b)
    a++, b++;
  return (int) (unsigned char) *a - (int) (unsigned char) *b;
}

int vesk_strncmp(const char *a, const char *b, size_t n)
{
  if (n == 0)
    return 0;
  // The pre-decrement stops one character early so that the final return compares the n-th pair.
  // With n=1 only the first characters are compared.
  while (--n && *a && *a == *b)
    a++, b++;
  return (int) (unsigned char) *a - (int) (unsigned char) *b;
}

char *vesk_strcpy(char *dst, const char *src)
{
  return std::strcpy(dst, src);
}

size_t vesk_strlen(const char *s)
{
  return std::strlen(s);
}

char *vesk_strdup(const char *s)
{
  size_t len = std::strlen(s) + 1;
  char *p = static_cast<char *>(vesk_malloc(len));
  if (p)
    std::memcpy(p, s, len);
  return p;
}

char *vesk_strndup(const char *s, size_t n)
{
  // strnlen bounds the copy, so s need not be terminated within n bytes; the copy is always
  // terminated.
  size_t len = strnlen(s, n);
  char *p = static_cast<char *>(vesk_malloc(len + 1));
  if (!p)
    return nullptr;
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

char *vesk_strchr(const char *s, int c)
{
  // Searching for 0 finds the terminator itself and returns a pointer to it.
  for (;; s++) {
    if (*s == (char) c)
      return const_cast<char *>(s);
    if (!*s)
      return nullptr;
  }
}

char *vesk_strrchr(const char *s, int c)
{
  const char *found = nullptr;
  for (;; s++) {
    if (*s == (char) c)
      found = s;
    if (!*s)
      return const_cast<char *>(found);
  }
}

int vesk_isspace(int c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

unsigned long long vesk_strtoull(const char *text, const char **end, int base)
{
  while (*text && vesk_isspace((unsigned char) *text))
    text++;
  // Only a lowercase "0x" is taken as a prefix. A leading 0 followed by an octal digit selects
  // base 8 but stays in the text, where it reads as the digit 0.
  if ((base == 0 || base == 16) && text[0] == '0' && text[1] == 'x') {
    base = 16;
    text += 2;
  } else if (base == 0 && text[0] == '0' && text[1] >= '0' && text[1] <= '7') {
    base = 8;
  }
  if (base == 0)
    base = 10;

  unsigned long long value = 0;
  bool any = false;
  for (;; text++) {
    int c = (unsigned char) *text;
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = (unsigned) (c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = (unsigned) (c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z')
      digit = (unsigned) (c - 'A' + 10);
    else
      break;
    // A letter beyond the base ends the number, so "12g" in base 16 stops at 'g'.
    if (digit >= (unsigned) base)
      break;
    // This refuses when value*base+digit would pass the 64-bit maximum. end then points at the
    // digit that would overflow, and the result is all ones.
    if (value > (~0ULL - digit) / (unsigned) base) {
      vesk_error(vesk_err_range, "overflow is detected");
      if (end)
        *end = text;
      return ~0ULL;
    }
    value = value * (unsigned) base + digit;
    any = true;
  }
  if (end)
    *end = text;
  // With no digit read, end is left after any whitespace and "0x" prefix, so "0x" alone fails
  // here.
  if (!any) {
    vesk_error(vesk_err_not_number, "unrecognized number");
    return 0;
  }
  return value;
}

unsigned long vesk_strtoul(const char *text, const char **end, int base)
{
  // The 64-bit result is converted to unsigned long and is cut down where that type is narrower.
  return vesk_strtoull(text, end, base);
}

uint64_t vesk_divmod64(uint64_t n, uint64_t d, uint64_t *remainder)
{
  // d must be nonzero.
  uint64_t q = n / d;
  if (remainder)
    *remainder = n % d;
  return q;
}

}
