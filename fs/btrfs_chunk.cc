// Btrfs volume and chunk map: the newest superblock copy, the checksums of
// the superblock and the tree nodes, the other members of a multi-device
// volume (found by scanning the devices for the same file-system UUID),
// logical addresses mapped to member devices through the system chunk
// array and the chunk tree for every allocation profile, other copies
// tried when one fails, and RAID5/6 data rebuilt when a member is missing.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/raid6.h>
#include <vesk/str.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"
#include "../lib/xxhash64.h"

#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

namespace vesk::btrfs {

bool debug_lines;

namespace {

constexpr uint64_t profile_raid0 = 0x8;
constexpr uint64_t profile_raid1 = 0x10;
constexpr uint64_t profile_dup = 0x20;
constexpr uint64_t profile_raid10 = 0x40;
constexpr uint64_t profile_raid5 = 0x80;
constexpr uint64_t profile_raid6 = 0x100;
constexpr uint64_t profile_raid1c3 = 0x200;
constexpr uint64_t profile_raid1c4 = 0x400;

// A RAID5/6 rebuild holds the run of every stripe of its row: at most
// this much in all.
constexpr uint64_t max_rebuild_bytes = 4 * 1024 * 1024;

constexpr const char missing_member[] =
    "couldn't find a necessary member device of multi-device filesystem";

// Checksums -------------------------------------------------------------

const char *const checksum_names[] = {"crc32c", "xxhash64", "sha256", "blake2b"};

// The digests of the crypto registry behind the long checksum types.
const char *digest_name(uint16_t type)
{
  return type == csum_sha256 ? "SHA256" : "BLAKE2B_256";
}

void compute_checksum(const checksum_kind &c, const uint8_t *data, size_t len, uint8_t *out)
{
  switch (c.type) {
  case csum_crc32c:
    vesk_put_le32(out, vesk_getcrc32c(0, data, (int32_t) len));
    break;
  case csum_xxhash64:
    vesk_put_le64(out, vesk::xxhash64::digest(data, len));
    break;
  default:
    // checksum_of took only a digest the one-shot hash runs.
    (void) vesk_crypto_hash(c.digest, out, data, len);
    break;
  }
}

// Short checksums are numbers stored little-endian, shown as such; long
// ones are shown byte by byte.
void show_checksum(const checksum_kind &c, const uint8_t *value, char *out)
{
  if (c.size == 4) {
    vesk_snprintf(out, 2 * csum_room + 3, "0x%08x", vesk_le32(value));
  } else if (c.size == 8) {
    vesk_snprintf(out, 2 * csum_room + 3, "0x%016llx", ull(vesk_le64(value)));
  } else {
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < c.size; i++) {
      out[2 * i] = hex[value[i] >> 4];
      out[2 * i + 1] = hex[value[i] & 15];
    }
    out[2 * c.size] = '\0';
  }
}

// Blocks found sound, across operations (see known_sound): one slot per
// fingerprint's low bits, the newest kept.
constexpr size_t sound_slots = 8192;
sound_mark sound_marks[sound_slots];

// Whether a superblock copy may be used: it matches its checksum, or it
// declares one that cannot be verified here.
int check_superblock(const uint8_t *copy, unsigned i)
{
  const char *why;
  checksum_kind c = checksum_of(copy, &why);
  if (c.size == 0)
    return vesk_err_success;
  static const char key[] = "superblock";
  static const uint64_t seed = seed_of(key, sizeof key);
  sound_mark mark = mark_of(copy, sb_block, seed);
  if (known_sound(mark))
    return vesk_err_success;
  checksum_texts shown;
  if (checksum_matches(c, copy, sb_block, &shown)) {
    remember_sound(mark);
    return vesk_err_success;
  }
  return vesk_corrupt("Btrfs superblock copy %u at 0x%llx: %s checksum %s stored, %s computed", i,
                      ull(sb_sectors[i] << 9), shown.type, shown.stored, shown.computed);
}

// Member devices -------------------------------------------------------

struct scan_ctx {
  const uint8_t *fsid;
  uint64_t id;
  vesk_device *found;
};

int scan_device(const char *name, void *data)
{
  auto *s = (scan_ctx *) data;
  vesk_device *dev = vesk_device_open(name);
  if (!dev) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  if (!dev->disk) {
    vesk_device_close(dev);
    return 0;
  }
  uint8_t sb[sb_size];
  int err = read_superblock(dev->disk, sb);
  if (err == vesk_err_success && vesk_memcmp(sb + sb_fsid, s->fsid, 16) == 0
      && vesk_le64(sb + sb_devid) == s->id) {
    s->found = dev;
    return 1;
  }
  if (err && err != vesk_err_fs_invalid)
    vesk_print_error();
  vesk_errno = vesk_err_success;
  vesk_device_close(dev);
  return 0;
}

// The device with this id: the mounted one, one found before, or one the
// scan finds now. A member looked for and not found is remembered, so the
// scan runs once per missing id and operation.
vesk_device *find_device(mount_ctx *m, uint64_t id)
{
  for (size_t i = 0; i < m->ndevices; i++)
    if (m->devices[i].id == id)
      return m->devices[i].device;
  scan_ctx s{m->sb + sb_fsid, id, nullptr};
  vesk_device_iterate(scan_device, &s);
  vesk_errno = vesk_err_success;
  if (m->ndevices == m->devices_room) {
    size_t room = 2 * m->ndevices + 1;
    auto *grown = (device_entry *) vesk_realloc(m->devices, room * sizeof(device_entry));
    if (!grown) {
      if (s.found)
        vesk_device_close(s.found);
      return nullptr;
    }
    m->devices = grown;
    m->devices_room = room;
  }
  m->devices[m->ndevices++] = {id, s.found};
  return s.found;
}

// Chunk map -------------------------------------------------------------

struct chunk_ref {
  uint64_t start;
  const uint8_t *item;
  uint32_t size;  // bytes of the item (chunk item and stripes)

