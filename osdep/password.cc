// Passphrase input: one line from standard input, with echo (and the
// signal keys) switched off on the controlling terminal while it is typed.
#include <vesk/password.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <stdio.h>
#include <string.h>
#include <termios.h>

extern "C" int vesk_password_get(char buf[], int buf_size)
{
  vesk_refresh();
  FILE *tty = fopen("/dev/tty", "w+c");
  if (!tty)
    tty = stdin;

  struct termios saved, quiet;
  bool changed = false;
  if (tcgetattr(fileno(tty), &saved) == 0) {
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t) (ECHO | ISIG);
    changed = tcsetattr(fileno(tty), TCSANOW, &quiet) == 0;
  }

  memset(buf, 0, buf_size > 0 ? (size_t) buf_size : 0);
  char *line = buf_size > 0 ? fgets(buf, buf_size, stdin) : nullptr;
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
