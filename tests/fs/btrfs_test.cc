// Btrfs cases the manifests cannot state: one field of btrfs-small changed
// where its layout table (made with dump-tree and btrfs-map-logical, see
// tests/fixtures/btrfs/make_images.py) says, with the exact refusal; the
// choice among superblock copies; the checksums of the superblock and the
// nodes, of every type, and a damaged copy read from its mirror; root
// nodes of another generation than what names them records; keys out of
// order in a node, and a key pointer wrong in one copy of a parent; a
// mirror copy that fails to read; RAID5 and RAID6 sets with more members missing
// than they tolerate, and what a RAID5 rebuild tells; paths that end in
// errors; the embedding area; names found through their hash, and through
// the directory's index where the hash item misses them; walks in and out
// of the empty directory that a snapshot's copy of a nested subvolume's
// entry stands for.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/env.h>
#include <vesk/partition.h>

#include "../../fs/btrfs_internal.h"
#include "../fixtures/capture.h"
#include "../fixtures/run.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gcrypt.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

namespace {

const char *const small_image = "btrfs/btrfs-small.img.zst";
constexpr size_t sb = 65536;
constexpr size_t sys_chunk = sb + 0x32B + 17;  // first chunk item of the array

struct place {
  size_t node;       // physical offset of the node
  unsigned index;    // item index in it
  size_t data = 0;   // physical offset of an extent's stored bytes
};

// The rows of a layout table beside the fixtures (tests/fixtures/REL),
// split at tabs: those of at least `fields` fields, comments left out.
std::vector<std::vector<std::string>> layout_rows(const std::string &rel, size_t fields)
{
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + rel);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    auto f = vesk_split_tabs(line);
    if (!line.empty() && line[0] != '#' && f.size() >= fields)
      out.push_back(f);
  }
  return out;
}

std::map<std::string, place> small_layout()
{
  std::map<std::string, place> out;
  for (const auto &f : layout_rows("btrfs/btrfs-small.layout", 3)) {
    place p{std::stoull(f[1]), f[2] == "-" ? 0u : (unsigned) std::stoul(f[2])};
    if (f.size() > 3)
      p.data = std::stoull(f[3]);
    out[f[0]] = p;
  }
  return out;
}

using bytes = std::vector<unsigned char>;

// A leaf item's header and data in the image.
size_t item_at(const place &p) { return p.node + 101 + 25 * p.index; }
size_t data_at(const bytes &img, const place &p)
{
  return p.node + 101 + vesk_le32(img.data() + item_at(p) + 17);
}

// The item of key {objectid, type, offset} in the leaf at `node`.
place find_item(const bytes &img, size_t node, uint64_t objectid, uint8_t type, uint64_t offset)
{
  uint32_t count = vesk_le32(img.data() + node + 96);
  for (unsigned i = 0; i < count && node + 101 + 25 * (i + 1) <= img.size(); i++) {
    const unsigned char *k = img.data() + node + 101 + 25 * i;
    if (vesk_le64(k) == objectid && k[8] == type && vesk_le64(k + 9) == offset)
      return place{node, i};
  }
  ADD_FAILURE() << "no item " << objectid << "/" << (int) type << "/" << offset;
  return place{node, 0};
}

// btrfs-small keeps its data and metadata in one chunk, whose item is
// `chunk`: where a logical address in it lies.
size_t small_physical(const bytes &img, const place &chunk, uint64_t logical)
{
  const uint64_t start = vesk_le64(img.data() + item_at(chunk) + 9);
  return vesk_le64(img.data() + data_at(img, chunk) + 48 + 8) + (logical - start);
}

// The item of key {objectid, type, offset} in the tree of btrfs-small
// whose root node lies at `root` (logical), found from the root down.
place find_in_tree(const bytes &img, const place &chunk, uint64_t root, uint64_t objectid,
                   uint8_t type, uint64_t offset)
{
  const vesk::btrfs::key want{objectid, type, offset};
  size_t node = small_physical(img, chunk, root);
  for (unsigned depth = 0; img[node + 100] > 0 && depth < 8; depth++) {
    unsigned below = 0;
    for (unsigned i = 1; i < vesk_le32(img.data() + node + 96); i++)
      if (vesk::btrfs::compare(vesk::btrfs::read_key(img.data() + node + 101 + 33 * i), want) <= 0)
        below = i;
    node = small_physical(img, chunk, vesk_le64(img.data() + node + 101 + 33 * below + 17));
  }
  return find_item(img, node, objectid, type, offset);
}

class BtrfsTest : public DriverImageTest {
 protected:
  BtrfsTest() : DriverImageTest("btrfs") {}

  // "code message" of an operation: "label", "list PATH" or "read PATH".
  std::string outcome(const std::string &op)
  {
    vesk_errno = 0;
    std::string what = op.substr(0, op.find(' '));
    std::string path = op.find(' ') == std::string::npos ? "" : op.substr(op.find(' ') + 1);
    int err = 0;
    if (what == "label") {
      std::string l = label();
      if (l[0] != '!')
        return "0 " + l;
      err = vesk_errno;
    } else if (what == "list") {
      list(path, &err);
    } else {
      std::string r = read_all(path);
      if (r.empty() || r[0] != '!')
        return "0";
      err = vesk_errno;
    }
    return std::to_string(err) + (err ? " " + std::string(vesk_errmsg) : "");
  }
};

struct hostile_case {
  const char *what;
  std::function<void(bytes &, std::map<std::string, place> &)> patch;
  const char *op;
  const char *want;  // "CODE MESSAGE", a glob pattern
};

void put64(bytes &b, size_t at, uint64_t v) { vesk_put_le64(b.data() + at, v); }
void put32(bytes &b, size_t at, uint32_t v) { vesk_put_le32(b.data() + at, v); }
void put16(bytes &b, size_t at, uint16_t v) { vesk_put_le16(b.data() + at, v); }

// The CRC-32C checksum of a 4 KiB block (a node of btrfs-small or
// btrfs-names, or a superblock copy) stamped anew.
void seal(bytes &b, size_t at)
{
  put32(b, at, vesk_getcrc32c(0, b.data() + at + 32, 4096 - 32));
}

// Offsets of the leaf item headers (25 bytes, key first) whose key has
// this type and offset, in every leaf of the image; and the offset of the
// item's data.
std::vector<size_t> item_headers(const bytes &img, uint8_t type, uint64_t offset)
{
  std::vector<size_t> out;
  const unsigned char *fsid = img.data() + sb + 0x20;
  for (size_t node = 0; node + 4096 <= img.size(); node += 4096) {
    const unsigned char *n = img.data() + node;
    if (memcmp(n + 32, fsid, 16) != 0 || n[100] != 0 || vesk_le32(n + 96) > 159)
      continue;
    for (unsigned i = 0; i < vesk_le32(n + 96); i++) {
      const unsigned char *item = n + 101 + 25 * i;
      if (item[8] == type && vesk_le64(item + 9) == offset)
        out.push_back(node + 101 + 25 * i);
    }
  }
  return out;
}

// Offsets of the key pointers (33 bytes, key first) whose key has this type
// and offset, in every internal node of the image (4 KiB nodes).
std::vector<size_t> pointer_keys(const bytes &img, uint8_t type, uint64_t offset)
{
  std::vector<size_t> out;
  const unsigned char *fsid = img.data() + sb + 0x20;
  for (size_t node = 0; node + 4096 <= img.size(); node += 4096) {
    const unsigned char *n = img.data() + node;
    if (memcmp(n + 32, fsid, 16) != 0 || n[100] == 0 || vesk_le32(n + 96) > 121)
      continue;
    for (unsigned i = 0; i < vesk_le32(n + 96); i++) {
      const unsigned char *ptr = n + 101 + 33 * i;
      if (ptr[8] == type && vesk_le64(ptr + 9) == offset)
        out.push_back(node + 101 + 33 * i);
    }
  }
  return out;
}

size_t item_data(const bytes &img, size_t header)
{
  return header / 4096 * 4096 + 101 + vesk_le32(img.data() + header + 17);
}

// Every leaf's checksum items (4 KiB nodes), as the kernel writes them for
// `len` bytes stored at the logical address `logical` (physical offset
// `at`): the CRC-32C of each of their sectors. A case that changes
// stored data sets their checksums so, to reach what lies behind them;
// reseal then seals the leaves.
void seal_data(bytes &b, uint64_t logical, size_t at, size_t len)
{
  const unsigned char *fsid = b.data() + sb + 0x20;
  for (size_t node = 0; node + 4096 <= b.size(); node += 4096) {
    const unsigned char *n = b.data() + node;
    if (memcmp(n + 32, fsid, 16) != 0 || n[100] != 0 || vesk_le32(n + 96) > 159)
      continue;
    for (unsigned i = 0; i < vesk_le32(n + 96); i++) {
      const unsigned char *item = n + 101 + 25 * i;
      if (vesk_le64(item) != (uint64_t) -10 || item[8] != 128)
        continue;
      uint64_t start = vesk_le64(item + 9);
      size_t data = node + 101 + vesk_le32(item + 17), count = vesk_le32(item + 21) / 4;
      for (size_t s = 0; s < len; s += 4096)
        if (logical + s >= start && (logical + s - start) / 4096 < count)
          put32(b, data + (logical + s - start) / 4096 * 4,
                vesk_getcrc32c(0, b.data() + at + s, 4096));
    }
  }
}

// Seals what a case changed on purpose, so that the check it aims at is
// the one that refuses: every block of the original image that carries
// the volume's UUID where a node or the superblock does (byte 32), and
// whose bytes the case changed.
void reseal(bytes &img, const bytes &orig)
{
  const unsigned char *fsid = orig.data() + sb + 0x20;
  size_t end = std::min(img.size(), orig.size());
  for (size_t at = 0; at + 4096 <= end; at += 4096)
    if (memcmp(orig.data() + at + 32, fsid, 16) == 0
        && memcmp(img.data() + at, orig.data() + at, 4096) != 0)
      seal(img, at);
}

