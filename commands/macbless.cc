// mactelbless FILE and macppcbless DIR: mark a file or folder of an HFS or
// HFS+ volume as the one Apple firmware boots, by writing its catalog id
// into a Finder word of the volume header (word 1 for the Intel boot file,
// word 0 for the PowerPC system folder).
#include <vesk/byteorder.h>
#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/macbless.h>
#include <vesk/mm.h>
#include <vesk/str.h>

namespace {

// Both an HFS master directory block and an HFS+ header sit in 512-byte sector 2 of their volume,
// and each is read and written as that one sector.
constexpr vesk_disk_addr_t header_sector = 2;
constexpr size_t header_size = 512;

// HFS master directory block.
constexpr size_t mdb_signature = 0;
constexpr size_t mdb_block_size = 20;
constexpr size_t mdb_first_sector = 28;
constexpr size_t mdb_finder_words = 92;
// With the HFS+ signature here, the HFS block only wraps an embedded HFS+ volume, and that
// volume's header is the one that gets the id.
constexpr size_t mdb_embed_signature = 124;
constexpr size_t mdb_embed_start = 126;
// HFS+ volume header.
constexpr size_t vh_signature = 0;
constexpr size_t vh_finder_words = 80;

constexpr uint16_t hfs_signature = 0x4244;
constexpr uint16_t hfsplus_signature = 0x482B;
constexpr uint16_t hfsx_signature = 0x4858;

struct search {
  const char *name;
  uint64_t id;
  int kind;  // 0 none, 1 file, 2 directory
};

// With fold, only ASCII A to Z are lowered, so every other byte must match exactly.
bool same_name(const char *a, const char *b, bool fold)
{
  for (;; a++, b++) {
    int x = (unsigned char) *a, y = (unsigned char) *b;
    if (fold) {
      x = x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x;
      y = y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y;
    }
    if (x != y)
      return false;
    if (!x)
      return true;
  }
}

// The last entry of that name wins.
int find_entry(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *s = (search *) data;
  // Entries without an inode carry no id to bless and are skipped.
  if (info->has_inode && same_name(name, s->name, info->case_blind)) {
    s->id = info->inode;
    s->kind = info->is_dir ? 2 : 1;
  }
  return 0;
}

vesk_command *mactel;
vesk_command *macppc;

int cmd_bless(struct vesk_command *cmd, int argc, char **argv)
{
  if (argc != 1)
    return vesk_error(vesk_err_invalid_arg, "one argument expected");
  // The two command names differ at index 3: "mactelbless" has 't' there and "macppcbless" has
  // 'p', so one handler serves both.
  bool intel = cmd->name[3] == 't';
  char *device_name = vesk_file_get_device_name(argv[0]);
  vesk_device *dev = vesk_device_open(device_name);
  // The path is whatever follows the first ')'; without one, the whole argument is the path.
  const char *path = vesk_strchr(argv[0], ')');
  path = path ? path + 1 : argv[0];
  if (!*path || !dev) {
    if (dev)
      vesk_device_close(dev);
    vesk_free(device_name);
    return vesk_error(vesk_err_invalid_arg, "invalid argument");
  }
  int err = vesk_mac_bless_file(dev, path, intel);
  vesk_device_close(dev);
  vesk_free(device_name);
  return err;
}

}  // namespace

extern "C" int vesk_mac_bless_inode(struct vesk_device *dev, uint32_t id, int is_dir, int intel)
{
  if (intel && is_dir)
    return vesk_error(vesk_err_invalid_arg, "can't bless a directory for mactel");
  if (!intel && !is_dir)
    return vesk_error(vesk_err_unsupported, "can't bless a file for mac PPC");
  uint8_t header[header_size];
  if (vesk_disk_read(dev->disk, header_sector, 0, header_size, header))
    return vesk_errno;
  // Byte offset into the Finder words: 4 selects the second 32-bit word for Intel, and 0 selects
  // the first for PowerPC.
  const size_t word = intel ? 4 : 0;
  uint64_t offset = 0;
  if (vesk_be16(header + mdb_signature) == hfs_signature) {
    if (vesk_be16(header + mdb_embed_signature) != hfsplus_signature) {
      vesk_put_be32(header + mdb_finder_words + word, id);
      if (vesk_disk_write(dev->disk, header_sector, 0, header_size, header))
        return vesk_errno;
      return vesk_err_success;
    }
    // The embedded volume starts at the first allocation sector plus its start block times sectors
    // per block; for example 16 + 100 * (4096 / 512) = 816, so its header is read from sector 818.
    offset = vesk_be16(header + mdb_first_sector)
             + (uint64_t) vesk_be16(header + mdb_embed_start)
                   * (vesk_be32(header + mdb_block_size) / 512);
    if (vesk_disk_read(dev->disk, offset + header_sector, 0, header_size, header))
      return vesk_errno;
  }
  // header now holds either sector 2 of a bare volume (offset 0) or the embedded volume's header,
  // and either must carry an HFS+ or HFSX signature.
  uint16_t sig = vesk_be16(header + vh_signature);
  if (sig != hfsplus_signature && sig != hfsx_signature)
    return vesk_error(vesk_err_fs_invalid, "not a HFS+ filesystem");
  vesk_put_be32(header + vh_finder_words + word, id);
  if (vesk_disk_write(dev->disk, offset + header_sector, 0, header_size, header))
    return vesk_errno;
  return vesk_err_success;
}

extern "C" int vesk_mac_bless_file(struct vesk_device *dev, const char *path_in, int intel)
{
  vesk_fs *fs = vesk_fs_probe(dev);
  if (!fs || (vesk_strcmp(fs->name, "hfsplus") != 0 && vesk_strcmp(fs->name, "hfs") != 0))
    return vesk_error(vesk_err_fs_invalid, "no suitable FS found");
  vesk_unique_ptr<char> path(vesk_strdup(path_in));
  if (!path)
    return vesk_errno;
  char *p = path.get();
  size_t len = vesk_strlen(p);
  // Trailing slashes are dropped but a lone '/' is kept, so "/System/Library/" becomes
  // "/System/Library".
  while (len > 1 && p[len - 1] == '/')
    p[--len] = '\0';
  search s{p, 0, 0};
  const char *dir = "/";
  char *slash = vesk_strrchr(p, '/');
  // Split at the last slash: "/System/Library" lists "/System" for "Library", "/mach_kernel"
  // leaves p empty and lists "/", and a name without any slash is looked up in "/".
  if (slash) {
    *slash = '\0';
    s.name = slash + 1;
    if (*p)
      dir = p;
  }
  fs->dir(dev, dir, find_entry, &s);
  if (!s.kind)
    return vesk_error(vesk_err_not_found, "file `%s' not found", path_in);
  // Cleared so that a value left by the listing does not linger; the id is then narrowed to the 32
  // bits a Finder word holds.
  vesk_errno = vesk_err_success;
  return vesk_mac_bless_inode(dev, (uint32_t) s.id, s.kind == 2, intel);
}

extern "C" void vesk_macbless_init(void)
{
  mactel = vesk_register_command_prio("mactelbless", cmd_bless, "FILE",
                                      "Bless FILE of HFS or HFS+ partition for intel macs.", 0);
  macppc = vesk_register_command_prio("macppcbless", cmd_bless, "DIR",
                                      "Bless DIR of HFS or HFS+ partition for PPC macs.", 0);
}

extern "C" void vesk_macbless_fini(void)
{
  vesk_unregister_command(mactel);
  vesk_unregister_command(macppc);
}
