// Global error state and the ten-entry stack used around probing.
#include <vesk/err.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <cstdarg>

namespace {
const char *identity(const char *text) { return text; }
}

extern "C" {

int vesk_errno;
char vesk_errmsg[VESK_MAX_ERRMSG];
int vesk_err_printed_errors;
int vesk_err_printed_code;
struct vesk_error_stack_item vesk_error_stack_items[VESK_ERROR_STACK_SIZE];
int vesk_error_stack_pos;
int vesk_error_stack_assert;
vesk_gettext_fn vesk_gettext = identity;

int vesk_error(vesk_err_code code, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vesk_errno = code;
  vesk_vsnprintf(vesk_errmsg, sizeof vesk_errmsg, fmt, ap);
  va_end(ap);
  return code;
}

void vesk_error_push(void)
{
  if (vesk_error_stack_pos < VESK_ERROR_STACK_SIZE) {
    vesk_error_stack_item &item = vesk_error_stack_items[vesk_error_stack_pos++];
    item.code = vesk_errno;
    vesk_memcpy(item.message, vesk_errmsg, sizeof item.message);
  } else {
    vesk_error_stack_assert = 1;
  }
  vesk_errno = vesk_err_success;
}

int vesk_error_pop(void)
{
  if (vesk_error_stack_pos == 0) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  const vesk_error_stack_item &item = vesk_error_stack_items[--vesk_error_stack_pos];
  vesk_errno = item.code;
  vesk_memcpy(vesk_errmsg, item.message, sizeof vesk_errmsg);
  return 1;
}

void vesk_print_error(void)
{
  do {
    if (vesk_errno != vesk_err_success) {
      vesk_err_printf("error: %s.\n", vesk_errmsg);
      vesk_err_printed_errors++;
      vesk_err_printed_code = vesk_errno;
    }
  } while (vesk_error_pop());
  if (vesk_error_stack_assert) {
    vesk_err_printf("assert: error stack overflow detected!\n");
    vesk_error_stack_assert = 0;
  }
}

void vesk_fatal(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vesk_vprintf(fmt, ap);
  va_end(ap);
  vesk_refresh();
  vesk_printf("\nAborted.");
  vesk_printf(" Press any key to exit.");
  (void) vesk_getkey();
  vesk_exit();
}

void vesk_bad_type_cast_real(int line, const char *file)
{
  vesk_fatal("error:%s:%u: bad type cast between incompatible vesk types", file, (unsigned) line);
}

}
