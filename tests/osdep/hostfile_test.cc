/*
 * Tests the host file helpers on real files, pipes and devices: descriptor I/O and syncing, size
 * and sector shift, file kinds, mtime, canonical names, temporary files and directories, and
 * sleeping. Each test builds its own files in a scratch directory or a pipe. Errors are checked
 * through vesk_errno and the exact text of vesk_errmsg, which tests reset to vesk_err_success so
 * later checks start clean.
 */
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/hostfile.h>
#include <vesk/util.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// A scratch directory under /tmp, removed with everything in it.
struct ScratchDir {
  std::string path;
  // mkdtemp rewrites the XXXXXX in place inside the string's buffer. On failure path stays empty,
  // and the destructor then removes nothing.
  ScratchDir(const char *base = "/tmp")
  {
    std::string tmpl = std::string(base) + "/vesk-hf-XXXXXX";
    char *p = mkdtemp(tmpl.data());
    if (p)
      path = p;
  }
  ~ScratchDir()
  {
    if (!path.empty())
      system(("rm -rf '" + path + "'").c_str());
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::string &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Restores (or removes) an environment variable.
struct EnvGuard {
  std::string name;
  bool had;
  std::string value;
  // Records whether the variable was set at all, so the destructor can tell an unset variable from
  // one set to an empty string.
  explicit EnvGuard(const char *n) : name(n)
  {
    const char *v = getenv(n);
    had = v != nullptr;
    if (v)
      value = v;
  }
  ~EnvGuard()
  {
    if (had)
      setenv(name.c_str(), value.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

TEST(HostFd, ReadWriteSeek)
{
  ScratchDir dir;
  std::string path = dir / "f";
  int fd = vesk_util_fd_open(path.c_str(), O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // The lambda reads the process umask by setting 0 and putting the old value back. The expected
  // mode is therefore 0644 less the umask bits; for example, umask 027 gives 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  EXPECT_EQ(vesk_util_fd_write(fd, "0123456789", 10), 10);
  ASSERT_EQ(vesk_util_fd_seek(fd, 0), 0);
  char buf[100];
  EXPECT_EQ(vesk_util_fd_read(fd, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  ASSERT_EQ(vesk_util_fd_seek(fd, 7), 0);
  EXPECT_EQ(vesk_util_fd_read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  // At end of file the read returns 0, not -1.
  EXPECT_EQ(vesk_util_fd_read(fd, buf, sizeof buf), 0);
  // An offset that cannot be a host file position.
  EXPECT_EQ(vesk_util_fd_seek(fd, ~(uint64_t) 0), -1);
  EXPECT_EQ(vesk_util_fd_close(fd), 0);

  EXPECT_EQ(vesk_util_fd_open((dir / "missing").c_str(), O_RDONLY), -1);
  EXPECT_STREQ(vesk_util_fd_strerror(), strerror(ENOENT));
  EXPECT_EQ(vesk_util_fd_read(-1, buf, 1), -1);
  EXPECT_EQ(vesk_util_fd_write(-1, buf, 1), -1);
}

void on_alarm(int) {}

// Pieces that arrive apart, with a signal interrupting the wait between
// them, still come back as one whole read.
TEST(HostFd, ReadLoopJoinsPiecesAndRetriesInterruptions)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(p[0]);
    (void) !write(p[1], "hello", 5);
    usleep(200 * 1000);
    (void) !write(p[1], "world", 5);
    _exit(0);
  }
  close(p[1]);

  struct sigaction sa = {}, old;
  sa.sa_handler = on_alarm;  // no SA_RESTART: the read fails with EINTR
  sigaction(SIGALRM, &sa, &old);
  struct itimerval it = {};
  it.it_value.tv_usec = 50 * 1000;
  // The timer fires once, 50 ms in, while the reader waits between the child's two writes, which
  // are 200 ms apart. A read that returned 5 bytes or gave up on EINTR would fail the check for 10
  // bytes below.
  setitimer(ITIMER_REAL, &it, nullptr);

  char buf[64];
  vesk_ssize_t n = vesk_util_fd_read(p[0], buf, sizeof buf);
  // A slow machine may finish the read before the timer runs out: stop it
  // before the default action, which ends the process, is back.
  it.it_value = {};
  setitimer(ITIMER_REAL, &it, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  close(p[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, 10), "helloworld");
}

TEST(HostFd, SyncSwitch)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A pipe cannot be synced, so a call that reaches fsync fails.
  EXPECT_EQ(vesk_util_fd_sync(p[0]), -1);
  // /dev/full accepts the buffered byte but fails the write when the stream is flushed.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  fputs("x", full);
  EXPECT_EQ(vesk_util_file_sync(full), -1);  // the flush fails
  fclose(full);

  // After this call both syncs return 0, even on the pipe that the calls above showed failing.
  vesk_util_disable_fd_syncs();
  EXPECT_EQ(vesk_util_fd_sync(p[0]), 0);
  FILE *f = fdopen(p[1], "w");
  fputs("x", f);
  EXPECT_EQ(vesk_util_file_sync(f), 0);
  fclose(f);
  close(p[0]);
}

TEST(HostFd, SizeOfRegularFile)
{
  ScratchDir dir;
  std::string path = dir / "mib";
  // The comma expression creates an empty file, and truncate then grows it to 1 MiB (1048576
  // bytes).
  ASSERT_EQ(truncate((write_file(path, ""), path.c_str()), 1 << 20), 0);
  int fd = vesk_util_fd_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint32_t shift = 0;
  EXPECT_EQ(vesk_util_get_fd_size(fd, path.c_str(), &shift), 1048576u);
  // A regular file reports a shift of 9, that is, 512-byte sectors.
  EXPECT_EQ(shift, 9u);
  EXPECT_EQ(vesk_util_get_fd_size(fd, path.c_str(), nullptr), 1048576u);
  close(fd);
}

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p))
    out += buf;
  // A failing command yields an empty string, which callers treat as unavailable. Trailing
  // newlines are stripped so that a device path compares as it is.
  if (pclose(p) != 0)
    return "";
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

TEST(HostFd, SizeOfLoopBlockDevice)
{
  ScratchDir dir;
  std::string image = dir / "img";
  ASSERT_EQ(truncate((write_file(image, ""), image.c_str()), 3 << 20), 0);
  // The image is 3 MiB (3145728 bytes). losetup needs privileges and loop support, so an empty
  // answer skips the test.
  std::string dev = run("losetup --find --show --sector-size 4096 '" + image + "' 2>/dev/null");
  if (dev.empty())
    GTEST_SKIP() << "no loop device can be had here";
  int fd = vesk_util_fd_open(dev.c_str(), O_RDONLY);
  uint32_t shift = 0;
  uint64_t size = fd >= 0 ? vesk_util_get_fd_size(fd, dev.c_str(), &shift) : 0;
  if (fd >= 0)
    close(fd);
  // The device is detached before any assertion so that a failure does not leave it attached.
  run("losetup -d '" + dev + "'");
  ASSERT_GE(fd, 0) << dev;
  EXPECT_EQ(size, 3u << 20);
  // A sector size of 4096 gives shift 12.
  EXPECT_EQ(shift, 12u);
}

TEST(HostFd, SizeOfBadDescriptorIsAnError)
{
  vesk_errno = vesk_err_success;
  // Failure is reported as UINT64_MAX, with the stat error text in vesk_errmsg.
  EXPECT_EQ(vesk_util_get_fd_size(-1, "nothing", nullptr), UINT64_MAX);
  EXPECT_EQ(vesk_errno, vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "cannot stat `nothing': Bad file descriptor");
  vesk_errno = vesk_err_success;
}

TEST(HostFile, Kinds)
{
  ScratchDir dir;
  write_file(dir / "reg", "x");
  mkdir((dir / "dir").c_str(), 0755);
  symlink("reg", (dir / "link-reg").c_str());
  symlink("dir", (dir / "link-dir").c_str());
  symlink("nowhere", (dir / "dangling").c_str());
  mkfifo((dir / "fifo").c_str(), 0600);

  struct Case {
    std::string path;
    int is_dir, is_reg, special;
  } cases[] = {
      {dir / "reg", 0, 1, 0},     {dir / "dir", 1, 0, 0},      {dir / "link-reg", 0, 1, 1},
      {dir / "link-dir", 1, 0, 1}, {dir / "dangling", 0, 0, 1}, {dir / "missing", 0, 0, 1},
      {dir / "fifo", 0, 0, 1},    {"/dev/null", 0, 0, 1},
  };
  // The cases show that is_directory and is_regular follow links. special_file counts anything
  // other than a plain regular file or directory, including links to them and paths that do not
  // exist.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vesk_util_is_directory(c.path.c_str()), c.is_dir);
    EXPECT_EQ(vesk_util_is_regular(c.path.c_str()), c.is_reg);
    EXPECT_EQ(vesk_util_is_special_file(c.path.c_str()), c.special);
  }

  FILE *f = vesk_util_fopen((dir / "reg").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'x');
  fclose(f);
  EXPECT_EQ(vesk_util_fopen((dir / "missing").c_str(), "rb"), nullptr);
}

TEST(HostFile, MtimeKeepsLow32Bits)
{
  ScratchDir dir;
  std::string path = dir / "f";
  write_file(path, "");
  struct timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(vesk_util_get_mtime(path.c_str()), 1234567890);
  // 2^32 + 77 keeps 77 in its low 32 bits. Setting it may fail where time_t or the file system
  // cannot hold the value, so the check runs only when the set succeeds.
  times[1].tv_sec = (time_t) 0x100000000LL + 77;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) {
    EXPECT_EQ(vesk_util_get_mtime(path.c_str()), 77);
  }
  // A file that cannot be stat'ed gives 0.
  EXPECT_EQ(vesk_util_get_mtime((dir / "missing").c_str()), 0);
}

TEST(HostFile, Canonicalize)
{
  ScratchDir dir;
  // The scratch path is resolved first because /tmp may itself be reached through a link.
  char *real_dir = realpath(dir.path.c_str(), nullptr);
  mkdir((dir / "a").c_str(), 0755);
  write_file(dir / "a/f", "");
  symlink("a", (dir / "l").c_str());
  // l resolves to a, . is dropped, .. goes back to the scratch directory, and the doubled slash
  // collapses, leaving a/f.
  char *c = vesk_canonicalize_file_name((dir / "l/./../a//f").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c), std::string(real_dir) + "/a/f");
  free(c);
  EXPECT_EQ(vesk_canonicalize_file_name((dir / "missing/x").c_str()), nullptr);
  free(real_dir);
}

std::string basename_of(const std::string &p)
{
  return p.substr(p.rfind('/') + 1);
}

TEST(HostTemp, FileAndDirectory)
{
  EnvGuard env("TMPDIR");
  struct stat st;

  unsetenv("TMPDIR");
  char *f = vesk_util_make_temporary_file();
  char *d = vesk_util_make_temporary_dir();
  for (const char *name : {f, d}) {
    std::string s(name);
    SCOPED_TRACE(s);
    EXPECT_EQ(s.rfind("/tmp/vesk.", 0), 0u);
    // The name is the prefix followed by exactly six characters.
    EXPECT_EQ(s.size(), strlen("/tmp/vesk.") + 6);
  }
  ASSERT_EQ(lstat(f, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(d, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another call gives another name.
  char *f2 = vesk_util_make_temporary_file();
  EXPECT_STRNE(f, f2);
  unlink(f);
  unlink(f2);
  rmdir(d);
  free(f);
  free(f2);
  free(d);

  ScratchDir base;
  setenv("TMPDIR", base.path.c_str(), 1);
  f = vesk_util_make_temporary_file();
  d = vesk_util_make_temporary_dir();
  EXPECT_EQ(std::string(f).substr(0, base.path.size() + 6), base.path + "/vesk.");
  EXPECT_EQ(std::string(d).substr(0, base.path.size() + 6), base.path + "/vesk.");
  EXPECT_TRUE(vesk_util_is_regular(f));
  EXPECT_TRUE(vesk_util_is_directory(d));
  // vesk. plus six characters makes 11.
  EXPECT_EQ(basename_of(f).size(), 11u);
  free(f);
  free(d);
}

TEST(HostTemp, UnusableDirectoryIsAnError)
{
  EnvGuard env("TMPDIR");
  setenv("TMPDIR", "/nonexistent/dir", 1);
  vesk_errno = vesk_err_success;
  EXPECT_EQ(vesk_util_make_temporary_file(), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "cannot make temporary file: No such file or directory");
  vesk_errno = vesk_err_success;
  EXPECT_EQ(vesk_util_make_temporary_dir(), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "cannot make temporary directory: No such file or directory");
  vesk_errno = vesk_err_success;
}

// The sleep is split into seconds and nanoseconds; a wrong split either
// fails at once (nanoseconds out of range) or sleeps far too short.
TEST(HostTime, MillisleepSleepsAtLeastTheTime)
{
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  vesk_millisleep(1250);
  clock_gettime(CLOCK_MONOTONIC, &b);
  // Seconds and nanoseconds are combined into milliseconds; 1250 ms is 1 s plus 250000000 ns.
  int64_t elapsed_ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
  EXPECT_GE(elapsed_ms, 1250);
}

}  // namespace
