/* Byte and string functions, number conversion. The libraries use these
   instead of the C library's so that every module compares, copies and
   converts alike and reports conversion errors through the error state. */
#ifndef VESK_STR_H
#define VESK_STR_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

VESK_EXPORT void *vesk_memmove(void *dst, const void *src, size_t n);
VESK_EXPORT void *vesk_memcpy(void *dst, const void *src, size_t n);
VESK_EXPORT void *vesk_memset(void *buf, int byte, size_t n);
VESK_EXPORT int vesk_memcmp(const void *a, const void *b, size_t n);
VESK_EXPORT int vesk_strcmp(const char *a, const char *b);
VESK_EXPORT int vesk_strncmp(const char *a, const char *b, size_t n);
VESK_EXPORT char *vesk_strcpy(char *dst, const char *src);
VESK_EXPORT size_t vesk_strlen(const char *s);
VESK_EXPORT char *vesk_strdup(const char *s);
VESK_EXPORT char *vesk_strndup(const char *s, size_t n);
VESK_EXPORT char *vesk_strchr(const char *s, int c);
VESK_EXPORT char *vesk_strrchr(const char *s, int c);
VESK_EXPORT int vesk_isspace(int c);

VESK_EXPORT unsigned long long vesk_strtoull(const char *text, const char **end, int base);
VESK_EXPORT unsigned long vesk_strtoul(const char *text, const char **end, int base);
VESK_EXPORT uint64_t vesk_divmod64(uint64_t n, uint64_t d, uint64_t *remainder);

static inline int vesk_isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int vesk_isalpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline int vesk_isxdigit(int c)
{
  return vesk_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static inline int vesk_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
static inline int vesk_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

static inline int vesk_strcasecmp(const char *a, const char *b)
{
  /* Stops at the first pair that differs after lowercasing, or at the end of either string; the
     result is the difference of those lowercased bytes, so "abc" against "ABD" gives 'c' - 'd' =
     -1, and "ab" against "abc" is negative. */
  while (*a && *b && vesk_tolower((unsigned char) *a) == vesk_tolower((unsigned char) *b))
    a++, b++;
  return vesk_tolower((unsigned char) *a) - vesk_tolower((unsigned char) *b);
}

/* Copies up to and including the NUL, or exactly n characters when no NUL
   comes within them (then nothing terminates dst). */
static inline char *vesk_strncpy(char *dst, const char *src, size_t n)
{
  char *p = dst;
  /* The count is tested before any byte is read, so n of 0 copies nothing; the bytes of dst after
     the copied NUL are left as they were. */
  while (n-- > 0 && (*p++ = *src++) != '\0')
    ;
  return dst;
}

static inline char *vesk_stpcpy(char *dst, const char *src)
{
  while ((*dst = *src++) != '\0')
    dst++;
  /* Returns the position of the NUL written into dst, so the next copy can append there. */
  return dst;
}

static inline long vesk_strtol(const char *text, const char **end, int base)
{
  int negative = 0;
  unsigned long long magnitude;
  /* Whitespace is skipped here, not only in vesk_strtoull, so that the minus sign after it is
     seen. */
  while (*text && vesk_isspace((unsigned char) *text))
    text++;
  if (*text == '-') {
    negative = 1;
    text++;
  }
  magnitude = vesk_strtoull(text, end, base);
  if (negative) {
    /* A negative value may reach 2^63, because the lowest long has that magnitude;
       "-9223372036854775808" gives magnitude 2^63, which passes and becomes the lowest long
       through the unsigned subtraction below. */
    if (magnitude > (1ULL << 63)) {
      vesk_error(vesk_err_range, "overflow is detected");
      return (long) (-9223372036854775807LL - 1);
    }
    return (long) (0 - magnitude);
  }
  /* Above 2^63 - 1 the range error is set and the value is clamped, for example
     "9223372036854775808". */
  if (magnitude > 9223372036854775807ULL) {
    vesk_error(vesk_err_range, "overflow is detected");
    return 9223372036854775807L;
  }
  return (long) magnitude;
}

/* Reverses the byte order, for example 0x1234 becomes 0x3412. */
static inline uint16_t vesk_swap_bytes16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t vesk_swap_bytes32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t vesk_swap_bytes64(uint64_t v) { return __builtin_bswap64(v); }

VESK_END_DECLS

#endif
