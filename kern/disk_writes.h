// What the library knows of the disks it writes: a count of its disk
// writes, so that an answer learnt from a disk's bytes (the file-system
// probe's last one) is not trusted after any of them.
#ifndef VESK_KERN_DISK_WRITES_H
#define VESK_KERN_DISK_WRITES_H 1

#include <cstdint>

namespace vesk_kern {
extern uint64_t disk_writes;
}

#endif
