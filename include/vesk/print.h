/* The libraries' own printf engine: a fixed set of conversions (d u x X p c
   C s, '%%'), '-' and '0' fill, width, precision, 'l'/'ll' and numbered
   arguments "n$". Output is bounded but always counted. */
#ifndef VESK_PRINT_H
#define VESK_PRINT_H 1

#include <stdarg.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT int vesk_printf(const char *fmt, ...) VESK_PRINTF(1, 2);
VESK_EXPORT int vesk_printf_(const char *fmt, ...) VESK_PRINTF(1, 2);
VESK_EXPORT int vesk_vprintf(const char *fmt, va_list args) VESK_PRINTF(1, 0);
VESK_EXPORT int vesk_puts_(const char *text);
VESK_EXPORT int vesk_snprintf(char *buf, size_t size, const char *fmt, ...) VESK_PRINTF(3, 4);
VESK_EXPORT int vesk_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
    VESK_PRINTF(3, 0);
VESK_EXPORT char *vesk_xasprintf(const char *fmt, ...) VESK_PRINTF(1, 2);
VESK_EXPORT char *vesk_xvasprintf(const char *fmt, va_list args) VESK_PRINTF(1, 0);
VESK_EXPORT int vesk_printf_fmt_check(const char *fmt, const char *expected);

VESK_END_DECLS

#endif
