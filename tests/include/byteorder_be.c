/* The byte-order checks, and the CRC-64 digest whose context is stored in a
   fixed byte order, as a freestanding AArch64 program, built big-endian and
   run under qemu-aarch64_be by the test suite: the exit status is the
   number of the first wrong check. */
#include "byteorder_check.h"
#include "../lib/crc64_check.h"

/* What lib/crc64.cc needs from the rest of the library and the C library. */
void vesk_md_register(struct vesk_md_spec *spec) { (void) spec; }
void vesk_md_unregister(struct vesk_md_spec *spec) { (void) spec; }

void *memset(void *s, int c, size_t n)
{
  unsigned char *p = s;
  while (n--)
    *p++ = (unsigned char) c;
  return s;
}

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
  int status = vesk_byteorder_check();
  if (status == 0)
    status = vesk_crc64_check();
  exit_with(status);
}
