// vesk-shell: the host tool over the vesk libraries.
#include <vesk/err.h>
#include <vesk/print.h>
#include <vesk/util.h>

#include <cstring>

int main(int argc, char **argv)
{
  program_name = "vesk-shell";
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    vesk_printf("Usage: %s [--help]\n", program_name);
    return 0;
  }
  vesk_printf("%s: the vesk storage stack; %-8s|%05d|%x\n", program_name, "ready", 42, 255);
  return 0;
}