// One field of a volume made by the kernel, changed: each refusal names
// what is wrong, and nothing reads outside its buffer or loops.
TEST_F(BtrfsTest, DamagedStructuresAreRefused)
{
  const bytes orig = vesk_image_bytes(small_image);
  auto layout = small_layout();
  ASSERT_EQ(layout.size(), 13u);
  using L = std::map<std::string, place>;
  auto item = [](L &l, const char *name) { return item_at(l[name]); };
  // An extent's stored bytes changed: their checksums set to match.
  auto seal_extent = [](bytes &b, L &l, const char *name) {
    size_t extent = data_at(b, l[name]);
    seal_data(b, vesk_le64(b.data() + extent + 21), l[name].data,
              vesk_le64(b.data() + extent + 29));
  };
  // /plain's data: where they lie, and the checksum items that name them.
  auto plain_data = [](bytes &b, L &l) { return vesk_le64(b.data() + data_at(b, l["plain-extent"]) + 21); };
  // The root tree's reference to subvolume 256 (/sub) from the top level.
  layout["sub-ref"] = find_item(orig, layout["root-item"].node, 5, 156, 256);
  // /sub's root item, in another leaf of the root tree.
  layout["sub-root-item"] = find_in_tree(orig, layout["chunk-item"], vesk_le64(orig.data() + sb + 0x50),
                                         256, 132, 0);
  const hostile_case cases[] = {
    {"superblock magic", [](bytes &b, L &) { b[sb + 0x40] = 'X'; }, "label",
     "9 not a Btrfs filesystem"},
    {"node size 3000", [](bytes &b, L &) { put32(b, sb + 0x94, 3000); }, "label",
     "9 Btrfs node size 3000 is not a power of two from 4096 to 65536"},
    {"node size 128 KiB", [](bytes &b, L &) { put32(b, sb + 0x94, 131072); }, "label",
     "9 Btrfs node size 131072 is not a power of two from 4096 to 65536"},
    {"system chunk stripes past the array",
     [](bytes &b, L &) { put16(b, sys_chunk + 44, 0xFFFF); }, "list /",
     "9 Btrfs system chunk at 0x100000 runs past the system chunk array: end 2097185, limit "
     "2048"},
    {"RAID5 system chunk of one stripe", [](bytes &b, L &) { put64(b, sys_chunk + 24, 0x82); },
     "list /", "9 invalid RAID5/6: nparities >= nstripes"},
    {"unknown profile", [](bytes &b, L &) { put64(b, sys_chunk + 24, 0x802); }, "list /",
     "24 unsupported RAID flags 802"},
    {"chunk item too short for its stripes",
     [&](bytes &b, L &l) { put16(b, data_at(b, l["chunk-item"]) + 44, 200); }, "list /",
     "9 Btrfs chunk item at 0x500000 of 80 bytes is too short for its stripes: stripes 200, "
     "limit 1"},
    {"DUP chunk with one stripe",
     [&](bytes &b, L &l) { put64(b, data_at(b, l["chunk-item"]) + 24, 0x25); }, "list /",
     "9 Btrfs chunk at 0x*: stripe 1 of 1"},
    {"node at another address",
     [](bytes &b, L &l) { put64(b, l["fs-root"].node + 48, vesk_le64(b.data() + l["fs-root"].node + 48) + 4096); },
     "list /", "9 header bytenr is not equal node addr"},
    {"node of another volume", [](bytes &b, L &l) { b[l["fs-root"].node + 32] ^= 1; }, "list /",
     "9 header uuid doesn't match sblock uuid"},
    {"root two levels above its leaves", [](bytes &b, L &l) { b[l["fs-root"].node + 100] = 2; },
     "list /", "9 Btrfs node 0x* at level 0 below a node of level 2"},
    {"root above the highest level", [](bytes &b, L &l) { b[l["fs-root"].node + 100] = 8; },
     "list /", "9 Btrfs node 0x* at level 8, the limit is 7"},
    // A name its hash item misses is looked for in the root's index,
    // which goes on in that leaf.
    {"empty leaf below the root",
     [](bytes &b, L &l) { put32(b, l["etc-hostname-dir"].node + 96, 0); }, "read /no/such",
     "9 Btrfs node 0x* below the root holds no items"},
    // The chunk tree's root then lies in no chunk the superblock maps, so
    // each read of it looks it up in the chunk tree again.
    {"chunk tree outside the system chunk",
     [](bytes &b, L &) { put64(b, sys_chunk - 8, vesk_le64(b.data() + sys_chunk - 8) + (1u << 30)); },
     "list /", "9 too deep btrfs virtual nesting"},
    {"leaf claiming its parent's level",
     [](bytes &b, L &l) { b[l["etc-hostname-dir"].node + 100] = 1; }, "read /etc/hostname",
     "9 Btrfs node 0x* at level 1 below a node of level 1"},
    {"more items than the node holds",
     [](bytes &b, L &l) { put32(b, l["etc-hostname-dir"].node + 96, 1000); }, "read /etc/hostname",
     "9 Btrfs node 0x* claims 1000 items, room for 159"},
    {"item data past the leaf",
     [&](bytes &b, L &l) { put32(b, item(l, "etc-hostname-dir") + 17, 4000); },
     "read /etc/hostname", "9 Btrfs leaf 0x*: item * data at 4000+38, the leaf holds 3995"},
    {"entry name past its item",
     [&](bytes &b, L &l) { put16(b, data_at(b, l["etc-hostname-dir"]) + 27, 500); },
     "read /etc/hostname", "9 Btrfs directory entry at 0 of 530 bytes in a 38-byte item"},
    {"entry head past its item",
     [&](bytes &b, L &l) { put32(b, item(l, "etc-hostname-dir") + 21, 20); },
     "read /etc/hostname", "9 Btrfs directory entry head at 0 of a 20-byte item"},
    {"entry of another location type",
     [&](bytes &b, L &l) { b[data_at(b, l["etc-hostname-dir"]) + 8] = 0x55; },
     "read /etc/hostname", "9 unrecognised object type 0x55"},
    {"inode item missing", [&](bytes &b, L &l) { b[item(l, "etc-hostname-inode") + 8] = 0; },
     "read /etc/hostname", "9 inode not found"},
    {"root item missing", [&](bytes &b, L &l) { put64(b, item(l, "root-item") + 9, 1); },
     "list /", "9 no root"},
    {"subvolume reference of 10 bytes", [&](bytes &b, L &l) { put32(b, item(l, "sub-ref") + 21, 10); },
     "read /sub/file", "9 Btrfs root reference 5/256 of 10 bytes, at least 18 needed"},
    {"subvolume reference's name past its item",
     [&](bytes &b, L &l) { put16(b, data_at(b, l["sub-ref"]) + 16, 300); }, "read /sub/file",
     "9 Btrfs root reference 5/256 names 300 bytes, room for 3"},
    {"encrypted extent", [&](bytes &b, L &l) { b[data_at(b, l["plain-extent"]) + 17] = 1; },
     "read /plain", "24 encryption not supported"},
    {"compression 4", [&](bytes &b, L &l) { b[data_at(b, l["plain-extent"]) + 16] = 4; },
     "read /plain", "24 compression type 0x4 not supported"},
    {"other encoding", [&](bytes &b, L &l) { b[data_at(b, l["plain-extent"]) + 18] = 1; },
     "read /plain", "24 encoding not supported"},
    {"extent type 3", [&](bytes &b, L &l) { b[data_at(b, l["plain-extent"]) + 20] = 3; },
     "read /plain", "24 unsupported extent type 0x3"},
    {"extent item of 20 bytes", [&](bytes &b, L &l) { put32(b, item(l, "plain-extent") + 21, 20); },
     "read /plain", "9 extent descriptor is too short"},
    {"regular extent item of 40 bytes",
     [&](bytes &b, L &l) { put32(b, item(l, "plain-extent") + 21, 40); }, "read /plain",
     "9 extent descriptor is too short"},
    {"inline extent longer than its item",
     [&](bytes &b, L &l) {
       put64(b, data_at(b, l["hostname-extent"]) + 8, 100);
       put64(b, data_at(b, l["etc-hostname-inode"]) + 16, 100);
     },
     "read /etc/hostname", "9 Btrfs inline extent of inode * holds 11 bytes, 100 wanted"},
    {"compressed extent over 128 KiB",
     [&](bytes &b, L &l) { put64(b, data_at(b, l["zstd-extent"]) + 29, 200000); }, "read /zstd",
     "9 Btrfs compressed extent of 200000 bytes, at most 131072"},
    {"Zstandard frame damaged",
     [&](bytes &b, L &l) {
       put32(b, l["zstd-extent"].data, 0);
       seal_extent(b, l, "zstd-extent");
     },
     "read /zstd", "26 zstd data corrupted"},
    {"zlib header damaged",
     [&](bytes &b, L &l) {
       b[l["zlib-extent"].data] = 0;
       seal_extent(b, l, "zlib-extent");
     },
     "read /zlib", "26 unsupported gzip format"},
    {"LZO segment past the stream",
     [&](bytes &b, L &l) {
       put32(b, l["lzo-extent"].data, 100);
       seal_extent(b, l, "lzo-extent");
     },
     "read /lzo", "9 LZO segment of * bytes at 8 past the 100-byte stream"},
    {"LZO segment over the LZO1X limit",
     [&](bytes &b, L &l) {
       put32(b, l["lzo-extent"].data + 4, 4420);
       seal_extent(b, l, "lzo-extent");
     },
     "read /lzo", "9 LZO segment of 4420 bytes, at most 4419"},
    {"LZO stream longer than its extent",
     [&](bytes &b, L &l) {
       put32(b, l["lzo-extent"].data, 0x100000);
       seal_extent(b, l, "lzo-extent");
     },
     "read /lzo", "26 premature end of compressed"},
    // Stored bytes that fail their checksum: plain, and compressed (checked
    // before they are decoded).
    {"plain data damaged", [&](bytes &b, L &l) { b[l["plain-extent"].data + 5000] ^= 1; },
     "read /plain", "9 Btrfs file `/plain' at 4096: crc32c checksum 0x* stored, 0x* computed"},
    {"compressed data damaged", [&](bytes &b, L &l) { b[l["zstd-extent"].data + 10] ^= 1; },
     "read /zstd",
     "9 Btrfs file `/zstd' at 0, compressed at 0x*: crc32c checksum 0x* stored, 0x* computed"},
    // The item of /plain's checksums moved one sector on: its first sector
    // has none, which the kernel refuses too.
    {"data without checksums",
     [&](bytes &b, L &l) {
       uint64_t at = plain_data(b, l);
       auto items = item_headers(b, 128, at);
       ASSERT_FALSE(items.empty());
       for (size_t h : items)
         put64(b, h + 9, at + 4096);
     },
     "read /plain", "9 Btrfs file `/plain' at 0: no checksum of its data at 0x* in the checksum tree"},
    // A key pointer recording another generation than its child carries:
    // the child is one left from another write.
    {"child of another generation than its parent records",
     [](bytes &b, L &l) {
       size_t ptr = l["fs-root"].node + 101 + 25;
       put64(b, ptr, vesk_le64(b.data() + ptr) + 1);
     },
     "list /", "9 Btrfs node 0x*: generation *, its parent records *"},
    // The key pointer to the file tree's last leaf, which begins with the
    // first extent item of /many/file-00108, recording a key one above
    // it: a search for the file's first bytes lands in the leaf before,
    // and the walk on from there met the extent at 0 as a hole from 0 to
    // 0 and stood still for ever. The kernel refuses the node ("tree
    // first key mismatch detected").
    {"key pointer above its child's first key",
     [](bytes &b, L &l) {
       size_t node = l["fs-root"].node, ptr = 0;
       for (unsigned i = 0; i < vesk_le32(b.data() + node + 96); i++)
         if (b[node + 101 + 33 * i + 8] == 108)
           ptr = node + 101 + 33 * i;
       ASSERT_NE(ptr, 0u);
       put64(b, ptr + 9, vesk_le64(b.data() + ptr + 9) + 1);
     },
     "read /many/file-00108",
     "9 Btrfs node 0x*: first key 383/108/0, its parent records 383/108/1"},
    // A root node of another generation than what names it records: the
    // superblock (root and chunk trees), or the tree's root item.
    {"root tree's root of another generation than the superblock records",
     [](bytes &b, L &) { put64(b, sb + 0x48, vesk_le64(b.data() + sb + 0x48) + 1); }, "list /",
     "9 Btrfs node 0x*: generation *, the superblock records * for the root tree"},
    {"chunk tree's root of another generation than the superblock records",
     [](bytes &b, L &) { put64(b, sb + 0xA4, vesk_le64(b.data() + sb + 0xA4) + 1); }, "list /",
     "9 Btrfs node 0x*: generation *, the superblock records * for the chunk tree"},
    {"file tree's root of another generation than its root item records",
     [](bytes &b, L &l) { put64(b, l["fs-root"].node + 80, vesk_le64(b.data() + l["fs-root"].node + 80) + 1); },
     "list /", "9 Btrfs node 0x*: generation *, the root item of tree 5 records *"},
    {"subvolume's root item recording another generation than its root",
     [&](bytes &b, L &l) {
       size_t item = data_at(b, l["sub-root-item"]);
       put64(b, item + 160, vesk_le64(b.data() + item + 160) + 1);
     },
     "read /sub/file", "9 Btrfs node 0x*: generation *, the root item of tree 256 records *"},
    // The file tree's root, kept from the start of the walk, named by
    // /sub's root item with another generation: read again, not served.
    {"root item naming a kept node of another generation",
     [&](bytes &b, L &l) {
       size_t item = data_at(b, l["sub-root-item"]);
       const unsigned char *fs = b.data() + l["fs-root"].node;
       put64(b, item + 176, vesk_le64(fs + 48));
       put64(b, item + 160, vesk_le64(fs + 80) + 1);
       b[item + 238] = fs[100];  // the root's level
     },
     "read /sub/file", "9 Btrfs node 0x*: generation *, the root item of tree 256 records *"},
    // One more segment after the 32 that fill the extent's 128 KiB, within
    // the extent's stored bytes: an LZO1X stream that decodes to nothing.
    {"LZO segments left past 128 KiB",
     [&](bytes &b, L &l) {
       size_t at = l["lzo-extent"].data;
       uint32_t pos = vesk_le32(b.data() + at);
       if (4096 - pos % 4096 < 4)
         pos += 4096 - pos % 4096;
       put32(b, at + pos, 3);
       b[at + pos + 4] = 0x11;
       b[at + pos + 5] = b[at + pos + 6] = 0;
       put32(b, at, pos + 7);
       seal_extent(b, l, "lzo-extent");
     },
     "read /lzo", "26 uncompressed data longer than the 131072 bytes of room"},
    {"link target over 4 KiB", [&](bytes &b, L &l) { put64(b, data_at(b, l["link-inode"]) + 16, 5000); },
     "read /link", "9 Btrfs symbolic link * of 5000 bytes, at most 4096"},
    {"gap between extents without the no-holes feature",
     [](bytes &b, L &) { put64(b, sb + 0xBC, vesk_le64(b.data() + sb + 0xBC) & ~0x200ull); },
     "read /sparse", "9 extent not found"},
    // Keys that do not rise in a node: a search by halves would miss items
    // the node holds. Refused as the node is read, as the kernel's tree
    // checker refuses them ("bad key order").
    {"leaf keys out of order",
     [&](bytes &b, L &l) { put64(b, item(l, "top-dir-item") + 9, 0xFFFFFFFF); }, "list /",
     "9 Btrfs node 0x572000: item 3 key 256/84/481053471 does not follow 256/84/4294967295"},
    // The file tree's key pointer to /many's first directory items, one
    // objectid higher: above the pointer after it.
    {"key pointers out of order",
     [](bytes &b, L &l) {
       size_t ptr = l["fs-root"].node + 101 + 33 * 3;
       ASSERT_EQ(vesk_le64(b.data() + ptr), 274u);
       ASSERT_EQ(b[ptr + 8], 84);
       put64(b, ptr, 275);
     },
     "list /many",
     "9 Btrfs node 0x570000: item 4 key 274/84/2237811274 does not follow 275/84/187070982"},
    // The last key of a leaf not below the first of the next: each leaf in
    // order, the walk from one to the other is not.
    {"leaf keys out of order across leaves",
     [](bytes &b, L &l) {
       size_t node = l["fs-root"].node;
       const uint64_t next = vesk_le64(b.data() + node + 101 + 33 * 3 + 9);
       size_t leaf = small_physical(b, l["chunk-item"], vesk_le64(b.data() + node + 101 + 33 * 2 + 17));
       size_t last = leaf + 101 + 25 * (vesk_le32(b.data() + leaf + 96) - 1);
       ASSERT_EQ(vesk_le64(b.data() + last), 274u);
       ASSERT_EQ(b[last + 8], 84);
       put64(b, last + 9, next + 1);
     },
     "list /many", "9 Btrfs leaf 0x*: key 274/84/187070982 does not follow 274/84/187070983"},
    // A directory entry whose inode the tree does not hold is listed
    // without a time, and the listing fails (the kernel's stat fails).
    {"inode item missing, listed",
     [&](bytes &b, L &l) { b[item(l, "etc-hostname-inode") + 8] = 0; }, "list /etc",
     "9 inode not found"},
    // A stripe length of 0 counts as 512 bytes: a one-stripe RAID0 chunk
    // then maps like a single one.
    {"RAID0 chunk with stripe length 0",
     [&](bytes &b, L &l) {
       size_t at = data_at(b, l["chunk-item"]);
       put64(b, at + 24, 0xD);
       put64(b, at + 16, 0);
     },
     "read /etc/hostname", "0"},
  };
  bytes img = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    img = orig;
    c.patch(img, layout);
    reseal(img, orig);
    attach(img);
    std::string got = outcome(c.op);
    EXPECT_EQ(fnmatch(c.want, got.c_str(), 0), 0) << got;
  }
}

