// Btrfs: whether the log tree holds changes not written in place. A
// file synced (fsync) after the last transaction commit is written to a
// log tree, which the superblock names until the next commit takes it in;
// until then the volume's own trees do not hold those changes. The log
// tree is never replayed; the user is warned once (fs/volume_log.h).
#include <vesk/byteorder.h>

#include "btrfs_internal.h"
#include "volume_log.h"

namespace vesk::btrfs {

namespace {

constexpr size_t sb_log_root = 0x60;
constexpr size_t sb_log_root_level = 0xC8;
static_assert(sb_log_root + 8 <= sb_nodesize && sb_log_root_level < sb_devid);

}  // namespace

void note_log_tree(const mount_ctx *m, struct vesk_disk *disk)
{
  if (vesk_le64(m->sb + sb_log_root) == 0)
    return;
  // The volume by its superblock's head, through the log tree's level:
  // the checksum of the whole superblock, the generation and the roots.
  vesk_fs_internal::check_volume_log({"btrfs", "log tree", disk, m->sb, sb_log_root_level + 1},
                                     [] { return vesk_fs_internal::log_state::pending; });
}

}  // namespace vesk::btrfs
