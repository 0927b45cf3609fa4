// The kernel command line against the table of tests/fixtures/cmdline
// (hand-written cases and random vectors, most of them checked by Python's
// shlex.split when the table was made), and the builder's room limit.
#include <gtest/gtest.h>

#include <vesk/err.h>

#include "../../loader/linux_loader.h"
#include "../efi/fake_fw.h"
#include "../fixtures/fixture.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

// Undoes the table's escapes: \\, \t and \xNN.
std::string unescape(const std::string &field)
{
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    char kind = field.at(++i);
    if (kind == '\\')
      out += '\\';
    else if (kind == 't')
      out += '\t';
    else if (kind == 'x') {
      out += (char) std::stoi(field.substr(i + 1, 2), nullptr, 16);
      i += 2;
    } else
      ADD_FAILURE() << "bad escape in " << field;
  }
  return out;
}

std::vector<std::string> split_tabs_keep_empty(const std::string &line)
{
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos)
      return fields;
    start = tab + 1;
  }
}

class Cmdline : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake_fw_reset();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    fake_fw_shutdown();
    vesk_errno = 0;
  }
};

TEST_F(Cmdline, TableOfVectors)
{
  std::istringstream table(vesk_fixture_text("cmdline/cmdline.txt"));
  std::string line;
  int rows = 0, by_shlex = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = split_tabs_keep_empty(line);
    ASSERT_GE(f.size(), 2u) << line;
    std::string expected = unescape(f[1]);
    std::vector<std::string> args;
    for (size_t i = 2; i < f.size(); i++)
      args.push_back(unescape(f[i]));
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    SCOPED_TRACE(line);

    uint32_t needed = cmdline_needed_size((int) argv.size(), argv.data());
    EXPECT_EQ(needed, expected.size() + 1);
    // Exactly the needed size, on the heap: a byte too many written is a
    // sanitizer error.
    std::vector<char> buf(needed, 'X');
    fake_fw().verified.clear();
    EXPECT_EQ(cmdline_build((int) argv.size(), argv.data(), buf.data(), needed, 0), 0);
    EXPECT_EQ(std::string(buf.data()), expected);
    ASSERT_EQ(fake_fw().verified.size(), 1u);
    EXPECT_EQ(fake_fw().verified[0].first, expected);
    EXPECT_EQ(fake_fw().verified[0].second, 0);
    rows++;
    by_shlex += f[0] == "shlex";
  }
  EXPECT_GE(rows, 300);
  EXPECT_GE(by_shlex, 200);
}

TEST_F(Cmdline, ArgumentWidths)
{
  struct {
    const char *arg;
    int width, blank;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 0},
      {"a b", 5, 1},
      {"say \"hi\" now", 12 + 2 + 2, 1},  // two quotes and a blank: length + 2 + 2
      {"x\"y z", 5 + 3, 1},              // one inner quote and a blank: length + 3
      {"'\\\"", 6, 0},
      {"tab\there", 8, 0},
  };
  for (auto &c : cases) {
    int blank = -1;
    EXPECT_EQ(cmdline_arg_width(c.arg, &blank), c.width) << c.arg;
    EXPECT_EQ(blank, c.blank) << c.arg;
    EXPECT_EQ(cmdline_arg_width(c.arg, nullptr), c.width) << c.arg;
  }
}

TEST_F(Cmdline, RoomCutsAtTheFirstArgumentThatDoesNotFit)
{
  std::string a = "first", b = "second", c = "x";
  char *argv[] = {a.data(), b.data(), c.data()};
  // Room for "first" and its terminator, and a little more, not for
  // "second": the third argument would fit but the writing stops.
  std::vector<char> buf(9, 'X');
  EXPECT_EQ(cmdline_build(3, argv, buf.data(), 9, 0), 0);
  EXPECT_STREQ(buf.data(), "first");
  EXPECT_EQ(fake_fw().verified.back().first, "first");

  // Nothing fits: the empty text, still verified.
  std::vector<char> one(1, 'X');
  EXPECT_EQ(cmdline_build(3, argv, one.data(), 1, 0), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(fake_fw().verified.back().first, "");

  // The verifier decides the result.
  fake_fw().cmdline_veto = vesk_err_denied;
  EXPECT_EQ(cmdline_build(3, argv, buf.data(), 9, 0), vesk_err_denied);
  EXPECT_EQ(vesk_errno, vesk_err_denied);
  vesk_errno = 0;

  // No room at all: nothing to terminate, nothing verified.
  size_t verified = fake_fw().verified.size();
  EXPECT_EQ(cmdline_build(3, argv, one.data(), 0, 0), vesk_err_range);
  EXPECT_EQ(fake_fw().verified.size(), verified);
}

TEST_F(Cmdline, EmptyVector)
{
  EXPECT_EQ(cmdline_needed_size(0, nullptr), 1u);
  char buf[1] = {'X'};
  EXPECT_EQ(cmdline_build(0, nullptr, buf, 1, 0), 0);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
