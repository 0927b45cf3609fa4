// System attributes placed by a registry and layouts, on dnodes built here:
// fixed and variable attributes in layout order, each on an 8-byte
// boundary; the standard places of a dataset without a registry; and the
// header, layout and length fields of a damaged area refused with their
// messages. The pools OpenZFS made (the manifest test) show the same
// layouts on real files.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../../fs/zfs/zfs.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vesk::zfs;

// Attribute numbers as a ZPL registry gives them.
enum : uint16_t { a_mtime = 1, a_mode = 5, a_size = 6, a_symlink = 17, a_aces = 19 };

struct sa_fixture {
  sa_table t{};
  uint16_t layout2[3] = {a_mode, a_size, a_mtime};
  uint16_t layout3[5] = {a_mode, a_size, a_mtime, a_aces, a_symlink};
  sa_layout layouts[2] = {{2, 3, layout2}, {3, 5, layout3}};

  sa_fixture()
  {
    t.loaded = 1;
    t.num[zpl_mode] = a_mode;
    t.num[zpl_size] = a_size;
    t.num[zpl_mtime] = a_mtime;
    t.num[zpl_symlink] = a_symlink;
    for (auto [a, len] : {std::pair{a_mode, 8}, {a_size, 8}, {a_mtime, 16}, {a_symlink, 0},
                          {a_aces, 0}}) {
      t.known[a] = 1;
      t.len[a] = (uint16_t) len;
    }
    t.layouts = layouts;
    t.nlayouts = 2;
  }
};

// A little-endian dnode whose bonus holds `area`.
zfs_object sa_dnode(const std::vector<uint8_t> &area)
{
  zfs_object o;
  memset(&o, 0, sizeof o);
  o.little = 1;
  o.dnode[dn_nblkptr] = 1;
  o.dnode[dn_bonustype] = bonus_sa;
  vesk_put_le16(o.dnode + dn_bonuslen, (uint16_t) area.size());
  memcpy(o.dnode + dn_bonus, area.data(), area.size());
  return o;
}

// Header (magic, layout, header words, variable lengths), then the body.
std::vector<uint8_t> area(unsigned layout, unsigned hdr_words, std::vector<uint16_t> lengths,
                          const std::vector<uint8_t> &body)
{
  std::vector<uint8_t> a(hdr_words * 8);
  if (a.size() < 6)
    a.resize(6);
  vesk_put_le32(a.data(), 0x2F505A);
  vesk_put_le16(a.data() + 4, (uint16_t) (layout | hdr_words << 10));
  for (size_t i = 0; i < lengths.size() && 8 + 2 * i <= a.size(); i++)
    vesk_put_le16(a.data() + 6 + 2 * i, lengths[i]);
  a.insert(a.end(), body.begin(), body.end());
  return a;
}

std::vector<uint8_t> u64s(std::initializer_list<uint64_t> v)
{
  std::vector<uint8_t> out(8 * v.size());
  size_t i = 0;
  for (uint64_t x : v)
    vesk_put_le64(out.data() + 8 * i++, x);
  return out;
}

std::string read_u64(const zfs_object &o, sa_table &t, zpl_attr which)
{
  uint64_t v = 0;
  vesk_errno = 0;
  if (zpl_u64(&o, &t, nullptr, which, nullptr, &v))
    return std::string("error: ") + vesk_errmsg;
  return std::to_string(v);
}

std::string read_link(const zfs_object &o, sa_table &t)
{
  char *target = nullptr;
  vesk_errno = 0;
  if (zpl_link_target(&o, &t, nullptr, nullptr, &target))
    return std::string("error: ") + vesk_errmsg;
  std::string s = target ? target : "(none)";
  vesk_free(target);
  return s;
}

TEST(ZfsSystemAttributes, PlacedByTheirLayout)
{
  sa_fixture f;
  // mode, size, mtime (seconds, nanoseconds)
  zfs_object file = sa_dnode(area(2, 1, {}, u64s({0100644, 6000, 1610323200, 7})));
  EXPECT_EQ(read_u64(file, f.t, zpl_mode), std::to_string(0100644));
  EXPECT_EQ(read_u64(file, f.t, zpl_size), "6000");
  EXPECT_EQ(read_u64(file, f.t, zpl_mtime), "1610323200");
  EXPECT_EQ(read_link(file, f.t), "(none)");

  // A link: 12 bytes of ACEs (the target starts at the next 8-byte
  // boundary), then the 13-byte target; the header holds both lengths.
  std::vector<uint8_t> body = u64s({0120777, 13, 1610323200, 0});
  body.resize(body.size() + 16, 0xAC);
  const char target[] = "dir/sub/deep!";
  body.insert(body.end(), target, target + 13);
  zfs_object link = sa_dnode(area(3, 2, {12, 13}, body));
  EXPECT_EQ(read_link(link, f.t), "dir/sub/deep!");

  // Without a registry: the standard places, the modification time at
  // 72 (the access time at 56 before it).
  sa_table standard{};
  standard.loaded = standard.standard = 1;
  std::vector<uint8_t> fixed = u64s({0100600, 42, 0, 0, 0, 0, 0, 1609459200, 0, 1610323200, 0});
  zfs_object old = sa_dnode(area(1, 1, {}, fixed));
  EXPECT_EQ(read_u64(old, standard, zpl_size), "42");
  EXPECT_EQ(read_u64(old, standard, zpl_mtime), "1610323200");
}

TEST(ZfsSystemAttributes, DamagedAreasRefused)
{
  sa_fixture f;
  const std::vector<uint8_t> body = u64s({0120777, 13, 1610323200, 0, 0, 0});
  struct damage_case {
    const char *what;
    std::vector<uint8_t> area;
    zpl_attr which;
    const char *message;
  };
  std::vector<uint8_t> bad_magic = area(2, 1, {}, body);
  bad_magic[0] ^= 1;
  const damage_case cases[] = {
    {"bad magic", bad_magic, zpl_mode, "system attribute header without its magic (002f505b)"},
    {"header of no words", area(2, 0, {}, body), zpl_mode,
     "system attribute header of 0 bytes in 54"},
    {"header past the area", area(2, 63, {}, {}), zpl_mode,
     "system attribute header of 504 bytes in 320"},
    {"unregistered layout", area(9, 1, {}, body), zpl_mode,
     "system attribute layout 9 is not registered"},
    {"no room for the second length", area(3, 1, {8, 13}, body), zpl_symlink,
     "system attribute header of 8 bytes has no length for attribute 17"},
    {"variable attribute past the area", area(3, 2, {8, 300}, body), zpl_symlink,
     "system attribute 17 of 300 bytes at 56 beyond the 64 that hold it"},
    {"attribute not in the layout, no spill block", area(2, 1, {}, body), zpl_symlink,
     "attribute ZPL_SYMLINK is missing"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = c.area;
    if (a.size() > 320)
      a.resize(320);
    zfs_object o = sa_dnode(a);
    sa_value v;
    vesk_errno = 0;
    EXPECT_EQ(sa_attr(&o, f.t, c.which, nullptr, &v), vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  // A mode too short to be a number.
  sa_fixture narrow;
  narrow.t.len[a_mode] = 4;
  zfs_object o = sa_dnode(area(2, 1, {}, body));
  EXPECT_EQ(read_u64(o, narrow.t, zpl_size), "13");
  EXPECT_EQ(read_u64(o, narrow.t, zpl_mode), "error: attribute ZPL_MODE of 4 bytes, fewer than 8");
}

}  // namespace
