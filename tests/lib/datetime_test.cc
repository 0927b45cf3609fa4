#include <gtest/gtest.h>

#include <vesk/datetime.h>
#include <vesk/normal.h>

#include "../../lib/calendar.h"
#include "../fixtures/capture.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every field of a date: the exported record's, or the calendar's.
template <class T> void expect_date(const T &t, int64_t y, int mo, int d, int h, int mi, int s)
{
  EXPECT_EQ(t.year, y);
  EXPECT_EQ(t.month, mo);
  EXPECT_EQ(t.day, d);
  EXPECT_EQ(t.hour, h);
  EXPECT_EQ(t.minute, mi);
  EXPECT_EQ(t.second, s);
}

TEST(Datetime, UnixTimeToDate)
{
  struct {
    int64_t t;
    int y, mo, d, h, mi, s;
    const char *weekday;
  } cases[] = {
    {0, 1970, 1, 1, 0, 0, 0, "Thursday"},
    {-1, 1969, 12, 31, 23, 59, 59, "Wednesday"},
    {951782400, 2000, 2, 29, 0, 0, 0, "Tuesday"},
    {951868800, 2000, 3, 1, 0, 0, 0, "Wednesday"},
    {4102444799, 2099, 12, 31, 23, 59, 59, "Thursday"},
    {2147483648, 2038, 1, 19, 3, 14, 8, "Tuesday"},
    {2147558400, 2038, 1, 20, 0, 0, 0, "Wednesday"},
    {-2147483648LL, 1901, 12, 13, 20, 45, 52, "Friday"},
    {1609459199, 2020, 12, 31, 23, 59, 59, "Thursday"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.t);
    vesk_datetime dt;
    vesk_unixtime2datetime(c.t, &dt);
    expect_date(dt, c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_STREQ(vesk_get_weekday_name(&dt), c.weekday);
  }
}

// Times far from 1970, each format's extremes and the ends of the int64
// range. Expected dates from `date -u -d @N` where it reaches, and for the
// int64 ends from Python's date.fromordinal over whole 400-year cycles.
TEST(Calendar, FarTimes)
{
  struct {
    int64_t t;
    int64_t y;
    int mo, d, h, mi, s;
    const char *weekday;
    const char *column;  // the plain long listing's
  } cases[] = {
      {-11644473600, 1601, 1, 1, 0, 0, 0, "Monday", "16010101000000"},
      {-5359564800, 1800, 3, 1, 0, 0, 0, "Saturday", "18000301000000"},
      {-2203977600, 1900, 2, 28, 0, 0, 0, "Wednesday", "19000228000000"},
      {-2203891200, 1900, 3, 1, 0, 0, 0, "Thursday", "19000301000000"},  // 1900 is no leap year
      {-1, 1969, 12, 31, 23, 59, 59, "Wednesday", "19691231235959"},
      {2147483648, 2038, 1, 19, 3, 14, 8, "Tuesday", "20380119031408"},
      {4107456000, 2100, 2, 28, 0, 0, 0, "Sunday", "21000228000000"},
      {4107542400, 2100, 3, 1, 0, 0, 0, "Monday", "21000301000000"},  // nor is 2100
      {10426838400, 2300, 6, 1, 0, 0, 0, "Friday", "23000601000000"},
      // ext4 with the extra epoch bits, XFS legacy and bigtime.
      {INT32_MIN, 1901, 12, 13, 20, 45, 52, "Friday", "19011213204552"},
      {INT32_MAX, 2038, 1, 19, 3, 14, 7, "Tuesday", "20380119031407"},
      {15032385535, 2446, 5, 10, 22, 38, 55, "Thursday", "24460510223855"},
      {16299260425, 2486, 7, 2, 20, 20, 25, "Tuesday", "24860702202025"},
      // The column's ends.
      {-62167219200, 0, 1, 1, 0, 0, 0, "Saturday", "00000101000000"},
      {-62167219201, -1, 12, 31, 23, 59, 59, "Friday", "??????????????"},
      {253402300799, 9999, 12, 31, 23, 59, 59, "Friday", "99991231235959"},
      {253402300800, 10000, 1, 1, 0, 0, 0, "Saturday", "??????????????"},
      // Btrfs: any signed 64-bit count.
      {INT64_MAX, 292277026596, 12, 4, 15, 30, 7, "Sunday", "??????????????"},
      {INT64_MIN, -292277022657, 1, 27, 8, 29, 52, "Sunday", "??????????????"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.t);
    vesk::calendar::civil_time t = vesk::calendar::from_unix(c.t);
    expect_date(t, c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_STREQ(vesk_weekday_names[vesk::calendar::weekday(t)], c.weekday);
    char column[vesk::calendar::stamp_size];
    vesk::calendar::stamp(c.t, column);
    EXPECT_STREQ(column, c.column);
    // The record gives the same date where its year fits, else none.
    vesk_datetime dt;
    vesk_unixtime2datetime(c.t, &dt);
    if (c.y >= 0 && c.y <= 65535) {
      expect_date(dt, c.y, c.mo, c.d, c.h, c.mi, c.s);
      EXPECT_STREQ(vesk_get_weekday_name(&dt), c.weekday);
    } else {
      expect_date(dt, 0, 0, 0, 0, 0, 0);
    }
    // And converting the date back gives the time.
    int64_t back = 0;
    EXPECT_TRUE(vesk::calendar::to_unix(t.year, t.month, t.day, t.hour, t.minute, t.second, &back)
                || c.t == INT64_MIN || c.t == INT64_MAX);
    if (c.t != INT64_MIN && c.t != INT64_MAX) {
      EXPECT_EQ(back, c.t);
    }
  }
  // The record's own ends.
  vesk_datetime dt;
  vesk_unixtime2datetime(2005949145599, &dt);
  EXPECT_EQ(dt.year, 65535);
  EXPECT_EQ(dt.month, 12);
  EXPECT_EQ(dt.day, 31);
  vesk_unixtime2datetime(2005949145600, &dt);
  EXPECT_EQ(dt.month, 0);
}

// The C library's gmtime (proleptic Gregorian for every year its int
// tm_year holds) as an oracle, at times spread over +-2^31 years and close
// around every year's turn of February to March from year -1 to 2500.
TEST(Calendar, AgreesWithGmtime)
{
  auto check = [](int64_t t) {
    time_t tt = (time_t) t;
    struct tm want;
    ASSERT_NE(gmtime_r(&tt, &want), nullptr) << t;
    vesk::calendar::civil_time got = vesk::calendar::from_unix(t);
    ASSERT_EQ(got.year, (int64_t) want.tm_year + 1900) << t;
    ASSERT_EQ(got.month, want.tm_mon + 1) << t;
    ASSERT_EQ(got.day, want.tm_mday) << t;
    ASSERT_EQ(got.hour * 3600 + got.minute * 60 + got.second,
              want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec)
        << t;
    ASSERT_EQ(vesk::calendar::weekday(got), want.tm_wday) << t;
    int64_t back;
    ASSERT_TRUE(vesk::calendar::to_unix(got.year, got.month, got.day, got.hour, got.minute,
                                        got.second, &back));
    ASSERT_EQ(back, t);
  };
  const int64_t span = 67767976233316800;  // about 2^31 years
  for (int64_t t = -span; t < span; t += span / 50000 + 7919)
    check(t);
  for (int64_t y = -1; y <= 2500; y++) {
    int64_t march = vesk::calendar::days_from_civil(y, 3, 1) * 86400;
    for (int64_t d : {-86401, -86400, -1, 0, 86399})
      check(march + d);
  }
}

// The weekday of every date a record can carry (years 0 to 65535), and of
// fields beyond their range, which carry over as mktime carries them.
TEST(Calendar, WeekdayOfEveryRecordYear)
{
  for (int year = 0; year <= 65535; year++) {
    for (auto [mo, d] : {std::pair{1, 1}, {2, 28}, {3, 1}, {12, 31}}) {
      vesk_datetime dt{(uint16_t) year, (uint8_t) mo, (uint8_t) d, 0, 0, 0};
      struct tm tm = {};
      tm.tm_year = year - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
      time_t t = timegm(&tm);
      ASSERT_EQ(vesk_get_weekday(&dt), tm.tm_wday) << year << "-" << mo << "-" << d << " " << t;
    }
  }
  struct {
    vesk_datetime dt;
    const char *weekday;
  } odd[] = {
      {{2000, 0, 1, 0, 0, 0}, "Wednesday"},    // 1999-12-01
      {{2000, 3, 0, 0, 0, 0}, "Tuesday"},      // 2000-02-29
      {{0, 0, 0, 0, 0, 0}, "Tuesday"},         // -1-11-30
      {{65535, 255, 255, 0, 0, 0}, "Saturday"},  // 65556-11-10
  };
  for (auto &c : odd)
    EXPECT_STREQ(vesk_get_weekday_name(&c.dt), c.weekday) << c.dt.year << " " << (int) c.dt.month;
}

// Dates stored field by field (FAT, exFAT, ISO 9660, UDF) to seconds,
// beyond the exported record's years (its table below checks the fields
// out of range for both).
TEST(Calendar, FieldsToSeconds)
{
  struct {
    int64_t y;
    unsigned mo, d, h, mi, s;
    bool ok;
    int64_t want;
  } rows[] = {
      {2107, 12, 31, 23, 59, 58, true, 4354819198},  // FAT's last
      {2155, 12, 31, 23, 59, 59, true, 5869583999},  // ISO 9660 records' last
      {1900, 1, 1, 0, 0, 0, true, -2208988800},
      {1900, 2, 29, 0, 0, 0, false, 0},
      {2000, 2, 29, 0, 0, 0, true, 951782400},
      {2100, 2, 29, 0, 0, 0, false, 0},
      {-32768, 1, 1, 0, 0, 0, true, -1096225401600},  // UDF's lowest year
      {vesk::calendar::max_field_year + 1, 1, 1, 0, 0, 0, false, 0},
      {vesk::calendar::max_field_year, 1, 1, 0, 0, 0, false, 0},  // past int64 seconds
      {292277026596, 12, 4, 15, 30, 7, true, INT64_MAX},
      {292277026596, 12, 4, 15, 30, 8, false, 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.mo) + "-" + std::to_string(r.d));
    int64_t out = 12345;
    EXPECT_EQ(vesk::calendar::to_unix(r.y, r.mo, r.d, r.h, r.mi, r.s, &out), r.ok);
    EXPECT_EQ(out, r.ok ? r.want : 12345);
  }
}

TEST(Hexdump, LinesAndFolding)
{
  vesk_console_capture out;
  const char twenty[] = "0123456789abcdef\x01\x7f\xff ";
  hexdump(0x1000, twenty, 20);
  EXPECT_EQ(out.take(),
            "00001000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00001010  01 7f ff 20                                       |... |\n");

  std::vector<char> zeros(128);
  hexdump(0, zeros.data(), 128);
  EXPECT_EQ(out.take(),
            "00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000070  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n");

  hexdump(0, zeros.data(), 48);  // fewer than 64 bytes: no folding
  std::string three = out.take();
  EXPECT_EQ(three.find('*'), std::string::npos);
  EXPECT_NE(three.find("00000020  "), std::string::npos);
}

TEST(HumanSize, Table)
{
  struct {
    uint64_t v;
    vesk_human_size_type type;
    const char *text;
  } cases[] = {
    {1000, VESK_HUMAN_SIZE_NORMAL, "1000B"},
    {1024, VESK_HUMAN_SIZE_NORMAL, "1.00KiB"},
    {1536, VESK_HUMAN_SIZE_SHORT, "1.50K"},
    {1023, VESK_HUMAN_SIZE_SHORT, "1023"},
    {2048, VESK_HUMAN_SIZE_SHORT, "2.00K"},
    {102399, VESK_HUMAN_SIZE_NORMAL, "100.00KiB"},
    {12345678, VESK_HUMAN_SIZE_NORMAL, "11.77MiB"},
    {150, VESK_HUMAN_SIZE_SPEED, "1.50B/s"},
    {0, VESK_HUMAN_SIZE_SPEED, "0.00B/s"},
    {UINT64_MAX, VESK_HUMAN_SIZE_NORMAL, "16384.00PiB"},
  };
  for (auto &c : cases)
    EXPECT_STREQ(vesk_get_human_size(c.v, c.type), c.text) << c.v;
}

// Date to seconds in the record's years (1901 to 2038, 32 signed bits);
// the calendar converts each date too, beyond 32 bits as well (`wide`),
// and refuses the same fields out of range.
TEST(Datetime, DateToSecondsInTheRangeItAccepts)
{
  constexpr int wide = 2;  // no 32-bit time, but a date
  struct row {
    int y, mo, d, h, mi, s;
    int ok;
    int64_t want;
  } rows[] = {
      {1970, 1, 1, 0, 0, 0, true, 0},
      {2004, 2, 29, 12, 0, 0, true, 1078056000},
      {2003, 2, 29, 0, 0, 0, false, 0},
      {2000, 12, 31, 23, 59, 59, true, 978307199},
      {1980, 1, 1, 0, 0, 0, true, 315532800},
      {1969, 12, 31, 23, 59, 59, true, -1},
      {1901, 12, 13, 20, 45, 52, true, INT32_MIN},
      {1901, 12, 13, 20, 45, 51, wide, -2147483649},  // one second below 32 bits
      {2038, 1, 19, 3, 14, 7, true, INT32_MAX},
      {2038, 1, 19, 3, 14, 8, wide, 2147483648},
      {2039, 1, 1, 0, 0, 0, wide, 2177452800},
      {1900, 6, 1, 0, 0, 0, wide, -2195942400},
      {2021, 13, 1, 0, 0, 0, false, 0},
      {2021, 0, 1, 0, 0, 0, false, 0},
      {2021, 4, 31, 0, 0, 0, false, 0},
      {2021, 4, 0, 0, 0, 0, false, 0},
      {2021, 4, 1, 24, 0, 0, false, 0},
      {2021, 4, 1, 0, 60, 0, false, 0},
      {2021, 4, 1, 0, 0, 60, true, 1617235260},  // a leap second is let through
      {2021, 4, 1, 0, 0, 61, false, 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.mo) + "-" + std::to_string(r.d));
    vesk_datetime dt{(uint16_t) r.y, (uint8_t) r.mo, (uint8_t) r.d,
                     (uint8_t) r.h,  (uint8_t) r.mi, (uint8_t) r.s};
    int64_t out = 12345;
    EXPECT_EQ(vesk_datetime_to_seconds(&dt, &out), r.ok == 1 ? 1 : 0);
    EXPECT_EQ(out, r.ok == 1 ? r.want : 12345);
    out = 12345;
    EXPECT_EQ(vesk::calendar::to_unix(r.y, r.mo, r.d, r.h, r.mi, r.s, &out), r.ok != 0);
    EXPECT_EQ(out, r.ok ? r.want : 12345);
  }
}

}  // namespace
