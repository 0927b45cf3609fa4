#include <gtest/gtest.h>

#include <vesk/datetime.h>
#include <vesk/normal.h>

#include "../fixtures/capture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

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
    EXPECT_EQ(dt.year, c.y);
    EXPECT_EQ(dt.month, c.mo);
    EXPECT_EQ(dt.day, c.d);
    EXPECT_EQ(dt.hour, c.h);
    EXPECT_EQ(dt.minute, c.mi);
    EXPECT_EQ(dt.second, c.s);
    EXPECT_STREQ(vesk_get_weekday_name(&dt), c.weekday);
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

// Date to seconds, as FAT, exFAT and ISO 9660 timestamps are converted.
TEST(Datetime, DateToSecondsInTheRangeItAccepts)
{
  struct row {
    int y, mo, d, h, mi, s;
    bool ok;
    int64_t want;
  } rows[] = {
      {1970, 1, 1, 0, 0, 0, true, 0},
      {2004, 2, 29, 12, 0, 0, true, 1078056000},
      {2003, 2, 29, 0, 0, 0, false, 0},
      {2000, 12, 31, 23, 59, 59, true, 978307199},
      {1980, 1, 1, 0, 0, 0, true, 315532800},
      {1969, 12, 31, 23, 59, 59, true, -1},
      {1901, 12, 13, 20, 45, 52, true, INT32_MIN},
      {1901, 12, 13, 20, 45, 51, false, 0},  // one second below 32 bits
      {2038, 1, 19, 3, 14, 7, true, INT32_MAX},
      {2038, 1, 19, 3, 14, 8, false, 0},
      {2039, 1, 1, 0, 0, 0, false, 0},
      {1900, 6, 1, 0, 0, 0, false, 0},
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
    EXPECT_EQ(vesk_datetime_to_seconds(&dt, &out), r.ok ? 1 : 0);
    EXPECT_EQ(out, r.ok ? r.want : 12345);
  }
}

}  // namespace
