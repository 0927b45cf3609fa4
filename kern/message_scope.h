// Console text that is talk with the user rather than a command's result
// (a passphrase prompt, the progress of an unlock, debug lines): while a
// vesk_message_scope lives, the host's console writer sends what the
// libraries print to its message stream (standard error in vesk-shell).
#ifndef VESK_KERN_MESSAGE_SCOPE_H
#define VESK_KERN_MESSAGE_SCOPE_H 1

#include <vesk/util.h>

class vesk_message_scope {
 public:
  vesk_message_scope() { vesk_console_messages++; }
  ~vesk_message_scope() { vesk_console_messages--; }
  vesk_message_scope(const vesk_message_scope &) = delete;
  vesk_message_scope &operator=(const vesk_message_scope &) = delete;
};

#endif
