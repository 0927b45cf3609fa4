// XFS: whether the log holds changes not written in place (an image of a
// volume in use, or of one that crashed). The log is never replayed; a
// volume whose log waits to be is read as it stands, and the user is
// warned once (fs/volume_log.h).
//
// The log is a ring of 512-byte basic blocks, written in passes; each pass
// has a cycle number one above the last, and every basic block the log
// writes begins with the cycle of its pass (a record header holds it after
// its magic; the word a data block displaces is kept in its record's
// header). So the blocks from the ring's start up to the head carry the
// current cycle and those after it the one before: the head is where the
// cycle drops, found by a binary search. The last record begins with the
// last header before the head (one that does not end at the head was cut
// short, and replay would end before it), and its header names the tail:
// where replay would start. The log is clean when that record is an
// unmount record (one operation, flagged so), or when the tail meets the
// head.
//
// Every value read from the log is untrusted: a log of no shape the format
// writes cannot be told, and says nothing.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>

#include "xfs_log.h"

#include <algorithm>

namespace vesk::xfs {

namespace {

using vesk_fs_internal::log_state;

// Where the superblock (big-endian) places the log and the geometry that
// addresses it.
constexpr size_t sb_logstart = 48;
constexpr size_t sb_agblocks = 84;
constexpr size_t sb_logblocks = 96;
constexpr size_t sb_blocklog = 120;
constexpr size_t sb_agblklog = 124;
constexpr size_t sb_read = 224;

constexpr size_t bb_size = 512;

// Record header.
constexpr size_t rh_magic = 0;
constexpr size_t rh_cycle = 4;
constexpr size_t rh_version = 8;
constexpr size_t rh_len = 12;
constexpr size_t rh_lsn = 16;
constexpr size_t rh_tail_lsn = 24;
constexpr size_t rh_num_logops = 40;
constexpr size_t rh_size = 320;
static_assert(rh_size + 4 <= bb_size);
constexpr uint32_t record_magic = 0xFEEDBABE;
constexpr uint32_t version_1 = 1;
constexpr uint32_t version_2 = 2;
// A header block keeps the displaced words of this many bytes of its
// record; larger records (version 2) have further header blocks.
constexpr uint32_t header_span = 32 * 1024;
constexpr uint32_t max_record = 256 * 1024;
// A record's header blocks and data, at most: the last header lies no
// further before the head.
constexpr uint64_t max_record_bbs = max_record / header_span + max_record / bb_size;

// Records written at once, each of which may not have reached the disk
// whole when a copy was taken (a log writes from eight buffers).
constexpr unsigned max_cut_records = 8;

// Operation header, at the start of a record's data.
constexpr size_t op_flags = 9;
constexpr uint8_t op_unmount = 0x20;

struct log_reading {
  uint64_t bbs;
  log_reader read;
  void *data;
  uint8_t block[bb_size];

  bool load(uint64_t bb) { return read(data, bb % bbs, block); }
  bool is_header() const { return vesk_be32(block + rh_magic) == record_magic; }
  // The cycle a block was written in.
  bool cycle(uint64_t bb, uint32_t *c)
  {
    if (!load(bb))
      return false;
    *c = vesk_be32(block + (is_header() ? rh_cycle : 0));
    return true;
  }
};

// The head: the first block of the last pass's cycle, where the current
// pass stopped (0: it ended at the ring's end); ~0 when the cycles show no
// head. *current: the cycle of block 0, that of the current pass.
uint64_t find_head(log_reading &r, uint32_t *current)
{
  constexpr uint64_t none = ~0ull;
  uint32_t first, last;
  if (!r.cycle(0, &first) || !r.cycle(r.bbs - 1, &last))
    return none;
  *current = first;
  if (first == last)
    return 0;
  if (first != last + 1)
    return none;
  // Blocks [0, lo] are of cycle `first`, [hi, end) of `last`.
  uint64_t lo = 0, hi = r.bbs - 1;
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint32_t c;
    if (!r.cycle(mid, &c) || (c != first && c != last))
      return none;
    (c == first ? lo : hi) = mid;
  }
  return hi;
}

// The last record before the head, as its header describes it.
struct record {
  uint64_t at;          // its header's block
  uint64_t header_bbs;  // header blocks
  uint64_t after;       // the block after its data
  uint32_t len, ops;
  uint64_t tail;  // where replay would start, a block
};

// Finds the last record header before `head`; false when there is none
// within a record's reach or it is of no shape the format writes.
bool last_record(log_reading &r, uint64_t head, uint32_t current, record *out)
{
  const uint64_t bbs = r.bbs;
  uint64_t at = head;
  bool found = false;
  for (uint64_t k = 0, n = std::min(bbs, max_record_bbs + 1); k < n && !found; k++) {
    at = at == 0 ? bbs - 1 : at - 1;
    if (!r.load(at))
      return false;
    found = r.is_header();
  }
  if (!found) {
    vesk_dprintf("xfs", "log head %llu: no record header before it\n", (unsigned long long) head);
    return false;
  }
  const uint8_t *h = r.block;
  const uint32_t cycle = vesk_be32(h + rh_cycle), version = vesk_be32(h + rh_version);
  const uint32_t len = vesk_be32(h + rh_len), size = vesk_be32(h + rh_size);
  const uint64_t lsn = vesk_be64(h + rh_lsn);
  uint64_t header_bbs = 1;
  if (version == version_2 && size > header_span)
    header_bbs = ((uint64_t) size + header_span - 1) / header_span;
  const uint64_t record_bbs = header_bbs + ((uint64_t) len + bb_size - 1) / bb_size;
  *out = {at, header_bbs, (at + record_bbs) % bbs, len, vesk_be32(h + rh_num_logops),
          (uint32_t) vesk_be64(h + rh_tail_lsn)};
  // A record of the current pass, or begun in the last one just before
  // the ring's end.
  if ((version != version_1 && version != version_2) || lsn != ((uint64_t) cycle << 32 | at)
      || (cycle != current && cycle + 1 != current) || len > max_record
      || (version == version_2 && size > max_record) || record_bbs >= bbs || out->tail >= bbs) {
    vesk_dprintf("xfs", "log record at %llu: of no known shape\n", (unsigned long long) at);
    return false;
  }
  return true;
}

}  // namespace