// The superblock is the newest of the copies the device holds: copies
// beyond the size the previous copy records are never read, one beyond the
// disk ends the search quietly, and one that fails its checksum is passed
// over (the first refuses the volume).
TEST_F(BtrfsTest, SuperblockCopies)
{
  const bytes small = vesk_image_bytes(small_image);
  constexpr size_t copy1 = 64u << 20;
  auto set_label = [](unsigned char *s, const char *text) {
    memset(s + 0x12B, 0, 256);
    memcpy(s + 0x12B, text, strlen(text));
  };
  struct {
    const char *what;
    bool second;           // a second copy at 64 MiB
    uint64_t size;         // the first copy's device size
    int generation_step;   // the second copy's generation minus the first's
    size_t damaged;        // a byte changed after sealing (0: none)
    const char *label;
  } cases[] = {
    {"newer second copy", true, 70u << 20, 1, 0, "0 second"},
    {"older second copy", true, 70u << 20, -1, 0, "0 small"},
    {"equal generations: the first", true, 70u << 20, 0, 0, "0 small"},
    {"second copy past the recorded size", true, 16u << 20, 1, 0, "0 small"},
    {"disk ends before the second copy", false, 70u << 20, 1, 0, "0 small"},
    {"newer second copy, damaged", true, 70u << 20, 1, copy1 + 0x300, "0 small"},
    {"first copy damaged", true, 70u << 20, 1, sb + 0x300,
     "9 Btrfs superblock copy 0 at 0x10000: crc32c checksum 0x* stored, 0x* computed"},
    // The checksum covers the whole 4 KiB, past what the driver reads.
    {"first copy damaged at its end", false, 70u << 20, 1, sb + 4095,
     "9 Btrfs superblock copy 0 at 0x10000: crc32c checksum 0x* stored, 0x* computed"},
  };
  bytes img = small;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    img = small;
    put64(img, sb + 0xD1, c.size);
    seal(img, sb);
    if (c.second) {
      img.resize(copy1 + 4096);
      memcpy(img.data() + copy1, img.data() + sb, 4096);
      put64(img, copy1 + 0x48, vesk_le64(img.data() + sb + 0x48) + c.generation_step);
      set_label(img.data() + copy1, "second");
      seal(img, copy1);
    }
    if (c.damaged)
      img[c.damaged] ^= 0x10;
    attach(img);
    std::string got = outcome("label");
    EXPECT_EQ(fnmatch(c.label, got.c_str(), 0), 0) << got;
  }
  // Without magic the second copy is not taken, whatever its generation.
  img = small;
  put64(img, sb + 0xD1, 70u << 20);
  seal(img, sb);
  img.resize(copy1 + 4096);
  memcpy(img.data() + copy1, img.data() + sb, 4096);
  put64(img, copy1 + 0x48, 1000);
  img[copy1 + 0x40] = 0;
  set_label(img.data() + copy1, "second");
  seal(img, copy1);
  attach(img);
  EXPECT_EQ(outcome("label"), "0 small");
}