  uint64_t length() const { return vesk_le64(item + chunk_length); }
  uint64_t type() const { return vesk_le64(item + chunk_type); }
  uint16_t raw_stripes() const { return vesk_le16(item + chunk_num_stripes); }
  uint16_t raw_sub() const { return vesk_le16(item + chunk_sub_stripes); }
  uint64_t raw_stripe_len() const { return vesk_le64(item + chunk_stripe_len); }
  void debug_line() const
  {
    btrfs_debug("chunk 0x%llx+0x%llx (%d stripes (%d substripes) of %llx)\n",
                ull(start), ull(length()), raw_stripes(), raw_sub(), ull(raw_stripe_len()));
  }
};

// Checks one chunk entry: its stripes lie inside what holds it.
bool chunk_fits(const uint8_t *item, uint64_t room)
{
  if (room < chunk_item_size)
    return false;
  uint16_t n = vesk_le16(item + chunk_num_stripes);
  return chunk_item_size + (uint64_t) (n ? n : 1) * stripe_size <= room;
}

// The chunk of the system chunk array that holds the address: 1 with it,
// 0 when none does, or a negative error code.
int find_system_chunk(const mount_ctx *m, uint64_t addr, chunk_ref *out)
{
  const uint8_t *array = m->sb + sb_sys_chunks;
  size_t pos = 0;
  while (pos < sb_sys_chunks_len - key_size) {
    key k = read_key(array + pos);
    if (k.type != type_chunk_item)
      break;
    const uint8_t *item = array + pos + key_size;
    size_t room = sb_sys_chunks_len - pos - key_size;
    size_t entry = room < chunk_item_size
                       ? chunk_item_size
                       : chunk_item_size + (size_t) vesk_le16(item + chunk_num_stripes) * stripe_size;
    if (entry > room || !chunk_fits(item, room))
      return -vesk_corrupt_value("end", pos + key_size + entry, sb_sys_chunks_len,
                                 "Btrfs system chunk at 0x%llx runs past the system chunk array",
                                 ull(k.offset));
    uint64_t length = vesk_le64(item + chunk_length);
    btrfs_debug("%llx %llx \n", ull(k.offset), ull(length));
    if (addr >= k.offset && addr - k.offset < length) {
      *out = {k.offset, item, (uint32_t) entry};
      return 1;
    }
    pos += key_size + entry;
  }
  return 0;
}

// The chunk that holds the logical address: from the system chunk array,
// from the chunks already looked up, or from the chunk tree.
int find_chunk(mount_ctx *m, uint64_t addr, int depth, chunk_ref *out)
{
  int r = find_system_chunk(m, addr, out);
  if (r != 0)
    return r < 0 ? -r : vesk_err_success;
  for (auto &c : m->chunks)
    if (c.item && addr >= c.start && addr - c.start < c.length) {
      *out = {c.start, c.item, c.size};
      return vesk_err_success;
    }

  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{first_chunk_tree_objectid, type_chunk_item, addr}, chunk_tree(m), path,
                  &found, &data, &size, depth))
    return vesk_errno;
  if (!data || found.type != type_chunk_item || found.offset > addr)
    return vesk_corrupt("couldn't find the chunk descriptor");
  if (!chunk_fits(data, size)) {
    unsigned room = size < chunk_item_size ? 0 : (unsigned) ((size - chunk_item_size) / stripe_size);
    return vesk_corrupt_value("stripes", vesk_le16(data + chunk_num_stripes), room,
                              "Btrfs chunk item at 0x%llx of %u bytes is too short for its stripes",
                              ull(found.offset), size);
  }
  auto *copy = (uint8_t *) vesk_malloc(size);
  if (!copy)
    return vesk_errno;
  vesk_memcpy(copy, data, size);
  cached_chunk &slot = m->chunks[m->next_chunk_slot];
  m->next_chunk_slot = (m->next_chunk_slot + 1) % chunk_cache_slots;
  vesk_free(slot.item);
  slot = {found.offset, vesk_le64(data + chunk_length), size, copy};
  *out = {slot.start, slot.item, slot.size};
  return vesk_err_success;
}

