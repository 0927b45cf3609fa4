// CBFS, the file archive of boot firmware images, read only: a master
// header found through the image's last four bytes, then a chain of entries
// tagged "LARCHIVE". Every entry is a regular file without a time; the
// archive walker makes directories of names holding '/'. Entries are read
// as stored (compressed ones too). What listings and lookups read of an
// image is kept, so that a later lookup goes straight to the name (see
// archive_lookup.h); nothing else is kept between operations.
#include <vesk/archelp.h>
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "archive_lookup.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Master header, big-endian.
constexpr size_t mh_size = 32;
constexpr size_t mh_magic = 0;
constexpr size_t mh_version = 4;
constexpr size_t mh_rom_size = 8;
constexpr size_t mh_boot_block_size = 12;
constexpr size_t mh_align = 16;
constexpr size_t mh_offset = 20;
static_assert(mh_offset + 4 <= mh_size);
constexpr uint32_t version_1 = 0x31313131;
constexpr uint32_t version_2 = 0x31313132;

// Entry header, big-endian.
constexpr size_t eh_size = 24;
constexpr size_t eh_tag = 0;
constexpr size_t eh_length = 8;
constexpr size_t eh_data_offset = 20;
static_assert(eh_data_offset + 4 == eh_size);
constexpr char entry_tag[8] = {'L', 'A', 'R', 'C', 'H', 'I', 'V', 'E'};

// Regular file, and no time.
constexpr uint32_t entry_mode = VESK_ARCHELP_ATTR_FILE | VESK_ARCHELP_ATTR_NOTIME;

// The archive's first entry is the cursor's origin: positions in the
// notes of lookups count from there.
struct cursor : archive_entry {
  uint64_t end;
  uint64_t align;
};

int read_at(cursor *c, uint64_t at, size_t len, void *buf)
{
  return archive_read(c, at, len, buf);
}

// Checks the end pointer and the master header; the reason for a refusal
// goes to the "cbfs" debug class.
bool locate(struct vesk_disk *disk, cursor *c)
{
  uint64_t sectors = vesk_disk_native_sectors(disk);
  if (sectors == VESK_DISK_SIZE_UNKNOWN || sectors == 0 || sectors > (UINT64_MAX >> 10))
    return false;
  const uint64_t bytes = sectors << 9;
  uint8_t raw[4];
  if (vesk_disk_read(disk, sectors - 1, 508, 4, raw))
    return false;
  int32_t p = (int32_t) vesk_le32(raw);
  if (p < 0 && (uint64_t) -(int64_t) p > bytes) {
    vesk_dprintf("cbfs", "master header pointer %d before the device\n", p);
    return false;
  }
  uint8_t mh[mh_size];
  if (vesk_disk_read(disk, 0, (uint64_t) ((int64_t) bytes + p), mh_size, mh))
    return false;
  uint32_t version = vesk_be32(mh + mh_version), rom_size = vesk_be32(mh + mh_rom_size);
  uint32_t boot = vesk_be32(mh + mh_boot_block_size), align = vesk_be32(mh + mh_align);
  uint32_t offset = vesk_be32(mh + mh_offset);
  if (vesk_memcmp(mh + mh_magic, "ORBC", 4) != 0
      || (version != version_1 && version != version_2))
    return false;
  if (rom_size == 0 || boot >= rom_size || offset >= rom_size
      || (uint32_t) (offset + boot) >= rom_size || align == 0 || (align & (align - 1))) {
    vesk_dprintf("cbfs", "master header: rom %u, boot block %u, offset %u, alignment %u\n",
                 rom_size, boot, offset, align);
    return false;
  }
  c->origin = bytes - (uint32_t) (rom_size - offset);
  c->end = bytes - boot;
  c->align = align;
  if (c->origin >= bytes) {
    vesk_dprintf("cbfs", "a rom of %u bytes does not fit the device\n", rom_size);
    return false;
  }
  if (c->end > bytes)
    c->end = bytes;
  c->next_at = c->origin;
  uint8_t eh[eh_size];
  if (vesk_disk_read(disk, 0, c->origin, eh_size, eh) || vesk_memcmp(eh, entry_tag, 8) != 0)
    return false;
  c->disk = disk;
  return true;
}


// The next entry with a name; nameless ones are passed over.
int find_file(struct vesk_archelp_data *data, char **name, int32_t *, uint32_t *mode)
{
  auto *c = (cursor *) data;
  c->entry_at = c->next_at;
  for (;;) {
    const uint64_t at = c->next_at;
    if (at >= c->end) {
      *mode = VESK_ARCHELP_ATTR_END;
      return vesk_err_success;
    }
    uint8_t eh[eh_size];
    if (read_at(c, at, eh_size, eh))
      return vesk_errno;
    if (vesk_memcmp(eh + eh_tag, entry_tag, sizeof entry_tag) != 0) {
      *mode = VESK_ARCHELP_ATTR_END;
      return vesk_err_success;
    }
    uint32_t length = vesk_be32(eh + eh_length), data_offset = vesk_be32(eh + eh_data_offset);
    // Such an entry would send the walk to the same header again.
    if (length == 0 && data_offset == 0)
      return vesk_corrupt("cbfs entry at %llu has neither data nor name", (unsigned long long) at);
    c->data_size = length;
    *mode = entry_mode;
    uint64_t name_len = data_offset >= eh_size ? data_offset - eh_size : data_offset;
    uint64_t name_at = at + eh_size;
    // The name lies within the archive: no header can ask for more memory
    // than that.
    uint64_t room = name_at < c->end ? c->end - name_at : 0;
    if (name_len > room)
      return vesk_corrupt_value("name length", name_len, room, "cbfs entry at %llu",
                                (unsigned long long) at);
    c->data_at = at + data_offset;
    c->next_at = (c->data_at + c->data_size + c->align - 1) & ~(c->align - 1);
    if (name_len == 0)
      continue;
    auto *text = (char *) vesk_malloc((size_t) name_len + 1);
    if (!text)
      return vesk_errno;
    if (read_at(c, name_at, (size_t) name_len, text)) {
      vesk_free(text);
      return vesk_errno;
    }
    if (text[0] == '\0') {
      vesk_free(text);
      continue;
    }
    text[name_len] = '\0';
    *name = text;
    return vesk_err_success;
  }
}

struct cbfs : archive_shell<cbfs, cursor> {
  static constexpr shell_row row = {nullptr, 0};  // no module references
  static constexpr const char *name = "cbfs";
  static struct vesk_archelp_ops ops;
  // Firmware looks a name up from the first entry and takes the first that
  // matches: a name stored twice is its first copy.
  static constexpr bool last_copy = false;

  static cursor *mount(struct vesk_device *device)
  {
    auto *c = (cursor *) vesk_zalloc(sizeof(cursor));
    if (!c || !device->disk || !locate(device->disk, c)) {
      vesk_free(c);
      vesk_corrupt("not a cbfs filesystem");
      return nullptr;
    }
    vesk_fs_recognised();
    return c;
  }
};

struct vesk_archelp_ops cbfs::ops = {find_file, nullptr, archive_rewind};

struct vesk_fs cbfs_fs = cbfs::record();

}  // namespace

extern "C" VESK_EXPORT void vesk_cbfs_init(void) { cbfs::start(&cbfs_fs); }
extern "C" VESK_EXPORT void vesk_cbfs_fini(void) { cbfs::stop(&cbfs_fs); }
