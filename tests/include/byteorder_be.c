/* The byte-order checks as a freestanding AArch64 program, built big-endian
   and run under qemu-aarch64_be by the test suite: the exit status is the
   number of the first wrong check. */
#include "byteorder_check.h"

static void exit_with(long status)
{
  register long number __asm__("x8") = 93; /* exit */
  register long arg __asm__("x0") = status;
  __asm__ volatile("svc 0" : "+r"(arg) : "r"(number) : "memory");
  for (;;) {
  }
}

void _start(void)
{
  exit_with(vesk_byteorder_check());
}
