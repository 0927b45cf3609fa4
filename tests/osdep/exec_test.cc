#include <gtest/gtest.h>

#include <vesk/exec.h>
#include <vesk/util.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Scratch {
  std::string path;
  Scratch()
  {
    char tmpl[] = "/tmp/vesk-exec-XXXXXX";
    if (char *p = mkdtemp(tmpl))
      path = p;
  }
  ~Scratch() { system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string slurp(const std::string &path)
{
  std::string out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    fclose(f);
  }
  return out;
}

void spit(const std::string &path, const std::string &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

std::string read_all(int fd)
{
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, (size_t) n);
  return out;
}

int reap(int pid)
{
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Exec, ExitStatusSignalAndMissingProgram)
{
  struct {
    std::vector<const char *> argv;
    int want;
  } cases[] = {
      {{"sh", "-c", "exit 3", nullptr}, 3},
      {{"sh", "-c", "exit 0", nullptr}, 0},
      {{"sh", "-c", "exit 255", nullptr}, 255},
      {{"sh", "-c", "kill -9 $$", nullptr}, -1},
      {{"vesk-no-such-program-here", nullptr}, 127},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.argv[0] + std::string(" ") + (c.argv[1] ? c.argv[2] : ""));
    EXPECT_EQ(vesk_util_exec(c.argv.data()), c.want);
  }
}

TEST(Exec, RedirectionsAndLocale)
{
  Scratch dir;
  spit(dir / "in", "from the input file\n");
  // The old output is longer than the new one: the file must hold exactly
  // the new output afterwards.
  spit(dir / "out", std::string(100, 'x'));
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const char *argv[] = {"sh", "-c", "cat; echo \"LC_ALL=$LC_ALL\"; echo oops >&2", nullptr};
  EXPECT_EQ(vesk_util_exec_redirect_all(argv, (dir / "in").c_str(), (dir / "out").c_str(),
                                        (dir / "err").c_str()),
            0);
  unsetenv("LC_ALL");
  EXPECT_EQ(slurp(dir / "out"), "from the input file\nLC_ALL=C\n");
  EXPECT_EQ(slurp(dir / "err"), "oops\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "err").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "a created output file must not be executable";

  // A redirection file that cannot be opened ends the child with 127.
  EXPECT_EQ(vesk_util_exec_redirect(argv, (dir / "missing").c_str(), nullptr), 127);
  const char *quiet[] = {"sh", "-c", "echo hidden; echo shown >&2", nullptr};
  EXPECT_EQ(vesk_util_exec_redirect_null(quiet), 0);
}

TEST(Exec, DescribesTheCommandWhenVerbose)
{
  Scratch dir;
  const char *argv[] = {"true", "-q", "/dev/x", nullptr};
  int saved = util_verbosity;
  util_verbosity = 1;
  testing::internal::CaptureStderr();
  vesk_util_exec_redirect(argv, nullptr, (dir / "log").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  util_verbosity = saved;
  std::string want = "info: executing true -q /dev/x >" + (dir / "log") + ".\n";
  EXPECT_NE(err.find(want), std::string::npos) << err;
}

TEST(Exec, Pipes)
{
  int fd = -1;
  const char *argv[] = {"sh", "-c", "echo out; echo err >&2; exit 4", nullptr};
  testing::internal::CaptureStderr();
  int pid = vesk_util_exec_pipe(argv, &fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_all(fd), "out\n");
  close(fd);
  int status = reap(pid);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(WEXITSTATUS(status), 4);

  pid = vesk_util_exec_pipe_stderr(argv, &fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_all(fd), "out\nerr\n");
  close(fd);
  reap(pid);

  // The read end is not inherited by later children: a second child that
  // holds it open would keep the first pipe from ever reaching its end.
  pid = vesk_util_exec_pipe(argv, &fd);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  reap(pid);

  // A child that closes its output early: the reader sees the end of the
  // pipe at once, and the child is still there to be reaped.
  const char *early[] = {"sh", "-c", "exec >&-; sleep 0.2; exit 7", nullptr};
  pid = vesk_util_exec_pipe(early, &fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_all(fd), "");
  close(fd);
  EXPECT_EQ(WEXITSTATUS(reap(pid)), 7);

  // A missing program: the pipe still ends and the child exits 127.
  const char *missing[] = {"vesk-no-such-program-here", nullptr};
  pid = vesk_util_exec_pipe(missing, &fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_all(fd), "");
  close(fd);
  EXPECT_EQ(WEXITSTATUS(reap(pid)), 127);
}

// A host program started with some of its standard descriptors closed: the
// pipe must still carry the child's output (its ends could otherwise land
// on the very descriptors the child duplicates onto). Each case runs in a
// helper process that closes them and reports what it read through a pipe
// made before.
TEST(Exec, PipesFromAProgramWithoutStandardDescriptors)
{
  struct {
    std::vector<int> closed;
    bool with_stderr;
    const char *want;
  } cases[] = {
      {{0, 1}, false, "out\n"},
      {{1}, false, "out\n"},
      {{0, 1, 2}, true, "out\nerr\n"},
      {{1, 2}, true, "out\nerr\n"},
  };
  const char *argv[] = {"sh", "-c", "echo out; echo err >&2", nullptr};
  for (auto &c : cases) {
    std::string what = "closed:";
    for (int d : c.closed)
      what += " " + std::to_string(d);
    SCOPED_TRACE(what + (c.with_stderr ? ", with stderr" : ""));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_GT(report[0], 2);
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      close(report[0]);
      for (int d : c.closed)
        close(d);
      int fd = -1;
      int pid = c.with_stderr ? vesk_util_exec_pipe_stderr(argv, &fd) : vesk_util_exec_pipe(argv, &fd);
      if (pid <= 0)
        _exit(2);
      std::string got = read_all(fd);
      close(fd);
      int status = reap(pid);
      if (write(report[1], got.data(), got.size()) != (ssize_t) got.size())
        _exit(3);
      _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
    }
    close(report[1]);
    std::string got = read_all(report[0]);
    close(report[0]);
    int status = reap(helper);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
