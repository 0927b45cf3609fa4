// The ext2 driver over a memory disk holding the input: list every directory
// it can reach, open and read every file, ask label, UUID and time. A
// corrupt image may fail anywhere, but must not crash, hang or leak.
//
// With metadata_csum a changed byte fails the checksum of what holds it,
// which would stop nearly every input at its first structure: before the
// walk the target stamps the checksums the driver checks (the superblock,
// the group descriptors, every inode of the first groups, the extent
// blocks below them and the blocks of their directories, leaves and index
// blocks told apart as the driver tells them), computed by the driver's
// own functions, so that what lies behind the checksums is reached. An
// input whose first byte has its top bit set (the byte lies in the boot
// area, which the driver never reads) is left as it is, so that the
// refusals run too.
#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>

#include "../fs/ext2_internal.h"
#include "fs_walk.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vesk::ext2;

// Bounds of the stamping walk, so that a hostile geometry costs little.
constexpr uint32_t max_groups = 64;
constexpr uint32_t max_inodes = 512;  // per group
constexpr uint32_t max_dir_blocks = 1024;
constexpr unsigned max_extents = 256;

struct extent {
  uint64_t first, len, at;
};

class sealer {
 public:
  explicit sealer(std::vector<uint8_t> &img) : img_(img) {}

  void run()
  {
    if (img_.size() < 2048)
      return;
    std::memcpy(m_.sb, img_.data() + 1024, sb_size);
    if (!(sb32(&m_, sb_feature_ro_compat) & ro_compat_metadata_csum))
      return;
    vesk_put_le32(m_.sb + sb_checksum, super_csum(m_.sb));
    std::memcpy(img_.data() + 1024, m_.sb, sb_size);
    if (check_super(&m_) || !m_.csum) {
      vesk_errno = 0;
      return;
    }
    const uint64_t bs = m_.block_size;
    uint64_t blocks = sb32(&m_, 4);
    uint32_t per_group = sb32(&m_, sb_blocks_per_group);
    if (per_group == 0)
      return;
    uint64_t groups = (blocks + per_group - 1) / per_group;
    if (groups > max_groups)
      groups = max_groups;
    for (uint32_t g = 0; g < groups; g++) {
      uint64_t at = desc_byte(&m_, g);
      size_t size = (size_t) 1 << m_.log_desc;
      if (!fits(at, size))
        continue;
      uint8_t *desc = img_.data() + at;
      uint64_t table = inode_table(&m_, desc) * bs;
      uint32_t count = m_.inodes_per_group < max_inodes ? m_.inodes_per_group : max_inodes;
      for (uint32_t i = 0; i < count; i++)
        seal_inode(g * m_.inodes_per_group + i + 1, table + (uint64_t) i * m_.inode_size);
      vesk_put_le16(desc + gd_checksum, desc_csum(&m_, g, desc));
    }
  }

 private:
  bool fits(uint64_t at, uint64_t len) const
  {
    return at <= img_.size() && len <= img_.size() - at;
  }

  void seal_inode(uint32_t ino, uint64_t at)
  {
    const size_t whole = m_.inode_size > inode_read_size ? m_.inode_size : inode_read_size;
    if (!fits(at, whole))
      return;
    uint8_t *raw = img_.data() + at;
    // An inode never used (no mode) keeps what mke2fs left: no checksum.
    if (vesk_le16(raw + ino_mode) == 0)
      return;
    {
      node n{};
      n.m = &m_;
      n.ino = ino;
      std::memcpy(n.inode, raw, inode_read_size);
      n.inode_read = 1;
      std::vector<extent> map;
      if (vesk_le32(raw + ino_flags) & flag_extents)
        seal_extents(n, raw + ino_block, ino_block_bytes, max_extent_depth + 1, map);
      if ((vesk_le16(raw + ino_mode) & mode_type) == mode_dir)
        seal_dir(n, map);
    }
    bool high;
    uint32_t sum = inode_csum(&m_, ino, raw, &high);
    vesk_put_le16(raw + ino_checksum_lo, (uint16_t) sum);
    if (high)
      vesk_put_le16(raw + ino_checksum_hi, (uint16_t) (sum >> 16));
  }

  // Stamps the extent nodes below hdr and gathers the extents they map.
  void seal_extents(const node &n, const uint8_t *hdr, size_t room, unsigned above,
                    std::vector<extent> &map)
  {
    char problem[120];
    if (!check_extent_header(hdr, room, above, problem, sizeof problem))
      return;
    unsigned entries = vesk_le16(hdr + eh_entries), level = vesk_le16(hdr + eh_depth);
    for (unsigned i = 0; i < entries && map.size() < max_extents; i++) {
      const uint8_t *e = hdr + eh_size + (size_t) i * ee_size;
      if (level == 0) {
        uint16_t len = vesk_le16(e + ee_len);
        if (len > ee_init_max_len)
          continue;
        map.push_back({vesk_le32(e + ee_block), len,
                       (uint64_t) vesk_le16(e + ee_start_hi) << 32 | vesk_le32(e + ee_start_lo)});
        continue;
      }
      uint64_t child = (uint64_t) vesk_le16(e + ei_leaf_hi) << 32 | vesk_le32(e + ei_leaf_lo);
      const uint64_t bs = m_.block_size;
      if (child > img_.size() / bs || !fits(child * bs, bs))
        continue;
      uint8_t *b = img_.data() + child * bs;
      seal_extents(n, b, bs, level, map);
      size_t at;
      uint32_t sum;
      if (check_extent_header(b, bs, level, problem, sizeof problem)
          && extent_csum(&m_, n.ino, n.inode, b, bs, &at, &sum))
        vesk_put_le32(b + at, sum);
    }
  }

  // The volume block holding directory block `block`, or 0.
  uint64_t dir_block_at(const node &n, const std::vector<extent> &map, uint64_t block) const
  {
    if (vesk_le32(n.inode + ino_flags) & flag_extents) {
      for (const extent &x : map)
        if (block >= x.first && block - x.first < x.len)
          return x.at + (block - x.first);
      return 0;
    }
    return block < direct_blocks ? vesk_le32(n.inode + ino_block + 4 * block) : 0;
  }

  void seal_dir(const node &n, const std::vector<extent> &map)
  {
    const uint64_t bs = m_.block_size;
    uint64_t count = vesk_le32(n.inode + ino_size) / bs;
    if (count > max_dir_blocks)
      count = max_dir_blocks;
    for (uint64_t i = 0; i < count; i++) {
      uint64_t at = dir_block_at(n, map, i);
      if (at == 0 || at > img_.size() / bs || !fits(at * bs, bs))
        continue;
      uint8_t *b = img_.data() + at * bs;
      dir_sum sum;
      if (dir_csum(&n, i, b, &sum) == vesk_err_success)
        vesk_put_le32(b + sum.at, sum.computed);
      vesk_errno = 0;
    }
  }

  std::vector<uint8_t> &img_;
  mount m_{};
};

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  std::vector<uint8_t> img(data, data + size);
  if (size && !(data[0] & 0x80))
    sealer(img).run();
  fuzz_fs::on_input_disk(img.data(), img.size(), [](vesk_device *dev) {
    vesk_fs *fs = vesk_fs_probe(dev);
    vesk_errno = 0;
    if (fs) {
      fuzz_fs::ask_names(dev, fs, true);
      fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
    }
  });
  return 0;
}
