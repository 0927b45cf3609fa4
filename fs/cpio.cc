// cpio archives on a device, read only, in four header forms from one
// template: binary in either byte order, "new" portable ASCII (newc, with
// or without checksums: the sum of a file's data is checked when a read
// reaches their end) and "old" portable ASCII (odc). The driver only
// steps from one record to the next; the archive walker makes directories
// of the names and follows links. What listings and lookups read of an
// archive is kept, so that a later lookup goes straight to the name (see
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
#include "../lib/archelp_name.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "fs_limits.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

enum class form { bin_le, bin_be, newc, odc };

// Binary header: 16-bit words; 32-bit values as two words, high one first.
constexpr size_t bin_size = 26;
constexpr size_t bin_ino = 4;
constexpr size_t bin_mode = 6;
constexpr size_t bin_nlink = 12;
constexpr size_t bin_mtime = 16;
constexpr size_t bin_namesize = 20;
constexpr size_t bin_filesize = 22;
static_assert(bin_filesize + 4 == bin_size);

// newc header: 8 hexadecimal digits per field.
constexpr size_t newc_size = 110;
constexpr size_t newc_ino = 6;
constexpr size_t newc_mode = 14;
constexpr size_t newc_nlink = 38;
constexpr size_t newc_mtime = 46;
constexpr size_t newc_filesize = 54;
constexpr size_t newc_devmajor = 62;
constexpr size_t newc_devminor = 70;
constexpr size_t newc_namesize = 94;
constexpr size_t newc_check = 102;
static_assert(newc_check + 8 == newc_size);

// odc header: octal digits, 6 per field but for the times and sizes.
constexpr size_t odc_size = 76;
constexpr size_t odc_mode = 18;
constexpr size_t odc_mtime = 48;
constexpr size_t odc_namesize = 59;
constexpr size_t odc_filesize = 65;
static_assert(odc_filesize + 11 == odc_size);

constexpr char trailer[] = "TRAILER!!!";
constexpr uint32_t trailer_namesize = sizeof trailer;  // its NUL included
constexpr uint32_t mode_type = 0170000;
constexpr uint32_t mode_file = 0100000;

struct cursor : archive_entry {};

// The fields of one header the driver uses.
struct header {
  uint32_t mode;
  uint64_t mtime;
  uint64_t namesize;
  uint64_t filesize;
  // What ties the names of one file with several links (newc).
  uint32_t ino, devmajor, devminor, nlink;
  // newc's crc form ("070702"): the sum of the data's bytes.
  bool crc;
  uint32_t check;
};

uint64_t read_hex(const uint8_t *p)
{
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    unsigned c = p[i], d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * 16 + d;
  }
  return v;
}

uint64_t read_octal(const uint8_t *p, size_t len)
{
  uint64_t v = 0;
  for (size_t i = 0; i < len && p[i] >= '0' && p[i] <= '7'; i++)
    v = v * 8 + (p[i] - '0');
  return v;
}

uint64_t round_up(uint64_t x, uint64_t to) { return (x + to - 1) & ~(to - 1); }

