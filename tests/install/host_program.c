/* A host program outside the tree, in C: built against an installed vesk
   with pkg-config (vesk-host, which brings vesk-mods and vesk-kern), it
   prints one file of a disk image and then runs a script line, if given.
   Arguments: IMAGE FILE [SCRIPT]. */
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/host.h>
#include <vesk/script.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <stdio.h>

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
  vesk_init_all();
  vesk_script_init();

  int status = 1;
  struct vesk_file *f = vesk_file_open(argv[2], 0);
  if (f) {
    char buf[4096];
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, buf, sizeof(buf))) > 0)
      fwrite(buf, 1, (size_t) n, stdout);
    status = n < 0;
    vesk_file_close(f);
  }
  if (status == 0 && argc == 4)
    status = vesk_executor_run_text("SCRIPT", argv[3]);
  if (status != 0)
    vesk_print_error();

  vesk_script_fini();
  vesk_fini_all();
  vesk_hostdisk_detach_all();
  fflush(stdout);
  return status != 0;
}
