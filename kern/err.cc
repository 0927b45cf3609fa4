// Global error state and the ten-entry stack used around probing.
#include <vesk/err.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <cstdarg>
#include <cstring>

namespace {
const char *identity(const char *text) { return text; }

// fmt with each "%s" replaced by its argument, into out (size bytes, cut
// as the formatter cuts); false as soon as fmt holds another conversion,
// which the formatter then writes.
bool put_strings(char *out, size_t size, const char *fmt, va_list ap)
{
  const size_t room = size - 1;
  size_t len = 0;
  auto put = [&](const char *text, size_t n) {
    if (n > room - len)
      n = room - len;
    std::memcpy(out + len, text, n);
    len += n;
  };
  for (const char *p = fmt;;) {
    size_t plain = std::strcspn(p, "%");
    put(p, plain);
    p += plain;
    if (!*p)
      break;
    if (p[1] != 's')
      return false;
    const char *arg = va_arg(ap, const char *);
    if (!arg)
      arg = "(null)";
    put(arg, std::strlen(arg));
    p += 2;
  }
  out[len] = '\0';
  return true;
}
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
  vesk_errno = code;
  va_list ap, strings;
  va_start(ap, fmt);
  va_copy(strings, ap);
  // Texts and names are put together without the formatter: the refusals
  // of drivers asked in turn (every disk driver at each device opened:
  // "unknown DISKFILTER device %s") are such texts, and are seldom shown.
  if (!put_strings(vesk_errmsg, sizeof vesk_errmsg, fmt, strings))
    vesk_vsnprintf(vesk_errmsg, sizeof vesk_errmsg, fmt, ap);
  va_end(strings);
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

// The layout guard of the registries' list casts. C++ callers check the
// layout at compile time and never come here; a C caller's record that does
// not begin with the links is not registered (the guard gives no list
// header) and the registration fails with this error: a wrong layout must
// not end the program that links the libraries.
void vesk_bad_type_cast_real(int line, const char *file)
{
  vesk_error(vesk_err_internal, "%s:%u: bad type cast between incompatible vesk types", file,
             (unsigned) line);
}

}
