// What a listing does with an error met on one of its entries: the rule
// shared by the long listing (which opens each entry for its size) and the
// drivers that read each entry's inode for its time.
#ifndef VESK_KERN_ENTRY_ERROR_H
#define VESK_KERN_ENTRY_ERROR_H 1

#include <vesk/err.h>

// Whether an error met reading one entry of a listing (its inode for the
// time, an open for the size) is the entry's own state, which the listing
// shows as a blank and passes over in silence: a link that leads nowhere,
// to a directory or round in a loop, an entry that holds no bytes to read
// (a device node, a FIFO, an index) (4, 5, 25), a form the driver does not
// read (24), a key not given (30). Any other error is a failure of the
// volume or the machine (a failed check or bound, a read past the end of
// the disk, a failed read, memory): the listing goes on and then fails
// with it, so that no damage passes unseen.
inline bool vesk_entry_error_is_damage(int code)
{
  switch (code) {
  case 0:
  case vesk_err_wrong_type:
  case vesk_err_not_found:
  case vesk_err_unsupported:
  case vesk_err_link_depth:
  case vesk_err_denied:
    return false;
  default:
    return true;
  }
}

#endif
