// The error state kept aside (and cleared) while code runs whose own
// failures must not replace it, then put back:
//
//   vesk::saved_error before;
//   before.take();
//   ... try something ...
//   before.restore();
//
// and the failure of something that lies under a device told as the
// device's own (error_of).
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

// The failure in the error state, told as a failure of `who` (a device,
// "loopback `L'"): its message put after who and ": ", unless it names who
// first already. The code stays; it is returned (a failure that set no
// error is one of input and output).
inline int error_of(const char *who)
{
  saved_error why;
  why.take();
  if (why.code == 0)
    return vesk_error(vesk_err_io_failure, "%s failed", who);
  const size_t len = vesk_strlen(who);
  if (vesk_strncmp(why.message, who, len) == 0) {
    why.restore();
    return why.code;
  }
  return vesk_error((vesk_err_code) why.code, "%s: %s", who, why.message);
}

}  // namespace vesk

#endif
