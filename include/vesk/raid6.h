/* RAID6 arithmetic: one block of a row of P+Q parity rebuilt over GF(2^8)
   (generator 2, polynomial x^8 + x^4 + x^3 + x^2 + 1). Used by the
   composite-disk rebuild module and the Btrfs driver, each with its own
   member reader (modules library). */
#ifndef VESK_RAID6_H
#define VESK_RAID6_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Layout bit: the Q coefficient of a data member is 2 to the power of its
   member number (set) or of its rank among the data members (clear). */
#define VESK_RAID_LAYOUT_MUL_FROM_POS 4

/* Fills buf with size bytes of member `member` at sector; non-zero (with
   the error state set or not) = failed. */
typedef int (*vesk_raid6_read_t)(void *data, int member, uint64_t sector, char *buf,
                                 uint64_t size);

/* Rebuilds the size-byte block of data member `index` of a row of
   member_count members (at most 256) whose P lies on member p and Q on the
   member after it (wrapping). The data members follow Q, their Q
   coefficients as VESK_RAID_LAYOUT_MUL_FROM_POS in layout says. Every member is read through read
   (data and sector handed on unchanged) into buf, which holds the block
   on success and is undefined after a failure. Up to two unreadable data
   members are tolerated, or one with P. Returns the error state: 0 on
   success; the failing read's code when too many members fail; error 14
   when index is P, Q or no member; error 9 for a member count or P that
   the row cannot have. */
VESK_EXPORT int vesk_raid6_recover_gen(void *data, uint64_t member_count, int index, int p,
                                       char *buf, uint64_t sector, uint64_t size, int layout,
                                       vesk_raid6_read_t read);

VESK_END_DECLS

#endif
