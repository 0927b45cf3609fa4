// What the composite-disk layer's two halves share: the registry and
// driver (diskfilter.cc) and the reads of volumes, segments and nodes
// (diskfilter_read.cc). Not installed.
#ifndef VESK_DISK_DISKFILTER_INTERNAL_H
#define VESK_DISK_DISKFILTER_INTERNAL_H 1

#include <vesk/diskfilter.h>

// Volumes built on volumes: metadata may describe a cycle (a volume whose
// node is itself, directly or through others, or a member found inside its
// own volume); every walk over that chain stops at this depth.
constexpr int vesk_diskfilter_max_depth = 32;

// Reads count 512-byte sectors at sector of a volume into buf.
[[gnu::visibility("hidden")]] int vesk_diskfilter_volume_read(vesk_diskfilter_lv *lv,
                                                              uint64_t sector, uint64_t count,
                                                              char *buf);
// Frees what the reads keep between calls.
[[gnu::visibility("hidden")]] void vesk_diskfilter_read_fini();

#endif
