// ext2, ext3 and ext4, read only. The journal is never replayed: a volume
// is seen exactly as its blocks stand on disk (one whose journal holds
// changes gets a warning, fs/ext2_journal.cc). The driver's layers are listed
// in ext2_internal.h; this file holds its operations.
#include <vesk/byteorder.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "driver_shell.h"
#include "ext2_internal.h"

namespace {

using namespace vesk_fs_internal;
using namespace vesk::ext2;

struct vesk_dl *my_mod;

constexpr shell_hooks<mount, node> hooks = {
  .name = "ext2",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid | op_mtime},
  .mount = [](struct vesk_device *device) { return do_mount(device->disk); },
  .root = [](mount *v) { return &v->root; },
  .lookup = vesk::ext2::lookup,
  .symlink = read_symlink,
  // Entries with their inodes' times, read in batches (see lister).
  .list = [](mount *, node *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    list_dir(dir, hook, hook_data);
  },
  .open_found = [](mount *, node *found, struct vesk_file *file) -> int {
    if (read_node_inode(found))
      return vesk_errno;
    if (vesk_le32(found->inode + ino_flags) & flag_encrypt)
      return vesk_error(vesk_err_unsupported, "file is encrypted");
    // The root of the extent tree, as Linux checks it when it reads the
    // inode: a file it refuses to open does not open here either.
    if ((vesk_le32(found->inode + ino_flags) & flag_extents) && check_extent_root(found))
      return vesk_errno;
    file->size = inode_size64(found->inode);
    return vesk_err_success;
  },
  .read = [](mount *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_node(n, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](mount *v) { return vesk_strndup((const char *) v->sb + sb_volume_name, 16); },
  .uuid = [](mount *v) { return vesk_fshelp_uuid_text(v->sb + sb_uuid); },
  // Unsigned 32 bits and 8 more above them (1970 to 2^40 s), as Linux
  // reads them: a volume written after 2106 keeps its year.
  .mtime = [](mount *v) { return (int64_t) sb32(v, sb_wtime) + ((int64_t) v->sb[sb_wtime_hi] << 32); },
};
using driver = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_ext2_init(void) { driver::start(); }
extern "C" VESK_EXPORT void vesk_ext2_fini(void) { driver::stop(); }
