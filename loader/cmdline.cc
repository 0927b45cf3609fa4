// The kernel command line: the `linux` arguments joined into one text that
// the kernel splits again the way a shell would.
#include <vesk/err.h>
#include <vesk/fwkern.h>

#include "linux_loader.h"

namespace {

bool needs_escape(char c)
{
  return c == '"' || c == '\'' || c == '\\';
}

}  // namespace

extern "C" int cmdline_arg_width(const char *arg, int *has_blank)
{
  int width = 0;
  int blank = 0;
  for (const char *p = arg; *p; p++) {
    if (*p == ' ')
      blank = 1;
    width += needs_escape(*p) ? 2 : 1;
  }
  if (blank)
    width += 2;
  if (has_blank)
    *has_blank = blank;
  return width;
}

extern "C" uint32_t cmdline_needed_size(int argc, char **argv)
{
  // Summed wide so that a vector too long for 32 bits cannot wrap to a small
  // size; it saturates instead, and cmdline_build writes no more than it
  // is given room for.
  uint64_t size = 0;
  for (int i = 0; i < argc; i++) {
    size += (uint64_t) cmdline_arg_width(argv[i], nullptr) + 1;
    if (size > UINT32_MAX)
      return UINT32_MAX;
  }
  return size ? (uint32_t) size : 1;
}

extern "C" int cmdline_build(int argc, char **argv, char *buf, uint32_t room, int kind)
{
  // Not even the terminator fits: there is no text to verify.
  if (room == 0)
    return vesk_error(vesk_err_range, "no room for the command line");
  char *p = buf;
  for (int i = 0; i < argc; i++) {
    int has_blank;
    uint64_t width = (uint64_t) cmdline_arg_width(argv[i], &has_blank);
    if (room < width + 1)
      break;
    room -= (uint32_t) width + 1;
    if (has_blank)
      *p++ = '"';
    for (const char *s = argv[i]; *s; s++) {
      if (needs_escape(*s))
        *p++ = '\\';
      *p++ = *s;
    }
    if (has_blank)
      *p++ = '"';
    *p++ = ' ';
  }
  // The last separator becomes the terminator.
  if (p != buf)
    p[-1] = '\0';
  else
    *buf = '\0';
  return vesk_cmdline_verify(buf, kind);
}
