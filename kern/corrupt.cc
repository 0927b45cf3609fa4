// The corruption funnel (see corrupt.h).
#include "corrupt.h"

#include <vesk/err.h>
#include <vesk/print.h>
#include <vesk/str.h>

extern "C" int vesk_vcorrupt(const char *fmt, va_list ap)
{
  char msg[VESK_MAX_ERRMSG];
  // The text is cut to VESK_MAX_ERRMSG and then passed as a "%s" argument, so percent signs in it
  // are not read again as format directives.
  vesk_vsnprintf(msg, sizeof msg, fmt, ap);
  return vesk_error(vesk_err_fs_invalid, "%s", msg);
}

extern "C" int vesk_corrupt(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int err = vesk_vcorrupt(fmt, ap);
  va_end(ap);
  return err;
}

extern "C" int vesk_corrupt_because(const char *message)
{
  // With no error pending, or one whose message is empty, only the given message is reported.
  if (vesk_errno == vesk_err_success || !vesk_errmsg[0])
    return vesk_corrupt("%s", message);
  char why[VESK_MAX_ERRMSG];
  // The pending text is copied first, so the report is formatted from the copy and not from
  // vesk_errmsg, which the new error may replace.
  vesk_memcpy(why, vesk_errmsg, sizeof why);
  return vesk_corrupt("%s: %s", message, why);
}

extern "C" int vesk_corrupt_value(const char *field, uint64_t value, uint64_t limit,
                                  const char *fmt, ...)
{
  char what[VESK_MAX_ERRMSG];
  va_list ap;
  va_start(ap, fmt);
  // The caller's text comes first, then the field, its value and the limit, both numbers printed
  // as unsigned 64-bit values.
  vesk_vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  return vesk_corrupt("%s: %s %llu, limit %llu", what, field, (unsigned long long) value,
                      (unsigned long long) limit);
}