// Where a logical address lies in its chunk: stripe k, the offset in it,
// the bytes that stay in it, and the stripes after k with the same bytes.
struct stripe_map {
  unsigned n = 0;  // stripes of the chunk
  unsigned k = 0;
  unsigned copies = 1;
  unsigned parities = 0;  // RAID5/6: 1 or 2
  unsigned parity_pos = 0;
  uint64_t offset = 0;
  uint64_t run = 0;
};

// Maps byte `off` of the chunk by its profile.
int map_address(const chunk_ref &c, uint64_t off, stripe_map *s)
{
  const unsigned n = c.raw_stripes() ? c.raw_stripes() : 1;
  const uint64_t stripe_len = c.raw_stripe_len() ? c.raw_stripe_len() : 512;
  const uint64_t type = c.type();
  s->n = n;
  switch (type & ~(uint64_t) 7) {
  case 0: {
    btrfs_debug("single\n");
    uint64_t each = c.length() / n;
    if (each == 0)
      each = 512;
    uint64_t index = off / each;
    if (index >= n)
      return vesk_corrupt("Btrfs chunk at 0x%llx: stripe %llu of %u", ull(c.start), ull(index), n);
    s->k = (unsigned) index;
    s->offset = off % each;
    s->run = each - s->offset;
    return vesk_err_success;
  }
  case profile_raid0: {
    btrfs_debug("RAID0\n");
    uint64_t row = off / stripe_len, low = off % stripe_len;
    s->k = (unsigned) (row % n);
    s->offset = (row / n) * stripe_len + low;
    s->run = stripe_len - low;
    return vesk_err_success;
  }
  case profile_raid1:
  case profile_dup:
  case profile_raid1c3:
  case profile_raid1c4:
    s->copies = type & profile_raid1c4 ? 4 : type & profile_raid1c3 ? 3 : 2;
    btrfs_debug("RAID1 (copies: %d)\n", s->copies);
    s->k = 0;
    s->offset = off;
    s->run = c.length() - off;
    return vesk_err_success;
  case profile_raid10: {
    unsigned sub = c.raw_sub() ? c.raw_sub() : 1;
    unsigned groups = n / sub ? n / sub : 1;
    uint64_t row = off / stripe_len, low = off % stripe_len;
    s->k = (unsigned) (row % groups) * sub;
    s->offset = (row / groups) * stripe_len + low;
    s->run = stripe_len - low;
    s->copies = sub;
    return vesk_err_success;
  }
  case profile_raid5:
  case profile_raid6: {
    s->parities = (type & profile_raid5) ? 1 : 2;
    btrfs_debug(s->parities == 1 ? "RAID5\n" : "RAID6\n");
    if (s->parities >= n)
      return vesk_corrupt("invalid RAID5/6: nparities >= nstripes");
    uint64_t row = off / stripe_len, low = off % stripe_len;
    uint64_t data_stripes = n - s->parities;
    uint64_t high = row / data_stripes, d = row % data_stripes;
    s->k = (unsigned) ((high % n + d) % n);
    s->parity_pos = (unsigned) ((high % n + n - s->parities) % n);
    s->offset = high * stripe_len + low;
    // A rebuild holds the run of every stripe.
    uint64_t most = max_rebuild_bytes / n;
    s->run = stripe_len - low < most ? stripe_len - low : most;
    return vesk_err_success;
  }
  default:
    btrfs_debug("unsupported RAID\n");
    return vesk_error(vesk_err_unsupported, "unsupported RAID flags %llx", ull(type));
  }
}

