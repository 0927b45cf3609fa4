/* Passphrase input of the encrypted-volume backends. */
#ifndef VESK_PASSWORD_H
#define VESK_PASSWORD_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Reads one line from standard input into buf (at most size - 1
   characters, trailing '\n' and '\r' removed), with echo switched off on
   the terminal. 1 when a line was read, 0 at end of input. */
VESK_EXPORT int vesk_password_get(char buf[], int buf_size);

/* For a host program whose standard input holds something else (the
   script it runs): with on non-zero, vesk_password_get reads the line
   from the terminal "/dev/tty", and where there is none returns 0 with
   error 18 set. */
VESK_EXPORT void vesk_password_set_terminal_only(int on);

/* Size of the passphrase buffers of the backends. */
#define VESK_CRYPTODISK_PASSPHRASE_MAX 256

VESK_END_DECLS

#endif
