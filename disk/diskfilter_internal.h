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
  // The group gave way to one made anew: the member read otherwise than
  // the group was made from, or the disk it held it on read no more while
  // another disk showed it. The number tells which member of a group was
  // found so first; 0 while none was.
  uint64_t gave_way;
};
static_assert(std::is_standard_layout_v<vesk_diskfilter_held_pv>
              && offsetof(vesk_diskfilter_held_pv, pv) == 0);

inline vesk::held_source &vesk_diskfilter_held(vesk_diskfilter_pv *pv)
{
  return reinterpret_cast<vesk_diskfilter_held_pv *>(pv)->held;
}

// How many members made their groups give way (a member read otherwise
// than its group was made from, or was found on another disk): once not
// 0, a read of a volume looks at its group first.
[[gnu::visibility("hidden")]] extern uint64_t vesk_diskfilter_groups_retired;

// A member's disk as the group reads it now: the handle it holds, checked
// (when the group found it itself; a handle set by hand is taken as it
// is). 0, or the failure told as the group's.
inline int vesk_diskfilter_member_check(vesk_diskfilter_pv *pv)
{
  vesk::held_source &held = vesk_diskfilter_held(pv);
  if (held.disk() != pv->disk)
    return 0;
  const int err = held.check();
  if (err && held.changed()) {
    auto *kept = reinterpret_cast<vesk_diskfilter_held_pv *>(pv);
    if (!kept->gave_way)
      kept->gave_way = ++vesk_diskfilter_groups_retired;
  }
  return err;
}

// Whether the member's group gave way (as far as is known: a member not
// read again since its disk changed may still say so).
inline bool vesk_diskfilter_member_retired(vesk_diskfilter_pv *pv)
{
  const auto *held = reinterpret_cast<const vesk_diskfilter_held_pv *>(pv);
  return held->gave_way || held->held.changed();
}

// Reads count 512-byte sectors at sector of a volume into buf.
[[gnu::visibility("hidden")]] int vesk_diskfilter_volume_read(vesk_diskfilter_lv *lv,
                                                              uint64_t sector, uint64_t count,
                                                              char *buf);

#endif
