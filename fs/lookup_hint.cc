// The lookup resume hint: a few remembered directories, and the search
// that starts at the hint, checks it, and wraps round.
#include "lookup_hint.h"

#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/partition.h>
#include <vesk/str.h>

#include "../kern/saved_error.h"
#include "../lib/hash_slots.h"

namespace vesk_fs_internal {

namespace {

// Directories remembered at once, all drivers together: a path walk
// passes through every parent of the directory being read, and each has
// its own hint. The least recently used one gives way.
constexpr unsigned hint_slots = 16;

struct slot {
  bool valid;
  uint64_t used;  // when last taken or kept
  hint_dir dir;
  hint_entry entry;
};

slot slots[hint_slots];
uint64_t clock;

// The same directory, whatever the generation (a hint of another one
// is found, to be dropped).
bool same_dir(const hint_dir &a, const hint_dir &b)
{
  return a.disk.same_disk(b.disk) && a.partition_start == b.partition_start
         && a.volume == b.volume && a.dir == b.dir
         && vesk_strcmp(a.driver, b.driver) == 0;
}

slot *find(const hint_dir &dir)
{
  for (slot &s : slots)
    if (s.valid && same_dir(s.dir, dir))
      return &s;
  return nullptr;
}

void keep(const hint_dir &dir, const hint_entry &entry)
{
  slot *s = find(dir);
  if (!s) {
    s = &slots[0];
    for (slot &t : slots) {
      if (!t.valid) {
        s = &t;
        break;
      }
      if (t.used < s->used)
        s = &t;
    }
  }
  *s = {true, ++clock, dir, entry};
}

}  // namespace

hint_dir hint_dir_of(const char *driver, const struct vesk_disk *disk, uint64_t volume,
                     uint64_t dir)
{
  return {driver, vesk::disk_stamp(disk), vesk_partition_get_start(disk->partition), volume, dir};
}

uint64_t fingerprint(const void *bytes, size_t len, uint64_t seed)
{
  return vesk_hash_internal::fnv1a(bytes, len, seed);
}

// Resuming: the entries before the hinted one in the stretch the scan
// starts with are passed over (the part from the start covers them); the
// first entry that reaches the hinted one's end must be that entry,
// unchanged, else the hint is stale. From it on every entry is tested,
// the hinted one first: a path walk looks the same parent up again and
// again. Wrapping round: from the start up to the hinted entry, where the
// first part began.
hint_search::step hint_search::meet(const hint_entry &e)
{
  switch (mode_) {
  case mode::whole:
    return step::test;
  case mode::resume:
    if (verified_)
      return step::test;
    if (e.next < target_.next)
      return step::pass;
    if (e.next == target_.next && e.fingerprint == target_.fingerprint) {
      verified_ = true;
      return step::test;
    }
    return step::stop;
  case mode::wrap:
    return e.next >= target_.next ? step::stop : step::test;
  }
  return step::stop;
}

int hinted_scan(const hint_dir &dir,
                int (*scan)(void *ctx, uint64_t from, uint64_t locator, hint_search &search),
                void *ctx)
{
  hint_search s;
  // The scan's result once the search ends: the entry found becomes the
  // directory's hint.
  auto finish = [&](int err) {
    if (s.outcome_ == hint_search::outcome::found)
      keep(dir, s.found_);
    if (s.outcome_ == hint_search::outcome::failed && !err)
      err = vesk_errno;
    return err;
  };

  slot *h = find(dir);
  if (h && !h->dir.disk.holds(dir.disk)) {
    // Written since: the locator may name a place the directory left,
    // whose old bytes still pass for its entries.
    vesk_dprintf(dir.driver,
                 "lookup hint of directory %llu is of an earlier write generation of the "
                 "disk; reading it from the start\n",
                 (unsigned long long) dir.dir);
    h->valid = false;
    h = nullptr;
  }
  if (h) {
    h->used = ++clock;
    const hint_entry target = h->entry;
    vesk_dprintf(dir.driver, "lookup in directory %llu resumes at %llu\n",
                 (unsigned long long) dir.dir, (unsigned long long) target.position);
    s.mode_ = hint_search::mode::resume;
    s.target_ = target;
    int err = scan(ctx, target.position, target.locator, s);
    if (s.outcome_ == hint_search::outcome::found)
      return finish(err);
    if (s.verified_) {
      // The rest of the directory lay after the hint; now the start, up to
      // it. A failure in the part after the hint (of the scan, or of a
      // match) is the search's result only if the part before it ends
      // without the name.
      vesk::saved_error after;
      int after_err = 0;
      if (err || s.outcome_ == hint_search::outcome::failed) {
        after_err = err ? err : vesk_errno;
        after.take();
      }
      s.outcome_ = hint_search::outcome::none;
      s.mode_ = hint_search::mode::wrap;
      err = scan(ctx, 0, 0, s);
      if (s.outcome_ != hint_search::outcome::none || err)
        return finish(err);
      if (after_err)
        after.restore();
      return after_err;
    }
    vesk_dprintf(dir.driver,
                 "lookup hint of directory %llu no longer matches at %llu; reading it from the "
                 "start\n",
                 (unsigned long long) dir.dir, (unsigned long long) target.position);
    // Whatever the stale position gave (an error too) counts for nothing.
    if (slot *stale = find(dir))
      stale->valid = false;
    vesk_errno = vesk_err_success;
    s = hint_search();
  }
  return finish(scan(ctx, 0, 0, s));
}

void forget_hints(const char *driver)
{
  for (slot &s : slots)
    if (!driver || (s.valid && vesk_strcmp(s.dir.driver, driver) == 0))
      s.valid = false;
}

}  // namespace vesk_fs_internal