// One header form: its layout, and the walker's operations over it.
template <form F> struct records {
  static constexpr bool binary = F == form::bin_le || F == form::bin_be;
  static constexpr size_t header_size = binary ? bin_size : F == form::newc ? newc_size : odc_size;

  static uint32_t word(const uint8_t *p)
  {
    return F == form::bin_be ? vesk_be16(p) : vesk_le16(p);
  }
  static uint32_t words2(const uint8_t *p) { return word(p) << 16 | word(p + 2); }

  static bool magic_ok(const uint8_t *h)
  {
    switch (F) {
    case form::bin_le: return h[0] == 0xC7 && h[1] == 0x71;
    case form::bin_be: return h[0] == 0x71 && h[1] == 0xC7;
    case form::newc:
      return vesk_memcmp(h, "070701", 6) == 0 || vesk_memcmp(h, "070702", 6) == 0;
    default: return vesk_memcmp(h, "070707", 6) == 0;
    }
  }

  static header parse(const uint8_t *h)
  {
    header r = {};
    if (binary) {
      r.mode = word(h + bin_mode);
      r.mtime = words2(h + bin_mtime);
      r.namesize = word(h + bin_namesize);
      r.filesize = words2(h + bin_filesize);
      r.ino = word(h + bin_ino);
      r.nlink = word(h + bin_nlink);
    } else if (F == form::newc) {
      r.mode = (uint32_t) read_hex(h + newc_mode);
      r.mtime = (uint32_t) read_hex(h + newc_mtime);
      r.namesize = read_hex(h + newc_namesize);
      r.filesize = read_hex(h + newc_filesize);
      r.ino = (uint32_t) read_hex(h + newc_ino);
      r.nlink = (uint32_t) read_hex(h + newc_nlink);
      r.devmajor = (uint32_t) read_hex(h + newc_devmajor);
      r.devminor = (uint32_t) read_hex(h + newc_devminor);
      r.crc = h[5] == '2';
      r.check = (uint32_t) read_hex(h + newc_check);
    } else {
      r.mode = (uint32_t) read_octal(h + odc_mode, 6);
      r.mtime = read_octal(h + odc_mtime, 11);
      r.namesize = read_octal(h + odc_namesize, 6);
      r.filesize = read_octal(h + odc_filesize, 11);
    }
    return r;
  }

  // Where the data of the record at `at` start, and where the next record does.
  static uint64_t data_at(uint64_t at, const header &h)
  {
    if (binary)
      return at + round_up(header_size + h.namesize, 2);
    if (F == form::newc)
      return at + round_up(header_size + h.namesize, 4);
    return at + header_size + h.namesize;
  }
  static uint64_t next_at(uint64_t data, const header &h)
  {
    if (binary)
      return data + round_up(h.filesize, 2);
    if (F == form::newc)
      return data + round_up(h.filesize, 4);
    return data + h.filesize;
  }

  // The header at `at`, whose magic must be there.
  static int read_header(cursor *c, uint64_t at, header *h)
  {
    uint8_t raw[header_size];
    if (archive_read(c, at, header_size, raw))
      return vesk_errno;
    if (!magic_ok(raw))
      return vesk_corrupt("invalid cpio archive");
    *h = parse(raw);
    return vesk_err_success;
  }

  // Whether the archive holds a record at byte 0.
  static bool starts(struct vesk_disk *disk)
  {
    uint8_t raw[header_size];
    return vesk_disk_read(disk, 0, 0, header_size, raw) == vesk_err_success && magic_ok(raw);
  }

  // A new text of `size` bytes read at `at` and a NUL; the bytes must lie
  // on the device, so no header can ask for more memory than the archive
  // holds.
  static char *read_text(cursor *c, uint64_t at, uint64_t size, const char *what)
  {
    uint64_t end = disk_bytes(c->disk);
    if (at > end || size > end - at) {
      vesk_error(vesk_err_range, "cpio %s of %llu bytes at %llu runs past the end of the archive",
                 what, (unsigned long long) size, (unsigned long long) at);
      return nullptr;
    }
    auto *text = (char *) vesk_malloc((size_t) size + 1);
    if (!text)
      return nullptr;
    if (size && archive_read(c, at, (size_t) size, text)) {
      vesk_free(text);
      return nullptr;
    }
    text[size] = '\0';
    return text;
  }

  // Only newc can state such a name size, or a mode that reads as the end
  // mark: either ends the archive, and no name goes with the end.
  static bool ends(const header &h)
  {
    return h.namesize >= 0x80000000u || h.mode == VESK_ARCHELP_ATTR_END;
  }
  static bool may_be_trailer(const header &h)
  {
    return h.filesize == 0 && h.mode == 0 && h.namesize == trailer_namesize;
  }

  // Passes over the records whose names climb above the root with the
  // entry after them: the entry read starts where the cursor stood, so
  // that the next one starts where it ends (archive_lookup.h).
  static int find_file(struct vesk_archelp_data *data, char **name, int32_t *mtime,
                       uint32_t *mode)
  {
    auto *c = (cursor *) data;
    c->entry_at = c->next_at;
    for (;;) {
      const uint64_t at = c->next_at;
      c->share = archive_share::none;
      c->summed = false;
      header h{};
      if (read_header(c, at, &h))
        return vesk_errno;
      c->data_size = h.filesize;
      c->mtime = (int64_t) h.mtime;  // unsigned: 32 bits, 33 in odc's octal
      if (mtime)
        *mtime = (int32_t) h.mtime;
      if (ends(h)) {
        *mode = VESK_ARCHELP_ATTR_END;
        return vesk_err_success;
      }
      // cpio links by inode, never by name (see share_of).
      *mode = h.mode & ~VESK_ARCHELP_ATTR_HARDLINK;
      c->special = unix_mode::is_special(h.mode);
      char *text = read_text(c, at + header_size, h.namesize, "name");
      if (!text)
        return vesk_errno;
      if (may_be_trailer(h) && vesk_memcmp(text, trailer, trailer_namesize) == 0) {
        vesk_free(text);
        *mode = VESK_ARCHELP_ATTR_END;
        return vesk_err_success;
      }
      c->data_at = data_at(at, h);
      c->next_at = next_at(c->data_at, h);
      // A name whose ".." leads above the archive's root (../x.txt) is
      // one cpio -idu writes outside the folder it unpacks into, leaving
      // the entry of the name it would come to in its place (bsdtar -x
      // refuses it): passed over, never read in that entry's place. One
      // whose ".." stays inside (d/../x.txt) is where cpio -idu writes it.
      if (!vesk_archelp_internal::leaves_start(text)) {
        *name = text;
        share_of(c, h);
        // GNU cpio sums the data of regular files only (0 for a link).
        c->summed = h.crc && (h.mode & mode_type) == mode_file;
        c->sum = h.check;
        return vesk_err_success;
      }
      vesk_dprintf("cpio", "cpio entry `%s' at %llu leads above the root: passed over\n", text,
                   (unsigned long long) at);
      vesk_free(text);
    }
  }

  static char *resolve_link(struct vesk_archelp_data *data)
  {
    auto *c = (cursor *) data;
    return read_text(c, c->data_at, c->data_size, "link target");
  }

  // A newc writer stores the data of a file with several names once, with
  // one of its names (GNU cpio with the last, others with the first); the
  // other names have no data of their own, and read those of their file
  // (its inode on its device) as the archive walker says
  // (archive_lookup.h), as unpacking links them: GNU cpio holds such a
  // name back until the file's data come, and bsdtar links it to the next
  // name of the file. Only the names of a file with several links join:
  // cpio -idu and bsdtar -x leave a file of one link that has the same
  // numbers apart. The other forms store the data with every name.
  static void share_of(cursor *c, const header &h)
  {
    if (F != form::newc || h.nlink < 2 || (h.mode & mode_type) != mode_file)
      return;
    c->share = h.filesize ? archive_share::carries : archive_share::borrows;
    c->file[0] = h.ino;
    c->file[1] = (uint64_t) h.devmajor << 32 | h.devminor;
  }
};

