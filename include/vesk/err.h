/* Global error state: one code and one message, a ten-entry stack used
   around probing, printing of pending errors and the fatal stop. */
#ifndef VESK_ERR_H
#define VESK_ERR_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

typedef enum vesk_err_code {
  vesk_err_success = 0,
  vesk_err_module_invalid = 2,
  vesk_err_nomem = 3,
  vesk_err_wrong_type = 4,
  vesk_err_not_found = 5,
  vesk_err_file_read = 6,
  vesk_err_name_syntax = 7,
  vesk_err_no_fs = 8,
  vesk_err_fs_invalid = 9,
  vesk_err_not_number = 10,
  vesk_err_range = 11,
  vesk_err_no_device = 12,
  vesk_err_device_unusable = 13,
  vesk_err_read_failed = 14,
  vesk_err_no_command = 16,
  vesk_err_syntax = 17,
  vesk_err_invalid_arg = 18,
  vesk_err_no_partmap = 19,
  vesk_err_os_image = 21,
  vesk_err_unsupported = 24,
  vesk_err_link_depth = 25,
  vesk_err_decompress = 26,
  vesk_err_io_failure = 29,
  vesk_err_denied = 30,
  vesk_err_internal = 38,
  vesk_err_magic = 45
} vesk_err_code;

#define VESK_MAX_ERRMSG 256
#define VESK_ERROR_STACK_SIZE 10

struct vesk_error_stack_item {
  int code;
  char message[VESK_MAX_ERRMSG];
};

extern VESK_EXPORT int vesk_errno;
extern VESK_EXPORT char vesk_errmsg[VESK_MAX_ERRMSG];
extern VESK_EXPORT int vesk_err_printed_errors;
/* The code of the error vesk_print_error printed last (0 before the first):
   a host executor makes it the status of a command that printed errors
   and still returned 0. */
extern VESK_EXPORT int vesk_err_printed_code;
extern VESK_EXPORT struct vesk_error_stack_item vesk_error_stack_items[VESK_ERROR_STACK_SIZE];
extern VESK_EXPORT int vesk_error_stack_pos;
extern VESK_EXPORT int vesk_error_stack_assert;

typedef const char *(*vesk_gettext_fn)(const char *text);
extern VESK_EXPORT vesk_gettext_fn vesk_gettext;

VESK_EXPORT int vesk_error(vesk_err_code code, const char *fmt, ...) VESK_PRINTF(2, 3);
VESK_EXPORT void vesk_error_push(void);
VESK_EXPORT int vesk_error_pop(void);
VESK_EXPORT void vesk_print_error(void);
/* Prints the message and ends the program (through the host's vesk_exit).
   For host programs: nothing in the libraries calls it. */
VESK_EXPORT void vesk_fatal(const char *fmt, ...) VESK_NORETURN VESK_PRINTF(1, 2);
/* The list casts' layout guard: records error 38 naming file and line. */
VESK_EXPORT void vesk_bad_type_cast_real(int line, const char *file);

VESK_END_DECLS

#endif
