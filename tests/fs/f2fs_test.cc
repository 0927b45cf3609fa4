// F2FS cases the manifests cannot state: the choice between the two
// superblocks and the two checkpoint packs, the NAT journal and the NAT
// block copies, inodes and directory entries changed in one field, and the
// edge volume (tests/fixtures/f2fs/make_images.py): a 9 GiB sparse file,
// blocks allocated and never written, compressed and encrypted files.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>

#include "../fixtures/capture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

const char *const plain_image = "f2fs/f2fs-guest-plain.img.zst";
const char *const extra_image = "f2fs/f2fs-guest-extra.img.zst";
const char *const sload_image = "f2fs/f2fs-sload.img.zst";
const char *const edge_image = "f2fs/f2fs-edge.img.zst";
constexpr size_t bs = 4096;
constexpr size_t sb1 = 1024, sb2 = 5120;

// A checkpoint block's checksum, by zlib: CRC-32 from the magic, with no
// final inversion.
void seal(unsigned char *cp)
{
  vesk_put_le32(cp + 4092, ~(uint32_t) crc32(~0xF2F52010u, cp, 4092));
}

// Each image is read once; rows change copies of it.
const std::vector<unsigned char> &pristine(const char *rel)
{
  static std::map<std::string, std::vector<unsigned char>> read;
  auto &bytes = read[rel];
  if (bytes.empty())
    bytes = vesk_image_bytes(rel);
  return bytes;
}

// An image and the places of its metadata, found the way the format
// describes them.
struct volume : vesk_image_copy {
  explicit volume(const char *rel) : vesk_image_copy(pristine(rel)) {}
  unsigned char *block(uint64_t b) { return bytes.data() + b * bs; }
  uint32_t sb(size_t off) { return vesk_le32(bytes.data() + sb1 + off); }
  uint32_t per_seg() { return 1u << sb(20); }
  unsigned char *pack(int i) { return block(sb(76) + i * per_seg()); }
  unsigned char *pack_last(int i) { return pack(i) + (vesk_le32(pack(i) + 136) - 1) * bs; }
  int newest() { return vesk_le64(pack(1)) > vesk_le64(pack(0)) ? 1 : 0; }
  // Gives both checkpoint blocks of pack i the version, sealed again.
  void set_version(int i, uint64_t version)
  {
    for (unsigned char *b : {pack(i), pack_last(i)}) {
      vesk_put_le64(b, version);
      seal(b);
    }
  }
  // The NAT journal of the newest pack: count, then entries of 13 bytes.
  unsigned char *journal()
  {
    unsigned char *cp = pack(newest());
    uint32_t flags = vesk_le32(cp + 132), count = vesk_le32(cp + 136);
    if (flags & 4)
      return cp + vesk_le32(cp + 140) * bs;
    return cp + (count - (flags & 1 ? 7 : 4)) * bs + 3584;
  }
  // The NAT entry of node `nid` in copy `copy` (0 or 1) of its NAT block.
  unsigned char *nat_entry(uint32_t nid, int copy)
  {
    uint32_t k = nid / 455, seg = per_seg();
    uint64_t b = sb(84) + (k / seg) * seg * 2 + k % seg + (uint64_t) copy * seg;
    return block(b) + (nid % 455) * 9;
  }
  // Every inode block named `name` (the log keeps older copies).
  std::vector<unsigned char *> inodes(const std::string &name)
  {
    std::vector<unsigned char *> out;
    for (size_t b = 0; b < bytes.size() / bs; b++) {
      unsigned char *p = block(b);
      uint32_t nid = vesk_le32(p + 4072);
      if (nid && nid == vesk_le32(p + 4076) && vesk_le32(p + 88) == name.size()
          && memcmp(p + 92, name.data(), name.size()) == 0)
        out.push_back(p);
    }
    return out;
  }
  std::vector<unsigned char *> inodes_checked(const std::string &name)
  {
    auto out = inodes(name);
    EXPECT_FALSE(out.empty()) << name;
    return out;
  }
};

void set_label(unsigned char *sb, const char *text)
{
  memset(sb + 124, 0, 1024);
  for (size_t i = 0; text[i]; i++)
    vesk_put_le16(sb + 124 + 2 * i, (uint8_t) text[i]);
}

