// Name lookups in directories that can only be read in order. A caller
// that opens the entries of a directory one after another in their stored
// order (ls -l does) would make every lookup scan from the start, and the
// whole listing quadratic. So a lookup remembers, per directory, the entry
// where it found its name; the next search in that directory starts at
// that entry and wraps round to the start: each lookup still covers the
// whole directory, a hint only decides where it begins. Hence a resumed
// lookup returns the first match at or after the hinted entry, which
// differs from what a scan from the start returns only where two entries
// of the directory match one name (a damaged directory, or names that
// match without regard to case).
//
// A hint holds the remembered entry's fingerprint (a hash of its on-disk
// record). A resumed search meets that entry first; when it is no longer
// there as it was, the hint is dropped and the directory is read from its
// start, as if there had been none. A few directories are remembered,
// across mounts, as a path walk passes through the parents.
//
// A hint serves only under the write generation of the disk it was made
// under (vesk_disk_generation). The fingerprint guards the hinted entry
// alone: the locator, and the scan's path to the position, name places
// (a cluster, a B-tree node, a block of a chain) that a writer may have
// taken out of the directory since, and whose old bytes, still there,
// would pass for its entries. Once anything was written to the disk or
// under it, or the disk dropped, the next lookup reads from the start.
//
// A driver plugs in with a scan of its own:
//
//   int scan(uint64_t from, uint64_t locator, hint_search &search)
//
// reads entries in stored order from `from` (0: the directory's start, or
// an entry's `position` this scan reported earlier, with the locator
// reported with it) and calls search.visit(entry, match) for each, until
// visit returns true or the directory ends; it returns 0 or an error code
// (error state set). `match` is asked only for entries this search has
// not covered yet: it answers 1 for the name sought (the driver keeps what
// it found), 0 for another, -1 on a failure (error state set). A lookup
// callback then runs hinted_scan(hint_dir_of(...), scan) and returns its
// result with what the match kept.
//
// A position must be one where a scan meets only entries the directory
// still holds. Where writers delete an entry by merging its record into
// the one before it (ext2 does), the deleted record's bytes stay in place:
// such a driver reports the start of the entry's block as its position, so
// a resumed scan follows the block's records as they stand now.
#ifndef VESK_FS_LOOKUP_HINT_H
#define VESK_FS_LOOKUP_HINT_H 1

#include <vesk/disk.h>

#include "../kern/disk_stamp.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vesk_fs_internal {

// A directory of a volume. The volume is told apart by its disk (driver
// and id, with the disk's write generation as the lookup reads it: a hint
// made under another is stale, whatever its fingerprint says), the start
// of its partition, the file-system driver (its name, also the debug
// class of the hint's messages) and whatever the driver knows of it (a
// serial number, a UUID folded to 64 bits); the directory by the driver's
// own id of it (inode number, first cluster or block).
struct hint_dir {
  const char *driver;
  vesk::disk_stamp disk;
  uint64_t partition_start;
  uint64_t volume;
  uint64_t dir;
};

hint_dir hint_dir_of(const char *driver, const struct vesk_disk *disk, uint64_t volume,
                     uint64_t dir);

// One entry as a scan meets it. Positions are the driver's own and must
// grow along the scan: `next` of each entry is above that of the one
// before.
struct hint_entry {
  uint64_t position;     // a scan started here meets this entry first
  uint64_t next;         // just past the entry
  uint64_t fingerprint;  // of its on-disk record (see fingerprint())
  uint64_t locator;      // the driver's own note on reaching `position`
                         // faster (the cluster holding it), handed back
                         // to the scan that resumes there; 0 if none
};

// A 64-bit hash of a record's bytes, to build a fingerprint from (fold
// several pieces by passing the previous result as the seed).
uint64_t fingerprint(const void *bytes, size_t len, uint64_t seed = 0xcbf29ce484222325ULL);

// One search, as the scan feeds it.
class hint_search {
 public:
  // True when the scan is to stop here: the entry is the one sought (or
  // its match failed), or the search needs nothing more from this scan.
  template <typename Match>
  bool visit(const hint_entry &e, Match &&match)
  {
    switch (meet(e)) {
    case step::stop:
      return true;
    case step::pass:
      return false;
    case step::test:
      break;
    }
    int r = match();
    if (r == 0)
      return false;
    if (r > 0)
      found_ = e;
    outcome_ = r > 0 ? outcome::found : outcome::failed;
    return true;
  }

 private:
  friend int hinted_scan(const hint_dir &, int (*)(void *, uint64_t, uint64_t, hint_search &),
                         void *);
  enum class step { pass, test, stop };
  enum class mode { whole, resume, wrap };
  enum class outcome { none, found, failed };

  step meet(const hint_entry &e);

  mode mode_ = mode::whole;
  hint_entry target_{};  // the hinted entry (resume), or the end of the wrap
  bool verified_ = false;
  outcome outcome_ = outcome::none;
  hint_entry found_{};
};

// Runs one lookup over the driver's scan: from the hint when the directory
// has one (and then from the start up to it), else from the start. Returns
// the scan's result; a failure of the part after the hint is reported only
// when the part before it does not find the name, as a search from the
// start would have met it last. Whether the name was found the driver
// knows from its match.
int hinted_scan(const hint_dir &dir, int (*scan)(void *ctx, uint64_t from, uint64_t locator,
                                                 hint_search &search),
                void *ctx);

template <typename Scan>
int hinted_scan(const hint_dir &dir, Scan &&scan)
{
  return hinted_scan(
      dir,
      [](void *ctx, uint64_t from, uint64_t locator, hint_search &search) {
        return (*(std::remove_reference_t<Scan> *) ctx)(from, locator, search);
      },
      (void *) &scan);
}

// Drops the hints of one driver (at its module's fini), or every hint.
void forget_hints(const char *driver = nullptr);

// The rule by which the path walk's listing search matches a name: the
// entry's kind is not "skip", and the name is the same, ignoring ASCII
// case when the kind carries vesk_fshelp_case_blind.
bool listing_name_matches(const char *want, const char *name, int kind);

}  // namespace vesk_fs_internal

#endif
