// What a listing does with an error met on one of its entries: the rule
// shared by the long listing (which opens each entry for its size) and the
// drivers that read each entry's inode for its time; and the error of an
// open of an entry that holds no bytes to read, which every driver gives.
#ifndef VESK_KERN_ENTRY_ERROR_H
#define VESK_KERN_ENTRY_ERROR_H 1

#include <vesk/err.h>
#include <vesk/str.h>

#include "saved_error.h"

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

namespace vesk {

// The first error met on one entry of a listing that is damage (above),
// kept aside while the listing goes on past that entry, and the listing's
// error once it has ended of itself:
//
//   vesk::entry_damage damage;
//   ... an entry fails: damage.note();  (clears the error state)
//   ... after the last entry: damage.report();
struct entry_damage {
  saved_error first;

  // Takes the error state: kept when it is damage and the first.
  void note()
  {
    saved_error e;
    e.take();
    if (vesk_entry_error_is_damage(e.code) && !first.code)
      first = e;
  }
  // The damage kept, unless the listing failed of itself.
  void report() const
  {
    if (vesk_errno == vesk_err_success && first.code)
      first.restore();
  }
};

}  // namespace vesk

// An open whose path leads to something that is no regular file (a
// directory, a device node, a FIFO, a socket): error 4, naming the path
// as "file `...' not found" names it. Every driver refuses so, one
// message for all.
inline int vesk_not_regular_file(const char *path)
{
  return vesk_error(vesk_err_wrong_type, "file `%s' is not a regular file", path);
}

// The same after the words a format spells out for it, which the error
// state holds: "unexpected ino type 0x5: file `/null' is not a regular
// file".
inline int vesk_not_regular_file_after(const char *path)
{
  char words[VESK_MAX_ERRMSG];
  vesk_memcpy(words, vesk_errmsg, sizeof words);
  return vesk_error(vesk_err_wrong_type, "%s: file `%s' is not a regular file", words, path);
}

// Whether the error state holds that refusal (of the last name a path
// leads to, which is there but holds no bytes).
inline bool vesk_error_is_not_regular_file()
{
  static const char tail[] = "' is not a regular file";
  const size_t len = vesk_strlen(vesk_errmsg), n = sizeof tail - 1;
  return vesk_errno == vesk_err_wrong_type && len >= n
         && vesk_strcmp(vesk_errmsg + len - n, tail) == 0;
}

#endif
