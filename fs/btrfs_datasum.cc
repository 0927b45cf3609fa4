// Btrfs file data checked against the checksum tree: it holds one checksum
// for every sector of file data (but of files marked nodatasum), in items
// keyed by the logical address of their first sector, each covering the
// sectors that follow as far as its checksums go. A compressed extent's
// checksums cover its stored bytes, which are checked before they are
// decoded. A sector that fails is read again from every other copy the
// profile keeps, as a node is; one that fails on all of them, or that has
// no checksum, is an error, as the kernel's EIO is.
//
// The checksums are looked up once for a run of sectors (up to the end of
// the extent read, within the room of one window), not once per sector,
// and kept in the mount context while the disks keep their write
// generation. Data are read in pieces of 256 KiB, each checked before the
// next is read, and their sectors' checksums computed a batch at a time.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"

namespace vesk::btrfs {

namespace {

// Room for the checksums of one lookup: 32,768 sectors of CRC-32C (128 MiB
// of data at 4 KiB sectors, the most one extent holds), 4,096 of SHA-256.
constexpr size_t sums_room = 128 * 1024;

// Sectors whose checksums are computed before they are compared: small
// enough for the stack, enough for eight side by side.
constexpr size_t sums_batch = 64;

// Data are read and checked a piece at a time, each right after its read
// while its bytes are still in the processor's cache: a caller's read of
// several MiB (a loopback disk's, a whole file's) read whole would have
// left it before its checksums are computed. About the size of a core's
// second-level cache; a multiple of the largest sector.
constexpr uint64_t piece = 256 * 1024;
static_assert(piece % max_sectorsize == 0);

// The disks the volume has opened, as they read now: what the window of
// checksums was read under.
vesk::disks_stamp disks_now(const mount_ctx *m)
{
  vesk::disks_stamp now;
  for (size_t i = 0; i < m->ndevices; i++)
    if (m->devices[i].device)
      now.add(m->devices[i].device->disk);
  return now;
}

// "Btrfs file `PATH' at OFFSET" and, for a compressed extent, where the
// sector lies that the message is about.
void describe(const file_view &f, uint64_t sector, uint64_t addr, data_place at, char *out,
              size_t room)
{
  if (at.compressed)
    vesk_snprintf(out, room, "Btrfs file `%s' at %llu, compressed at 0x%llx", f.path,
                  ull(at.offset), ull(sector));
  else
    vesk_snprintf(out, room, "Btrfs file `%s' at %llu", f.path, ull(at.offset + (sector - addr)));
}

// The checksum tree's root, looked up once per mount.
int sum_root(mount_ctx *m)
{
  if (m->sum_root.addr)
    return vesk_err_success;
  int err = read_root(m, key{csum_tree_objectid, type_root_item, 0}, true, &m->sum_root);
  if (err == vesk_err_not_found)
    return vesk_corrupt("Btrfs volume has no checksum tree");
  return err;
}

// Fills the window with the checksums of the sectors from `sector` on, as
// far as the checksum items run without a gap, up to `end` and the room:
// the number of sectors it holds (0 when no item has one for `sector`),
// or -1 with the error state set.
int64_t load_sums(mount_ctx *m, uint64_t sector, uint64_t end)
{
  m->sums_start = m->sums_end = 0;
  if (sum_root(m))
    return -1;
  if (!m->sums) {
    m->sums = (uint8_t *) vesk_malloc(sums_room);
    if (!m->sums)
      return -1;
  }
  const uint64_t ss = m->sectorsize;
  const unsigned size = m->csum.size;
  uint64_t want = end > sector ? (end - sector + ss - 1) / ss : 1;
  if (want > sums_room / size)
    want = sums_room / size;
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t len;
  if (tree_search(m, key{extent_csum_objectid, type_extent_csum, sector}, m->sum_root, path,
                  &found, &data, &len, 0))
    return -1;
  uint64_t at = sector, have = 0;
  int r = data ? 1 : next_item(m, path, &found, &data, &len);
  for (; r > 0 && have < want; r = next_item(m, path, &found, &data, &len)) {
    if (found.objectid != extent_csum_objectid || found.type != type_extent_csum) {
      if (found.objectid > extent_csum_objectid || found.type > type_extent_csum)
        break;
      continue;  // before the checksum items
    }
    if (found.offset > at)
      break;  // a gap
    // The item covers the sectors from its key on, one per checksum.
    uint64_t count = len / size, skip = (at - found.offset) / ss;
    if ((at - found.offset) % ss || skip >= count)
      continue;  // ends before `at`, or not on its sectors
    uint64_t take = count - skip < want - have ? count - skip : want - have;
    if (take > (UINT64_MAX - at) / ss)
      break;
    vesk_memcpy(m->sums + have * size, data + skip * size, take * size);
    have += take;
    at += take * ss;
  }
  if (r < 0)
    return -1;
  if (have) {
    m->sums_start = sector;
    m->sums_end = at;
    m->sums_under = disks_now(m);
  }
  return (int64_t) have;
}

// The stored checksum of the sector at `sector` and how many sectors from
// it the window holds (their checksums follow): from the window, or from
// the tree.
int sums_at(mount_ctx *m, const file_view &f, uint64_t sector, uint64_t end, uint64_t addr,
            data_place at, const uint8_t **sum, uint64_t *count)
{
  if (m->sums_end <= sector || sector < m->sums_start
      || m->sums_under != disks_now(m)) {
    int64_t n = load_sums(m, sector, end);
    if (n < 0)
      return vesk_errno;
    if (n == 0) {
      char where[VESK_MAX_ERRMSG];
      describe(f, sector, addr, at, where, sizeof where);
      return vesk_corrupt("%s: no checksum of its data at 0x%llx in the checksum tree", where,
                          ull(sector));
    }
  }
  *sum = m->sums + (sector - m->sums_start) / m->sectorsize * m->csum.size;
  *count = (m->sums_end - sector) / m->sectorsize;
  return vesk_err_success;
}

// The sector at `sector` (in buf), whose checksum is not `sum`: the
// mismatch is reported, then the sector is read from the other copies
// until one matches.
int repair_sector(mount_ctx *m, const file_view &f, uint64_t sector, uint8_t *buf,
                  const uint8_t *sum, uint64_t addr, data_place at)
{
  const uint64_t ss = m->sectorsize;
  checksum_texts shown;
  if (checksum_is(m->csum, buf, ss, sum, &shown))
    return vesk_err_success;
  uint8_t stored[csum_room];
  vesk_memcpy(stored, sum, m->csum.size);
  char where[VESK_MAX_ERRMSG];
  describe(f, sector, addr, at, where, sizeof where);
  vesk_corrupt("%s: %s checksum %s stored, %s computed", where, shown.type, shown.stored,
               shown.computed);
  return read_other_copies(m, sector, buf, ss, 0, [&](const uint8_t *copy) {
    checksum_texts again;
    return checksum_is(m->csum, copy, ss, stored, &again)
               ? vesk_err_success
               : vesk_corrupt("%s: another copy fails too", where);
  });
}

// Whole sectors from `first` (count of them) read into buf and checked;
// a sector that fails is read from the other copies. The checksums are
// computed a batch at a time (side by side where the type allows) and
// compared with the stored ones in one go; only a batch that differs is
// looked at sector by sector.
int read_sectors(mount_ctx *m, const file_view &f, uint64_t first, uint8_t *buf, uint64_t count,
                 uint64_t end, uint64_t addr, data_place at)
{
  const uint64_t ss = m->sectorsize;
  const unsigned size = m->csum.size;
  if (read_logical(m, first, buf, count * ss, 0))
    return vesk_errno;
  uint8_t computed[sums_batch * csum_room];
  for (uint64_t i = 0; i < count;) {
    const uint8_t *sums = nullptr;
    uint64_t held = 0;
    if (sums_at(m, f, first + i * ss, end, addr, at, &sums, &held))
      return vesk_errno;
    if (held > count - i)
      held = count - i;
    for (uint64_t done = 0; done < held;) {
      uint64_t batch = held - done < sums_batch ? held - done : sums_batch;
      checksum_sectors(m->csum, buf + i * ss, ss, batch, computed);
      if (vesk_memcmp(computed, sums, batch * size) != 0)
        for (uint64_t k = 0; k < batch; k++)
          if (vesk_memcmp(computed + k * size, sums + k * size, size) != 0
              && repair_sector(m, f, first + (i + k) * ss, buf + (i + k) * ss, sums + k * size,
                               addr, at))
            return vesk_errno;
      sums += batch * size;
      done += batch;
      i += batch;
    }
  }
  return vesk_err_success;
}

}  // namespace

int read_data(mount_ctx *m, const file_view &f, uint64_t addr, uint8_t *buf, uint64_t size,
              uint64_t end, data_place at)
{
  if (!f.sums || !m->csum.size)
    return read_logical(m, addr, buf, size, 0);
  const uint64_t ss = m->sectorsize;
  uint64_t pos = addr;
  while (size > 0) {
    uint64_t sector = pos & ~(ss - 1), skip = pos - sector;
    uint64_t n;
    if (skip || size < ss) {
      // Part of a sector: the whole of it is read and checked.
      if (!m->sector) {
        m->sector = (uint8_t *) vesk_malloc(max_sectorsize);
        if (!m->sector)
          return vesk_errno;
      }
      n = ss - skip < size ? ss - skip : size;
      if (read_sectors(m, f, sector, m->sector, 1, end, addr, at))
        return vesk_errno;
      vesk_memcpy(buf, m->sector + skip, n);
    } else {
      n = size - size % ss;
      if (n > piece)
        n = piece;
      if (read_sectors(m, f, pos, buf, n / ss, end, addr, at))
        return vesk_errno;
    }
    buf += n;
    pos += n;
    size -= n;
  }
  return vesk_err_success;
}

void drop_data_sums(mount_ctx *m)
{
  vesk_free(m->sums);
  vesk_free(m->sector);
  m->sums = m->sector = nullptr;
  m->sums_start = m->sums_end = 0;
}

}  // namespace vesk::btrfs