class F2fsTest : public DriverImageTest {
 protected:
  F2fsTest() : DriverImageTest("f2fs") {}
  // `len` bytes at `pos` of a file, or "!" and the error message.
  std::string read_at(const std::string &path, uint64_t pos, size_t len)
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + path).c_str(), 0));
    if (!f)
      return "!" + std::string(vesk_errmsg);
    vesk_file_seek(f.get(), pos);
    std::string out(len, '\0');
    if (vesk_file_read(f.get(), out.data(), len) != (vesk_ssize_t) len)
      return "!" + std::string(vesk_errmsg);
    return out;
  }
  // The file, or "!" and the message of the failing mount (which the file
  // layer's probe would turn into "unknown filesystem").
  std::string read_mounted(const std::string &path)
  {
    std::string l = label();
    return l[0] == '!' ? l : read_all(path);
  }
  std::string listing(const std::string &path)
  {
    int err;
    auto got = list(path, &err);
    if (err)
      return "!" + std::string(vesk_errmsg);
    std::string out;
    for (auto &[name, dir] : got)
      out += name + (dir ? "/ " : " ");
    return out;
  }
};

// Both superblocks carry a label of their own; the one used names it.
TEST_F(F2fsTest, SuperblockChoice)
{
  volume v(extra_image);
  set_label(v.bytes.data() + sb1, "first");
  memcpy(v.bytes.data() + sb2, v.bytes.data() + sb1, 3072);
  set_label(v.bytes.data() + sb2, "second");
  const char *none = "!not a F2FS filesystem (no superblock)";
  struct {
    const char *what;
    std::function<void(unsigned char *p, unsigned char *s)> patch;
    const char *label;
  } cases[] = {
    {"as made", [](unsigned char *, unsigned char *) {}, "first"},
    {"magic", [](unsigned char *p, unsigned char *) { p[0] ^= 1; }, "second"},
    {"blocks of 8 KiB", [](unsigned char *p, unsigned char *) { vesk_put_le32(p + 16, 13); },
     "second"},
    {"sectors of 256 bytes",
     [](unsigned char *p, unsigned char *) {
       vesk_put_le32(p + 8, 8);
       vesk_put_le32(p + 12, 4);
     },
     "second"},
    {"sectors of 1 KiB", [](unsigned char *p, unsigned char *) {
       vesk_put_le32(p + 8, 10);
       vesk_put_le32(p + 12, 2);
     },
     "first"},
    {"sectors of 4 KiB", [](unsigned char *p, unsigned char *) {
       vesk_put_le32(p + 8, 12);
       vesk_put_le32(p + 12, 0);
     },
     "first"},
    {"sectors and blocks disagree", [](unsigned char *p, unsigned char *) { vesk_put_le32(p + 12, 2); },
     "second"},
    {"2^32 blocks per segment", [](unsigned char *p, unsigned char *) { vesk_put_le32(p + 20, 32); },
     "second"},
    {"neither", [](unsigned char *p, unsigned char *s) { p[0] ^= 1; s[0] ^= 1; }, none},
    {"a name of 512 units",
     [](unsigned char *p, unsigned char *) {
       for (size_t i = 0; i < 512; i++)
         vesk_put_le16(p + 124 + 2 * i, 0x263A);
     },
     nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = v.bytes;
    c.patch(bytes.data() + sb1, bytes.data() + sb2);
    attach(bytes);
    if (c.label) {
      EXPECT_EQ(label(), c.label);
    } else {
      std::string smiles;
      for (int i = 0; i < 512; i++)
        smiles += "\u263A";
      EXPECT_EQ(label(), smiles);
    }
  }
  attach(v.bytes);
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-f2fs\n");
}

// f2fs-guest-plain: the newer pack holds /after, the older one does not.
TEST_F(F2fsTest, CheckpointChoice)
{
  volume v(plain_image);
  const int n = v.newest();
  ASSERT_EQ(n, 0);
  const uint64_t version = vesk_le64(v.pack(n));
  const std::string newer = "written after a checkpoint\n";
  const std::string older = "!file `/after/note' not found";
  struct {
    const char *what;
    std::function<void()> patch;
    std::string note;
  } cases[] = {
    {"as made", [] {}, newer},
    {"first block's checksum", [&] { v.pack(n)[100] ^= 1; }, older},
    {"last block's checksum", [&] { v.pack_last(n)[100] ^= 1; }, older},
    {"last block of another version", [&] {
       vesk_put_le64(v.pack_last(n), version + 2);
       seal(v.pack_last(n));
     },
     older},
    {"checksum elsewhere", [&] {
       vesk_put_le32(v.pack(n) + 164, 4088);
       seal(v.pack(n));
     },
     older},
    {"a pack of 2 blocks", [&] {
       vesk_put_le32(v.pack(n) + 136, 2);
       seal(v.pack(n));
     },
     older},
    {"a pack longer than a segment", [&] {
       vesk_put_le32(v.pack(n) + 136, v.per_seg() + 1);
       seal(v.pack(n));
     },
     older},
    // The versions compare as unsigned numbers; on a tie the first wins.
    {"the second pack's version above 2^63", [&] { v.set_version(1, (1ull << 63) | 2); },
     older},
    {"equal versions", [&] { v.set_version(1, version); }, newer},
    {"neither", [&] {
       v.pack(0)[100] ^= 1;
       v.pack(1)[100] ^= 1;
     },
     "!no checkpoints"},
  };
  const auto orig = v.bytes;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    v.bytes = orig;
    c.patch();
    attach(v.bytes);
    EXPECT_EQ(read_mounted("/after/note"), c.note);
    if (c.note == older) {
      EXPECT_EQ(read_all("/etc/hostname"), "vesk-f2fs\n");
    }
  }
}