// Where a walk ends in an error, and what the listings and the embedding
// area give on an intact volume.
TEST_F(BtrfsTest, PathsAndListings)
{
  attach(vesk_image_bytes(small_image));
  const struct {
    const char *op, *want;
  } cases[] = {
    {"read /no/such", "5 file `/no/such' not found"},
    {"read /plain/x", "5 file `/plain/x' not found"},
    {"read /plain/.", "5 file `/plain/.' not found"},
    {"read /etc", "4 file `/etc' is not a regular file"},
    {"list /plain", "4 not a directory"},
    {"read /link-loop", "25 too deep nesting of symlinks"},
    {"read //etc///hostname", "0"},
    {"read /sub/../etc/./hostname", "0"},
    {"read /sub/up", "0"},
    {"read /../../etc/hostname", "0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(outcome(c.op), c.want);
  }
  int err = -1;
  // ".." out of a subvolume leads back to the directory that holds it.
  auto top = list("/sub/..", &err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(top.count("etc") && top.count("sub") && top.count("many"));
  // A hook that stops the listing ends it with success.
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  int seen = 0;
  EXPECT_EQ(fs()->dir(dev.get(), "/many",
                      [](const char *, const struct vesk_dir_entry_info *, void *data) {
                        return ++*(int *) data == 3 ? 1 : 0;
                      },
                      &seen),
            0);
  EXPECT_EQ(seen, 3);
}

TEST_F(BtrfsTest, EmbeddingArea)
{
  attach(vesk_image_bytes(small_image));
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  struct {
    unsigned want, max;
    vesk_embed_type type;
    int code;
    unsigned count;
    const char *message;
  } cases[] = {
    {10, 50, VESK_EMBED_PCBIOS, 0, 50, ""},
    {127, 200, VESK_EMBED_PCBIOS, 0, 127, ""},
    {128, 200, VESK_EMBED_PCBIOS, 11, 0,
     "your core.img is unusually large.  It won't fit in the embedding area"},
    {10, 50, (vesk_embed_type) 1, 24, 0, "BtrFS currently supports only PC-BIOS embedding"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    vesk_errno = 0;
    unsigned n = c.want;
    vesk_disk_addr_t *sectors = nullptr;
    EXPECT_EQ(fs()->embed(dev.get(), &n, c.max, c.type, &sectors), c.code);
    if (c.code) {
      EXPECT_STREQ(vesk_errmsg, c.message);
      EXPECT_EQ(sectors, nullptr);
      continue;
    }
    ASSERT_EQ(n, c.count);
    for (unsigned i = 0; i < n; i++)
      EXPECT_EQ(sectors[i], i + 1);
    vesk_free(sectors);
  }
}

// DUP metadata: when the first copy of a node cannot be read, the second
// is. The chunk tree's root lies in the system chunk of the array, so its
// first copy is found from the superblock alone.
TEST_F(BtrfsTest, SecondMirrorCopyServesAFailedRead)
{
  bytes img = vesk_image_bytes("btrfs/btrfs-default.img.zst");
  const unsigned char *s = img.data() + sb;
  uint64_t chunk_root = vesk_le64(s + 0x58);
  ASSERT_EQ(vesk_le64(s + 0x32B + 17 + 24) & ~7ull, 0x20u);  // DUP
  uint64_t start = vesk_le64(s + 0x32B + 9);
  uint64_t first = vesk_le64(s + 0x32B + 17 + 48 + 8);
  uint64_t failing = (first + chunk_root - start) / 512;
  mem = vesk_memdisk_add("mx", img.data(), img.size());
  img.clear();
  mem->fail_sector = failing;
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
  bool tried = false;
  for (auto &r : mem->reads)
    tried |= r.first <= failing && failing - r.first < r.second;
  EXPECT_TRUE(tried);
}

// RAID5 and RAID6 sets with more members missing than they tolerate.
TEST_F(BtrfsTest, TooFewMembers)
{
  for (const char *set : {"raid5", "raid6"}) {
    SCOPED_TRACE(set);
    vesk_hostdisk_detach_all();
    std::string img = std::string("btrfs/btrfs-") + set + "-m0.img.zst";
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(img).c_str()), 0);
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open("(hd0)/big", 0));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_read_failed);
    EXPECT_STREQ(vesk_errmsg,
                 "couldn't find a necessary member device of multi-device filesystem");
  }
}

// btrfs-names: /names holds 315 names made in sorted order, four of them
// with one name hash ("same-hash" and three made to match it).
const char *const names_image = "btrfs/btrfs-names.img.zst";
const char *const same_hash[] = {"same-hash", "same-hash-a-IHMBMI@@A@", "same-hash-b-MN@MDC@@A@",
                                 "same-hash-c-MAGJLDBCB@"};
// Not in /names, but of the same hash too.
const char *const same_hash_absent = "same-hash-d-EODEN@D@AA";
const char *const fallback = "reading its index";

uint64_t name_hash(const std::string &name)
{
  return (uint32_t) ~vesk_getcrc32c(1, name.data(), (int32_t) name.size());
}

class BtrfsNames : public BtrfsTest {
 protected:
  std::vector<std::string> names()
  {
    int err = -1;
    std::vector<std::string> out;
    for (auto &[name, is_dir] : list("/names", &err))
      out.push_back(name);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    return out;
  }
  // Reads every name given (in that order, then in others) and a few
  // absent ones; the debug log of the first pass and of the absent names.
  std::string read_each(const std::vector<std::string> &all)
  {
    std::string log =
        read_every_name("/names", all, [](const std::string &n) { return n + "\n"; }, "btrfs", {});
    return log + vesk_debug_lines("btrfs", [&] {
             for (std::string absent : {same_hash_absent, "SAME-HASH", "entry-0300", "entry-000"})
               EXPECT_EQ(read_all("/names/" + absent), "!file `/names/" + absent + "' not found");
           });
  }
};

// Every name of a directory the kernel wrote is found through its hash,
// also where several names share one directory item: only the absent
// names send a lookup to the index.
TEST_F(BtrfsNames, EveryNameIsFoundThroughItsHash)
{
  for (const char *n : same_hash)
    ASSERT_EQ(name_hash(n), name_hash(same_hash[0])) << n;
  ASSERT_EQ(name_hash(same_hash_absent), name_hash(same_hash[0]));
  attach(vesk_image_bytes(names_image));
  std::vector<std::string> all = names();
  ASSERT_EQ(all.size(), 315u);
  std::string log = read_each(all);
  EXPECT_EQ(vesk_count_in(log, fallback), 4u) << log.substr(0, 2000);
}

// Where the directory item misses a name (its key moved, the name in it
// changed), the name is found in the directory's index, from where the
// last such lookup found its name: in the index's order each lookup but
// the first resumes there. The listing reads the directory items alone.
TEST_F(BtrfsNames, DamagedHashItemsFallBackToTheIndex)
{
  const bytes orig = vesk_image_bytes(names_image);
  attach(orig);
  const std::vector<std::string> listing = names();
  ASSERT_EQ(listing.size(), 315u);
  std::vector<std::string> made = listing;  // the index's order
  std::sort(made.begin(), made.end());
  // Leaves the tree no longer uses may hold the item too: they are
  // changed alike; and so is the key pointer that records an item moved
  // at the start of its leaf, so that only the hash lookup misses it.
  auto move_item = [](bytes &b, const std::string &name) {
    auto at = item_headers(b, 84, name_hash(name));
    ASSERT_FALSE(at.empty()) << name;
    for (size_t h : at)
      put64(b, h + 9, name_hash(name) + 1);
    for (size_t p : pointer_keys(b, 84, name_hash(name)))
      put64(b, p + 9, name_hash(name) + 1);
  };
  auto rename_in_item = [](bytes &b, const std::string &name) {
    auto at = item_headers(b, 84, name_hash(name));
    ASSERT_FALSE(at.empty()) << name;
    for (size_t h : at) {
      auto data = b.begin() + (ptrdiff_t) item_data(b, h);
      auto p = std::search(data, data + vesk_le32(b.data() + h + 21), name.begin(), name.end());
      ASSERT_NE(p, data + vesk_le32(b.data() + h + 21)) << name;
      p[(ptrdiff_t) name.size() - 1] ^= 0x20;
    }
  };
  const struct {
    const char *what;
    std::function<void(bytes &)> damage;
    std::vector<std::string> missed;  // names the hash items miss
    bool same_listing;
  } cases[] = {
    {"every item moved",
     [&](bytes &b) {
       for (auto &n : listing)
         if (n.rfind("same-hash-", 0) != 0)  // one item holds the four
           move_item(b, n);
     },
     made, true},
    {"one item moved", [&](bytes &b) { move_item(b, "file.txt"); }, {"file.txt"}, true},
    {"one name of a shared item changed",
     [&](bytes &b) { rename_in_item(b, same_hash[2]); }, {same_hash[2]}, false},
  };
  bytes img = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    img = orig;
    c.damage(img);
    reseal(img, orig);
    attach(img);
    EXPECT_EQ(names() == listing, c.same_listing);
    std::string log = read_each(made);
    EXPECT_EQ(vesk_count_in(log, fallback), c.missed.size() + 4) << log.substr(0, 2000);
    for (auto &n : c.missed)
      EXPECT_NE(log.find("holds `" + n + "'; reading its index"), std::string::npos) << n;
    EXPECT_EQ(vesk_count_in(log, "no longer matches"), 0u);
    if (c.missed.size() > 1) {
      EXPECT_GE(vesk_count_in(log, "resumes at"), c.missed.size() - 1);
    }
  }
}

// btrfs-csum-TYPE: one tree (mkfs.btrfs -r) under each checksum type
// mkfs.btrfs offers, DUP metadata; btrfs-csum.layout says where the two
// copies of the leaf that holds /many/entry-0050's inode lie.
struct csum_volume {
  const char *image, *type;
  size_t digest;  // checksum bytes
};
const csum_volume csum_volumes[] = {{"btrfs-csum-crc32c", "crc32c", 4},
                                    {"btrfs-csum-xxhash", "xxhash64", 8},
                                    {"btrfs-csum-sha256", "sha256", 32},
                                    {"btrfs-csum-blake2", "blake2b", 32}};

struct leaf_copies {
  uint64_t leaf;  // logical address
  size_t copies[2];
};

std::map<std::string, leaf_copies> csum_layout()
{
  std::map<std::string, leaf_copies> out;
  for (const auto &f : layout_rows("btrfs/btrfs-csum.layout", 5))
    out[f[0]] = {std::stoull(f[2]), {std::stoull(f[3]), std::stoull(f[4])}};
  return out;
}

// A checksum as the refusal shows it: the number that CRC-32C and xxHash64
// store little-endian, the bytes of the long digests.
std::string shown(const csum_volume &v, const unsigned char *value)
{
  char text[80];
  if (v.digest == 4) {
    snprintf(text, sizeof text, "0x%08x", vesk_le32(value));
  } else if (v.digest == 8) {
    snprintf(text, sizeof text, "0x%016llx", (unsigned long long) vesk_le64(value));
  } else {
    for (size_t i = 0; i < v.digest; i++)
      snprintf(text + 2 * i, 3, "%02x", value[i]);
  }
  return text;
}