log_state log_state_of(uint64_t bbs, log_reader read, void *data)
{
  if (bbs < 2)
    return log_state::clean;
  log_reading r{bbs, read, data, {}};
  uint32_t current = 0;
  uint64_t head = find_head(r, &current);
  if (head == ~0ull) {
    vesk_dprintf("xfs", "log of no known shape: no head\n");
    return log_state::clean;
  }
  if (current == 0) {
    vesk_dprintf("xfs", "log never written\n");
    return log_state::clean;
  }
  // A last record that does not end at the head was cut short (its
  // writes had not all reached the disk; several may be under way): replay
  // would end before it, so the head moves back to its start.
  record last;
  for (unsigned cut = 0;; cut++) {
    if (!last_record(r, head, current, &last))
      return log_state::clean;
    vesk_dprintf("xfs", "log head %llu, last record %llu to %llu (%u operations), tail %llu\n",
                 (unsigned long long) head, (unsigned long long) last.at,
                 (unsigned long long) last.after, last.ops, (unsigned long long) last.tail);
    if (last.after == head)
      break;
    if (cut == max_cut_records)
      return log_state::clean;
    head = last.at;
  }
  if (last.ops == 1 && last.len > op_flags) {
    if (!r.load(last.at + last.header_bbs))
      return log_state::clean;
    if (r.block[op_flags] & op_unmount)
      return log_state::clean;
  }
  return last.tail == head ? log_state::clean : log_state::pending;
}

namespace {

// The state of the volume's own log (internal: on the volume's device).
log_state internal_log_state(struct vesk_disk *disk, const uint8_t *sb)
{
  const uint64_t logstart = vesk_be64(sb + sb_logstart);
  const uint32_t logblocks = vesk_be32(sb + sb_logblocks);
  if (logstart == 0) {
    // Nothing on this device tells whether that log holds changes, nor
    // whether the volume was in use: a warning would name every such
    // volume, clean ones too.
    vesk_dprintf("xfs", "log on another device: whether it holds changes cannot be told\n");
    return log_state::clean;
  }
  // The mount checked the geometry: shifts stay below 64, agblocks is not 0.
  const unsigned agblklog = sb[sb_agblklog], shift = sb[sb_blocklog] - 9u;
  const uint64_t agblocks = vesk_be32(sb + sb_agblocks);
  const uint64_t group = logstart >> agblklog, within = logstart & ((1ull << agblklog) - 1);
  if (logblocks == 0 || group > (UINT64_MAX - within) / agblocks)
    return log_state::clean;
  const uint64_t block = group * agblocks + within;
  const uint64_t bbs = (uint64_t) logblocks << shift;
  if (block > (UINT64_MAX >> shift) || (block << shift) > UINT64_MAX - bbs)
    return log_state::clean;
  struct where {
    struct vesk_disk *disk;
    uint64_t first;
  } w{disk, block << shift};
  auto read = [](void *data, uint64_t bb, uint8_t *buf) {
    auto *w = (where *) data;
    return vesk_disk_read(w->disk, w->first + bb, 0, bb_size, buf) == 0;
  };
  return log_state_of(bbs, read, &w);
}

}  // namespace

void note_log(struct vesk_disk *disk, const uint8_t *sb)
{
  vesk_fs_internal::check_volume_log({"xfs", "log", disk, sb, sb_read},
                                     [=] { return internal_log_state(disk, sb); });
}

}  // namespace vesk::xfs