// Checkpoint blocks found whole are kept across mounts, and taken only for
// the same bytes: a stored checksum changed alone, the rest of the block
// as it was found whole before, is refused.
TEST_F(F2fsTest, CheckpointChecksKeptForTheSameBytesOnly)
{
  volume v(plain_image);
  const int n = v.newest();
  const std::string newer = "written after a checkpoint\n";
  const std::string older = "!file `/after/note' not found";
  const auto orig = v.bytes;
  for (unsigned char *(volume::*block)(int) : {&volume::pack, &volume::pack_last}) {
    v.bytes = orig;
    attach(v.bytes);
    EXPECT_EQ(read_mounted("/after/note"), newer);
    EXPECT_EQ(read_mounted("/after/note"), newer);
    (v.*block)(n)[4092] ^= 1;
    attach(v.bytes);
    EXPECT_EQ(read_mounted("/after/note"), older);
  }
  v.bytes = orig;
  attach(v.bytes);
  EXPECT_EQ(read_mounted("/after/note"), newer);
}

// f2fs-guest-plain was left after a checkpoint with 27 NAT entries in its
// journal, and NAT blocks 0 and 1 in their second copies.
TEST_F(F2fsTest, NatJournalAndCopies)
{
  volume v(plain_image);
  unsigned char *journal = v.journal();
  const unsigned entries = vesk_le16(journal);
  ASSERT_GT(entries, 2u);
  unsigned char *cp = v.pack(v.newest());
  const size_t bitmap = 192 + vesk_le32(cp + 156);
  ASSERT_EQ(cp[bitmap] & 0xC0, 0xC0) << "NAT blocks 0 and 1 not in their second copies";
  const uint32_t etc_nid = vesk_le32(v.inodes_checked("etc")[0] + 4072);
  ASSERT_LT(etc_nid, 455u);
  struct {
    const char *what;
    std::function<void()> patch;
    const char *hostname;
  } cases[] = {
    {"as made", [] {}, "vesk-f2fs\n"},
    {"journal entries win over NAT blocks",
     [&] {
       for (unsigned i = 0; i < entries; i++) {
         uint32_t nid = vesk_le32(journal + 2 + 13 * i);
         for (int copy : {0, 1})
           vesk_put_le32(v.nat_entry(nid, copy) + 5, 0x7FFFFFF0);
       }
     },
     "vesk-f2fs\n"},
    {"39 journal entries", [&] { vesk_put_le16(journal, 39); },
     "!f2fs NAT journal holds 39 entries, room for 38"},
    {"the first copy is not read", [&] { memset(v.nat_entry(0, 0), 0, bs); }, "vesk-f2fs\n"},
    {"the second copy is read", [&] { memset(v.nat_entry(0, 1), 0, bs); }, nullptr},
    {"bit cleared: the first copy is read", [&] {
       memcpy(v.nat_entry(0, 0), v.nat_entry(0, 1), bs);
       memset(v.nat_entry(0, 1), 0, bs);
       cp[bitmap] &= 0x7F;
       seal(cp);
     },
     "vesk-f2fs\n"},
    {"NAT bitmap past the checksum", [&] {
       vesk_put_le32(cp + 160, 4093 - (uint32_t) bitmap);
       seal(cp);
     },
     nullptr},
  };
  const auto orig = v.bytes;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    v.bytes = orig;
    c.patch();
    attach(v.bytes);
    std::string want = c.hostname ? c.hostname : "";
    if (std::string(c.what) == "the second copy is read")
      want = "!f2fs node " + std::to_string(etc_nid) + " has no block";
    if (std::string(c.what) == "NAT bitmap past the checksum")
      want = "!f2fs NAT version bitmap of " + std::to_string(4093 - bitmap) + " bytes at "
             + std::to_string(bitmap) + " overruns its checkpoint block";
    EXPECT_EQ(read_mounted("/etc/hostname"), want);
  }
  // A node id past the NAT: the root's, in both superblocks.
  v.bytes = orig;
  const uint32_t nat_nodes = vesk_le32(cp + 160) * 8 * 455;
  for (size_t at : {sb1, sb2})
    vesk_put_le32(v.bytes.data() + at + 96, nat_nodes);
  attach(v.bytes);
  EXPECT_EQ(label(), "!f2fs node " + std::to_string(nat_nodes) + " beyond the NAT of "
                         + std::to_string(nat_nodes) + " entries");
}