// The checksum of the bytes after a block's checksum field, by the
// libraries that define the types (libgcrypt for the digests).
void digest(const csum_volume &v, const unsigned char *p, size_t len, unsigned char *out)
{
  if (v.digest == 4)
    vesk_put_le32(out, vesk_getcrc32c(0, p, (int32_t) len));
  else if (v.digest == 8)
    vesk_put_le64(out, XXH64(p, len, 0));
  else
    gcry_md_hash_buffer(v.type[0] == 's' ? GCRY_MD_SHA256 : GCRY_MD_BLAKE2B_256, out, p, len);
}

std::string computed(const csum_volume &v, const unsigned char *block, size_t len)
{
  unsigned char out[32] = {};
  digest(v, block + 32, len - 32, out);
  return shown(v, out);
}

// The checksum of len bytes, as a refusal shows it.
std::string sum_of(const csum_volume &v, const unsigned char *p, size_t len)
{
  unsigned char out[32] = {};
  digest(v, p, len, out);
  return shown(v, out);
}

// A block's checksum stamped anew, of the volume's type.
void seal_as(const csum_volume &v, bytes &block)
{
  unsigned char out[32] = {};
  digest(v, block.data() + 32, block.size() - 32, out);
  memcpy(block.data(), out, 32);
}

std::string hex_address(uint64_t v)
{
  char text[32];
  snprintf(text, sizeof text, "0x%llx", (unsigned long long) v);
  return text;
}

// A fixture image as a sparse memory disk: its data extents only.
vesk_memdisk *sparse_fixture(const std::string &rel, const char *name)
{
  return vesk_sparse_memdisk(name, vesk_sparse_image_load(vesk_fixture_image(rel)));
}

// A block of a fixture image (4 KiB, or `len` bytes).
bytes fixture_block(const std::string &rel, size_t at, size_t len = 4096)
{
  bytes out(len);
  int fd = open(vesk_fixture_image(rel).c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << rel;
  if (fd >= 0) {
    EXPECT_EQ(pread(fd, out.data(), out.size(), (off_t) at), (ssize_t) len) << rel;
    close(fd);
  }
  return out;
}

// A fixture as a sparse memory disk "mx" (in place of `old`), with the
// bytes at the offsets given changed (bit 0 flipped).
vesk_memdisk *flipped_fixture(vesk_memdisk *old, const std::string &rel,
                              const std::vector<size_t> &flipped)
{
  if (old)
    vesk_memdisk_remove(old);
  vesk_memdisk *disk = sparse_fixture(rel, "mx");
  for (size_t where : flipped) {
    bytes b = fixture_block(rel, where & ~(size_t) 4095);
    b[where & 4095] ^= 0x01;
    vesk_memdisk_put(disk, where & ~(size_t) 4095, b.data(), b.size());
  }
  return disk;
}

// Every checksum type: an intact volume reads (the manifests read all of
// it); a byte changed in one copy of a leaf is read from the other copy; in
// both copies the leaf is refused, naming it, the stored and the computed
// value, and a listing that meets it fails; a byte changed in the
// superblock refuses the volume.
TEST_F(BtrfsTest, ChecksumsOfEveryType)
{
  vesk_gcry_init_all();  // the digests behind SHA-256 and BLAKE2b
  auto layout = csum_layout();
  ASSERT_EQ(layout.size(), 4u);
  constexpr size_t changed = 2000;  // in the leaf's free space, which the checksum covers
  for (const auto &v : csum_volumes) {
    SCOPED_TRACE(v.image);
    const std::string rel = std::string("btrfs/") + v.image + ".img.zst";
    const leaf_copies &at = layout[v.image];
    bytes leaf = fixture_block(rel, at.copies[0]);
    ASSERT_EQ(vesk_le64(leaf.data() + 48), at.leaf);
    ASSERT_EQ(fixture_block(rel, at.copies[1]), leaf);
    // attach() of the bytes would copy 100 MiB: a sparse disk changed in place.
    auto volume = [&](std::vector<size_t> flipped) { mem = flipped_fixture(mem, rel, flipped); };
    volume({});
    EXPECT_EQ(read_all("/many/entry-0050"), "50\n");

    volume({at.copies[0] + changed});
    std::string log = vesk_debug_lines("btrfs", [&] {
      EXPECT_EQ(read_all("/many/entry-0050"), "50\n");
    });
    EXPECT_NE(log.find("Btrfs node " + hex_address(at.leaf) + ": " + v.type + " checksum"),
              std::string::npos);
    EXPECT_NE(log.find("copy 1 is sound"), std::string::npos);
    int err = -1;
    EXPECT_EQ(list("/many", &err).size(), 100u);
    EXPECT_EQ(err, 0);

    volume({at.copies[0] + changed, at.copies[1] + changed});
    leaf[changed] ^= 0x01;
    const std::string refusal = "Btrfs node " + hex_address(at.leaf) + ": " + v.type +
                                " checksum " + shown(v, leaf.data()) + " stored, " +
                                computed(v, leaf.data(), 4096) + " computed";
    EXPECT_EQ(read_all("/many/entry-0050"), "!" + refusal);
    // The leaf holds inodes of /many, not its names: every name is listed.
    EXPECT_EQ(list("/many", &err).size(), 100u);
    EXPECT_EQ(outcome("list /many"), "9 " + refusal);
    EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");

    // A copy of the leaf of another generation than its parent records
    // (sound in itself: sealed anew), as a write that never reached it
    // leaves it: read from the other copy; of both copies, refused.
    bytes stale = fixture_block(rel, at.copies[0]);
    const uint64_t generation = vesk_le64(stale.data() + 80);
    put64(stale, 80, generation + 1);
    seal_as(v, stale);
    auto stale_copies = [&](std::vector<size_t> where) {
      volume({});
      for (size_t c : where)
        vesk_memdisk_put(mem, c, stale.data(), stale.size());
    };
    const std::string stale_refusal = "Btrfs node " + hex_address(at.leaf) + ": generation " +
                                      std::to_string(generation + 1) + ", its parent records " +
                                      std::to_string(generation);
    stale_copies({at.copies[0]});
    log = vesk_debug_lines("btrfs", [&] { EXPECT_EQ(read_all("/many/entry-0050"), "50\n"); });
    EXPECT_NE(log.find(stale_refusal + "; copy 1 is sound"), std::string::npos);
    stale_copies({at.copies[0], at.copies[1]});
    EXPECT_EQ(read_all("/many/entry-0050"), "!" + stale_refusal);

    // A copy of the leaf whose first key is not the one its parent's
    // pointer records (sound in itself): read from the other copy; of
    // both copies, refused.
    stale = fixture_block(rel, at.copies[0]);
    const vesk::btrfs::key first = vesk::btrfs::read_key(stale.data() + 101);
    put64(stale, 101 + 9, first.offset + 1);
    seal_as(v, stale);
    const std::string key_refusal =
        "Btrfs node " + hex_address(at.leaf) + ": first key " + std::to_string(first.objectid) +
        "/" + std::to_string(first.type) + "/" + std::to_string(first.offset + 1) +
        ", its parent records " + std::to_string(first.objectid) + "/" +
        std::to_string(first.type) + "/" + std::to_string(first.offset);
    stale_copies({at.copies[0]});
    log = vesk_debug_lines("btrfs", [&] { EXPECT_EQ(read_all("/many/entry-0050"), "50\n"); });
    EXPECT_NE(log.find(key_refusal + "; copy 1 is sound"), std::string::npos) << log;
    stale_copies({at.copies[0], at.copies[1]});
    EXPECT_EQ(read_all("/many/entry-0050"), "!" + key_refusal);

    volume({sb + 0x12B});  // the label's first letter
    bytes super = fixture_block(rel, sb);
    super[0x12B] ^= 0x01;
    EXPECT_EQ(outcome("label"), "9 Btrfs superblock copy 0 at 0x10000: " + std::string(v.type) +
                                    " checksum " + shown(v, super.data()) + " stored, " +
                                    computed(v, super.data(), 4096) + " computed");

    // Without the digest in the registry the volume reads as it is, and
    // debug=btrfs says that its checksums are not verified.
    if (v.digest == 32) {
      vesk_gcry_fini_all();
      volume({at.copies[0] + changed, at.copies[1] + changed});
      log = vesk_debug_lines("btrfs", [&] { EXPECT_EQ(read_all("/many/entry-0050"), "50\n"); });
      EXPECT_NE(log.find(": no such digest is registered; the volume's checksums are not "
                         "verified"),
                std::string::npos);
      vesk_gcry_init_all();
    }
  }
}

// The file tree's root of btrfs-csum-crc32c (an internal node, DUP, as
// mkfs.btrfs -r wrote it) with one key pointer changed and its checksum
// made right, in one copy or in both. Keys out of order are refused as the
// node is read, and read from the other copy (the kernel refuses the mount
// when both copies hold them, "bad key order", and reads the other copy
// when one does). A pointer still in order whose child begins with
// another key sends the walk to the other copy of the parent (the kernel
// fails the entries whose inodes lie there, "tree first key mismatch").
TEST_F(BtrfsTest, KeyPointersOfOneCopyOfAParent)
{
  const std::string rel = "btrfs/btrfs-csum-crc32c.img.zst";
  const leaf_copies at = csum_layout()["btrfs-csum-crc32c"];
  // Metadata is one DUP chunk: each copy lies as far from the leaf's copy
  // as its address from the leaf's.
  auto copy_at = [&](uint64_t logical, unsigned c) { return at.copies[c] + logical - at.leaf; };
  const bytes super = fixture_block(rel, sb);
  const uint64_t root_tree = vesk_le64(super.data() + 0x50);
  const bytes roots = fixture_block(rel, copy_at(root_tree, 0));
  ASSERT_EQ(vesk_le64(roots.data() + 48), root_tree);
  ASSERT_EQ(roots[100], 0);  // a leaf
  const place fs_item = find_item(roots, 0, 5, 132, 0);
  const uint64_t fs_root = vesk_le64(roots.data() + data_at(roots, fs_item) + 176);
  const bytes node = fixture_block(rel, copy_at(fs_root, 0));
  ASSERT_EQ(vesk_le64(node.data() + 48), fs_root);
  ASSERT_EQ(fixture_block(rel, copy_at(fs_root, 1)), node);
  ASSERT_EQ(node[100], 1);
  auto pointer_key = [&](unsigned i) { return vesk::btrfs::read_key(node.data() + 101 + 33 * i); };
  // Pointer 10 names /many's first directory items, as pointer 11 does;
  // pointer 14 names an inode of /many's entries, pointer 15 a later one.
  ASSERT_EQ(pointer_key(10).objectid, pointer_key(11).objectid);
  ASSERT_EQ(pointer_key(10).type, 84);
  ASSERT_EQ(pointer_key(14).type, 1);
  ASSERT_LT(pointer_key(14).objectid + 1, pointer_key(15).objectid);

  mem = flipped_fixture(mem, rel, {});
  int err = -1;
  const auto intact = times("/many", &err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(intact.size(), 100u);
  const struct {
    const char *what;
    unsigned pointer;
    std::vector<unsigned> copies;
    const char *refusal;  // of the listing; null: the listing is whole
    const char *log;      // a debug line the listing writes
    size_t listed;        // entries listed
  } cases[] = {
    {"keys out of order in one copy", 10, {0}, nullptr,
     "Btrfs node 0x1d0c000: item 11 key 10971057/84/2695448196 does not follow "
     "10971058/84/174188586; copy 1 is sound",
     100},
    // The root of the tree that holds /many: nothing is listed.
    {"keys out of order in both copies", 10, {0, 1},
     "Btrfs node 0x1d0c000: item 11 key 10971057/84/2695448196 does not follow "
     "10971058/84/174188586",
     nullptr, 0},
    {"a pointer above its child's first key in one copy", 14, {0}, nullptr,
     "Btrfs node 0x1d0c000: copy 1 leads to a sound child", 100},
    // Every entry is listed, those whose inodes the search misses without
    // their times.
    {"a pointer above its child's first key in both copies", 14, {0, 1},
     "Btrfs node 0x1d17000: first key 10971437/1/0, its parent records 10971438/1/0", nullptr,
     100},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes changed = node;
    put64(changed, 101 + 33 * c.pointer, pointer_key(c.pointer).objectid + 1);
    seal(changed, 0);
    mem = flipped_fixture(mem, rel, {});
    for (unsigned copy : c.copies)
      vesk_memdisk_put(mem, copy_at(fs_root, copy), changed.data(), changed.size());
    std::map<std::string, std::optional<int64_t>> got;
    const std::string log = vesk_debug_lines("btrfs", [&] { got = times("/many", &err); });
    EXPECT_EQ(got.size(), c.listed);
    if (!c.refusal) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      EXPECT_EQ(got, intact);
      EXPECT_NE(log.find(c.log), std::string::npos) << log.substr(0, 2000);
      EXPECT_EQ(read_all("/many/entry-0003"), "3\n");
    } else {
      EXPECT_EQ(err, vesk_err_fs_invalid);
      EXPECT_STREQ(vesk_errmsg, c.refusal);
    }
  }
}

// The host tool on a volume whose leaf is damaged in both copies: `ls -l`
// lists the directory and ends in an error with a non-zero status; the
// intact volume lists with status 0.
TEST_F(BtrfsTest, DamagedLeafFailsTheLongListing)
{
  const std::string rel = "btrfs/btrfs-csum-crc32c.img.zst";
  const leaf_copies at = csum_layout()["btrfs-csum-crc32c"];
  const std::string intact = vesk_fixture_image(rel);
  const std::string damaged =
      std::string(VESK_BINARY_DIR) + "/btrfs-damaged-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("cp --sparse=always '" + intact + "' '" + damaged + "'").c_str()), 0);
  int fd = open(damaged.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (size_t copy : at.copies) {
    bytes b = fixture_block(rel, copy);
    b[2000] ^= 0x01;
    EXPECT_EQ(pwrite(fd, b.data(), b.size(), (off_t) copy), 4096);
  }
  close(fd);
  for (const std::string &path : {intact, damaged}) {
    SCOPED_TRACE(path);
    int status = -1;
    std::string out = vesk_test_run(vesk_build_program("vesk-shell") + " -d hd0='" + path +
                                        "' -c 'ls -l (hd0)/many' 2>&1",
                                    &status);
    EXPECT_EQ(vesk_count_in(out, " entry-0"), 100u) << out;
    if (path == intact) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(vesk_count_in(out, "error"), 0u) << out;
    } else {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find("error: Btrfs node " + hex_address(at.leaf) + ": crc32c checksum"),
                std::string::npos)
          << out;
    }
  }
  std::remove(damaged.c_str());
}

