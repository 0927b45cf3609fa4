// The calendar over every time a signed 64-bit second count can hold,
// internal to the modules library: the file-system drivers convert dates
// stored field by field with it, and ls and the device summary show times
// with a year of any length. The exported <vesk/datetime.h> functions are
// built on it.
//
// Dates are in the proleptic Gregorian calendar (its leap-year rule carried
// back before 1582 and on past 9999), in UTC, with astronomical year
// numbers: year 0 is 1 BC, year -1 is 2 BC. Every result is exact; no
// input overflows.
#ifndef VESK_LIB_CALENDAR_H
#define VESK_LIB_CALENDAR_H 1

#include <cstddef>
#include <cstdint>

namespace vesk::calendar {

struct civil_time {
  int64_t year;    // -292277022657 to 292277026596 for the int64 range
  uint8_t month;   // 1-12
  uint8_t day;     // 1-31
  uint8_t hour;    // 0-23
  uint8_t minute;  // 0-59
  uint8_t second;  // 0-59
};

// The date and time of `seconds` since 1970-01-01 00:00:00 UTC.
civil_time from_unix(int64_t seconds);

// Days from 1970-01-01 to the date; the month and day may lie beyond
// their ranges (month 0 is the December before, day 0 the last day of
// the month before, as mktime carries them). |year| must not pass 2^40.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// 0 = Sunday, for a day count from 1970-01-01 (a Thursday).
int weekday_of_days(int64_t days);
int weekday(const civil_time &t);

// Years a date field of this width can hold: beyond them a stored date is
// damage, not a time.
constexpr int64_t max_field_year = (int64_t) 1 << 40;

// Seconds since 1970 of a date, for drivers that store dates field by
// field. False for a field out of its range (month 1-12, a day of that
// month, hour 0-23, minute 0-59, second 0-60: a leap second counts as the
// next minute's first) or a year beyond max_field_year.
bool to_unix(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
             unsigned second, int64_t *seconds);

// The 14 characters YYYYMMDDhhmmss of a time whose year is 0 to 9999, and
// "??????????????" for any other: the fixed-width time column of a long
// listing, which no reader may take for a date it is not. `out` gets a
// terminating NUL.
constexpr size_t stamp_size = 15;
void stamp(int64_t seconds, char out[stamp_size]);

}  // namespace vesk::calendar

#endif