// The NAT journal is read from the pack whose checkpoint is used, whatever
// the version's parity says: both packs at one version (as sload.f2fs
// leaves them), and the newer checkpoint in the second pack at an odd
// version. The NAT blocks' entries of the journal's nodes are spoilt, so
// only the right journal finds them.
TEST_F(F2fsTest, NatJournalOfTheChosenPack)
{
  volume v(plain_image);
  ASSERT_EQ(v.newest(), 0);
  const uint32_t good_blocks = vesk_le32(v.pack(0) + 136);
  const uint32_t old_blocks = vesk_le32(v.pack(1) + 136);
  const uint64_t version = vesk_le64(v.pack(0));
  ASSERT_EQ(version % 2, 1u);
  unsigned char *journal = v.journal();
  for (unsigned i = 0; i < vesk_le16(journal); i++)
    for (int copy : {0, 1})
      vesk_put_le32(v.nat_entry(vesk_le32(journal + 2 + 13 * i), copy) + 5, 0x7FFFFFF0);
  struct {
    const char *what;
    std::function<void()> patch;
  } cases[] = {
    {"one even version in both packs: the first is used", [&] {
       v.set_version(0, version + 1);
       v.set_version(1, version + 1);
     }},
    {"the newer checkpoint in the second pack, odd version", [&] {
       const std::vector<unsigned char> good(v.pack(0), v.pack(0) + good_blocks * bs);
       const std::vector<unsigned char> old(v.pack(1), v.pack(1) + old_blocks * bs);
       memcpy(v.pack(1), good.data(), good.size());
       memcpy(v.pack(0), old.data(), old.size());
       v.set_version(1, version + 2);
     }},
  };
  const auto orig = v.bytes;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    v.bytes = orig;
    c.patch();
    attach(v.bytes);
    EXPECT_EQ(read_mounted("/etc/hostname"), "vesk-f2fs\n");
    EXPECT_EQ(read_mounted("/after/note"), "written after a checkpoint\n");
  }
}

