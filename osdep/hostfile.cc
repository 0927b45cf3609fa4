// Host file descriptors, sizes, file-kind tests, temporary files and sleep
// for the host tools.
#include <vesk/err.h>
#include <vesk/hostfile.h>
#include <vesk/mm.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_LARGEFILE
// Where the platform has no O_LARGEFILE it is 0, so OR-ing it into the open flags changes nothing
// there.
#define O_LARGEFILE 0
#endif

namespace {

// Cleared by vesk_util_disable_fd_syncs and never set again here; while false, both sync calls
// skip fsync and return 0.
bool syncs_enabled = true;

constexpr char temp_suffix[] = "/vesk.XXXXXX";

// The directory of temporary names followed by the template, or null when
// memory runs out. An empty TMPDIR is used as it is, which puts the name in
// the root directory.
char *temporary_template()
{
  const char *dir = getenv("TMPDIR");
  if (!dir)
    dir = "/tmp";
  size_t len = strlen(dir);
  // sizeof temp_suffix counts its terminating NUL, so the second memcpy also ends the string; for
  // "/tmp" that is 4 + 13 = 17 bytes, "/tmp/vesk.XXXXXX".
  char *name = static_cast<char *>(vesk_malloc(len + sizeof temp_suffix));
  if (!name)
    return nullptr;
  memcpy(name, dir, len);
  memcpy(name + len, temp_suffix, sizeof temp_suffix);
  return name;
}

}  // namespace

extern "C" {

vesk_util_fd_t vesk_util_fd_open(const char *path, int flags)
{
  // The 0644 mode matters only when the flags create the file; O_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  return open(path, flags | O_CLOEXEC | O_LARGEFILE, 0644);
}

int vesk_util_fd_close(vesk_util_fd_t fd)
{
  return close(fd);
}

int vesk_util_fd_seek(vesk_util_fd_t fd, uint64_t off)
{
  // An offset above INT64_MAX would turn negative as a signed off_t, so it fails with EINVAL
  // before lseek is called.
  if (off > (uint64_t) INT64_MAX) {
    errno = EINVAL;
    return -1;
  }
  off_t r = lseek(fd, (off_t) off, SEEK_SET);
  // Success needs lseek to land exactly on off, so a position cut short by the cast to off_t also
  // returns -1.
  return r >= 0 && (uint64_t) r == off ? 0 : -1;
}

vesk_ssize_t vesk_util_fd_read(vesk_util_fd_t fd, char *buf, size_t len)
{
  size_t done = 0;
  while (done < len) {
    // Short reads and EINTR are retried, so the count falls below len only at end of file; an
    // error returns -1 and drops what was already read.
    ssize_t r = read(fd, buf + done, len - done);
    if (r == 0)
      break;
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    done += (size_t) r;
  }
  return (vesk_ssize_t) done;
}

vesk_ssize_t vesk_util_fd_write(vesk_util_fd_t fd, const char *buf, size_t len)
{
  size_t done = 0;
  while (done < len) {
    ssize_t r = write(fd, buf + done, len - done);
    // A zero-byte write ends the loop rather than spinning, and the count returned is then below
    // len.
    if (r == 0)
      break;
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    done += (size_t) r;
  }
  return (vesk_ssize_t) done;
}

const char *vesk_util_fd_strerror(void)
{
  return strerror(errno);
}

int vesk_util_fd_sync(vesk_util_fd_t fd)
{
  return syncs_enabled ? fsync(fd) : 0;
}

int vesk_util_file_sync(FILE *f)
{
  if (fflush(f) != 0)
    return -1;
  // fflush moves the stdio buffer into the descriptor first, so fsync covers data written through
  // f; a flush failure returns -1 even with syncs disabled.
  return syncs_enabled ? fsync(fileno(f)) : 0;
}

void vesk_util_disable_fd_syncs(void)
{
  syncs_enabled = false;
}

uint64_t vesk_util_get_fd_size(vesk_util_fd_t fd, const char *name, uint32_t *sector_shift)
{
  struct stat st;
  if (fstat(fd, &st) < 0) {
    vesk_error(vesk_err_io_failure, "cannot stat `%s': %s", name, strerror(errno));
    return UINT64_MAX;
  }
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = vesk_util_get_fd_size_os(fd, name, sector_shift);
    // An all-ones size from the block-device helper falls through to st_size with a shift of 9,
    // that is, 512-byte sectors.
    if (size != ~(uint64_t) 0)
      return size;
  }
  if (sector_shift)
    *sector_shift = 9;
  return (uint64_t) st.st_size;
}

char *vesk_canonicalize_file_name(const char *path)
{
  char *buf = static_cast<char *>(vesk_malloc(PATH_MAX));
  if (!buf)
    return nullptr;
  if (!realpath(path, buf)) {
    free(buf);
    return nullptr;
  }
  return buf;
}

FILE *vesk_util_fopen(const char *path, const char *mode)
{
  return fopen(path, mode);
}

int vesk_util_is_directory(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int vesk_util_is_regular(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int vesk_util_is_special_file(const char *path)
{
  struct stat st;
  // A path lstat cannot read counts as special, and a symlink is judged by itself, not by its
  // target.
  if (lstat(path, &st) < 0)
    return 1;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int vesk_util_get_mtime(const char *path)
{
  struct stat st;
  // A missing or unreadable file yields mtime 0.
  if (stat(path, &st) < 0)
    return 0;
  // Only the low 32 bits fit the result (see the header).
  return (int) (uint32_t) st.st_mtime;
}

char *vesk_util_make_temporary_file(void)
{
  char *name = temporary_template();
  if (!name)
    return nullptr;
  int fd = mkstemp(name);
  if (fd < 0) {
    vesk_error(vesk_err_io_failure, "cannot make temporary file: %s", strerror(errno));
    free(name);
    return nullptr;
  }
  // Only the name is returned; the empty file stays on disk, and the caller owns both the name and
  // the file.
  close(fd);
  return name;
}

char *vesk_util_make_temporary_dir(void)
{
  char *name = temporary_template();
  if (!name)
    return nullptr;
  if (!mkdtemp(name)) {
    vesk_error(vesk_err_io_failure, "cannot make temporary directory: %s", strerror(errno));
    free(name);
    return nullptr;
  }
  return name;
}

void vesk_millisleep(uint32_t ms)
{
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  // 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = (long) (ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

}  // extern "C"