// Nodes found sound are kept for the later operations on the same disk
// with the same superblock, and only for them: a disk whose superblock
// changed (a label changed and sealed, as a commit writes a new one) has
// its leaf, damaged in both copies meanwhile, refused; a disk changed
// behind the disk core's back with its superblock as it was is refused
// once its kept nodes are forgotten, as its cached sectors are.
TEST_F(BtrfsTest, KeptNodesServeOneDiskAndSuperblock)
{
  const std::string rel = "btrfs/btrfs-csum-crc32c.img.zst";
  const leaf_copies at = csum_layout()["btrfs-csum-crc32c"];
  mem = sparse_fixture(rel, "mx");
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(read_all("/many/entry-0050"), "50\n");
  const bytes super = fixture_block(rel, sb);
  auto put = [&](size_t where, const bytes &b) {
    vesk_memdisk_put(mem, where, b.data(), b.size());
    vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
  };
  for (size_t copy : at.copies) {
    bytes b = fixture_block(rel, copy);
    b[2000] ^= 0x01;
    put(copy, b);
  }
  const std::string refused = "!Btrfs node " + hex_address(at.leaf) + ": crc32c checksum";
  bytes relabelled = super;
  relabelled[0x12B] ^= 0x01;
  seal(relabelled, 0);
  put(sb, relabelled);
  EXPECT_EQ(read_all("/many/entry-0050").rfind(refused, 0), 0u);

  put(sb, super);
  vesk::btrfs::forget_nodes();
  EXPECT_EQ(read_all("/many/entry-0050").rfind(refused, 0), 0u);
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
}

// A write through the disk core into a leaf that later operations take
// from the node store (the one holding /etc/hostname's inline data): the
// next read in the same process reads the leaf as the disk now holds it,
// as a new process would: refused for its checksum while that is left as
// it was, the new contents once it is put right.
TEST_F(BtrfsTest, WritesReachKeptNodes)
{
  const bytes img = vesk_image_bytes(small_image);
  const place at = small_layout()["hostname-extent"];
  const size_t inline_data = data_at(img, at) + 21;  // past the file extent's header
  ASSERT_EQ(std::string((const char *) img.data() + inline_data, 11), "vesk-small\n");
  const std::string refused =
      "!Btrfs node " + hex_address(vesk_le64(img.data() + at.node + 48)) + ": crc32c checksum";
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "checksum put right" : "checksum left");
    attach(img);
    ASSERT_EQ(read_all("/etc/hostname"), "vesk-small\n");
    bytes node(img.begin() + at.node, img.begin() + at.node + 4096);
    node[inline_data - at.node] = 'V';
    if (sealed)
      seal(node, 0);
    vesk_disk *disk = vesk_disk_open("mx");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(vesk_disk_write(disk, at.node / 512, 0, node.size(), node.data()), 0);
    vesk_disk_close(disk);
    const std::string got = read_all("/etc/hostname");
    if (sealed)
      EXPECT_EQ(got, "Vesk-small\n");
    else
      EXPECT_EQ(got.rfind(refused, 0), 0u) << got;
  }
}

// The superblock and the directories of the last path walk are kept from
// one operation to the next (every `ls -l` entry mounts twice), and only
// while the disk reads as it did: a superblock written through the disk
// core (a new label, as a commit writes one) is read anew by the next
// label in the same process, the walk under it goes from the top again,
// and each answer is that of a fresh attach of the same bytes.
TEST_F(BtrfsTest, KeptSuperblockAndWalkFollowWrites)
{
  bytes img = vesk_image_bytes(small_image);
  attach(img);
  ASSERT_EQ(outcome("label").rfind("0 ", 0), 0u);
  ASSERT_EQ(read_all("/etc/hostname"), "vesk-small\n");
  bytes super(img.begin() + sb, img.begin() + sb + 4096);
  memset(super.data() + 0x12B, 0, 256);
  memcpy(super.data() + 0x12B, "relabelled", 10);
  seal(super, 0);
  vesk_disk *disk = vesk_disk_open("mx");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(vesk_disk_write(disk, sb / 512, 0, super.size(), super.data()), 0);
  vesk_disk_close(disk);
  EXPECT_EQ(outcome("label"), "0 relabelled");
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-small\n");
  EXPECT_EQ(outcome("list /etc/missing"), "5 file `/etc/missing' not found");

  std::copy(super.begin(), super.end(), img.begin() + sb);
  attach(img);
  EXPECT_EQ(outcome("label"), "0 relabelled");
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-small\n");

  // The walk kept down to /etc/, then the top directory's entries for etc
  // (its directory item and its index item) renamed in every leaf that
  // holds them, the superblock as it was: the name is gone at once, as for
  // a fresh attach.
  disk = vesk_disk_open("mx");
  ASSERT_NE(disk, nullptr);
  unsigned renamed = 0;
  const unsigned char *fsid = img.data() + sb + 0x20;
  for (size_t node = 0; node + 4096 <= img.size(); node += 4096) {
    unsigned char *n = img.data() + node;
    if (memcmp(n + 32, fsid, 16) != 0 || n[100] != 0 || vesk_le32(n + 96) > 159)
      continue;
    bool changed = false;
    for (unsigned i = 0; i < vesk_le32(n + 96); i++) {
      const place p{node, i};
      const unsigned char *item = img.data() + item_at(p);
      unsigned char *d = img.data() + data_at(img, p);
      if (vesk_le64(item) == 256 && (item[8] == 84 || item[8] == 96) && vesk_le16(d + 27) == 3
          && memcmp(d + 30, "etc", 3) == 0) {
        d[32] = 'x';
        changed = true;
      }
    }
    if (changed) {
      seal(img, node);
      EXPECT_EQ(vesk_disk_write(disk, node / 512, 0, 4096, n), 0) << vesk_errmsg;
      renamed++;
    }
  }
  vesk_disk_close(disk);
  ASSERT_GE(renamed, 1u);
  const std::string gone = outcome("read /etc/hostname");
  attach(img);
  EXPECT_EQ(outcome("read /etc/hostname"), gone);
  EXPECT_EQ(gone.rfind("5 ", 0), 0u) << gone;
}

