// The fatal stop, kept for host programs that want it: it prints, waits for
// a key and ends the program through the host's vesk_exit. Nothing in the
// libraries calls it (their failures are the operation's error), and it
// stands alone in this unit so that the check of the libraries' imports
// can tell its one call of vesk_exit from any other.
#include <vesk/err.h>
#include <vesk/print.h>
#include <vesk/util.h>

#include <cstdarg>

extern "C" void vesk_fatal(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vesk_vprintf(fmt, ap);
  va_end(ap);
  vesk_refresh();
  vesk_printf("\nAborted.");
  vesk_printf(" Press any key to exit.");
  (void) vesk_getkey();
  vesk_exit();
}
