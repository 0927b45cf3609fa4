/* Calendar conversion between Unix times and dates, and the hexdump of
   diagnostics. */
#ifndef VESK_DATETIME_H
#define VESK_DATETIME_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_datetime {
  uint16_t year;
  uint8_t month;  /* 1-12 */
  uint8_t day;    /* 1-31 */
  uint8_t hour;   /* 0-23 */
  uint8_t minute; /* 0-59 */
  uint8_t second; /* 0-59 */
};

extern VESK_EXPORT const char *const vesk_weekday_names[7];

/* The UTC date and time of a count of seconds since 1970-01-01 00:00:00 UTC,
   in the proleptic Gregorian calendar (its leap-year rule carried back
   before 1582 and on past 9999; year 0 is 1 BC). Exact for every time in
   the years 0 to 65535 that the record can hold; for a time outside them
   (before -62167219200, or from 2005949145600 on) every field is 0:
   month 0 marks a record that holds no date. */
VESK_EXPORT void vesk_unixtime2datetime(int64_t seconds, struct vesk_datetime *datetime);
/* 0 = Sunday. Right for every year, month and day of the record; a month
   or day beyond its range carries over as in mktime (month 0 is the
   December of the year before, day 0 the last day of the month before). */
VESK_EXPORT int vesk_get_weekday(const struct vesk_datetime *datetime);
VESK_EXPORT const char *vesk_get_weekday_name(const struct vesk_datetime *datetime);

/* Stores the seconds since 1970-01-01 00:00:00 of a date in the years 1901
   to 2038 and returns 1; returns 0 for a date outside that range, a field
   out of its range (a day past the end of its month included), or a date
   whose seconds do not fit in 32 signed bits. */
VESK_EXPORT int vesk_datetime_to_seconds(const struct vesk_datetime *datetime,
                                         int64_t *seconds);

/* Prints the buffer as lines of 16 bytes in hexadecimal and as characters,
   folding runs of repeated lines into "*". */
VESK_EXPORT void hexdump(unsigned long base, const char *buffer, int length);

VESK_END_DECLS

#endif