// The shell of one header form's driver.
template <form F> struct cpio : archive_shell<cpio<F>, cursor> {
  static constexpr shell_row row = {nullptr, 0};  // no module references
  static const char *const name;
  static const char *const mount_message;
  static struct vesk_fs fs;
  static struct vesk_archelp_ops ops;

  static cursor *mount(struct vesk_device *device)
  {
    cursor *c = nullptr;
    if (device->disk && records<F>::starts(device->disk)) {
      vesk_fs_recognised();
      c = (cursor *) vesk_zalloc(sizeof(cursor));
    }
    if (!c) {
      vesk_corrupt("%s", mount_message);
      return nullptr;
    }
    c->disk = device->disk;
    return c;
  }
};

template <form F>
struct vesk_archelp_ops cpio<F>::ops = {records<F>::find_file, records<F>::resolve_link,
                                        archive_rewind};

#define CPIO_FS(F, NAME)                                                                       \
  template <> const char *const cpio<F>::name = NAME;                                          \
  template <> const char *const cpio<F>::mount_message = "not a " NAME " filesystem";          \
  template <> struct vesk_fs cpio<F>::fs = cpio<F>::record(NAME);
CPIO_FS(form::bin_le, "cpiofs")
CPIO_FS(form::bin_be, "cpiofs_be")
CPIO_FS(form::newc, "newc")
CPIO_FS(form::odc, "odc")
#undef CPIO_FS

}  // namespace

#define CPIO_MODULE(NAME, F)                                                                   \
  extern "C" VESK_EXPORT void vesk_##NAME##_init(void) { cpio<F>::start(&cpio<F>::fs); }       \
  extern "C" VESK_EXPORT void vesk_##NAME##_fini(void) { cpio<F>::stop(&cpio<F>::fs); }
CPIO_MODULE(cpio, form::bin_le)
CPIO_MODULE(cpio_be, form::bin_be)
CPIO_MODULE(newc, form::newc)
CPIO_MODULE(odc, form::odc)
