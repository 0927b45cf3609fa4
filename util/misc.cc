// Host utility runtime: messages, checked allocation, whole-file helpers and
// the console and module-reference entry points a host program without a
// console offers the libraries.
#include <vesk/util.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {

// Default target of vesk_xputs: sends console text to standard output unchanged.
void write_console(const char *text)
{
  fputs(text, stdout);
}

// Every warning, info and error message goes through here as "program: kind: text." on standard
// error. The flush makes each message appear at once, before a following exit or any later output.
void message(const char *kind, const char *fmt, va_list ap)
{
  fprintf(stderr, "%s: %s: ", program_name, kind);
  vfprintf(stderr, fmt, ap);
  fputs(".\n", stderr);
  fflush(stderr);
}

// Opens in binary mode, so the bytes read match the file size from fseeko/ftello. On failure it
// exits through vesk_util_error, so callers never see null.
FILE *open_or_die(const char *path)
{
  FILE *f = fopen(path, "rb");
  if (!f)
    vesk_util_error("cannot open `%s': %s", path, strerror(errno));
  return f;
}

}  // namespace

extern "C" {

// Prefix of every message; a program's main assigns its own name before anything can fail.
const char *program_name = "vesk";
// Info messages appear only when this is above zero.
int util_verbosity;
void (*vesk_xputs)(const char *text) = write_console;
int vesk_console_messages;
const char *vesk_util_message_origin;

void vesk_util_warn(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  message("warning", fmt, ap);
  va_end(ap);
}

void vesk_util_info(const char *fmt, ...)
{
  if (util_verbosity <= 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  message("info", fmt, ap);
  va_end(ap);
}

// Prints the message, then ends the program with status 1, so a call never returns to its caller.
void vesk_util_error(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  message("error", fmt, ap);
  va_end(ap);
  exit(1);
}

// Returns the characters written, prefix included, or -1 if either write failed. With no origin
// set, the text goes out without a prefix.
int vesk_err_printf(const char *fmt, ...)
{
  // After what went to standard output so far: both streams may go to one
  // file or terminal.
  fflush(stdout);
  int r = 0;
  if (vesk_util_message_origin)
    r = fprintf(stderr, "%s: ", vesk_util_message_origin);
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return r < 0 || n < 0 ? -1 : r + n;
}

// A request for zero bytes becomes one byte, so a successful call never yields null. Running out
// of memory ends the program instead of returning.
void *xmalloc(size_t size)
{
  void *p = malloc(size ? size : 1);
  if (!p)
    vesk_util_error("%s", "out of memory");
  return p;
}

void *xcalloc(size_t count, size_t size)
{
  // Both zero count and zero size are raised to 1, keeping the result non-null.
  void *p = calloc(count ? count : 1, size ? size : 1);
  if (!p)
    vesk_util_error("%s", "out of memory");
  return p;
}

void *xresize(void *block, size_t size)
{
  void *p = realloc(block, size ? size : 1);
  if (!p)
    vesk_util_error("%s", "out of memory");
  return p;
}

char *xstrdup(const char *text)
{
  size_t len = strlen(text) + 1;
  char *p = static_cast<char *>(xmalloc(len));
  memcpy(p, text, len);
  return p;
}

// Returns a buffer that the caller frees. vasprintf reports failure only through a negative
// result, so that result is checked rather than p.
char *xasprintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  char *p = nullptr;
  int r = vasprintf(&p, fmt, ap);
  va_end(ap);
  if (r < 0)
    vesk_util_error("%s", "out of memory");
  return p;
}

void vesk_exit(void)
{
  exit(1);
}

// Milliseconds since the epoch, e.g. tv_sec 2 and tv_usec 345678 give 2000 + 345 = 2345;
// sub-millisecond parts are dropped.
uint64_t vesk_host_time_ms(void)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint64_t) tv.tv_sec * 1000 + (uint64_t) tv.tv_usec / 1000;
}

size_t vesk_util_file_size(const char *path)
{
  FILE *f = open_or_die(path);
  off_t size = -1;
  if (fseeko(f, 0, SEEK_END) == 0)
    size = ftello(f);
  // errno is saved before fclose, which may change it, so the error names the seek or tell
  // failure.
  int saved = errno;
  fclose(f);
  if (size < 0)
    vesk_util_error("cannot open `%s': %s", path, strerror(saved));
  return (size_t) size;
}

// The buffer must hold at least the file's size in bytes. The size is taken from one open and the
// read uses a second one. A short read with no stream error is reported as EIO.
void vesk_util_load_file(const char *path, void *buffer)
{
  vesk_util_info("reading %s", path);
  size_t size = vesk_util_file_size(path);
  FILE *f = open_or_die(path);
  if (fread(buffer, 1, size, f) != size) {
    int saved = ferror(f) ? errno : EIO;
    fclose(f);
    vesk_util_error("cannot read `%s': %s", path, strerror(saved));
  }
  fclose(f);
}

char *vesk_util_read_file(const char *path)
{
  vesk_util_info("reading %s", path);
  size_t size = vesk_util_file_size(path);
  // Exactly the file's bytes, with no terminator added; an empty file still gets a one-byte block
  // from xmalloc. The caller frees the result.
  char *buf = static_cast<char *>(xmalloc(size));
  FILE *f = open_or_die(path);
  if (fread(buf, 1, size, f) != size) {
    int saved = ferror(f) ? errno : EIO;
    fclose(f);
    free(buf);
    vesk_util_error("cannot read `%s': %s", path, strerror(saved));
  }
  fclose(f);
  return buf;
}

char *vesk_util_path_join(const char *dir, const char *name)
{
  // Adds two bytes: one for the separating slash and one for the terminating NUL.
  size_t len = strlen(dir) + strlen(name) + 2;
  char *p = static_cast<char *>(xmalloc(len));
  snprintf(p, len, "%s/%s", dir, name);
  return p;
}

// Seeks to an absolute offset before each write, so blocks can be written out of order.
void vesk_util_write_at(const void *buf, size_t size, off_t offset, FILE *out, const char *name)
{
  vesk_util_info("writing 0x%llx bytes at offset 0x%llx", (unsigned long long) size,
                 (unsigned long long) offset);
  if (fseeko(out, offset, SEEK_SET) != 0)
    vesk_util_error("cannot seek `%s': %s", name, strerror(errno));
  if (fwrite(buf, 1, size, out) != size)
    vesk_util_error("cannot write to `%s': %s", name, strerror(errno));
}

// A null name means the stream is standard output; the message then says so instead of naming a
// file.
void vesk_util_write_all(const void *buf, size_t size, FILE *out, const char *name)
{
  vesk_util_info("writing 0x%llx bytes", (unsigned long long) size);
  if (fwrite(buf, 1, size, out) != size) {
    if (name)
      vesk_util_error("cannot write to `%s': %s", name, strerror(errno));
    vesk_util_error("cannot write to the stdout: %s", strerror(errno));
  }
}

// qsort comparator for an array of string pointers: each argument points to a char pointer, not to
// the characters.
int vesk_util_strptr_compare(const void *a, const void *b)
{
  return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

void vesk_refresh(void)
{
  fflush(stdout);
}

// There is no keyboard in this runtime; -1 means no key is available.
int vesk_getkey(void)
{
  return -1;
}

// Returns the new count, or 0 for a null module.
int vesk_dl_ref(struct vesk_dl *mod)
{
  return mod ? ++mod->ref_count : 0;
}

int vesk_dl_unref(struct vesk_dl *mod)
{
  return mod ? --mod->ref_count : 0;
}

}
