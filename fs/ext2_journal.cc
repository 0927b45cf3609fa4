// ext3/4: whether the journal holds changes not yet written in place (an
// image of a volume in use, or of one that crashed). The journal is never
// replayed; a volume whose journal waits to be is read as it stands, and
// the user is warned once (fs/volume_log.h).
//
// The kernel sets needs_recovery while the volume is in use and clears it
// at a clean unmount. While it is set, the journal's own superblock says
// where replay would start (s_start, 0: nothing to replay) and the
// sequence number of the first transaction it would replay: replay finds
// transactions only where that block begins one of that sequence (a
// journal whose transactions were all written in place before the copy
// was taken may still name a start).
#include <vesk/byteorder.h>
#include <vesk/debug.h>

#include "ext2_internal.h"
#include "volume_log.h"

namespace vesk::ext2 {

namespace {

using vesk_fs_internal::log_state;

constexpr size_t sb_feature_compat = 92;
constexpr size_t sb_journal_uuid = 208;
constexpr size_t sb_journal_inum = 224;
constexpr size_t sb_journal_dev = 228;
static_assert(sb_journal_dev + 4 <= sb_hash_seed);
constexpr uint32_t compat_has_journal = 0x4;

// Journal blocks (big-endian): every block the journal's own structures
// use begins with a header; the superblock is the journal's block 0.
constexpr size_t jh_magic = 0;
constexpr size_t jh_blocktype = 4;
constexpr size_t jh_sequence = 8;
constexpr size_t jh_size = 12;
constexpr size_t js_blocksize = 12;
constexpr size_t js_maxlen = 16;
constexpr size_t js_first = 20;
constexpr size_t js_sequence = 24;
constexpr size_t js_start = 28;
constexpr size_t js_read = 32;
constexpr uint32_t journal_magic = 0xC03B3998;
constexpr uint32_t jt_descriptor = 1;
constexpr uint32_t jt_superblock_v1 = 3;
constexpr uint32_t jt_superblock_v2 = 4;
constexpr uint32_t jt_revoke = 5;

bool read_exact(node *n, uint64_t pos, size_t len, uint8_t *buf)
{
  return read_node(n, (vesk_off_t) pos, len, (char *) buf) == (vesk_ssize_t) len;
}

log_state journal_state(mount *m)
{
  if (!(sb32(m, sb_feature_compat) & compat_has_journal))
    return log_state::clean;  // nothing to tell by
  const uint32_t inum = sb32(m, sb_journal_inum);
  if (inum == 0) {
    // A journal on a device of its own, named by its UUID and number.
    bool named = sb32(m, sb_journal_dev) != 0;
    for (size_t i = 0; i < 16; i++)
      named |= m->sb[sb_journal_uuid + i] != 0;
    return named ? log_state::elsewhere : log_state::clean;
  }
  node journal{};
  journal.m = m;
  journal.ino = inum;
  uint8_t jsb[js_read];
  if (read_node_inode(&journal) || !read_exact(&journal, 0, sizeof jsb, jsb)
      || vesk_be32(jsb + jh_magic) != journal_magic
      || (vesk_be32(jsb + jh_blocktype) != jt_superblock_v1
          && vesk_be32(jsb + jh_blocktype) != jt_superblock_v2)) {
    vesk_dprintf("ext2", "journal inode %u holds no journal superblock\n", inum);
    return log_state::clean;
  }
  const uint32_t bs = vesk_be32(jsb + js_blocksize), start = vesk_be32(jsb + js_start);
  const uint32_t first = vesk_be32(jsb + js_first), maxlen = vesk_be32(jsb + js_maxlen);
  vesk_dprintf("ext2", "journal: %u-byte blocks %u to %u, replay from %u, sequence %u\n", bs,
               first, maxlen, start, vesk_be32(jsb + js_sequence));
  if (start == 0)
    return log_state::clean;
  if (bs != m->block_size || first == 0 || start < first || start >= maxlen)
    return log_state::clean;  // a journal this volume cannot have
  uint8_t head[jh_size];
  if (!read_exact(&journal, (uint64_t) start * bs, sizeof head, head)
      || vesk_be32(head + jh_magic) != journal_magic
      || vesk_be32(head + jh_sequence) != vesk_be32(jsb + js_sequence))
    return log_state::clean;
  const uint32_t type = vesk_be32(head + jh_blocktype);
  return type == jt_descriptor || type == jt_revoke ? log_state::pending : log_state::clean;
}

}  // namespace

void note_journal(mount *m)
{
  if (sb32(m, sb_rev_level) == 0 || !(sb32(m, sb_feature_incompat) & incompat_recover))
    return;
  vesk_fs_internal::check_volume_log({"ext2", "journal", m->disk, m->sb, sb_size, m->sb_stamp},
                                     [m] { return journal_state(m); });
}

}  // namespace vesk::ext2