// Where stripe j of a chunk holds byte `offset` of it: the device id and
// the physical byte.
int stripe_place(const chunk_ref &c, unsigned j, uint64_t offset, uint64_t *devid,
                 uint64_t *phys)
{
  const uint8_t *stripe = c.item + chunk_item_size + (size_t) j * stripe_size;
  uint64_t base = vesk_le64(stripe + stripe_offset);
  *devid = vesk_le64(stripe + stripe_devid);
  *phys = base + offset;
  if (*phys < base)
    return vesk_corrupt("Btrfs stripe %u at 0x%llx + 0x%llx runs past 2^64", j, ull(base),
                        ull(offset));
  return vesk_err_success;
}

// One stripe of a chunk: the device with its id, at the stripe's offset
// plus `offset`. A missing device gives error 14 with the error state clear.
int read_stripe(mount_ctx *m, const chunk_ref &c, unsigned j, uint64_t offset, uint64_t run,
                void *buf)
{
  uint64_t devid, phys;
  if (stripe_place(c, j, offset, &devid, &phys))
    return vesk_errno;
  btrfs_debug("stripe %x maps to 0x%llx\nreading paddr 0x%llx\n", j, ull(phys),
              ull(phys));
  vesk_device *dev = find_device(m, devid);
  if (!dev) {
    btrfs_debug("%s\n", missing_member);
    vesk_errno = vesk_err_success;
    return vesk_err_read_failed;
  }
  return vesk_disk_read(dev->disk, phys >> 9, phys & 511, run, buf);
}

// The stripes of one RAID5/6 row, each read into a buffer of its own.
struct row_read {
  uint8_t *bytes;  // run bytes per stripe
  bool *valid;
  uint64_t run;
  const char *failure;  // the message of the last failed stripe
  char failure_text[VESK_MAX_ERRMSG];
  const uint8_t *stripe(unsigned i) const { return bytes + (size_t) i * run; }
};

