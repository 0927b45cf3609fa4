// Reads of composite volumes: a volume read is split at its segments, and a
// segment read is handed to the members in runs. Sector numbers and counts
// are 512-byte units.
//
// A request is cut into chunk pieces; each piece is read from its first
// copy on a member that is present (the data member of its row for
// RAID4/5/6, so parity is never read while the data can be), straight into
// its place in the caller's buffer. Pieces that follow one another both on
// a member and in the request (a mirror, a single chunk) make one run, and
// each run is one member read. A run that fails with a code that asks for
// another copy or a rebuild, and a piece with no member present, go piece
// by piece through the copies and the rebuild hooks instead.
#include <vesk/diskfilter.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "diskfilter_internal.h"

extern "C" {
VESK_EXPORT vesk_raid5_recover_func_t vesk_raid5_recover_func;
VESK_EXPORT vesk_raid6_recover_func_t vesk_raid6_recover_func;
}

namespace {

unsigned read_nesting;

int volume_read(vesk_diskfilter_lv *lv, uint64_t sector, uint64_t count, char *buf);

// The sectors of a physical volume's node from `sector` on into the spans
// in turn.
int read_pv_spans(const vesk_diskfilter_node *node, uint64_t sector, const vesk_disk_span *spans,
                  size_t count)
{
  vesk_diskfilter_pv *pv = node->pv;
  if (int err = vesk_diskfilter_member_check(pv))
    return err;
  if (vesk_disk_read_spans(pv->disk, sector + node->start + pv->data_start, spans, count) == 0)
    return 0;
  vesk::held_source &held = vesk_diskfilter_held(pv);
  return held.disk() == pv->disk ? held.fail() : vesk_errno;
}

int read_node(const vesk_diskfilter_node *node, uint64_t sector, uint64_t count, char *buf)
{
  if (node->pv) {
    if (node->pv->disk) {
      const vesk_disk_span whole{buf, (size_t) (count << VESK_DISK_SECTOR_BITS)};
      return read_pv_spans(node, sector, &whole, 1);
    }
    return vesk_error(vesk_err_no_device, "physical volume %s not found",
                      node->pv->name ? node->pv->name : "");
  }
  if (node->lv)
    return volume_read(node->lv, sector + node->start, count, buf);
  return vesk_error(vesk_err_no_device, "unknown node '%s'", node->name ? node->name : "");
}

bool retry_code(int err)
{
  return err == vesk_err_no_device || err == vesk_err_read_failed;
}

void clear_retry_error()
{
  if (retry_code(vesk_errno))
    vesk_errno = vesk_err_success;
}

// Where the copies of a chunk lie in striped sets, mirrors and RAID10: each
// chunk has `near` copies on neighbouring members, and each of those `far`
// copies further on. Steps in sectors.
struct copy_layout {
  uint64_t near = 1, far = 1, far_step = 0, chunk_step = 1;
};

copy_layout copies_of(const vesk_diskfilter_segment *seg)
{
  const uint64_t S = seg->stripe_size;
  copy_layout c;
  if (seg->kind == VESK_DISKFILTER_MIRROR) {
    c.near = seg->node_count;
  } else if (seg->kind == VESK_DISKFILTER_RAID10) {
    c.near = (uint64_t) seg->layout & 0xff;
    c.far = ((uint64_t) seg->layout >> 8) & 0xff;
    if (((uint64_t) seg->layout >> 16) == 0) {
      c.far_step = seg->member_size / (c.far * S);
    } else {
      c.chunk_step = c.far;
      c.far_step = 1;
    }
  }
  c.far_step *= S;
  c.chunk_step *= S;
  return c;
}

// One chunk piece after another, each copy tried in turn (the first of the
// same member and row again for every chunk): the path of pieces whose
// member is missing or failed.
int read_copies(const vesk_diskfilter_segment *seg, uint64_t sector, uint64_t count, char *buf)
{
  const uint64_t S = seg->stripe_size;
  const uint64_t N = seg->node_count;
  const copy_layout geo = copies_of(seg);
  const uint64_t near = geo.near, far = geo.far, far_step = geo.far_step,
                 chunk_step = geo.chunk_step;

  uint64_t chunk = sector / S, off = sector % S;
  uint64_t position = chunk * near;
  uint64_t disk = position % N;
  uint64_t base = (position / N) * chunk_step;

  for (;;) {
    uint64_t piece = S - off < count ? S - off : count;
    int err = vesk_err_success;
    uint64_t a;
    bool done = false;
    for (a = 0; a < near && !done; a++) {
      uint64_t k = disk;
      for (uint64_t j = 0; j < far; j++) {
        clear_retry_error();
        err = read_node(&seg->nodes[k], base + j * far_step + off, piece, buf);
        if (err == 0) {
          done = true;
          break;
        }
        if (!retry_code(err))
          return err;
        // Each far copy lies `near` members further on.
        k = (k + near) % N;
      }
      if (done)
        break;
      if (++disk == N) {
        disk = 0;
        base += chunk_step;
      }
    }
    if (!done)
      return err;
    buf += piece << VESK_DISK_SECTOR_BITS;
    count -= piece;
    if (count == 0)
      return 0;
    off = 0;
    disk += near - a;
    while (disk >= N) {
      disk -= N;
      base += chunk_step;
    }
  }
}

// Member that holds data chunk `d` (0-based within its row) of a RAID5/6
// row whose P parity lies on member p.
uint64_t parity_row_member(const vesk_diskfilter_segment *seg, uint64_t d, uint64_t p,
                           uint64_t P)
{
  const uint64_t N = seg->node_count;
  if (seg->layout & VESK_RAID_LAYOUT_SYMMETRIC_MASK) {
    d += p + P;
  } else {
    uint64_t q = p + P - 1;
    if (q >= N)
      q -= N;
    if (d >= p)
      d += P;
    else if (d >= q)
      d += q + 1;
  }
  while (d >= N)
    d -= N;
  return d;
}

// One chunk piece after another, a piece whose member cannot be read
// rebuilt from the rest of its row.
int read_parity(vesk_diskfilter_segment *seg, uint64_t sector, uint64_t count, char *buf)
{
  const uint64_t S = seg->stripe_size;
  const uint64_t N = seg->node_count;
  const uint64_t P = seg->kind / 3;
  const bool symmetric = seg->kind != VESK_DISKFILTER_RAID4
                         && (seg->layout & VESK_RAID_LAYOUT_SYMMETRIC_MASK);

  uint64_t chunk = sector / S, off = sector % S;
  uint64_t row = chunk / (N - P);
  uint64_t disk = chunk % (N - P);
  uint64_t p;
  if (seg->kind == VESK_DISKFILTER_RAID4) {
    p = N - P;
  } else {
    p = row % N;
    if (!(seg->layout & VESK_RAID_LAYOUT_RIGHT_MASK))
      p = N - 1 - p;
    disk = parity_row_member(seg, disk, p, P);
  }
  uint64_t base = row * S;

  for (;;) {
    uint64_t piece = S - off < count ? S - off : count;
    clear_retry_error();
    int err = read_node(&seg->nodes[disk], base + off, piece, buf);
    if (err) {
      if (!retry_code(err))
        return err;
      vesk_errno = vesk_err_success;
      if (seg->kind == VESK_DISKFILTER_RAID6) {
        if (!vesk_raid6_recover_func)
          return vesk_error(vesk_err_device_unusable, "module `%s' isn't loaded", "raid6rec");
        err = vesk_raid6_recover_func(seg, (int) disk, (int) p, buf, base + off, piece);
      } else {
        if (!vesk_raid5_recover_func)
          return vesk_error(vesk_err_device_unusable, "module `%s' isn't loaded", "raid5rec");
        err = vesk_raid5_recover_func(seg, (int) disk, buf, base + off, piece);
      }
      if (err)
        return err;
    }
    buf += piece << VESK_DISK_SECTOR_BITS;
    count -= piece;
    if (count == 0)
      return 0;
    off = 0;
    disk++;

    bool row_end;
    if (symmetric) {
      if (disk == N)
        disk = 0;
      row_end = disk == p;
    } else {
      if (disk == p)
        disk = p + P;
      row_end = disk >= N;
    }
    if (row_end) {
      base += S;
      if (seg->kind == VESK_DISKFILTER_RAID4) {
        disk = 0;
      } else {
        if (seg->layout & VESK_RAID_LAYOUT_RIGHT_MASK)
          p = p == N - 1 ? 0 : p + 1;
        else
          p = p == 0 ? N - 1 : p - 1;
        // The row's first data chunk, wherever P and Q now lie.
        disk = parity_row_member(seg, 0, p, P);
      }
    }
  }
}

// Reads in runs.

struct chunk_piece {
  uint64_t count;          // sectors
  uint64_t member_sector;  // within `node`
  uint32_t node;
  bool located;            // false: no member present, read piece by piece
};

bool node_present(const vesk_diskfilter_node *node)
{
  return node->pv ? node->pv->disk != nullptr : node->lv != nullptr;
}

// The first copy of chunk piece `pc` (at `off` in chunk `chunk`) on a
// present member, in the order read_copies tries them.
void locate_copy(const vesk_diskfilter_segment *seg, const copy_layout &geo, uint64_t chunk,
                 uint64_t off, chunk_piece &pc)
{
  const uint64_t N = seg->node_count;
  uint64_t position = chunk * geo.near;
  uint64_t disk = position % N;
  uint64_t base = (position / N) * geo.chunk_step;
  for (uint64_t a = 0; a < geo.near; a++) {
    uint64_t k = disk;
    for (uint64_t j = 0; j < geo.far; j++) {
      if (node_present(&seg->nodes[k])) {
        pc.node = (uint32_t) k;
        pc.member_sector = base + j * geo.far_step + off;
        pc.located = true;
        return;
      }
      k = (k + geo.near) % N;
    }
    if (++disk == N) {
      disk = 0;
      base += geo.chunk_step;
    }
  }
}

// The data member of RAID4/5/6 chunk `chunk` and where piece `pc` lies on
// it, when that member is present.
void locate_data(const vesk_diskfilter_segment *seg, uint64_t chunk, uint64_t off,
                 chunk_piece &pc)
{
  const uint64_t N = seg->node_count;
  const uint64_t P = seg->kind / 3;
  uint64_t row = chunk / (N - P);
  uint64_t disk = chunk % (N - P);
  if (seg->kind != VESK_DISKFILTER_RAID4) {
    uint64_t p = row % N;
    if (!(seg->layout & VESK_RAID_LAYOUT_RIGHT_MASK))
      p = N - 1 - p;
    disk = parity_row_member(seg, disk, p, P);
  }
  if (node_present(&seg->nodes[disk])) {
    pc.node = (uint32_t) disk;
    pc.member_sector = row * seg->stripe_size + off;
    pc.located = true;
  }
}

// The chunk piece that starts at segment sector `at`: up to its chunk's
// end, at most `left` sectors, and where it is read from.
chunk_piece piece_at(const vesk_diskfilter_segment *seg, const copy_layout &geo, bool parity,
                     uint64_t at, uint64_t left)
{
  const uint64_t S = seg->stripe_size;
  const uint64_t chunk = at / S, off = at % S;
  chunk_piece pc{};
  pc.count = S - off < left ? S - off : left;
  if (parity)
    locate_data(seg, chunk, off, pc);
  else
    locate_copy(seg, geo, chunk, off, pc);
  return pc;
}

// The longest run one read of a node takes: the member disk's transfer
// limit (times 32 KiB, at least one cache block, as the disk core counts
// it).
uint64_t node_run_limit(const vesk_diskfilter_node *node)
{
  constexpr uint64_t unlimited = (uint64_t) 0x7fff << (15 - VESK_DISK_SECTOR_BITS);
  if (!node->pv || !node->pv->disk)
    return unlimited;
  uint64_t limit = (uint64_t) node->pv->disk->transfer_limit << (15 - VESK_DISK_SECTOR_BITS);
  constexpr uint64_t block = 1ULL << VESK_DISK_CACHE_BITS;
  return limit < block ? block : limit;
}

// The request's sectors from `sector` on, piece by piece through the
// copies or the rebuild hooks.
bool has_parity(const vesk_diskfilter_segment *seg)
{
  return seg->kind == VESK_DISKFILTER_RAID4 || seg->kind == VESK_DISKFILTER_RAID5
         || seg->kind == VESK_DISKFILTER_RAID6;
}

int read_piece_by_piece(vesk_diskfilter_segment *seg, uint64_t sector, uint64_t count, char *buf)
{
  return has_parity(seg) ? read_parity(seg, sector, count, buf)
                         : read_copies(seg, sector, count, buf);
}

// The request's chunk pieces gathered by member: one read of each run of
// a member's pieces that follow one another on the member, however far
// apart they lie in the request (a striped set's member holds a chunk of
// every row, one after the other), each piece straight into its place.
// Only where every piece lies on a present physical volume, in at most
// max_gathered pieces. 1 when read; 0 when the request is left to the read
// in runs (a member missing, a nested volume, a failure that asks for
// another copy or a rebuild; the buffer may hold some of it); -1 on a
// failure.
constexpr size_t max_gathered = 64;

int read_gathered(vesk_diskfilter_segment *seg, const copy_layout &geo, bool parity,
                  uint64_t sector, uint64_t count, char *buf)
{
  struct piece {
    uint32_t node;
    uint8_t next;  // the request's next piece on the same node; n: none
    bool read;
    uint64_t member_sector, count;
    char *buf;
  };
  static_assert(max_gathered <= UINT8_MAX);
  piece pieces[max_gathered];
  // The last piece seen on each node, to chain each node's pieces in the
  // order of the request: a few nodes at most, looked up in order.
  struct last_on {
    uint32_t node;
    uint8_t piece;
  } last[max_gathered];
  size_t n = 0, nodes = 0;
  for (uint64_t at = 0; at < count; n++) {
    if (n == max_gathered)
      return 0;
    const chunk_piece pc = piece_at(seg, geo, parity, sector + at, count - at);
    if (!pc.located || !seg->nodes[pc.node].pv || !seg->nodes[pc.node].pv->disk)
      return 0;
    pieces[n] = {pc.node, max_gathered, false, pc.member_sector, pc.count,
                 buf + (at << VESK_DISK_SECTOR_BITS)};
    size_t k = 0;
    while (k < nodes && last[k].node != pc.node)
      k++;
    if (k == nodes)
      last[nodes++] = {pc.node, (uint8_t) n};
    else
      pieces[last[k].piece].next = (uint8_t) n, last[k].piece = (uint8_t) n;
    at += pc.count;
  }
  for (size_t i = 0; i < n; i++) {
    if (pieces[i].read)
      continue;
    const vesk_diskfilter_node *node = &seg->nodes[pieces[i].node];
    const uint64_t limit = node_run_limit(node);
    vesk_disk_span spans[max_gathered];
    size_t k = 0;
    uint64_t next = pieces[i].member_sector, run = 0;
    for (size_t j = i; j < n; j = pieces[j].next) {
      piece &p = pieces[j];
      if (p.member_sector != next || (k > 0 && run + p.count > limit))
        break;
      spans[k++] = {p.buf, (size_t) (p.count << VESK_DISK_SECTOR_BITS)};
      next += p.count;
      run += p.count;
      p.read = true;
    }
    clear_retry_error();
    if (int err = read_pv_spans(node, pieces[i].member_sector, spans, k))
      return retry_code(err) ? 0 : -1;
  }
  return 1;
}

// The request in order, each chunk piece read by its member straight into
// its place in the caller's buffer: gathered by member where it can be
// (read_gathered), else one member read per run of pieces that follow one
// another both on the member and in the request (a mirror's chunks, a
// single chunk), so no byte is copied a second time; a piece smaller than
// a cache block comes through the member's sector cache, whose block holds
// the member's next chunks for the pieces that follow.
int read_in_runs(vesk_diskfilter_segment *seg, uint64_t sector, uint64_t count, char *buf)
{
  const bool parity = has_parity(seg);
  const copy_layout geo = copies_of(seg);
  if (count > seg->stripe_size && seg->node_count > 1) {
    const int gathered = read_gathered(seg, geo, parity, sector, count, buf);
    if (gathered > 0)
      return 0;
    if (gathered < 0)
      return vesk_errno;
    clear_retry_error();
  }
  chunk_piece next = piece_at(seg, geo, parity, sector, count);
  while (count > 0) {
    const chunk_piece head = next;
    uint64_t run = head.count;
    bool next_known = false;
    int err;
    if (head.located) {
      const vesk_diskfilter_node *node = &seg->nodes[head.node];
      const uint64_t limit = node_run_limit(node);
      while (run < count) {
        next = piece_at(seg, geo, parity, sector + run, count - run);
        next_known = true;
        if (!next.located || next.node != head.node || next.member_sector != head.member_sector + run
            || run + next.count > limit)
          break;
        run += next.count;
        next_known = false;
      }
      clear_retry_error();
      err = read_node(node, head.member_sector, run, buf);
      // A code that asks for another copy or a rebuild: the run again,
      // piece by piece.
      if (err && retry_code(err))
        err = read_piece_by_piece(seg, sector, run, buf);
    } else {
      err = read_piece_by_piece(seg, sector, run, buf);
    }
    if (err)
      return err;
    buf += run << VESK_DISK_SECTOR_BITS;
    count -= run;
    sector += run;
    if (count > 0 && !next_known)
      next = piece_at(seg, geo, parity, sector, count);
  }
  return 0;
}

int segment_read(vesk_diskfilter_segment *seg, uint64_t sector, uint64_t count, char *buf)
{
  switch (seg->kind) {
  case VESK_DISKFILTER_STRIPED:
    if (seg->node_count == 1)
      return read_node(&seg->nodes[0], sector, count, buf);
    [[fallthrough]];
  case VESK_DISKFILTER_MIRROR:
  case VESK_DISKFILTER_RAID10:
  case VESK_DISKFILTER_RAID4:
  case VESK_DISKFILTER_RAID5:
  case VESK_DISKFILTER_RAID6:
    return read_in_runs(seg, sector, count, buf);
  default:
    return vesk_error(vesk_err_unsupported, "unsupported RAID level %d", (int) seg->kind);
  }
}

int volume_read_inner(vesk_diskfilter_lv *lv, uint64_t sector, uint64_t count, char *buf)
{
  if (!lv)
    return vesk_error(vesk_err_no_device, "unknown volume");
  const uint64_t extent_size = lv->vg ? lv->vg->extent_size : 0;
  if (extent_size == 0)
    return vesk_error(vesk_err_read_failed, "invalid volume");
  while (count > 0) {
    uint64_t extent = sector / extent_size;
    vesk_diskfilter_segment *seg = nullptr;
    uint64_t seg_start = 0, seg_end = 0;
    for (uint32_t i = 0; i < lv->segment_count; i++) {
      vesk_diskfilter_segment *s = &lv->segments[i];
      uint64_t last;
      if (s->start_extent <= extent && extent - s->start_extent < s->extent_count
          && !__builtin_mul_overflow(s->start_extent, extent_size, &seg_start)
          && !__builtin_add_overflow(s->start_extent, s->extent_count, &last)
          && !__builtin_mul_overflow(last, extent_size, &seg_end)) {
        seg = s;
        break;
      }
    }
    if (!seg)
      return vesk_error(vesk_err_read_failed, "incorrect segment");
    uint64_t piece = seg_end - sector < count ? seg_end - sector : count;
    int err = segment_read(seg, sector - seg_start, piece, buf);
    if (err)
      return err;
    sector += piece;
    buf += piece << VESK_DISK_SECTOR_BITS;
    count -= piece;
  }
  return 0;
}

int volume_read(vesk_diskfilter_lv *lv, uint64_t sector, uint64_t count, char *buf)
{
  if (read_nesting >= (unsigned) vesk_diskfilter_max_depth)
    return vesk_error(vesk_err_read_failed, "volumes nested too deep");
  read_nesting++;
  int err = volume_read_inner(lv, sector, count, buf);
  read_nesting--;
  return err;
}

}  // namespace

int vesk_diskfilter_volume_read(vesk_diskfilter_lv *lv, uint64_t sector, uint64_t count, char *buf)
{
  return volume_read(lv, sector, count, buf);
}

extern "C" int vesk_diskfilter_read_node(const struct vesk_diskfilter_node *node, uint64_t sector,
                                         uint64_t count, char *buf)
{
  return read_node(node, sector, count, buf);
}
