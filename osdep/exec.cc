// Running host programs for the host tools. The child releases the
// device-mapper state and the composite-disk groups (with their open member
// disks) before it turns into the new program, so no handle of ours outlives
// the exec in another process.
#include <vesk/devmapper.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/exec.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only the descriptors the child is meant to keep survive the exec: the
// redirections are duplicated onto 0-2, which clears close-on-exec there.
int open_onto(const char *path, int flags, int target)
{
  int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  if (fd != target) {
    if (dup2(fd, target) < 0)
      return -1;
    close(fd);
  } else {
    // Already in place: make sure it is inherited.
    fcntl(fd, F_SETFD, 0);
  }
  return 0;
}

// In the child after the fork: the host program's own process goes on in
// the parent, and this one only ever ends here or becomes the program.
[[noreturn]] void become(const char *const *argv)
{
  setenv("LC_ALL", "C", 1);
  execvp(argv[0], const_cast<char *const *>(argv));
  _exit(127);
}

// The command as the information line shows it: the words, then the
// redirections ("<IN", ">OUT", "2>ERR"), separated by blanks. Null when
// memory runs out (the line is only shown to a verbose host program).
char *describe(const char *const *argv, const char *in, const char *out, const char *err)
{
  const char *const marks[] = {"<", ">", "2>"};
  const char *const paths[] = {in, out, err};
  size_t size = 1;
  for (const char *const *a = argv; *a; a++)
    size += strlen(*a) + 1;
  for (int i = 0; i < 3; i++)
    if (paths[i])
      size += strlen(marks[i]) + strlen(paths[i]) + 1;
  char *text = static_cast<char *>(vesk_malloc(size));
  if (!text)
    return nullptr;
  char *p = text;
  auto put = [&p](const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    memcpy(p, a, la);
    memcpy(p + la, b, lb);
    p += la + lb;
    *p++ = ' ';
  };
  for (const char *const *a = argv; *a; a++)
    put(*a, "");
  for (int i = 0; i < 3; i++)
    if (paths[i])
      put(marks[i], paths[i]);
  if (p > text)
    p--;  // over the last blank
  *p = '\0';
  return text;
}

void drop_state_in_child()
{
  vesk_util_devmapper_cleanup();
  vesk_diskfilter_fini();
}

// Moves a descriptor above 2 (keeping close-on-exec), so that a program
// started with its standard descriptors closed cannot have a pipe end sit
// on 0-2, where the child's duplication onto 1 would be a no-op that leaves
// close-on-exec set, and the close after it would drop the child's output.
bool lift_above_stdio(int &fd)
{
  if (fd > 2)
    return true;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (high < 0)
    return false;
  close(fd);
  fd = high;
  return true;
}

int start_with_pipe(const char *const *argv, int *fd, bool with_stderr)
{
  *fd = 0;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) {
    vesk_util_warn("Unable to create pipe: %s", strerror(errno));
    return 0;
  }
  if (!lift_above_stdio(ends[0]) || !lift_above_stdio(ends[1])) {
    vesk_util_warn("Unable to create pipe: %s", strerror(errno));
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  pid_t pid = fork();
  if (pid < 0) {
    vesk_error(vesk_err_io_failure, "Unable to fork: %s", strerror(errno));
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  if (pid == 0) {
    drop_state_in_child();
    close(ends[0]);
    if (dup2(ends[1], 1) < 0 || (with_stderr && dup2(ends[1], 2) < 0))
      _exit(127);
    close(ends[1]);
    become(argv);
  }
  close(ends[1]);
  *fd = ends[0];
  return pid;
}

}  // namespace

extern "C" {

int vesk_util_exec_redirect_all(const char *const *argv, const char *stdin_path,
                                const char *stdout_path, const char *stderr_path)
{
  if (char *desc = describe(argv, stdin_path, stdout_path, stderr_path)) {
    vesk_util_info("executing %s", desc);
    vesk_free(desc);
  } else {
    vesk_errno = vesk_err_success;  // the line is left out; the run goes on
  }

  pid_t pid = fork();
  if (pid < 0) {
    vesk_error(vesk_err_io_failure, "Unable to fork: %s", strerror(errno));
    return -1;
  }
  if (pid == 0) {
    drop_state_in_child();
    if (stdin_path && open_onto(stdin_path, O_RDONLY, 0) < 0)
      _exit(127);
    // Truncated: a shorter new output must not leave the old file's tail.
    if (stdout_path && open_onto(stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1) < 0)
      _exit(127);
    if (stderr_path && open_onto(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 2) < 0)
      _exit(127);
    become(argv);
  }

  int status;
  pid_t got;
  do
    got = waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0 || (status & 0x7f) != 0)
    return -1;
  return (status >> 8) & 0xff;
}

int vesk_util_exec(const char *const *argv)
{
  return vesk_util_exec_redirect_all(argv, nullptr, nullptr, nullptr);
}

int vesk_util_exec_redirect(const char *const *argv, const char *stdin_path, const char *stdout_path)
{
  return vesk_util_exec_redirect_all(argv, stdin_path, stdout_path, nullptr);
}

int vesk_util_exec_redirect_null(const char *const *argv)
{
  return vesk_util_exec_redirect_all(argv, "/dev/null", "/dev/null", nullptr);
}

int vesk_util_exec_pipe(const char *const *argv, int *fd)
{
  return start_with_pipe(argv, fd, false);
}

int vesk_util_exec_pipe_stderr(const char *const *argv, int *fd)
{
  return start_with_pipe(argv, fd, true);
}

}