// Member reader of the RAID6 rebuild: a stripe the row read holds, or
// error 14 with the error state set, so that a failed read never passes
// for a rebuilt block.
int raid6_read_member(void *data, int member, uint64_t, char *buf, uint64_t size)
{
  auto *r = (const row_read *) data;
  if (!r->valid[member])
    return vesk_error(vesk_err_read_failed, "%s", r->failure);
  vesk_memcpy(buf, r->stripe((unsigned) member), size);
  vesk_errno = vesk_err_success;
  return vesk_err_success;
}

// Stripe s.k of a RAID5/6 row from the whole row: as read when it reads,
// else rebuilt from the others. `without` leaves stripes out as if they
// had failed (a copy whose checksum failed): 1 the stripe itself, 2 the
// stripe and P.
int recover_raid56(mount_ctx *m, const chunk_ref &c, const stripe_map &s, uint8_t *out,
                   unsigned without)
{
  row_read row{};
  row.run = s.run;
  row.failure = missing_member;
  vesk_unique_ptr<uint8_t> bytes((uint8_t *) vesk_calloc(s.n, s.run));
  vesk_unique_ptr<bool> valid((bool *) vesk_zalloc(s.n * sizeof(bool)));
  if (!bytes || !valid)
    return vesk_errno;
  row.bytes = bytes.get();
  row.valid = valid.get();
  unsigned missing = 0;
  for (unsigned i = 0; i < s.n; i++) {
    uint64_t devid, phys;
    if (stripe_place(c, i, s.offset, &devid, &phys))
      return vesk_errno;
    if ((without >= 1 && i == s.k) || (without >= 2 && i == s.parity_pos)) {
      btrfs_debug("stripe %u left out (dev ID %llx)\n", i, ull(devid));
      missing++;
      continue;
    }
    btrfs_debug("reading paddr %llx from stripe ID %llx\n", ull(phys), ull(i));
    vesk_device *dev = find_device(m, devid);
    if (!dev) {
      btrfs_debug("stripe %u FAILED (dev ID %llx)\n", i, ull(devid));
      row.failure = missing_member;
      missing++;
      continue;
    }
    if (vesk_disk_read(dev->disk, phys >> 9, phys & 511, s.run, bytes.get() + (size_t) i * s.run)) {
      btrfs_debug("stripe %u READ FAILED (dev ID %llx)\n", i, ull(devid));
      vesk_strcpy(row.failure_text, vesk_errmsg);
      row.failure = row.failure_text;
      vesk_errno = vesk_err_success;
      missing++;
      continue;
    }
    btrfs_debug("stripe %u OK (dev ID %llx)\n", i, ull(devid));
    row.valid[i] = true;
  }
  const unsigned level = s.parities == 1 ? 5 : 6;
  if (missing > s.parities) {
    btrfs_debug("not enough disks for RAID %u: total %u, missing %u\n", level, s.n,
                missing);
    return vesk_error(vesk_err_read_failed, "%s", row.failure);
  }
  btrfs_debug("enough disks for RAID %u: total %u, missing %u\n", level, s.n,
              missing);
  // The stripe itself, when it read.
  if (row.valid[s.k]) {
    if (missing == 0 && level == 5)
      btrfs_debug("called rebuild_raid5(), but all disks are OK\n");
    vesk_memcpy(out, row.stripe(s.k), s.run);
    return vesk_err_success;
  }
  if (level == 6)
    return vesk_raid6_recover_gen(&row, s.n, (int) s.k, (int) s.parity_pos, (char *) out, 0,
                                  s.run, 0, raid6_read_member);
  // RAID5: the stripe is the XOR of every other one of its row, data and
  // parity alike.
  btrfs_debug("rebuilding RAID 5 stripe #%u\n", s.k);
  bool first = true;
  for (unsigned i = 0; i < s.n; i++) {
    if (!row.valid[i])
      continue;
    if (first)
      vesk_memcpy(out, row.stripe(i), s.run);
    else
      vesk_crypto_xor(out, out, row.stripe(i), s.run);
    first = false;
  }
  return vesk_err_success;
}

