// Calendar conversion: Unix time to date and back, and the weekday of a
// date, in the proleptic Gregorian calendar over every time a signed
// 64-bit second count holds (calendar.h).
#include <vesk/datetime.h>

#include "calendar.h"

namespace vesk::calendar {

namespace {

constexpr int64_t day_secs = 86400;
// Days from 0000-03-01 to 1970-01-01: the count below starts its years in
// March, so a leap day ends the year it belongs to.
constexpr int64_t days_to_1970 = 719468;
constexpr int64_t days_per_400_years = 146097;

// Rounds towards minus infinity, for any a and b > 0, without overflow.
int64_t floor_div(int64_t a, int64_t b)
{
  int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

}  // namespace

int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
  // Months beyond 1-12 carry into the year.
  year += floor_div(month - 1, 12);
  month -= 12 * floor_div(month - 1, 12);
  // Years start in March: January and February belong to the year before.
  const int64_t y = year - (month <= 2);
  const int64_t era = floor_div(y, 400);
  const int64_t year_of_era = y - era * 400;                             // 0-399
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * days_per_400_years + day_of_era - days_to_1970;
}

civil_time from_unix(int64_t seconds)
{
  // Neither step overflows: the quotient of INT64_MIN is far from the
  // bound, and the remainder is made non-negative by one day at most.
  int64_t days = seconds / day_secs;
  int64_t secs = seconds % day_secs;
  if (secs < 0) {
    secs += day_secs;
    days--;
  }
  const int64_t z = days + days_to_1970;
  const int64_t era = floor_div(z, days_per_400_years);
  const int64_t day_of_era = z - era * days_per_400_years;                          // 0-146096
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // 0-399
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;  // 0 = March
  civil_time t;
  t.month = (uint8_t) (mp < 10 ? mp + 3 : mp - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2);
  t.day = (uint8_t) (day_of_year - (153 * mp + 2) / 5 + 1);
  t.hour = (uint8_t) (secs / 3600);
  t.minute = (uint8_t) (secs % 3600 / 60);
  t.second = (uint8_t) (secs % 60);
  return t;
}

int weekday_of_days(int64_t days)
{
  // 1970-01-01 was a Thursday (4).
  int64_t w = (days % 7 + 7 + 4) % 7;
  return (int) w;
}

int weekday(const civil_time &t)
{
  return weekday_of_days(days_from_civil(t.year, t.month, t.day));
}

bool to_unix(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
             unsigned second, int64_t *seconds)
{
  static const uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year > max_field_year || year < -max_field_year || month < 1 || month > 12 || day < 1)
    return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > (unsigned) (month_days[month - 1] + (month == 2 && leap)) || hour > 23 || minute > 59
      || second > 60)
    return false;
  // The day count fits easily; its seconds may not, near the bound.
  int64_t s;
  if (__builtin_mul_overflow(days_from_civil(year, month, day), day_secs, &s)
      || __builtin_add_overflow(s, (int64_t) (hour * 3600 + minute * 60 + second), &s))
    return false;
  *seconds = s;
  return true;
}

void stamp(int64_t seconds, char out[stamp_size])
{
  const civil_time t = from_unix(seconds);
  if (t.year < 0 || t.year > 9999) {
    for (size_t i = 0; i + 1 < stamp_size; i++)
      out[i] = '?';
    out[stamp_size - 1] = '\0';
    return;
  }
  // Digit by digit: a long listing stamps every entry, and formatting
  // through printf would cost more than the rest of the entry's line.
  auto put = [&](size_t at, unsigned value, size_t width) {
    for (size_t i = width; i-- > 0; value /= 10)
      out[at + i] = (char) ('0' + value % 10);
  };
  put(0, (unsigned) t.year, 4);
  put(4, t.month, 2);
  put(6, t.day, 2);
  put(8, t.hour, 2);
  put(10, t.minute, 2);
  put(12, t.second, 2);
  out[stamp_size - 1] = '\0';
}

}  // namespace vesk::calendar

extern "C" const char *const vesk_weekday_names[7] = {
  "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};

extern "C" void vesk_unixtime2datetime(int64_t seconds, struct vesk_datetime *dt)
{
  const vesk::calendar::civil_time t = vesk::calendar::from_unix(seconds);
  if (t.year < 0 || t.year > UINT16_MAX) {
    // No year the record can hold: a record no date has (month 0).
    *dt = {};
    return;
  }
  dt->year = (uint16_t) t.year;
  dt->month = t.month;
  dt->day = t.day;
  dt->hour = t.hour;
  dt->minute = t.minute;
  dt->second = t.second;
}

extern "C" int vesk_get_weekday(const struct vesk_datetime *dt)
{
  return vesk::calendar::weekday_of_days(
      vesk::calendar::days_from_civil(dt->year, dt->month, dt->day));
}

extern "C" const char *vesk_get_weekday_name(const struct vesk_datetime *dt)
{
  return vesk_weekday_names[vesk_get_weekday(dt)];
}

extern "C" int vesk_datetime_to_seconds(const struct vesk_datetime *dt, int64_t *seconds)
{
  static const int32_t month_start[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  static const int32_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (dt->year < 1901 || dt->year > 2038 || dt->month < 1 || dt->month > 12)
    return 0;
  // Signed 32-bit arithmetic that wraps like the hardware's: the checks at
  // the end catch the years whose seconds do not fit.
  const int32_t year = dt->year;
  const int32_t y4 = ((year - 1) >> 2) - 493;
  const int32_t ay = year - 1973 - 4 * y4;
  uint32_t ret = 94694400u;
  ret += (uint32_t) y4 * 126230400u;
  ret += (uint32_t) ay * 31536000u;
  ret += (uint32_t) month_start[dt->month - 1] * 86400u;
  if (ay == 3 && dt->month >= 3)
    ret += 86400u;
  int32_t days = month_days[dt->month - 1] + (dt->month == 2 && ay == 3 ? 1 : 0);
  if (dt->day < 1 || dt->day > days)
    return 0;
  ret += (uint32_t) (dt->day - 1) * 86400u;
  if (dt->hour > 23 || dt->minute > 59 || dt->second > 60)
    return 0;
  ret += (uint32_t) dt->hour * 3600u + (uint32_t) dt->minute * 60u + dt->second;
  const int32_t result = (int32_t) ret;
  if ((result < 0 && year > 1980) || (result > 0 && year < 1960))
    return 0;
  *seconds = result;
  return 1;
}
