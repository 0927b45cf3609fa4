#include <gtest/gtest.h>

#include <vesk/script.h>
#include <vesk/util.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct ProgramName {
  const char *saved = program_name;
  explicit ProgramName(const char *n) { program_name = n; }
  ~ProgramName() { program_name = saved; }
};

TEST(Runtime, MessageForms)
{
  ProgramName p("p");
  testing::internal::CaptureStderr();
  vesk_util_warn("x %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "p: warning: x 1.\n");

  testing::internal::CaptureStderr();
  util_verbosity = 0;
  vesk_util_info("quiet");
  util_verbosity = 1;
  vesk_util_info("loud %s", "y");
  util_verbosity = 0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "p: info: loud y.\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(vesk_err_printf("raw %s", "z"), 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "raw z");
}

// The runtime's console puts everything on standard output, the talk the
// libraries mark too: where talk goes is a program's choice (vesk-shell
// installs its own console).
TEST(Runtime, DefaultConsoleWritesToStandardOutput)
{
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vesk_xputs("result ");
  vesk_console_messages++;
  vesk_xputs("talk\n");
  vesk_console_messages--;
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "result talk\n");
}

TEST(RuntimeDeath, ErrorExitsWithOne)
{
  EXPECT_EXIT(
      {
        program_name = "p";
        vesk_util_error("bad %s", "thing");
      },
      ::testing::ExitedWithCode(1), "^p: error: bad thing\\.\n$");
  EXPECT_EXIT(vesk_exit(), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(vesk_util_file_size("/nonexistent/file"), ::testing::ExitedWithCode(1),
              "cannot open `/nonexistent/file': No such file or directory");
}

TEST(RuntimeDeath, WriteToStdoutFailure)
{
  EXPECT_EXIT(
      {
        program_name = "p";
        FILE *f = fopen("/dev/full", "w");
        setvbuf(f, nullptr, _IONBF, 0);
        vesk_util_write_all("abc", 3, f, nullptr);
      },
      ::testing::ExitedWithCode(1), "p: error: cannot write to the stdout: No space left on device");
}

TEST(Runtime, WholeFiles)
{
  char path[] = "/tmp/vesk-rt-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w+b");
  vesk_util_write_all("hello world", 11, f, path);
  vesk_util_write_at("W", 1, 6, f, path);
  fclose(f);
  EXPECT_EQ(vesk_util_file_size(path), 11u);
  char *data = vesk_util_read_file(path);
  EXPECT_EQ(std::string(data, 11), "hello World");
  free(data);
  char buf[11];
  vesk_util_load_file(path, buf);
  EXPECT_EQ(std::string(buf, 11), "hello World");
  unlink(path);

  char *joined = vesk_util_path_join("/a", "b");
  EXPECT_STREQ(joined, "/a/b");
  free(joined);
  const char *names[] = {"b", "c", "a"};
  qsort(names, 3, sizeof names[0], vesk_util_strptr_compare);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[2], "c");
}

int seen;
int exec_head(struct vesk_script_cmd *) { return ++seen; }

TEST(Runtime, ScriptExecuteCallsTreeHead)
{
  EXPECT_EQ(vesk_script_execute(nullptr), 0);
  vesk_script empty{};
  EXPECT_EQ(vesk_script_execute(&empty), 0);
  vesk_script_cmd head{exec_head, nullptr};
  vesk_script s{0, nullptr, &head, nullptr, nullptr};
  seen = 41;
  EXPECT_EQ(vesk_script_execute(&s), 42);
  EXPECT_EQ(vesk_getkey(), -1);
  EXPECT_EQ(vesk_dl_ref(nullptr), 0);
}

}  // namespace