// Reads that may take any copy, or just the one named.
constexpr int any_copy = -1;

// One pass over what holds the run: stripe k (rebuilt when it fails to
// read) or its copies in turn, or only the copy `copy`. The error code,
// with the message of the last failure in `message`; the error state is
// left clear.
int read_mapped_once(mount_ctx *m, const chunk_ref &c, const stripe_map &s, uint8_t *buf,
                     char *message, int copy)
{
  int err = vesk_err_success;
  if (s.parities) {
    if (copy <= 0) {
      err = read_stripe(m, c, s.k, s.offset, s.run, buf);
      if (err)
        vesk_strcpy(message, vesk_errno ? vesk_errmsg : missing_member);
      vesk_errno = vesk_err_success;
    }
    if (copy > 0 || (err && copy == any_copy)) {
      err = recover_raid56(m, c, s, buf, copy > 0 ? (unsigned) copy : 0);
      if (err)
        vesk_strcpy(message, vesk_errmsg);
    }
    vesk_errno = vesk_err_success;
    return err;
  }
  unsigned first = copy == any_copy ? 0 : (unsigned) copy;
  unsigned end = copy == any_copy ? s.copies : first + 1;
  for (unsigned j = first; j < end; j++) {
    err = read_stripe(m, c, s.k + j, s.offset, s.run, buf);
    if (!err)
      break;
    vesk_strcpy(message, vesk_errno ? vesk_errmsg : missing_member);
    vesk_errno = vesk_err_success;
  }
  vesk_errno = vesk_err_success;
  return err;
}

// The chunk that holds `addr` and where its bytes from there lie, as one
// run of at most `size` bytes.
int locate_run(mount_ctx *m, uint64_t addr, uint64_t size, int depth, chunk_ref &c, stripe_map &s)
{
  btrfs_debug("searching for laddr %llx\n", ull(addr));
  if (find_chunk(m, addr, depth, &c))
    return vesk_errno;
  uint64_t off = addr - c.start;
  if (off >= c.length()) {
    btrfs_debug("no chunk\n");
    return vesk_corrupt("couldn't find the chunk descriptor");
  }
  unsigned n = c.raw_stripes() ? c.raw_stripes() : 1;
  if (chunk_item_size + (uint64_t) n * stripe_size > c.size)
    return vesk_corrupt("Btrfs chunk at 0x%llx has %u stripes, room for %u", ull(c.start), n,
                        (unsigned) ((c.size - chunk_item_size) / stripe_size));
  c.debug_line();
  if (map_address(c, off, &s))
    return vesk_errno;
  if (s.k + (uint64_t) s.copies > n)
    return vesk_corrupt("Btrfs chunk at 0x%llx: stripe %u of %u", ull(c.start),
                        s.k + s.copies - 1, n);
  if (s.run == 0)
    return vesk_error(vesk_err_internal, "couldn't find the chunk descriptor");
  if (s.run > size)
    s.run = size;
  return vesk_err_success;
}

// Logical reads: any copy, or one (*none when a run has no such copy, or
// when where the bytes lie cannot be told, which no other copy mends: a
// loop over the copies ends there).
int read_copies(mount_ctx *m, uint64_t addr, uint8_t *buf, uint64_t size, int depth, int copy,
                bool *none)
{
  while (size > 0) {
    chunk_ref c{};
    stripe_map s;
    if (int err = locate_run(m, addr, size, depth, c, s)) {
      *none = true;
      return err;
    }
    if (copy != any_copy && (unsigned) copy >= (s.parities ? s.parities + 1 : s.copies)) {
      *none = true;
      return vesk_err_success;
    }

    // Two passes: a member may fail once and read the second time.
    int err = vesk_err_success;
    char message[VESK_MAX_ERRMSG] = "";
    for (int pass = 0; pass < 2; pass++) {
      c.debug_line();
      btrfs_debug("reading laddr 0x%llx\n", ull(addr));
      err = read_mapped_once(m, c, s, buf, message, copy);
      if (!err)
        break;
    }
    if (err)
      return vesk_error((vesk_err_code) err, "%s", message);
    addr += s.run;
    buf += s.run;
    size -= s.run;
  }
  return vesk_err_success;
}

}  // namespace

