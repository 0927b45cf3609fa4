/* Display helpers for commands and host programs: the one-line summary of a
   device and human-readable sizes. */
#ifndef VESK_NORMAL_H
#define VESK_NORMAL_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

enum vesk_human_size_type {
  VESK_HUMAN_SIZE_NORMAL = 0, /* B, KiB, MiB ... */
  VESK_HUMAN_SIZE_SHORT = 1,  /* "", K, M ... */
  VESK_HUMAN_SIZE_SPEED = 2   /* B/s ...; the value counts hundredths of a byte per second */
};

/* Text in a static buffer, overwritten by the next call. */
VESK_EXPORT const char *vesk_get_human_size(uint64_t value, enum vesk_human_size_type type);

/* Prints the summary of the device `name` (no parentheses); returns the
   current error code. */
VESK_EXPORT int vesk_normal_print_device_info(const char *name);

/* The ls command's module. */
VESK_EXPORT void vesk_ls_init(void);
VESK_EXPORT void vesk_ls_fini(void);

VESK_END_DECLS

#endif