// Multi-device sets on sparse memory disks. What a RAID5 rebuild tells with
// debug=btrfs: each stripe of the row read, failed or missing, whether
// enough are left, the stripe rebuilt or, when the row reads whole after
// all, that nothing needs it; and that too few are left when two of three
// members are gone. What is read is right whenever enough members are
// left. Nodes damaged on one member are read from another copy.
class BtrfsSet : public BtrfsTest {
 protected:
  void TearDown() override
  {
    for (auto *m : disks)
      vesk_memdisk_remove(m);
    disks.clear();
    BtrfsTest::TearDown();
  }
  // The members given (by number) of btrfs-SET as disks hd0, hd1 ...
  void attach_members(std::vector<int> members, const std::string &set = "raid5")
  {
    for (auto *m : disks)
      vesk_memdisk_remove(m);
    disks.clear();
    for (size_t i = 0; i < members.size(); i++)
      disks.push_back(sparse_fixture("btrfs/btrfs-" + set + "-m" + std::to_string(members[i]) +
                                         ".img.zst",
                                     ("hd" + std::to_string(i)).c_str()));
  }
  // A file (/big by default) and the debug log of reading it.
  std::pair<std::string, std::string> read_big(const std::string &path = "/big")
  {
    std::string data;
    std::string log = vesk_debug_lines("btrfs", [&] {
      vesk_errno = 0;
      vesk_test_file_ptr f(vesk_file_open(("(hd0)" + path).c_str(), 0));
      if (f) {
        data.assign(f->size, '\0');
        if (vesk_file_read(f.get(), data.data(), data.size()) != (vesk_ssize_t) data.size())
          data = "!" + std::string(vesk_errmsg);
      } else {
        data = "!" + std::string(vesk_errmsg);
      }
    });
    return {data, log};
  }
  static bool has(const std::string &log, const char *pattern)
  {
    return std::regex_search(log, std::regex(pattern, std::regex::multiline));
  }
  std::vector<vesk_memdisk *> disks;
};

TEST_F(BtrfsSet, Raid5MissingMembers)
{
  attach_members({0, 1, 2});
  const std::string big = read_big().first;
  ASSERT_EQ(big.size(), 2u << 20);
  // Member 0 (device 1) missing.
  attach_members({1, 2});
  auto [data, log] = read_big();
  EXPECT_EQ(data, big);
  EXPECT_TRUE(has(log, ": reading paddr [0-9a-f]+ from stripe ID 0$"));
  EXPECT_TRUE(has(log, ": stripe [0-2] FAILED \\(dev ID 1\\)$"));
  EXPECT_TRUE(has(log, ": stripe [0-2] OK \\(dev ID 2\\)$"));
  EXPECT_TRUE(has(log, ": stripe [0-2] OK \\(dev ID 3\\)$"));
  EXPECT_TRUE(has(log, ": enough disks for RAID 5: total 3, missing 1$"));
  EXPECT_TRUE(has(log, ": rebuilding RAID 5 stripe #[0-2]$"));
  EXPECT_FALSE(has(log, "not enough disks"));
  // Members 0 and 1 missing.
  attach_members({2});
  std::tie(data, log) = read_big();
  EXPECT_EQ(data, "!couldn't find a necessary member device of multi-device filesystem");
  EXPECT_TRUE(has(log, ": not enough disks for RAID 5: total 3, missing 2$"));
  EXPECT_FALSE(has(log, "rebuilding"));
}

// A member that fails to read a sector of /big: for good, the stripe is
// rebuilt from the others; once, the row reads whole when it is read again
// (or, when the failing stripe comes first in the row, fails again and is
// rebuilt).
TEST_F(BtrfsSet, Raid5FailingReads)
{
  attach_members({0, 1, 2});
  const std::string big = read_big().first;
  ASSERT_EQ(big.size(), 2u << 20);
  // The last reads of device 1 are of /big's data.
  std::vector<std::pair<uint64_t, uint64_t>> reads = disks[0]->reads;
  ASSERT_GE(reads.size(), 8u);

  attach_members({0, 1, 2});
  disks[0]->fail_sector = reads.back().first;
  auto [data, log] = read_big();
  EXPECT_EQ(data, big);
  EXPECT_TRUE(has(log, ": stripe [0-2] READ FAILED \\(dev ID 1\\)$")) << log.substr(0, 3000);
  EXPECT_TRUE(has(log, ": enough disks for RAID 5: total 3, missing 1$"));
  EXPECT_TRUE(has(log, ": rebuilding RAID 5 stripe #[0-2]$"));

  bool whole = false;
  for (size_t i = 1; i <= 8 && !whole; i++) {
    attach_members({0, 1, 2});
    vesk_memdisk *failing = disks[0];
    failing->fail_sector = reads[reads.size() - i].first;
    // The failure lasts until another member is read after it.
    auto heal = [failing](uint64_t, uint64_t, char *) {
      auto &r = failing->reads;
      uint64_t s = failing->fail_sector;
      if (!r.empty() && s >= r.back().first && s - r.back().first < r.back().second)
        failing->fail_sector = UINT64_MAX;
    };
    disks[1]->after_read = heal;
    disks[2]->after_read = heal;
    std::tie(data, log) = read_big();
    EXPECT_EQ(data, big);
    whole = has(log, ": called rebuild_raid5\\(\\), but all disks are OK$");
  }
  EXPECT_TRUE(whole);
}

// Every node a member holds damaged (one byte each): each is read from
// another copy, mirrored or rebuilt from parity, and every file reads.
TEST_F(BtrfsSet, NodesDamagedOnOneMemberAreReadFromOtherCopies)
{
  const struct {
    const char *set;
    int members;
    const char *told;  // a line the other copy's read prints
  } sets[] = {
    {"raid5", 3, ": rebuilding RAID 5 stripe #[0-2]$"},
    {"raid6", 4, ": enough disks for RAID 6: total 4, missing 1$"},
    {"raid1c3", 4, ": RAID1 \\(copies: 4\\)$"},
    {"raid10", 4, ": chunk 0x[0-9a-f]+\\+0x[0-9a-f]+ \\(4 stripes \\(2 substripes\\)"},
  };
  for (const auto &c : sets) {
    SCOPED_TRACE(c.set);
    std::vector<int> all;
    for (int i = 0; i < c.members; i++)
      all.push_back(i);
    attach_members(all, c.set);
    const std::string big = read_big().first, deep = read_big("/dir/sub/deep").first;
    ASSERT_EQ(deep, "deep file\n");
    // Each member in turn has its nodes damaged: which copy a read tries
    // first depends on the chunk, so some member's damage is met.
    bool other_copy_read = false, told = false;
    for (int m = 0; m < c.members; m++) {
      SCOPED_TRACE(m);
      attach_members(all, c.set);
      // Nodes are the blocks that carry the volume's UUID at byte 32, but
      // for the superblock copies (64 KiB and 64 MiB).
      vesk_memdisk *member = disks[m];
      unsigned char fsid[16];
      memcpy(fsid, member->pages.at(sb / 4096).get() + 0x20, 16);
      unsigned damaged = 0;
      for (auto &[page, bytes] : member->pages) {
        uint64_t at = page * 4096;
        if (at != sb && at != (64u << 20) && memcmp(bytes.get() + 32, fsid, 16) == 0) {
          bytes[200] ^= 0x01;
          damaged++;
        }
      }
      EXPECT_GE(damaged, 1u);
      auto [data, log] = read_big();
      EXPECT_EQ(data, big);
      other_copy_read |= has(log, ": Btrfs node 0x[0-9a-f]+: crc32c checksum 0x[0-9a-f]{8} "
                                  "stored, 0x[0-9a-f]{8} computed; copy [1-3] is sound$");
      told |= has(log, c.told);
      EXPECT_EQ(read_big("/dir/sub/deep").first, deep);
      vesk_test_device_ptr dev(vesk_device_open("hd0"));
      std::map<std::string, bool> got;
      int err = fs()->dir(dev.get(), "/many", vesk_test_collect, &got);
      EXPECT_EQ(err, 0) << vesk_errmsg;
      EXPECT_EQ(got.size(), 60u);
    }
    EXPECT_TRUE(other_copy_read);
    EXPECT_TRUE(told);
  }
}

// Every block of file data a member holds damaged (one byte each; nodes
// and superblocks left as they are): each sector that fails its checksum
// is read from another copy, mirrored or rebuilt from parity, and /big
// reads whole.
TEST_F(BtrfsSet, DataDamagedOnOneMemberIsReadFromOtherCopies)
{
  for (const auto &[set, members] : {std::pair<const char *, int>{"raid5", 3}, {"raid6", 4},
                                     {"raid1c3", 4}, {"raid10", 4}}) {
    SCOPED_TRACE(set);
    std::vector<int> all;
    for (int i = 0; i < members; i++)
      all.push_back(i);
    attach_members(all, set);
    const std::string big = read_big().first;
    ASSERT_EQ(big.size(), 2u << 20);
    bool other_copy_read = false;
    for (int m = 0; m < members; m++) {
      SCOPED_TRACE(m);
      attach_members(all, set);
      vesk_memdisk *member = disks[m];
      unsigned char fsid[16];
      memcpy(fsid, member->pages.at(sb / 4096).get() + 0x20, 16);
      for (auto &[page, bytes] : member->pages) {
        uint64_t at = page * 4096;
        if (at != sb && at != (64u << 20) && memcmp(bytes.get() + 32, fsid, 16) != 0)
          bytes[300] ^= 0x01;
      }
      auto [data, log] = read_big();
      EXPECT_TRUE(data == big);
      other_copy_read |= has(log, ": Btrfs file `/big' at [0-9]+: crc32c checksum 0x[0-9a-f]{8} "
                                  "stored, 0x[0-9a-f]{8} computed; copy [1-3] is sound$");
    }
    EXPECT_TRUE(other_copy_read);
  }
}