uint64_t seed_of(const void *key, size_t keylen)
{
  return XXH3_64bits(key, keylen);
}

sound_mark mark_of(const uint8_t *block, size_t len, uint64_t seed)
{
#if defined(__x86_64__) || defined(__i386__)
  // The library's widest vector code the processor has (AVX2, AVX-512).
  XXH128_hash_t h = XXH3_128bits_withSeed_dispatch(block, len, seed);
#else
  XXH128_hash_t h = XXH3_128bits_withSeed(block, len, seed);
#endif
  return {h.low64, h.high64};
}

bool known_sound(const sound_mark &mark)
{
  const sound_mark &kept = sound_marks[mark.low % sound_slots];
  return kept.low == mark.low && kept.high == mark.high;
}

void remember_sound(const sound_mark &mark)
{
  sound_marks[mark.low % sound_slots] = mark;
}

checksum_kind checksum_of(const uint8_t *sb, const char **why)
{
  uint16_t type = vesk_le16(sb + sb_csum_type);
  *why = nullptr;
  switch (type) {
  case csum_crc32c:
    return {type, 4, nullptr};
  case csum_xxhash64:
    return {type, 8, nullptr};
  case csum_sha256:
  case csum_blake2b: {
    const vesk_md_spec *md = vesk_crypto_lookup_md_by_name(digest_name(type));
    if (md && md->mdlen == csum_room && md->contextsize <= VESK_CRYPTO_MAX_MD_CONTEXT)
      return {type, csum_room, md};
    *why = "no such digest is registered";
    return {type, 0, nullptr};
  }
  default:
    *why = "the type is unknown";
    return {type, 0, nullptr};
  }
}

bool checksum_is(const checksum_kind &c, const uint8_t *data, size_t len, const uint8_t *stored,
                 checksum_texts *shown)
{
  uint8_t computed[csum_room];
  compute_checksum(c, data, len, computed);
  if (vesk_memcmp(computed, stored, c.size) == 0)
    return true;
  shown->type = checksum_names[c.type];
  show_checksum(c, stored, shown->stored);
  show_checksum(c, computed, shown->computed);
  return false;
}

void checksum_sectors(const checksum_kind &c, const uint8_t *data, size_t len, size_t count,
                      uint8_t *out)
{
  if (c.type != csum_xxhash64) {
    for (size_t i = 0; i < count; i++)
      compute_checksum(c, data + i * len, len, out + i * c.size);
    return;
  }
  // Eight sectors or more side by side (lib/xxhash64.cc).
  constexpr size_t batch = 64;
  uint64_t sums[batch];
  for (size_t i = 0; i < count; i += batch) {
    size_t n = count - i < batch ? count - i : batch;
    vesk::xxhash64::blocks(data + i * len, len, n, sums);
    for (size_t k = 0; k < n; k++)
      vesk_put_le64(out + (i + k) * 8, sums[k]);
  }
}

bool checksum_matches(const checksum_kind &c, const uint8_t *block, size_t len,
                      checksum_texts *shown)
{
  return checksum_is(c, block + csum_room, len - csum_room, block, shown);
}

namespace {

// The superblocks read last, by the disk (under its write generation) and
// the partition's place they were read from: every operation mounts
// afresh, and `ls -l` makes two operations of every entry (the probe's
// and the open's), each reading and checking every copy again. Kept only
// when every copy read was sound, so a volume read again from its kept
// superblock passes over nothing (and says so in no debug line).
struct kept_superblock {
  vesk::disk_stamp disk;
  uint64_t start = 0;
  uint64_t sectors = 0;
  bool valid = false;
  uint8_t sb[sb_size];
};
constexpr unsigned kept_superblocks = 4;
kept_superblock kept_sb[kept_superblocks];
unsigned next_kept_sb;

kept_superblock *kept_for(const vesk_disk *disk, uint64_t start, uint64_t sectors)
{
  for (kept_superblock &k : kept_sb)
    if (k.valid && k.disk.holds(disk) && k.start == start && k.sectors == sectors)
      return &k;
  return nullptr;
}

}  // namespace

