/*
 * Tests the error state: vesk_error storing a code and a formatted message, the save stack behind
 * push and pop, printing of current and saved errors, stack overflow, the fatal exit, and the
 * list-cast guard. The state is global, so the ErrorState fixture empties the stack and clears the
 * error both before and after each test.
 */
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/list.h>
#include <vesk/print.h>
#include <vesk/util.h>

#include <string>

namespace {

struct ErrorState : ::testing::Test {
  void SetUp() override
  {
    // Pop returns nonzero while it restored something, so this loop drains every saved error.
    while (vesk_error_pop())
      ;
    vesk_errno = 0;
    vesk_error_stack_assert = 0;
  }
  void TearDown() override { SetUp(); }
};

std::string printed_errors()
{
  // vesk_print_error writes to stderr, so its output is captured around the call.
  testing::internal::CaptureStderr();
  vesk_print_error();
  return testing::internal::GetCapturedStderr();
}

TEST_F(ErrorState, ErrorStoresCodeAndMessage)
{
  EXPECT_EQ(vesk_error(vesk_err_range, "value %d", 5), vesk_err_range);
  // Checks the numeric value of vesk_err_range too: 11.
  EXPECT_EQ(vesk_errno, 11);
  EXPECT_STREQ(vesk_errmsg, "value 5");
}

TEST_F(ErrorState, LongMessageIsCutAt255)
{
  std::string longtext(400, 'm');
  vesk_error(vesk_err_fs_invalid, "%s", longtext.c_str());
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  // Of a 400-character message, only the first 255 characters are kept.
  EXPECT_EQ(std::string(vesk_errmsg), longtext.substr(0, 255));
}

// The message is what the formatter writes, also where names and texts
// are put together without it: cut at 255 in a name or in the text,
// a null name, and every conversion but a plain %s (which the formatter
// then writes).
template <typename... Args> void expect_formatted(const std::string &fmt, Args... args)
{
  // The expected text is formatted into a buffer of the same size as the message, so it is cut at
  // the same place.
  char want[VESK_MAX_ERRMSG];
  vesk_snprintf(want, sizeof want, fmt.c_str(), args...);
  vesk_error(vesk_err_range, fmt.c_str(), args...);
  EXPECT_EQ(vesk_errno, vesk_err_range) << fmt;
  EXPECT_STREQ(vesk_errmsg, want) << fmt;
}

TEST_F(ErrorState, MessagesAreThoseOfTheFormatter)
{
  const std::string a(200, 'a'), b(200, 'b');
  expect_formatted("unknown DISKFILTER device %s", "hd0");
  expect_formatted("%s", "");
  expect_formatted("no conversion", "unused");
  expect_formatted("", "unused");
  // Covers a null string argument, positional arguments and a trailing lone '%'; each must come
  // out exactly as vesk_snprintf writes it.
  expect_formatted("%s: %s", "name", (const char *) nullptr);
  expect_formatted("%s and %s", a.c_str(), b.c_str());
  expect_formatted(std::string(300, 't') + "%s", "x");
  expect_formatted(std::string(250, 't') + " %s tail", "name");
  expect_formatted("100%% of %s", "it");
  expect_formatted("[%5s|%-4s|%.2s]", "ab", "c", "def");
  expect_formatted("%s %d", "n", 42);
  expect_formatted("%2$s %1$s", "second", "first");
  expect_formatted("ends in %", "x");
  expect_formatted("%s %", "x");
}

TEST_F(ErrorState, PushPopRestores)
{
  vesk_error(vesk_err_no_fs, "first");
  vesk_error_push();
  // Push saves the current error and leaves none current.
  EXPECT_EQ(vesk_errno, 0);
  vesk_error(vesk_err_range, "second");
  EXPECT_EQ(vesk_error_pop(), 1);
  EXPECT_EQ(vesk_errno, vesk_err_no_fs);
  EXPECT_STREQ(vesk_errmsg, "first");
  // Popping an empty stack returns 0 and leaves the error cleared.
  EXPECT_EQ(vesk_error_pop(), 0);
  EXPECT_EQ(vesk_errno, 0);
}

TEST_F(ErrorState, PrintNewestSavedFirst)
{
  int before = vesk_err_printed_errors;
  vesk_error(vesk_err_no_fs, "A");
  vesk_error_push();
  vesk_error(vesk_err_range, "B");
  vesk_error_push();
  // Printing lists the newest saved error first, counts every line it prints, and empties the
  // stack.
  EXPECT_EQ(printed_errors(), "error: B.\nerror: A.\n");
  EXPECT_EQ(vesk_err_printed_errors, before + 2);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(vesk_error_stack_pos, 0);
}

TEST_F(ErrorState, CurrentErrorPrintsBeforeSaved)
{
  vesk_error(vesk_err_no_fs, "saved");
  vesk_error_push();
  vesk_error(vesk_err_range, "current");
  EXPECT_EQ(printed_errors(), "error: current.\nerror: saved.\n");
}

TEST_F(ErrorState, StackOverflowReportedOnce)
{
  // Eleven pushes overflow the stack: only e0 to e9 print, then the overflow line once. A second
  // print finds nothing left.
  for (int i = 0; i < 11; i++) {
    vesk_error(vesk_err_range, "e%d", i);
    vesk_error_push();
  }
  std::string want;
  for (int i = 9; i >= 0; i--)
    want += "error: e" + std::to_string(i) + ".\n";
  want += "assert: error stack overflow detected!\n";
  EXPECT_EQ(printed_errors(), want);
  EXPECT_EQ(printed_errors(), "");
}

TEST_F(ErrorState, TranslationHookIsIdentity)
{
  const char *t = "text";
  // The hook returns the very pointer it was given.
  EXPECT_EQ(vesk_gettext(t), t);
}

void console_to_stderr(const char *text) { fputs(text, stderr); }

TEST(ErrorDeath, FatalPrintsAndExits)
{
  // EXPECT_EXIT runs the block in a child process. Console output goes to stderr there so the
  // regex can match it.
  EXPECT_EXIT(
      {
        vesk_xputs = console_to_stderr;
        vesk_fatal("boom %d", 1);
      },
      ::testing::ExitedWithCode(1), "^boom 1\nAborted\\. Press any key to exit\\.$");
}

// A record whose links are not where a list header has them (what the C
// form of the cast checks at run time) is refused with an error and never
// registered: the program goes on.
TEST_F(ErrorState, BadListCastIsAnErrorNotTheEnd)
{
  vesk_list *head = nullptr;
  vesk_list item{nullptr, nullptr};
  // A false second argument makes the guard return null and set an internal error naming file and
  // line. A true one returns the pointer unchanged.
  void *cast = vesk_list_cast_guard_(&item, 0, 12, "f.c");
  EXPECT_EQ(cast, nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_internal);
  EXPECT_STREQ(vesk_errmsg, "f.c:12: bad type cast between incompatible vesk types");
  // Push and remove given the null result leave the list untouched.
  vesk_list_push(&head, static_cast<vesk_list *>(cast));
  vesk_list_remove(static_cast<vesk_list *>(cast));
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(vesk_list_cast_guard_(&item, 1, 12, "f.c"), &item);
}

}  // namespace