// btrfs-kernel-subvol (tests/fixtures/kernel/make_images.py): a snapshot's
// copy of the entry of a subvolume nested in its source stands for an empty
// directory, which the walk enters and leaves like any other, and which no
// name leads through; the manifest states the rest.
TEST_F(BtrfsTest, SnapshotCopiesOfNestedSubvolumes)
{
  mem = sparse_fixture("kernel/btrfs-kernel-subvol.img.zst", "mx");
  ASSERT_NE(mem, nullptr);
  const struct {
    const char *path;
    std::vector<std::string> names;  // {"!MESSAGE"} for a failing listing
  } lists[] = {
    {"/snap/nested", {}},
    {"/snap/nested/.", {}},
    {"/snap/nested/..", {"dir", "file", "link", "nested"}},
    {"/a/nested/back/self/../dir", {"deep"}},
    {"/snap/nested/file", {"!file `/snap/nested/file' not found"}},
    {"/snap/nested/nested/..", {"!file `/snap/nested/nested/..' not found"}},
  };
  for (auto &c : lists) {
    SCOPED_TRACE(c.path);
    int err;
    auto got = list(c.path, &err);
    std::vector<std::string> names;
    if (err)
      names.push_back("!" + std::string(vesk_errmsg));
    for (auto &g : got)
      names.push_back(g.first);
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(outcome("read /snap/nested"), "4 file `/snap/nested' is not a regular file");
}

// btrfs-roots.layout (tests/fixtures/kernel/make_images.py): the root
// nodes of trees of btrfs-kernel-subvol, the generation recorded of each
// where it is named, and where its two copies (DUP metadata) lie.
struct root_node {
  std::string tree;
  uint64_t logical, generation;
  std::vector<size_t> copies;
};

std::map<std::string, root_node> roots_layout()
{
  std::map<std::string, root_node> out;
  for (const auto &f : layout_rows("kernel/btrfs-roots.layout", 6)) {
    root_node r{f[1], std::stoull(f[2]), std::stoull(f[3]), {}};
    for (size_t i = 4; i < f.size(); i++)
      r.copies.push_back(std::stoull(f[i]));
    out[r.tree] = r;
  }
  return out;
}

// A tree's root node left from an older write (its header's generation
// one past what the superblock or its root item records, its checksum
// sealed anew) on a volume the kernel wrote, next to the intact twin: in
// one copy it is read from the other; in both, a read through the tree
// fails naming the node and both generations, as the kernel refuses it.
TEST_F(BtrfsTest, RootNodesOfAnotherGeneration)
{
  const std::string rel = "kernel/btrfs-kernel-subvol.img.zst";
  const csum_volume &v = csum_volumes[vesk_le16(fixture_block(rel, sb).data() + 0xC4)];
  const uint32_t nodesize = vesk_le32(fixture_block(rel, sb).data() + 0x94);
  auto layout = roots_layout();
  const struct {
    const char *tree, *read;  // a file read through the tree
    const char *named;        // what records the generation
  } rows[] = {
    {"root", "/readme", "the superblock records %llu for the root tree"},
    {"chunk", "/readme", "the superblock records %llu for the chunk tree"},
    {"5", "/readme", "the root item of tree 5 records %llu"},
    {"256", "/a/file", "the root item of tree 256 records %llu"},      // a subvolume
    {"258", "/snap/file", "the root item of tree 258 records %llu"},   // a snapshot
    {"7", "/a/dir/deep", "the root item of tree 7 records %llu"},      // the checksum tree
  };
  ASSERT_EQ(layout.size(), std::size(rows));
  for (const auto &r : rows) {
    SCOPED_TRACE(r.tree);
    const root_node &n = layout[r.tree];
    ASSERT_EQ(n.copies.size(), 2u);
    mem = flipped_fixture(mem, rel, {});
    const std::string intact = read_all(r.read);
    ASSERT_FALSE(intact.empty());
    ASSERT_NE(intact[0], '!') << intact;

    bytes stale = fixture_block(rel, n.copies[0], nodesize);
    ASSERT_EQ(vesk_le64(stale.data() + 48), n.logical);
    ASSERT_EQ(vesk_le64(stale.data() + 80), n.generation);
    put64(stale, 80, n.generation + 1);
    seal_as(v, stale);
    auto stale_copies = [&](std::vector<size_t> where) {
      mem = flipped_fixture(mem, rel, {});
      for (size_t c : where)
        vesk_memdisk_put(mem, c, stale.data(), stale.size());
    };
    char named[128];
    snprintf(named, sizeof named, r.named, (unsigned long long) n.generation);
    const std::string refusal = "Btrfs node " + hex_address(n.logical) + ": generation " +
                                std::to_string(n.generation + 1) + ", " + named;
    stale_copies({n.copies[0]});
    std::string log = vesk_debug_lines("btrfs", [&] { EXPECT_EQ(read_all(r.read), intact); });
    EXPECT_NE(log.find(refusal + "; copy 1 is sound"), std::string::npos) << log;
    stale_copies({n.copies[0], n.copies[1]});
    EXPECT_EQ(read_all(r.read), "!" + refusal);
  }
}

// btrfs-datasum.layout (tests/fixtures/kernel/make_images.py): the first
// data extent of files in volumes the kernel wrote, and where its copies
// lie.
struct data_extent {
  std::string image, path, compression;
  uint64_t offset, logical, size;
  std::vector<size_t> copies;
};

std::vector<data_extent> datasum_layout()
{
  std::vector<data_extent> out;
  for (const auto &f : layout_rows("kernel/btrfs-datasum.layout", 7)) {
    data_extent e{f[0], f[1], f[3], std::stoull(f[2]), std::stoull(f[4]), std::stoull(f[5]), {}};
    for (size_t i = 6; i < f.size(); i++)
      e.copies.push_back(std::stoull(f[i]));
    out.push_back(e);
  }
  return out;
}

// A byte changed in a sector of a file's data, in one copy or in all, on
// volumes the kernel wrote (crc32c and xxhash, single and DUP data), next
// to the intact twin: with one copy left sound the file reads whole; with
// none, the read fails naming the file, where, and both checksums, as the
// kernel's read fails, while the sectors before the damaged one read. A
// compressed extent's stored bytes are checked before they are decoded. A
// nodatacow file has no checksums: its changed byte reads as stored, as
// the kernel reads it.
TEST_F(BtrfsTest, DataChecksums)
{
  const auto rows = datasum_layout();
  ASSERT_EQ(rows.size(), 5u);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.image + " " + r.path);
    const std::string rel = "kernel/" + r.image + ".img.zst";
    const csum_volume &v = csum_volumes[vesk_le16(fixture_block(rel, sb).data() + 0xC4)];
    const bool compressed = r.compression != "none", sums = r.path != "/nocow/file";
    // Inside the second sector of plain data; inside the first of the
    // stored stream.
    const size_t changed = compressed ? 100 : 5000;
    auto volume = [&](std::vector<size_t> flipped) { mem = flipped_fixture(mem, rel, flipped); };
    volume({});
    const std::string intact = read_all(r.path);
    ASSERT_GT(intact.size(), changed);
    ASSERT_NE(intact[0], '!') << intact;

    volume({r.copies[0] + changed});
    if (!sums) {
      std::string flipped = intact;
      flipped[changed] ^= 0x01;
      EXPECT_TRUE(read_all(r.path) == flipped);
      continue;
    }
    // What the read says of the byte at `at` changed in the first copy.
    auto refusal_at = [&](size_t at) {
      const size_t sector = at / 4096 * 4096;
      bytes damaged = fixture_block(rel, r.copies[0] + sector);
      const std::string stored = sum_of(v, damaged.data(), damaged.size());
      damaged[at - sector] ^= 0x01;
      const std::string where =
          "Btrfs file `" + r.path + "' at " +
          (compressed ? std::to_string(r.offset) + ", compressed at " + hex_address(r.logical + sector)
                      : std::to_string(r.offset + sector));
      return where + ": " + v.type + " checksum " + stored + " stored, " +
             sum_of(v, damaged.data(), damaged.size()) + " computed";
    };
    const std::string refusal = refusal_at(changed);
    if (r.copies.size() == 1) {
      EXPECT_EQ(read_all(r.path), "!" + refusal);
      // The sector before the damaged one reads, alone.
      vesk_errno = 0;
      vesk_test_file_ptr f(vesk_file_open(("(mx)" + r.path).c_str(), 0));
      ASSERT_NE(f, nullptr);
      std::string head(4096, '\0');
      EXPECT_EQ(vesk_file_read(f.get(), head.data(), head.size()), 4096);
      EXPECT_EQ(head, intact.substr(0, 4096));
      EXPECT_EQ(vesk_file_read(f.get(), head.data(), 10), -1);
      EXPECT_EQ(vesk_errmsg, refusal);
      continue;
    }
    std::string log = vesk_debug_lines("btrfs", [&] { EXPECT_TRUE(read_all(r.path) == intact); });
    EXPECT_NE(log.find(refusal + "; copy 1 is sound"), std::string::npos) << log;
    if (!compressed) {
      // Each sector sound in one copy: read sector by sector.
      volume({r.copies[0] + changed, r.copies[1] + changed + 4096});
      EXPECT_TRUE(read_all(r.path) == intact);
      // The last sector, past the first 256 KiB that a read checks
      // before it reads on.
      const size_t late = intact.size() - 100;
      ASSERT_GT(late, 256u * 1024);
      volume({r.copies[0] + late});
      log = vesk_debug_lines("btrfs", [&] { EXPECT_TRUE(read_all(r.path) == intact); });
      EXPECT_NE(log.find(refusal_at(late) + "; copy 1 is sound"), std::string::npos) << log;
    }
    volume({r.copies[0] + changed, r.copies[1] + changed});
    EXPECT_EQ(read_all(r.path), "!" + refusal);
  }
}

// vesk-shell's cat of a file whose sector at 300 KiB is damaged: at most
// the bytes before it come out, then the error, with a non-zero status;
// the intact volume reads whole with status 0.
TEST_F(BtrfsTest, DamagedDataFailsCat)
{
  const std::string rel = "kernel/btrfs-kernel-crc32c.img.zst";
  const data_extent big = datasum_layout()[0];
  ASSERT_EQ(big.path, "/big");
  const std::string intact = vesk_fixture_image(rel);
  const std::string damaged =
      std::string(VESK_BINARY_DIR) + "/btrfs-data-damaged-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("cp --sparse=always '" + intact + "' '" + damaged + "'").c_str()), 0);
  const size_t at = big.copies[0] + 300 * 1024;
  bytes b = fixture_block(rel, at);
  b[0] ^= 0x01;
  int fd = open(damaged.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, b.data(), b.size(), (off_t) at), 4096);
  close(fd);
  std::string whole;
  for (const std::string &path : {intact, damaged}) {
    SCOPED_TRACE(path);
    const std::string err = std::string(VESK_BINARY_DIR) + "/btrfs-cat-err-" + std::to_string(getpid());
    int status = -1;
    std::string out = vesk_test_run(vesk_build_program("vesk-shell") + " -d hd0='" + path +
                                        "' -c 'cat (hd0)/big' 2>'" + err + "'",
                                    &status);
    std::ifstream e(err);
    std::string messages((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    std::remove(err.c_str());
    if (path == intact) {
      EXPECT_EQ(status, 0) << messages;
      EXPECT_EQ(out.size(), 1u << 20);
      whole = out;
    } else {
      EXPECT_NE(status, 0);
      // What comes out is the file's bytes before the damaged sector (the
      // pieces cat read whole before it), none of it or after it.
      EXPECT_LE(out.size(), 300u * 1024);
      EXPECT_TRUE(out == whole.substr(0, out.size())) << out.size() << " bytes out";
      EXPECT_NE(messages.find("Btrfs file `/big' at 307200: crc32c checksum"), std::string::npos)
          << messages;
    }
  }
  std::remove(damaged.c_str());
}

TEST_F(BtrfsTest, ClaimsOwnImagesOnly) { vesk_expect_claims_own_images_only("btrfs"); }

}  // namespace
