// Passphrase input: one line from standard input, with echo (and the
// signal keys) switched off on the controlling terminal while it is typed.
// A host tool whose standard input holds its script takes the line from
// the terminal itself instead: the script's next line is no passphrase.
#include <vesk/err.h>
#include <vesk/password.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <stdio.h>
#include <string.h>
#include <termios.h>

namespace {
bool terminal_only;
}

extern "C" void vesk_password_set_terminal_only(int on) { terminal_only = on != 0; }

extern "C" int vesk_password_get(char buf[], int buf_size)
{
  vesk_refresh();
  memset(buf, 0, buf_size > 0 ? (size_t) buf_size : 0);
  FILE *tty = fopen("/dev/tty", "w+c");
  if (!tty && terminal_only) {
    // The prompt stands on its line unanswered: the error goes below it.
    vesk_xputs("\n");
    vesk_error(vesk_err_invalid_arg, "no terminal, and standard input holds the script");
    return 0;
  }
  if (!tty)
    tty = stdin;
  FILE *in = terminal_only ? tty : stdin;

  struct termios saved, quiet;
  bool changed = false;
  if (tcgetattr(fileno(tty), &saved) == 0) {
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t) (ECHO | ISIG);
    changed = tcsetattr(fileno(tty), TCSANOW, &quiet) == 0;
  }

  char *line = buf_size > 0 ? fgets(buf, buf_size, in) : nullptr;
  if (line) {
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
      buf[--n] = '\0';
  }

  if (changed)
    tcsetattr(fileno(tty), TCSANOW, &saved);
  if (line) {
    vesk_xputs("\n");
    vesk_refresh();
  }
  if (tty != stdin)
    fclose(tty);
  return line ? 1 : 0;
}
