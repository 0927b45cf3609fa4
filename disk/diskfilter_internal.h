// What the composite-disk layer's two halves share: the registry and
// driver (diskfilter.cc) and the reads of volumes, segments and nodes
// (diskfilter_read.cc). Not installed.
#ifndef VESK_DISK_DISKFILTER_INTERNAL_H
#define VESK_DISK_DISKFILTER_INTERNAL_H 1

#include <vesk/diskfilter.h>

#include <cstddef>
#include <type_traits>

#include "../kern/held_source.h"

// Volumes built on volumes: metadata may describe a cycle (a volume whose
// node is itself, directly or through others, or a member found inside its
// own volume); every walk over that chain stops at this depth.
constexpr int vesk_diskfilter_max_depth = 32;

// A member record as the layer allocates it (vesk_diskfilter_add_pv): the
// record detectors fill, and what the group holds of the member's disk
// once found (kern/held_source.h), which the record's fixed layout has no
// room for.
struct vesk_diskfilter_held_pv {
  vesk_diskfilter_pv pv;
  vesk::held_source held;
};
static_assert(std::is_standard_layout_v<vesk_diskfilter_held_pv>
              && offsetof(vesk_diskfilter_held_pv, pv) == 0);

inline vesk::held_source &vesk_diskfilter_held(vesk_diskfilter_pv *pv)
{
  return reinterpret_cast<vesk_diskfilter_held_pv *>(pv)->held;
}

// A member's disk as the group reads it now: the handle it holds, checked
// (when the group found it itself; a handle set by hand is taken as it
// is). 0, or the failure told as the group's.
inline int vesk_diskfilter_member_check(vesk_diskfilter_pv *pv)
{
  vesk::held_source &held = vesk_diskfilter_held(pv);
  return held.disk() == pv->disk ? held.check() : 0;
}

// Reads count 512-byte sectors at sector of a volume into buf.
[[gnu::visibility("hidden")]] int vesk_diskfilter_volume_read(vesk_diskfilter_lv *lv,
                                                              uint64_t sector, uint64_t count,
                                                              char *buf);

#endif