int read_superblock(struct vesk_disk *disk, uint8_t *out)
{
  const uint64_t start = vesk_partition_get_start(disk->partition);
  const uint64_t sectors = vesk_disk_native_sectors(disk);
  if (const kept_superblock *k = kept_for(disk, start, sectors)) {
    vesk_fs_recognised();
    vesk_memcpy(out, k->sb, sb_size);
    return vesk_err_success;
  }
  const vesk::disk_stamp read_under(disk);
  bool passed_over = false;
  uint8_t copy[sb_block];
  uint64_t kept_generation = 0;
  uint64_t last_size = 0;
  bool kept = false;
  unsigned i = 0;
  int err = vesk_err_success;
  for (; i < 4; i++) {
    // Copies past the device size the previous copy records are not read.
    if (i > 0 && last_size / 512 <= sb_sectors[i])
      break;
    err = vesk_disk_read(disk, sb_sectors[i], 0, sb_block, copy);
    if (err)
      break;
    if (vesk_memcmp(copy + sb_magic, btrfs_magic, sizeof btrfs_magic) != 0)
      break;
    if (i == 0)
      vesk_fs_recognised();
    // The first copy must be sound; a later one that is not is passed
    // over (only a newer one is taken, so only a newer one is checked).
    uint64_t generation = vesk_le64(copy + sb_generation);
    bool newer = !kept || generation > kept_generation;
    if ((i == 0 || newer) && check_superblock(copy, i)) {
      if (i == 0)
        return vesk_errno;
      btrfs_debug("%s: passed over\n", vesk_errmsg);
      vesk_errno = vesk_err_success;
      passed_over = true;
      continue;
    }
    if (newer) {
      vesk_memcpy(out, copy, sb_size);
      kept_generation = generation;
      kept = true;
    }
    last_size = vesk_le64(copy + sb_total_bytes);
  }
  if (i == 0 && (err == vesk_err_success || err == vesk_err_range))
    return vesk_corrupt("not a Btrfs filesystem");
  if (err == vesk_err_range) {
    vesk_errno = vesk_err_success;
    err = vesk_err_success;
  }
  if (err == vesk_err_success && kept && !passed_over) {
    kept_superblock &k = kept_sb[next_kept_sb];
    next_kept_sb = (next_kept_sb + 1) % kept_superblocks;
    k.disk = read_under;
    k.start = start;
    k.sectors = sectors;
    vesk_memcpy(k.sb, out, sb_size);
    k.valid = true;
  }
  return err;
}

void close_members(mount_ctx *m)
{
  // The first device is the caller's.
  for (size_t i = 1; i < m->ndevices; i++)
    if (m->devices[i].device)
      vesk_device_close(m->devices[i].device);
  vesk_free(m->devices);
  m->devices = nullptr;
  m->ndevices = 0;
  for (auto &c : m->chunks) {
    vesk_free(c.item);
    c.item = nullptr;
  }
}

int read_logical(mount_ctx *m, uint64_t addr, void *out, uint64_t size, int depth)
{
  bool none = false;
  return read_copies(m, addr, (uint8_t *) out, size, depth, any_copy, &none);
}

int read_logical_copy(mount_ctx *m, uint64_t addr, void *buf, uint64_t size, int depth,
                      unsigned copy, bool *none)
{
  *none = false;
  return read_copies(m, addr, (uint8_t *) buf, size, depth, (int) copy, none);
}

}  // namespace vesk::btrfs
