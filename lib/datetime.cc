// Calendar conversion: Unix time to date and back, and the weekday of a
// date. Every fourth year is a leap year: exact from 1901 to 2099.
#include <vesk/datetime.h>

extern "C" const char *const vesk_weekday_names[7] = {
  "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};

extern "C" void vesk_unixtime2datetime(int64_t seconds, struct vesk_datetime *dt)
{
  static const uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  constexpr int64_t day_secs = 86400;
  // Days rounded towards minus infinity; secs within the day 0..86399.
  int64_t days = seconds >= 0 ? seconds / day_secs : -((day_secs - 1 - seconds) / day_secs);
  int64_t secs = seconds - days * day_secs;
  int64_t d = days + 25202;  // days from 1901-01-01 to 1970-01-01
  int64_t year = 1901 + 4 * (d / 1461);
  d %= 1461;
  int64_t y = d / 365;
  if (y == 4) {
    year += 3;
    d -= 1095;
  } else {
    year += y;
    d %= 365;
  }
  int month = 0;
  while (month < 12) {
    int len = month_days[month] + (month == 1 && year % 4 == 0);
    if (d < len)
      break;
    d -= len;
    month++;
  }
  dt->year = (uint16_t) year;
  dt->month = (uint8_t) (month + 1);
  dt->day = (uint8_t) (d + 1);
  dt->hour = (uint8_t) (secs / 3600);
  dt->minute = (uint8_t) ((secs % 3600) / 60);
  dt->second = (uint8_t) (secs % 60);
}

extern "C" int vesk_get_weekday(const struct vesk_datetime *dt)
{
  unsigned a = dt->month < 3 ? 1 : 0;
  unsigned y = dt->year - a;
  unsigned m = dt->month + 12 * a - 2;
  return (int) ((dt->day + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7);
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
