// What the tests of the archive drivers (tar, cpio, CBFS) share: where the
// lookups of a debug log read on from (fs/archive_lookup.cc), and the
// names of /many in the fixtures' small tree (tests/fixtures/fsmodel.py).
#ifndef VESK_TESTS_FS_ARCHIVE_TEST_H
#define VESK_TESTS_FS_ARCHIVE_TEST_H

#include <cstdio>
#include <string>
#include <vector>

// The positions of the "reads on from" lines of a log, in order.
inline std::vector<unsigned long long> vesk_read_on_from(const std::string &log)
{
  std::vector<unsigned long long> at;
  const std::string mark = "reads on from ";
  for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1))
    at.push_back(std::stoull(log.substr(p + mark.size())));
  return at;
}

// Whether each position is above the one before.
inline bool vesk_rising(const std::vector<unsigned long long> &at)
{
  for (size_t i = 1; i < at.size(); i++)
    if (at[i] <= at[i - 1])
      return false;
  return true;
}

// The files of /many, known without a listing: entry-0000 holds "0\n"...
inline std::vector<std::string> vesk_many_names()
{
  std::vector<std::string> out;
  for (int i = 0; i < 100; i++) {
    char name[32];
    snprintf(name, sizeof name, "entry-%04d", i);
    out.push_back(name);
  }
  return out;
}
inline std::string vesk_many_content(const std::string &name)
{
  return std::to_string(std::stoi(name.substr(6))) + "\n";
}

#endif