// The summary block that holds the NAT journal lies between the pack's two
// checkpoint blocks.
TEST_F(F2fsTest, SummaryBlockInsideItsPack)
{
  struct {
    const char *image;
    std::function<void(unsigned char *cp)> patch;
    const char *message;
  } cases[] = {
    // Compact summaries: the first summary block is named.
    {extra_image, [](unsigned char *cp) { vesk_put_le32(cp + 140, 0); },
     "f2fs summary block 0 outside its checkpoint pack of 6 blocks"},
    {extra_image, [](unsigned char *cp) { vesk_put_le32(cp + 140, 5); },
     "f2fs summary block 5 outside its checkpoint pack of 6 blocks"},
    // One summary per log, counted from the pack's end: seven back after
    // an unmount, four otherwise.
    {plain_image, [](unsigned char *cp) { vesk_put_le32(cp + 132, vesk_le32(cp + 132) | 1); },
     "f2fs summary block 0 outside its checkpoint pack of 5 blocks"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    volume v(c.image);
    unsigned char *cp = v.pack(v.newest());
    c.patch(cp);
    seal(cp);
    attach(v.bytes);
    EXPECT_EQ(label(), std::string("!") + c.message);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

// One field of an inode changed in every copy of it.
TEST_F(F2fsTest, InodeFields)
{
  const std::string note = "written after a checkpoint\n";
  struct {
    const char *what;
    const char *image;
    const char *inode;
    std::function<void(unsigned char *)> patch;
    const char *path;
    std::string want;
  } cases[] = {
    // Extra attributes: 36 bytes, inline xattrs 120 words.
    {"extra attributes of 38 bytes", extra_image, "note",
     [](unsigned char *i) { vesk_put_le16(i + 360, 38); }, "/after/note",
     "!f2fs inode %u: extra attribute size 38 is not a multiple of 4"},
    {"extra attributes of 40 bytes move the inline data", extra_image, "note",
     [](unsigned char *i) { vesk_put_le16(i + 360, 40); }, "/after/note",
     note.substr(4) + std::string(4, '\0')},
    {"inline xattrs leaving no slots", extra_image, "note",
     [](unsigned char *i) { vesk_put_le16(i + 362, 914); }, "/after/note",
     "!f2fs inode %u: extra attributes of 36 bytes and 914 words of inline xattrs leave no "
     "address slots"},
    {"inline xattrs of 913 words leave no inline data", extra_image, "note",
     [](unsigned char *i) { vesk_put_le16(i + 362, 913); }, "/after/note",
     "!corrupted inline_data: need fsck"},
    {"inline data past its area", extra_image, "note",
     [](unsigned char *i) { vesk_put_le64(i + 16, 4 * (923 - 9 - 120 - 1) + 1); }, "/after/note",
     "!corrupted inline_data: need fsck"},
    {"inline data filling its area", plain_image, "note",
     [](unsigned char *i) { vesk_put_le64(i + 16, 3488); }, "/after/note",
     note + std::string(3488 - note.size(), '\0')},
    {"inline data past 3488 bytes", plain_image, "note",
     [](unsigned char *i) { vesk_put_le64(i + 16, 3489); }, "/after/note",
     "!corrupted inline_data: need fsck"},
    // Without the inline xattr flag a file keeps all 923 slots but one.
    {"inline data without inline xattrs", plain_image, "note",
     [](unsigned char *i) {
       i[3] &= ~1;
       vesk_put_le64(i + 16, 3689);
     },
     "/after/note", "!corrupted inline_data: need fsck"},
    {"symbolic link of 4097 bytes", extra_image, "link-4000",
     [](unsigned char *i) { vesk_put_le64(i + 16, 4097); }, "/link-4000",
     "!f2fs symbolic link %u: size 4097, limit 4096"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    volume v(c.image);
    auto at = v.inodes_checked(c.inode);
    for (unsigned char *i : at)
      c.patch(i);
    attach(v.bytes);
    std::string want = c.want;
    size_t pos = want.find("%u");
    if (pos != std::string::npos)
      want.replace(pos, 2, std::to_string(vesk_le32(at[0] + 4072)));
    std::string got = read_all(c.path);
    EXPECT_EQ(got, want);
  }
}

// A directory entry area of `size` bytes: its slots, entries and names.
struct dentry_area {
  unsigned char *base;
  unsigned slots;
  size_t entries, names;

  dentry_area(unsigned char *at, size_t size) : base(at)
  {
    slots = (unsigned) (size * 8 / (19 * 8 + 1));
    size_t bitmap = (slots + 7) / 8;
    entries = size - 19 * slots;
    names = entries + 11 * slots;
    EXPECT_GE(entries, bitmap);
  }
  unsigned char *entry(unsigned slot) { return base + entries + 11 * slot; }
  // The slot holding `name`.
  unsigned find(const std::string &name)
  {
    for (unsigned i = 0; i < slots; i++)
      if ((base[i / 8] >> (i % 8) & 1) && vesk_le16(entry(i) + 8) == name.size()
          && memcmp(base + names + 8 * i, name.data(), name.size()) == 0)
        return i;
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
};

TEST_F(F2fsTest, DirectoryEntries)
{
  struct {
    const char *what;
    const char *image;
    const char *dir;
    // The directory's inode and its entry area.
    std::function<std::string(unsigned char *inode, dentry_area &area)> patch;
  } cases[] = {
    // Inline entries after 36 bytes of extra attributes and 120 words of
    // inline xattrs: 165 slots, all taken.
    {"inline: a name of 0 bytes", extra_image, "inline-full",
     [](unsigned char *, dentry_area &a) {
       EXPECT_EQ(a.slots, 165u);
       for (unsigned i = 0; i < 165; i++)
         EXPECT_TRUE(a.base[i / 8] >> (i % 8) & 1) << i;
       vesk_put_le16(a.entry(164) + 8, 0);
       return "!f2fs directory slot 164 holds a name of 0 bytes";
     }},
    {"inline: a name past the last slot", extra_image, "inline-full",
     [](unsigned char *, dentry_area &a) {
       vesk_put_le16(a.entry(164) + 8, 9);
       return "!f2fs directory slot 164 holds a name of 9 bytes, room for 8";
     }},
    {"block: a name of 0 bytes", sload_image, "etc",
     [](unsigned char *, dentry_area &a) {
       unsigned s = a.find("os-release");
       vesk_put_le16(a.entry(s) + 8, 0);
       return "!f2fs directory slot " + std::to_string(s) + " holds a name of 0 bytes";
     }},
    {"block: a name past the last slot", sload_image, "etc",
     [](unsigned char *, dentry_area &a) {
       unsigned s = a.find("os-release");
       vesk_put_le16(a.entry(s) + 8, 1712);
       return "!f2fs directory slot " + std::to_string(s) + " holds a name of 1712 bytes, room for "
              + std::to_string((214 - s) * 8);
     }},
    // A NUL cuts a name short; a name that begins with one would be
    // listed as an empty name, the directory itself.
    {"block: a name that begins with a NUL", sload_image, "etc",
     [](unsigned char *, dentry_area &a) {
       a.base[a.names + 8 * a.find("os-release")] = 0;
       return "./ ../ hostname ";
     }},
    {"inline: a name holding a NUL", extra_image, "etc",
     [](unsigned char *, dentry_area &a) {
       a.base[a.names + 8 * a.find("hostname") + 4] = 0;
       return "./ ../ ";
     }},
    {"size 0", sload_image, "etc",
     [](unsigned char *i, dentry_area &) {
       vesk_put_le64(i + 16, 0);
       return "";
     }},
    // Past its first block the directory is all holes.
    {"size 1 TiB", sload_image, "etc",
     [](unsigned char *i, dentry_area &) {
       vesk_put_le64(i + 16, 1ull << 40);
       return "./ ../ hostname os-release ";
     }},
    {"size past the double indirect range", sload_image, "etc",
     [](unsigned char *i, dentry_area &) {
       vesk_put_le64(i + 16, 1ull << 52);
       uint64_t slots = (i[3] & 1) ? 873 : 923;
       return "!f2fs file block " + std::to_string(slots + 2 * 1018 + 2 * 1018 * 1018 + 1018ull * 1018 * 1018)
              + " beyond the double indirect range";
     }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    volume v(c.image);
    auto at = v.inodes_checked(c.dir);
    std::string want;
    for (unsigned char *i : at) {
      if (i[3] & 4) {
        dentry_area a(i + 360 + 4 + ((i[3] & 0x20) ? vesk_le16(i + 360) : 0),
                      4 * (923 - ((i[3] & 0x20) ? vesk_le16(i + 360) / 4 + vesk_le16(i + 362) : 50) - 1));
        want = c.patch(i, a);
      } else {
        dentry_area a(v.block(vesk_le32(i + 360)), 4096);
        want = c.patch(i, a);
      }
    }
    attach(v.bytes);
    EXPECT_EQ(listing(std::string("/") + c.dir), want);
  }
}

// Entries of /etc made to name directories: /etc itself and the root. They
// are listed, but a listing through them is refused, however far down.
TEST_F(F2fsTest, DirectoryInsideItself)
{
  volume v(sload_image);
  auto etc = v.inodes_checked("etc");
  ASSERT_EQ(etc.size(), 1u);
  const uint32_t etc_nid = vesk_le32(etc[0] + 4072), root_nid = v.sb(96);
  const uint32_t etc_block = (uint32_t) ((etc[0] - v.block(0)) / bs);
  const uint32_t root_block = vesk_le32(v.nat_entry(root_nid, 0) + 5);
  dentry_area a(v.block(vesk_le32(etc[0] + 360)), 4096);
  for (auto [name, nid] : {std::pair{"hostname", etc_nid}, std::pair{"os-release", root_nid}}) {
    unsigned char *e = a.entry(a.find(name));
    vesk_put_le32(e + 4, nid);
    e[10] = 2;
  }
  attach(v.bytes);
  EXPECT_EQ(listing("/etc"), "./ ../ hostname/ os-release/ ");
  const std::string self = "!f2fs directory " + std::to_string(etc_nid) + " (node block "
                           + std::to_string(etc_block) + ") lies inside itself";
  const std::string root = "!f2fs directory " + std::to_string(root_nid) + " (node block "
                           + std::to_string(root_block) + ") lies inside itself";
  EXPECT_EQ(listing("/etc/hostname"), self);
  EXPECT_EQ(listing("/etc/hostname/hostname/os-release"), self);
  EXPECT_EQ(listing("/etc/os-release"), root);
  EXPECT_EQ(read_all("/etc/os-release/etc/hostname"), root);
  // The path walk's own ".." goes back along the path: no loop there.
  EXPECT_EQ(listing("/etc/../etc/.."), listing("/"));
  EXPECT_EQ(read_all("/etc/hostname/../../etc/../large").substr(0, 1), "l");
}

// A directory that maps the same block again and again, through the same
// direct and indirect nodes, is read as far as the disk has blocks.
TEST_F(F2fsTest, DirectoryMappingOneBlockOverAndOver)
{
  volume v(sload_image);
  auto etc = v.inodes_checked("etc");
  auto large = v.inodes_checked("large");
  ASSERT_EQ(etc.size(), 1u);
  ASSERT_EQ(large.size(), 1u);
  ASSERT_EQ(etc[0][3], 1) << "inline xattrs, no extra attributes";
  const uint32_t dentries = vesk_le32(etc[0] + 360);
  const uint32_t direct = vesk_le32(large[0] + 4052), indirect = vesk_le32(large[0] + 4060);
  ASSERT_NE(indirect, 0u);
  unsigned char *d = v.block(vesk_le32(v.nat_entry(direct, 0) + 5));
  unsigned char *ind = v.block(vesk_le32(v.nat_entry(indirect, 0) + 5));
  for (int i = 0; i < 1018; i++) {
    vesk_put_le32(d + 4 * i, dentries);
    vesk_put_le32(ind + 4 * i, direct);
  }
  for (int i = 0; i < 873; i++)
    vesk_put_le32(etc[0] + 360 + 4 * i, dentries);
  for (int i = 0; i < 4; i++)
    vesk_put_le32(etc[0] + 4052 + 4 * i, i < 2 ? direct : indirect);
  vesk_put_le64(etc[0] + 16, (873 + 2 * 1018 + 2 * 1018 * 1018ull) * 4096);
  attach(v.bytes);
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
  EXPECT_EQ(read_all("/etc/missing"),
            "!f2fs directory " + std::to_string(vesk_le32(etc[0] + 4072))
                + " maps more blocks than the disk holds: blocks read "
                + std::to_string(v.bytes.size() / bs + 1) + ", limit "
                + std::to_string(v.bytes.size() / bs));
}

// The 9 GiB sparse file: data in the direct, both indirect and the double
// indirect ranges of an inode with 36 bytes of extra attributes and 50
// words of inline xattrs (864 slots).
TEST_F(F2fsTest, EdgeVolume)
{
  volume v(edge_image);
  attach(v.bytes);
  const uint64_t gib = 1ull << 30;
  struct {
    uint64_t block;
    const char *text;
  } marks[] = {{0, "head"}, {5000, "indirect 1"}, {1100000, "indirect 2"},
               {2228224, "double indirect"}};
  for (auto &m : marks) {
    SCOPED_TRACE(m.text);
    std::string want(m.text);
    want.resize(64, '\0');
    EXPECT_EQ(read_at("/huge", m.block * 4096, 64), want);
    EXPECT_EQ(read_at("/huge", m.block * 4096 - 64 + (m.block ? 0 : 4096), 64),
              std::string(64, '\0'));
  }
  EXPECT_EQ(read_at("/huge", 9 * gib - 16, 16), std::string(16, '\0'));
  // Blocks allocated by fallocate and never written read as zeros.
  std::string pre = read_all("/prealloc");
  ASSERT_EQ(pre.size(), 1u << 20);
  EXPECT_EQ(pre.substr(8192, 7), "written");
  EXPECT_EQ(std::count(pre.begin(), pre.end(), '\0'), (1 << 20) - 7);
  EXPECT_EQ(read_all("/x.cmp"), "!file is compressed");
  EXPECT_EQ(read_all("/enc-file"), "!file is encrypted");
  EXPECT_EQ(read_all("/enc-link"), "!symlink is encrypted");
  EXPECT_EQ(listing("/enc"), "!directory is encrypted");
  EXPECT_EQ(vesk_errno, vesk_err_unsupported);
  // The first block past the double indirect range.
  for (unsigned char *i : v.inodes_checked("huge"))
    vesk_put_le64(i + 16, 1ull << 52);
  attach(v.bytes);
  const uint64_t past = 864 + 2 * 1018 + 2 * 1018 * 1018 + 1018ull * 1018 * 1018;
  EXPECT_EQ(read_at("/huge", past * 4096 - 4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(read_at("/huge", past * 4096, 1),
            "!f2fs file block " + std::to_string(past) + " beyond the double indirect range");
}

const char *const fallback = "does not lead to";

// Every name of a directory kept in blocks is found in the buckets its
// hash picks: the hash is the one the writers stored (sload.f2fs, and the
// kernel for a directory grown from inline entries), on every level of
// the table. Only a missing name is looked for slot by slot.
TEST_F(F2fsTest, HashTableFindsEveryName)
{
  struct {
    const char *image;
    const char *dir;
    size_t count;
  } cases[] = {
      {sload_image, "/wide", 2000},
      {sload_image, "/many", 300},
      {plain_image, "/converted", 300},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.dir);
    attach(vesk_image_bytes(c.image));
    int err;
    auto names = list(c.dir, &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    names.erase(".");
    names.erase("..");
    ASSERT_EQ(names.size(), c.count);
    vesk_console_capture out;
    vesk_env_set("debug", "f2fs");
    for (auto &[name, is_dir] : names)
      ASSERT_NE(read_all(std::string(c.dir) + "/" + name).substr(0, 1), "!") << name;
    const std::string missing = std::string(c.dir) + "/entry-9999";
    EXPECT_EQ(read_all(missing), "!file `" + missing + "' not found");
    vesk_env_unset("debug");
    std::string log = out.take();
    EXPECT_EQ(vesk_count_in(log, fallback), 1u) << log.substr(0, 400);
    EXPECT_NE(log.find("does not lead to `entry-9999'"), std::string::npos);
  }
}

// A damaged hash table never hides an entry: where it leads nowhere, the
// directory is read slot by slot from where the last such lookup found its
// name, so opening every entry in listing order costs a few slots each.
TEST_F(F2fsTest, DamagedHashTableFallsBack)
{
  const volume orig(sload_image);
  struct {
    const char *what;
    std::function<void(unsigned char *inode)> damage;
    size_t least, most;  // lookups that fall back (the missing name's too)
  } cases[] = {
      {"no levels", [](unsigned char *i) { vesk_put_le32(i + 72, 0); }, 2001, 2001},
      // A few names land in a bucket that holds them by chance.
      {"buckets of another level", [](unsigned char *i) { i[347] = 3; }, 1500, 2000},
      // Levels past the directory's blocks are not read.
      {"more levels than the format has", [](unsigned char *i) { vesk_put_le32(i + 72, 1000); },
       1, 1},
  };
  attach(orig.bytes);
  int err;
  const auto listing = list("/wide", &err);
  ASSERT_EQ(listing.size(), 2002u);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    volume v = orig;
    for (unsigned char *i : v.inodes_checked("wide"))
      c.damage(i);
    attach(v.bytes);
    ASSERT_EQ(list("/wide", &err), listing);
    auto number = [](const std::string &n) { return std::to_string(std::stoi(n.substr(6))) + "\n"; };
    std::string log = read_every_name("/wide", names_in_order("/wide"), number, "f2fs",
                                      {"entry-0001", "entry-20000"});
    log += vesk_debug_lines("f2fs", [&] {
      EXPECT_EQ(read_all("/wide/entry-9999"), "!file `/wide/entry-9999' not found");
    });
    // Every fallback but the first resumed where the one before found its
    // name.
    const size_t fallbacks = vesk_count_in(log, fallback);
    EXPECT_GE(fallbacks, c.least);
    EXPECT_LE(fallbacks, c.most);
    EXPECT_EQ(vesk_count_in(log, "resumes at"), fallbacks - 1);
  }
}

TEST(F2fsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("f2fs");
}

}  // namespace
