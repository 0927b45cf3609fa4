// The error state kept aside (and cleared) while code runs whose own
// failures must not replace it, then put back:
//
//   vesk::saved_error before;
//   before.take();
//   ... try something ...
//   before.restore();
#ifndef VESK_KERN_SAVED_ERROR_H
#define VESK_KERN_SAVED_ERROR_H 1

#include <vesk/err.h>
#include <vesk/str.h>

namespace vesk {

struct saved_error {
  int code = 0;
  char message[VESK_MAX_ERRMSG];

  void take()
  {
    code = vesk_errno;
    vesk_memcpy(message, vesk_errmsg, sizeof message);
    vesk_errno = vesk_err_success;
  }
  void restore() const
  {
    vesk_errno = code;
    vesk_memcpy(vesk_errmsg, message, sizeof message);
  }
};

}  // namespace vesk

#endif
