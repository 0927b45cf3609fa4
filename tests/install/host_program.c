/* A host program outside the tree, in C: built against an installed vesk
   with pkg-config (vesk-host, which brings vesk-mods and vesk-kern), it
   runs a script line, if given (`cryptomount -a` reads each passphrase as
   a line of standard input), and then prints one file.
   Arguments: IMAGE FILE [SCRIPT]. */
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/host.h>
#include <vesk/script.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <stdio.h>

/* The libraries' console: talk with the user (a passphrase prompt, an
   unlock's progress) to standard error, results to standard output. */
static void console(const char *text)
{
  fputs(text, vesk_console_messages > 0 ? stderr : stdout);
}

int main(int argc, char **argv)
{
  program_name = "vesk-example";
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s IMAGE FILE [SCRIPT]\n", argv[0]);
    return 2;
  }
  if (vesk_hostdisk_attach("hd0", argv[1], 0) != 0) {
    vesk_print_error();
    return 1;
  }
  vesk_xputs = console;
  vesk_init_all();
  vesk_script_init();

  int status = 0;
  if (argc == 4)
    status = vesk_executor_run_text("SCRIPT", argv[3]);
  struct vesk_file *f = status == 0 ? vesk_file_open(argv[2], 0) : NULL;
  if (f) {
    char buf[4096];
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, buf, sizeof(buf))) > 0)
      fwrite(buf, 1, (size_t) n, stdout);
    status = n < 0;
    vesk_file_close(f);
  } else if (status == 0) {
    status = 1;
  }
  if (status != 0)
    vesk_print_error();

  vesk_script_fini();
  vesk_fini_all();
  vesk_hostdisk_detach_all();
  fflush(stdout);
  return status != 0;
}
