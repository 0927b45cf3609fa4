// NTFS cases the manifests cannot state: boot sectors and records changed
// in one field, damaged attributes, attribute lists, run lists and indexes
// in images made by mkntfs and ntfs-3g (tests/fixtures/ntfs/
// make_images.py), LZNT1 chunks written into a compressed file, name
// spaces, times, and volumes the driver must not claim.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>
#include <vesk/ntfs.h>

#include "../fixtures/capture.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

namespace {

std::string hex(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", (unsigned long long) v);
  return buf;
}

std::string pattern(const std::string &tag, size_t size)
{
  std::string out;
  for (int i = 0; out.size() < size; i++) {
    char line[40];
    snprintf(line, sizeof line, "%-20s %010d\n", tag.substr(0, 20).c_str(), i);
    out += line;
  }
  out.resize(size);
  return out;
}

struct run {
  uint64_t vcn;
  int64_t lcn;  // -1: sparse
  uint64_t length;
};

// Runs of a run list, decoded here without the driver.
std::vector<run> decode_runs(const uint8_t *p, const uint8_t *end)
{
  std::vector<run> out;
  uint64_t vcn = 0;
  int64_t lcn = 0;
  while (p < end && *p) {
    unsigned l = *p & 7, o = *p >> 4;
    uint64_t len = 0;
    for (unsigned i = 0; i < l; i++)
      len |= (uint64_t) p[1 + i] << (8 * i);
    int64_t off = 0;
    for (unsigned i = 0; i < o; i++)
      off |= (int64_t) ((uint64_t) p[1 + l + i] << (8 * i));
    if (o && (p[l + o] & 0x80))
      off |= (int64_t) (~0ULL << (8 * o));
    lcn += off;
    out.push_back({vcn, o ? lcn : -1, len});
    vcn += len;
    p += 1 + l + o;
  }
  return out;
}

// An NTFS image in memory, with enough of the format to find and change
// one record, attribute or cluster.
class image {
 public:
  explicit image(const std::string &rel) : bytes(vesk_fixture_bytes(rel))
  {
    cluster = vesk_le16(&bytes[0x0B]) * bytes[0x0D];
    int8_t r = (int8_t) bytes[0x40];
    record = r > 0 ? (size_t) r * cluster : (size_t) 1 << -r;
    std::vector<uint8_t> rec0(bytes.begin() + (long) (vesk_le64(&bytes[0x30]) * cluster),
                              bytes.begin() + (long) (vesk_le64(&bytes[0x30]) * cluster + record));
    unfix(rec0);
    size_t a = attr(rec0, 0x80);
    mft_runs = runs(rec0, a);
    records = vesk_le64(&rec0[a + 0x30]) / record;
  }

  // Byte position of a VCN's byte of a file with these runs.
  size_t position(const std::vector<run> &rs, uint64_t offset) const
  {
    uint64_t vcn = offset / cluster;
    for (auto &r : rs)
      if (vcn >= r.vcn && vcn < r.vcn + r.length && r.lcn >= 0)
        return (size_t) ((uint64_t) r.lcn * cluster + (vcn - r.vcn) * cluster + offset % cluster);
    ADD_FAILURE() << "offset " << offset << " not mapped";
    return 0;
  }
  size_t record_pos(uint64_t n) const { return position(mft_runs, n * record); }

  static void unfix(std::vector<uint8_t> &r)
  {
    size_t usa = vesk_le16(&r[4]), count = vesk_le16(&r[6]);
    for (size_t i = 1; i < count && i * 512 <= r.size() && usa + 2 * i + 2 <= r.size(); i++)
      memcpy(&r[i * 512 - 2], &r[usa + 2 * i], 2);
  }
  static void refix(std::vector<uint8_t> &r)
  {
    size_t usa = vesk_le16(&r[4]), count = vesk_le16(&r[6]);
    for (size_t i = 1; i < count; i++) {
      memcpy(&r[usa + 2 * i], &r[i * 512 - 2], 2);
      memcpy(&r[i * 512 - 2], &r[usa], 2);
    }
  }
  std::vector<uint8_t> load(uint64_t n) const
  {
    size_t at = record_pos(n);
    std::vector<uint8_t> r(bytes.begin() + (long) at, bytes.begin() + (long) (at + record));
    unfix(r);
    return r;
  }
  void store(uint64_t n, std::vector<uint8_t> r)
  {
    refix(r);
    memcpy(&bytes[record_pos(n)], r.data(), record);
  }

  // Offset of the nth attribute of the type in a record, or 0.
  static size_t attr(const std::vector<uint8_t> &r, uint8_t type, int nth = 0)
  {
    for (size_t off = vesk_le16(&r[0x14]); off + 8 <= r.size() && r[off] != 0xFF;
         off += vesk_le16(&r[off + 4]))
      if (r[off] == type && nth-- == 0)
        return off;
    return 0;
  }
  static std::vector<run> runs(const std::vector<uint8_t> &r, size_t a)
  {
    return decode_runs(&r[a + vesk_le16(&r[a + 0x20])], &r[a + vesk_le16(&r[a + 4])]);
  }
  static size_t value(const std::vector<uint8_t> &r, size_t a) { return a + vesk_le16(&r[a + 0x14]); }

  // Writes a run list into the attribute (the record's last), growing or
  // shrinking it in the record's free space.
  static void set_runs(std::vector<uint8_t> &r, size_t a, const std::vector<uint8_t> &list)
  {
    size_t at = a + vesk_le16(&r[a + 0x20]);
    size_t len = (at + list.size() - a + 7) & ~(size_t) 7;
    ASSERT_LE(a + len + 8, r.size());
    memset(&r[at], 0, a + len - at);
    memcpy(&r[at], list.data(), list.size());
    vesk_put_le32(&r[a + 4], (uint32_t) len);
    vesk_put_le32(&r[a + len], 0xFFFFFFFF);
    vesk_put_le32(&r[a + len + 4], 0);
    vesk_put_le32(&r[0x18], (uint32_t) (a + len + 8));
  }

  // Record number of a path (names compared exactly; DOS names left out).
  uint64_t lookup(const std::string &path)
  {
    if (names.empty())
      read_names();
    uint64_t n = 5;
    size_t pos = 1;
    while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos)
        end = path.size();
      auto it = names.find({n, path.substr(pos, end - pos)});
      if (it == names.end()) {
        ADD_FAILURE() << "no " << path;
        return 0;
      }
      n = it->second;
      pos = end + 1;
    }
    return n;
  }

  std::vector<unsigned char> bytes;
  size_t cluster, record;
  uint64_t records;
  std::vector<run> mft_runs;

 private:
  void read_names()
  {
    for (uint64_t n = 0; n < records; n++) {
      size_t at = record_pos(n);
      if (memcmp(&bytes[at], "FILE", 4) != 0)
        continue;
      auto r = load(n);
      if (!(r[0x16] & 1))
        continue;
      uint64_t base = vesk_le64(&r[0x20]) & 0xFFFFFFFFFFFFULL;
      for (int i = 0; size_t a = attr(r, 0x30, i); i++) {
        size_t v = value(r, a);
        if (r[v + 0x41] == 2)
          continue;
        std::string name;
        for (unsigned k = 0; k < r[v + 0x40]; k++) {
          uint16_t u = vesk_le16(&r[v + 0x42 + 2 * k]);
          name += u < 0x80 ? (char) u : '?';
        }
        names[{vesk_le64(&r[v]) & 0xFFFFFFFFFFFFULL, name}] = base ? base : n;
      }
    }
  }
  std::map<std::pair<uint64_t, std::string>, uint64_t> names;
};

int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  (*(std::map<std::string, int64_t> *) data)[name] = info->is_dir ? -1 : info->mtime;
  return 0;
}

class NtfsTest : public DriverImageTest {
 protected:
  NtfsTest() : DriverImageTest("ntfs") {}
  void attach(const image &img) { DriverImageTest::attach(img.bytes); }
  // The whole file (or len bytes at offset), or "!" and the message.
  std::string read(const std::string &path, uint64_t offset = 0, size_t len = SIZE_MAX,
                   const char *device = "mx")
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(" + std::string(device) + ")" + path).c_str(), 0));
    if (!f)
      return "!" + std::string(vesk_errmsg);
    if (offset && vesk_file_seek(f.get(), offset) == (vesk_off_t) -1)
      return "!" + std::string(vesk_errmsg);
    if (len > f->size - offset)
      len = (size_t) (f->size - offset);
    std::string out(len, '\0');
    if (vesk_file_read(f.get(), out.data(), len) != (vesk_ssize_t) len)
      return "!" + std::string(vesk_errmsg);
    return out;
  }
  // The entries of a directory with their times (-1 for directories).
  std::map<std::string, int64_t> list(const std::string &path, int *err,
                                      const char *device = "mx")
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open(device));
    std::map<std::string, int64_t> got;
    *err = dev ? fs()->dir(dev.get(), path.c_str(), collect, &got) : -1;
    return got;
  }
  int name_op(bool uuid, std::string *text, bool *null, const char *device = "mx")
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open(device));
    if (!dev)
      return -1;
    char *t = nullptr;
    int err = (uuid ? fs()->uuid : fs()->label)(dev.get(), &t);
    *null = t == nullptr;
    if (t)
      *text = t;
    vesk_free(t);
    return err;
  }
};

// One field of the boot sector or of MFT record 0 changed: the mount (all
// the UUID needs) fails with "not an ntfs filesystem" and the reason after
// it, which debug=ntfs shows too.
TEST_F(NtfsTest, BootSectorAndMftRecordValidation)
{
  struct mount_case {
    const char *what;
    std::function<void(image &)> patch;
    const char *reason;  // null: the volume mounts
  };
  auto rec0 = [](std::function<void(std::vector<uint8_t> &)> f) {
    return [f](image &img) {
      auto r = img.load(0);
      f(r);
      img.store(0, r);
    };
  };
  const mount_case cases[] = {
    {"name", [](image &img) { img.bytes[6] = 'X'; }, "no NTFS name in the boot sector"},
    {"bytes per sector 0", [](image &img) { vesk_put_le16(&img.bytes[0x0B], 0); },
     "NTFS cluster of 8 sectors of 0 bytes"},
    {"bytes per sector 384", [](image &img) { vesk_put_le16(&img.bytes[0x0B], 384); },
     "NTFS cluster of 8 sectors of 384 bytes"},
    {"sectors per cluster 3", [](image &img) { img.bytes[0x0D] = 3; },
     "NTFS cluster of 3 sectors of 512 bytes"},
    {"cluster below 512 bytes",
     [](image &img) {
       vesk_put_le16(&img.bytes[0x0B], 256);
       img.bytes[0x0D] = 1;
     },
     "NTFS cluster of 1 sectors of 256 bytes"},
    {"record size -8", [](image &img) { img.bytes[0x40] = 0xF8; },
     "NTFS record size byte 0xf8, index record size byte 0x01"},
    {"record size -31", [](image &img) { img.bytes[0x40] = 0xE1; },
     "NTFS record size byte 0xe1, index record size byte 0x01"},
    {"record size 0", [](image &img) { img.bytes[0x40] = 0; },
     "NTFS record size byte 0x00, index record size byte 0x01"},
    {"index record of 9 clusters", [](image &img) { img.bytes[0x44] = 9; },
     "NTFS record size byte 0xf6, index record size byte 0x09"},
    {"index record of 16 KiB", [](image &img) { img.bytes[0x44] = 0xF2; }, nullptr},
    // 2048-byte records: record 0 counts 2 sectors in its update sequence.
    {"record size -11", [](image &img) { img.bytes[0x40] = 0xF5; }, "size not match"},
    {"record 0 counting 3 sectors", [](image &img) { img.bytes[img.record_pos(0) + 6] = 4; },
     "size not match"},
    {"record 0 magic", [](image &img) { img.bytes[img.record_pos(0) + 3] = 'X'; },
     "FILE label not found"},
    {"record 0 update sequence past the record",
     [](image &img) { vesk_put_le16(&img.bytes[img.record_pos(0) + 4], 1020); },
     "NTFS FILE record: update sequence at 0x3fc of 3 entries past its 1024 bytes"},
    {"record 0 sector end",
     [](image &img) { img.bytes[img.record_pos(0) + 1023] ^= 0x55; }, "fixup signature not match"},
    {"MFT data smaller than a record",
     rec0([](std::vector<uint8_t> &r) { vesk_put_le64(&r[image::attr(r, 0x80) + 0x30], 512); }),
     "NTFS $MFT of 512 bytes, less than its 1024-byte record 0"},
    {"MFT data not at VCN 0",
     rec0([](std::vector<uint8_t> &r) { vesk_put_le64(&r[image::attr(r, 0x80) + 0x10], 3); }),
     "NTFS $MFT data starts at VCN 0x3, not at 0"},
    {"root directory not in use",
     [](image &img) {
       auto r = img.load(5);
       r[0x16] &= (uint8_t) ~1;
       img.store(5, r);
     },
     "MFT 0x5 is not in use"},
    {"MFT past the disk", [](image &img) { vesk_put_le64(&img.bytes[0x30], 1u << 30); },
     "attempt to read or write outside of disk `mx'"},
    {"MFT beyond what 63 bits address",
     [](image &img) { vesk_put_le64(&img.bytes[0x30], 1ULL << 60); },
     "NTFS MFT: cluster 1152921504606846976, limit 2251799813685247"},
  };
  const image original("ntfs/ntfs-4k.img.zst");
  vesk_env_set("debug", "ntfs");
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image img = original;
    c.patch(img);
    attach(img);
    vesk_console_capture out;
    std::string text;
    bool null;
    int err = name_op(true, &text, &null);
    if (!c.reason) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      EXPECT_EQ(text, "0123456789ABCDEF");
      continue;
    }
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, std::string("not an ntfs filesystem: ") + c.reason);
    std::string said = out.take();
    EXPECT_NE(said.find(std::string("mount failed: ") + c.reason + "\n"), std::string::npos)
        << said;
  }
  vesk_env_unset("debug");
}

// Damage in one record, list, run list or index record of a real volume:
// the operation that meets it fails with error 9 and says what it met.
TEST_F(NtfsTest, DamagedStructuresAreRefused)
{
  struct damage_case {
    const char *what;
    const char *path;  // read it, or list it when it ends in '/'
    // Changes the image; returns the message expected.
    std::function<std::string(image &)> patch;
  };
  using rec = std::vector<uint8_t>;
  // Changes record `path` with f, which returns the message.
  auto in_record = [](const char *path, std::function<std::string(image &, rec &, uint64_t)> f) {
    return [path, f](image &img) {
      uint64_t n = img.lookup(path);
      rec r = img.load(n);
      std::string msg = f(img, r, n);
      img.store(n, r);
      return msg;
    };
  };
  // The attribute list of `path` (resident or not): its bytes in the
  // image, and its length.
  auto list_of = [](image &img, uint64_t n, size_t *len) -> uint8_t * {
    rec r = img.load(n);
    size_t a = image::attr(r, 0x20);
    EXPECT_NE(a, 0u);
    if (r[a + 8] == 0) {
      *len = vesk_le32(&r[a + 0x10]);
      return &img.bytes[img.record_pos(n) + image::value(r, a)];
    }
    *len = vesk_le64(&r[a + 0x30]);
    return &img.bytes[img.position(image::runs(r, a), 0)];
  };
  auto second_data_entry = [](uint8_t *e) {
    for (int seen = 0;; e += vesk_le16(e + 4))
      if (e[0] == 0x80 && seen++ == 1)
        return e;
  };
  // The first entry of the index root of a directory.
  auto first_entry = [](rec &r) {
    size_t v = image::value(r, image::attr(r, 0x90));
    return v + 0x10 + vesk_le32(&r[v + 0x10]);
  };
  const damage_case cases[] = {
    {"attribute of length 0", "/small", in_record("/small", [](image &, rec &r, uint64_t n) {
       size_t a = vesk_le16(&r[0x14]);
       vesk_put_le16(&r[a + 4], 0);
       return "NTFS MFT " + hex(n) + ": attribute at " + hex(a) + " has length 0, room for "
              + std::to_string(r.size() - a);
     })},
    {"attribute past the record", "/small", in_record("/small", [](image &, rec &r, uint64_t n) {
       size_t a = image::attr(r, 0x80);
       vesk_put_le16(&r[a + 4], 0xFFF0);
       return "NTFS MFT " + hex(n) + ": attribute at " + hex(a) + " has length 65520, room for "
              + std::to_string(r.size() - a);
     })},
    {"attributes without an end", "/dir/sub/", in_record("/dir/sub", [](image &, rec &r, uint64_t n) {
       size_t last = 0;
       for (size_t off = vesk_le16(&r[0x14]); r[off] != 0xFF; off += vesk_le16(&r[off + 4]))
         last = off;
       vesk_put_le16(&r[last + 4], (uint16_t) (r.size() - last - 2));
       return "NTFS MFT " + hex(n) + ": attributes run past the record without an end, at "
              + hex(r.size() - 2) + " of " + std::to_string(r.size()) + " bytes";
     })},
    {"resident value past its attribute", "/tiny", in_record("/tiny", [](image &, rec &r, uint64_t n) {
       size_t a = image::attr(r, 0x80);
       vesk_put_le32(&r[a + 0x10], 4096);
       return "NTFS MFT " + hex(n) + ": attribute 0x80 value of 4096 bytes at "
              + hex(vesk_le16(&r[a + 0x14])) + " past its length "
              + std::to_string(vesk_le16(&r[a + 4]));
     })},
    {"non-resident header too short", "/small", in_record("/small", [](image &, rec &r, uint64_t n) {
       vesk_put_le16(&r[image::attr(r, 0x80) + 4], 0x30);
       return "NTFS MFT " + hex(n) + ": attribute 0x80 of 48 bytes is too short, at least 64";
     })},
    {"run list past its attribute", "/small", in_record("/small", [](image &, rec &r, uint64_t n) {
       size_t a = image::attr(r, 0x80);
       vesk_put_le16(&r[a + 0x20], 0x200);
       return "NTFS MFT " + hex(n) + ": attribute 0x80 run list at 0x200 past its length "
              + std::to_string(vesk_le16(&r[a + 4]));
     })},
    {"run before cluster 0", "/small", in_record("/small", [](image &img, rec &r, uint64_t n) {
       size_t at = image::attr(r, 0x80);
       at += vesk_le16(&r[at + 0x20]);
       unsigned l = r[at] & 7, o = r[at] >> 4;
       memset(&r[at + 1 + l], 0xFF, o);
       uint64_t length = 0;
       for (unsigned i = 0; i < l; i++)
         length |= (uint64_t) r[at + 1 + i] << (8 * i);
       // Cluster numbers whose byte position fits 63 bits.
       return "NTFS run list of MFT " + hex(n) + ": run of " + std::to_string(length)
              + " clusters at cluster -1, limit " + std::to_string((1ULL << 63) / img.cluster);
     })},
    {"sector end changed", "/small", [](image &img) {
       uint64_t n = img.lookup("/small");
       img.bytes[img.record_pos(n) + 510] ^= 0x55;
       return std::string("fixup signature not match");
     }},
    {"record not in use", "/small", in_record("/small", [](image &, rec &r, uint64_t n) {
       r[0x16] &= (uint8_t) ~1;
       return "MFT " + hex(n) + " is not in use";
     })},
    {"file without data", "/small", in_record("/small", [](image &, rec &r, uint64_t n) {
       r[image::attr(r, 0x80)] = 0x70;
       return "no $DATA in MFT " + hex(n);
     })},
    {"index entry of length 0", "/dir/sub/", in_record("/dir/sub", [&](image &, rec &r, uint64_t n) {
       size_t e = first_entry(r);
       size_t v = image::value(r, image::attr(r, 0x90));
       vesk_put_le16(&r[e + 8], 0);
       return "NTFS index of MFT " + hex(n) + ": entry at 0x0 has length 0, room for "
              + std::to_string(v + vesk_le32(&r[image::attr(r, 0x90) + 0x10]) - e);
     })},
    {"index entry name past the entry", "/dir/sub/", in_record("/dir/sub", [&](image &, rec &r, uint64_t n) {
       size_t e = first_entry(r);
       r[e + 0x50] = 200;
       return "NTFS index of MFT " + hex(n) + ": entry at 0x0 holds a name of 200 units in "
              + std::to_string(vesk_le16(&r[e + 8])) + " bytes";
     })},
    {"index root not named $I30", "/dir/sub/", in_record("/dir/sub", [](image &, rec &r, uint64_t) {
       size_t a = image::attr(r, 0x90);
       r[a + vesk_le16(&r[a + 0x0A]) + 6] = '1';
       return std::string("no $INDEX_ROOT");
     })},
    {"bitmap without allocation", "/many/", in_record("/many", [](image &, rec &r, uint64_t) {
       r[image::attr(r, 0xA0)] = 0xA1;
       return std::string("$BITMAP without $INDEX_ALLOCATION");
     })},
    {"index record magic", "/many/", [](image &img) {
       rec r = img.load(img.lookup("/many"));
       img.bytes[img.position(image::runs(r, image::attr(r, 0xA0)), 0) + 3] = 'Y';
       return std::string("INDX label not found");
     }},
    {"reparse tag", "/link-short", in_record("/link-short", [](image &, rec &r, uint64_t) {
       vesk_put_le32(&r[image::value(r, image::attr(r, 0xC0))], 0xA0000001);
       return std::string("symlink type invalid (a0000001)");
     })},
    {"no reparse point", "/link-short", in_record("/link-short", [](image &, rec &r, uint64_t n) {
       r[image::attr(r, 0xC0)] = 0xC1;
       return "no $SYMLINK in MFT " + hex(n);
     })},
    {"link name past the value", "/link-short", in_record("/link-short", [](image &, rec &r, uint64_t) {
       vesk_put_le16(&r[image::value(r, image::attr(r, 0xC0)) + 0x0A], 0x7FFE);
       return std::string("read out of range");
     })},
    // The entry of the second fragment of /frag-sparse's data.
    {"list entry of length 0", "/frag-sparse", [&](image &img) {
       uint64_t n = img.lookup("/frag-sparse");
       size_t len;
       uint8_t *list = list_of(img, n, &len);
       uint8_t *e = second_data_entry(list);
       vesk_put_le16(e + 4, 0);
       return "NTFS attribute list of MFT " + hex(n) + ": entry at " + hex((size_t) (e - list))
              + " has length 0, room for " + std::to_string(len - (size_t) (e - list));
     }},
    {"list entry naming no attribute", "/frag-sparse", [&](image &img) {
       size_t len;
       uint8_t *e = second_data_entry(list_of(img, img.lookup("/frag-sparse"), &len));
       vesk_put_le16(e + 0x18, vesk_le16(e + 0x18) + 0x100);
       return std::string("can't find 0x80 in attribute list");
     }},
    // A list that cannot be read leaves the attributes of the base
    // record, which hold only the first fragment.
    {"list too long", "/frag-sparse", in_record("/frag-sparse", [](image &, rec &r, uint64_t) {
       size_t a = image::attr(r, 0x20);
       EXPECT_EQ(r[a + 8], 1) << "the list is resident";
       vesk_put_le64(&r[a + 0x30], 0x80000);
       return std::string("run list overflown");
     })},
    {"list runs missing", "/frag-sparse", in_record("/frag-sparse", [](image &, rec &r, uint64_t) {
       size_t a = image::attr(r, 0x20);
       r[a + vesk_le16(&r[a + 0x20])] = 0;
       return std::string("run list overflown");
     })},
  };
  const image original("ntfs/ntfs-4k.img.zst");
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image img = original;
    std::string want = c.patch(img);
    attach(img);
    std::string path = c.path;
    if (path.back() == '/') {
      int err;
      list(path.substr(0, path.size() - 1), &err);
      EXPECT_EQ(err, vesk_err_fs_invalid);
      EXPECT_EQ(want, vesk_errmsg);
    } else {
      EXPECT_EQ(read(path), "!" + want);
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    }
  }
}

// Run lists stop at the end of their attribute even without an end byte;
// past the initialized size a file reads as zeros.
TEST_F(NtfsTest, RunListEndsAndInitializedSize)
{
  image img("ntfs/ntfs-4k.img.zst");
  uint64_t n = img.lookup("/small");
  auto r = img.load(n);
  size_t a = image::attr(r, 0x80);
  size_t runs = a + vesk_le16(&r[a + 0x20]);
  size_t first = 1 + (r[runs] & 7) + (r[runs] >> 4);
  // Headers asking for more bytes than the attribute has.
  memset(&r[runs + first], 0x77, a + vesk_le16(&r[a + 4]) - runs - first);
  img.store(n, r);
  attach(img);
  EXPECT_EQ(read("/small"), pattern("small", 5000));

  vesk_put_le64(&r[a + 0x38], 1000);
  img.store(n, r);
  attach(img);
  std::string want = pattern("small", 1000) + std::string(4000, '\0');
  EXPECT_EQ(read("/small"), want);
  EXPECT_EQ(read("/small", 999, 3), want.substr(999, 3));
}

// Win32 and Win32+DOS names compare without regard to case, POSIX names
// exactly, DOS names not at all.
TEST_F(NtfsTest, NameSpaces)
{
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("ntfs/ntfs-4k.img.zst").c_str()), 0);
  struct {
    const char *path;
    const char *content;  // "!" + message when it must fail
  } cases[] = {
    {"/Long Name File.txt", "long name, short name\n"},
    {"/LONG NAME FILE.TXT", "long name, short name\n"},
    {"/long name file.txt", "long name, short name\n"},
    {"/LONGNA~1.TXT", "!file `/LONGNA~1.TXT' not found"},
    {"/case/Readme", "mixed case\n"},
    {"/case/README", "upper case\n"},
    {"/case/readme", "lower case\n"},
    {"/case/rEADME", "!file `/case/rEADME' not found"},
    {"/ETC/hostname", "!file `/ETC/hostname' not found"},
    {"/$VOLUME", ""},
    {"/$Extend/$quota", "!no $DATA in MFT 0x18"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path, 0, SIZE_MAX, "hd0"), c.content);
  }
  int err;
  auto root = list("/", &err, "hd0");
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(root.count("Long Name File.txt"));
  EXPECT_FALSE(root.count("LONGNA~1.TXT"));
}

// Every file and directory of the images ntfs-3g made is found through
// its directory's B+tree: no lookup falls back to reading a directory
// whole.
TEST_F(NtfsTest, LookupsGoThroughTheIndex)
{
  vesk_env_set("debug", "ntfs");
  for (auto &m : vesk_all_manifests()) {
    auto man = vesk_read_manifest(m);
    if (man.fs != "ntfs")
      continue;
    SCOPED_TRACE(man.name);
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(man.image).c_str()), 0);
    vesk_console_capture out;
    for (auto &e : man.entries) {
      SCOPED_TRACE(e.path);
      if (e.kind == "file") {
        EXPECT_TRUE(vesk_test_file_ptr(vesk_file_open(("(hd0)" + e.path).c_str(), 0)))
            << vesk_errmsg;
      } else if (e.kind == "dir") {
        int err;
        list(e.path, &err, "hd0");
        EXPECT_EQ(err, 0) << vesk_errmsg;
      }
    }
    std::string said = out.take();
    EXPECT_EQ(said.find("reading it whole"), std::string::npos) << said.substr(0, 1000);
  }
  vesk_env_unset("debug");
}

int collect_in_order(const char *name, const struct vesk_dir_entry_info *, void *data)
{
  ((std::vector<std::string> *) data)->push_back(name);
  return 0;
}

// Names the B+tree sorts together (upcased) in the directories of
// ntfs-index, each file holding its own name. A lookup finds what a
// listing's search would, the first entry in listing order whose name
// the walk's rule accepts (POSIX names exactly, Win32 names ASCII case
// aside), and finds it through the tree; a name that is not there is
// looked for in the tree, then in the whole directory.
TEST_F(NtfsTest, NamesSortedTogether)
{
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("ntfs/ntfs-index.img.zst").c_str()),
            0);
  std::vector<std::string> mixed;
  {
    vesk_test_device_ptr dev(vesk_device_open("hd0"));
    ASSERT_EQ(fs()->dir(dev.get(), "/mixed", collect_in_order, &mixed), 0);
  }
  auto first_of = [&](const std::string &a, const std::string &b) {
    for (auto &name : mixed)
      if (name == a || name == b)
        return name + "\n";
    return std::string("neither");
  };
  struct row {
    std::string path, content;  // "" when not found
  };
  std::vector<row> rows = {
    {"/mixed/Win32 Name.txt", "Win32 Name.txt\n"},
    {"/mixed/win32 name.txt", "Win32 Name.txt\n"},
    // The POSIX name is itself, the Win32 name the same ASCII case aside.
    {"/mixed/WIN32 NAME.TXT", first_of("WIN32 NAME.TXT", "Win32 Name.txt")},
    {"/mixed/WIN32N~1.TXT", ""},
    {"/mixed/ONLY WIN32.TXT", "Only Win32.txt\n"},
    {"/mixed/\u00e9t\u00e9", "\u00e9t\u00e9\n"},
    {"/mixed/\u00c9T\u00c9", "\u00c9T\u00c9\n"},
    {"/mixed/\u00c9t\u00e9", ""},
    {"/mixed/Stra\u00dfe", "Stra\u00dfe\n"},
    {"/mixed/STRASSE", ""},
    {"/mixed/\u03a9mega", "\u03a9mega\n"},
    {"/mixed/\u03c9MEGA", "\u03c9MEGA\n"},
    {"/mixed/\u03a9MEGA", ""},
    {"/mixed/\u00e4rger", "\u00e4rger\n"},
    {"/mixed/\u65e5\u672c", "\u65e5\u672c\n"},
    {"/mixed/emoji-\U0001F600", "emoji-\U0001F600\n"},
    {"/mixed/emoji-\U0001F601", ""},
    {"/case/readmee", ""},
    {"/case/READM", ""},
    {"/case/pad-39", "pad-39\n"},
  };
  // Each spelling of "readme" finds its own file.
  for (unsigned bits = 0; bits < 64; bits++) {
    std::string name = "readme";
    for (unsigned i = 0; i < 6; i++)
      if (bits >> i & 1)
        name[i] = (char) (name[i] - 'a' + 'A');
    rows.push_back({"/case/" + name, name + "\n"});
  }
  vesk_env_set("debug", "ntfs");
  vesk_console_capture out;
  for (auto &r : rows) {
    SCOPED_TRACE(r.path);
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    if (r.content.empty()) {
      EXPECT_EQ(read(r.path, 0, SIZE_MAX, "hd0"), "!file `" + r.path + "' not found");
      EXPECT_NE(out.take().find("has no `" + name + "'; reading it whole"), std::string::npos);
    } else {
      EXPECT_EQ(read(r.path, 0, SIZE_MAX, "hd0"), r.content);
      std::string said = out.take();
      EXPECT_EQ(said.find("reading it whole"), std::string::npos) << said;
    }
  }
  vesk_env_unset("debug");
}

// Where /many of ntfs-4k keeps its index: the record, the root's last
// entry (the only one: every name lies in index blocks), the node block it
// links to and the leaf blocks below, as (VCN, byte position).
struct many_index {
  explicit many_index(image &img) : img(img), n(img.lookup("/many")), r(img.load(n))
  {
    size_t v = image::value(r, image::attr(r, 0x90));
    root_entry = v + 0x10 + vesk_le32(&r[v + 0x10]);
    EXPECT_EQ(vesk_le16(&r[root_entry + 0x0C]), 3) << "one last entry, with a sub-node";
    runs = image::runs(r, image::attr(r, 0xA0));
    node_vcn = vesk_le64(&r[root_entry + vesk_le16(&r[root_entry + 8]) - 8]);
    auto node = block(node_vcn);
    for (size_t e = 0x18 + vesk_le32(&node[0x18]); !(node[e + 0x0C] & 2);
         e += vesk_le16(&node[e + 8]))
      children.push_back({e, vesk_le64(&node[e + vesk_le16(&node[e + 8]) - 8])});
  }
  // Index block `vcn` (4 KiB blocks of 4 KiB clusters: VCN = block),
  // its fixups undone.
  std::vector<uint8_t> block(uint64_t vcn) const
  {
    size_t at = img.position(runs, vcn * 4096);
    std::vector<uint8_t> b(img.bytes.begin() + (long) at, img.bytes.begin() + (long) at + 4096);
    image::unfix(b);
    return b;
  }
  void store(uint64_t vcn, std::vector<uint8_t> b)
  {
    image::refix(b);
    memcpy(&img.bytes[img.position(runs, vcn * 4096)], b.data(), b.size());
  }
  // Sets the sub-node link of the node block's entry k.
  void link(size_t k, uint64_t to)
  {
    auto b = block(node_vcn);
    size_t e = children[k].first;
    vesk_put_le64(&b[e + vesk_le16(&b[e + 8]) - 8], to);
    store(node_vcn, b);
  }

  image &img;
  uint64_t n;
  std::vector<uint8_t> r;
  size_t root_entry;
  std::vector<run> runs;
  uint64_t node_vcn;
  std::vector<std::pair<size_t, uint64_t>> children;  // entry offset, sub-node VCN
};

// A sub-node link of /many's index changed to another leaf: the names
// of the leaf no longer linked are missed by the tree and found all the
// same, and the listing stays as it was.
TEST_F(NtfsTest, DamagedIndexHidesNoEntry)
{
  const image original("ntfs/ntfs-4k.img.zst");
  image img = original;
  many_index m(img);
  ASSERT_GE(m.children.size(), 3u);
  m.link(1, m.children[2].second);
  attach(original);
  int err;
  auto names = list("/many", &err);
  ASSERT_EQ(names.size(), 300u);
  attach(img);
  EXPECT_EQ(list("/many", &err), names);
  vesk_env_set("debug", "ntfs");
  vesk_console_capture out;
  for (auto &[name, time] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read("/many/" + name), std::to_string(std::stoi(name.substr(6))) + "\n");
  }
  EXPECT_EQ(read("/many/entry-0300"), "!file `/many/entry-0300' not found");
  vesk_env_unset("debug");
  std::string said = out.take();
  EXPECT_NE(said.find("index of MFT " + hex(m.n) + " has no `entry-"), std::string::npos);
}

// The first and the last entry of a leaf of /many swapped: the leaf's
// names no longer go up. After every name was found through the intact
// tree, the damaged leaf is searched entry by entry as it stands, as it
// would be first: a name of the middle of the leaf, now behind a greater
// one, is missed by the tree (where a binary search would still meet it)
// and found by reading the directory whole; the name moved to the front
// is still found through the tree.
TEST_F(NtfsTest, LeafOutOfOrderIsSearchedAsItStands)
{
  const image original("ntfs/ntfs-4k.img.zst");
  image img = original;
  many_index m(img);
  ASSERT_GE(m.children.size(), 2u);
  const uint64_t leaf = m.children[1].second;
  auto b = m.block(leaf);
  std::vector<size_t> at;
  for (size_t e = 0x18 + vesk_le32(&b[0x18]); !(b[e + 0x0C] & 2); e += vesk_le16(&b[e + 8]))
    at.push_back(e);
  ASSERT_GE(at.size(), 8u);
  const size_t len = vesk_le16(&b[at.front() + 8]);
  ASSERT_EQ(vesk_le16(&b[at.back() + 8]), len);
  auto name_at = [&](size_t e) {
    std::string name;
    for (unsigned i = 0; i < b[e + 0x50]; i++)
      name += (char) b[e + 0x52 + 2 * i];
    return name;
  };
  const std::string middle = name_at(at[at.size() / 2]), moved = name_at(at.back());
  std::vector<uint8_t> first(b.begin() + (long) at.front(), b.begin() + (long) (at.front() + len));
  std::copy(b.begin() + (long) at.back(), b.begin() + (long) (at.back() + len),
            b.begin() + (long) at.front());
  std::copy(first.begin(), first.end(), b.begin() + (long) at.back());
  m.store(leaf, b);

  attach(original);
  int err;
  auto names = list("/many", &err);
  ASSERT_EQ(names.size(), 300u);
  for (auto &[name, time] : names)
    ASSERT_EQ(read("/many/" + name), std::to_string(std::stoi(name.substr(6))) + "\n") << name;
  attach(img);
  EXPECT_EQ(list("/many", &err).size(), 300u);
  vesk_env_set("debug", "ntfs");
  vesk_console_capture out;
  for (const std::string &name : {middle, moved}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read("/many/" + name), std::to_string(std::stoi(name.substr(6))) + "\n");
    std::string said = out.take();
    EXPECT_EQ(said.find("has no `" + name + "'; reading it whole") != std::string::npos,
              name == middle)
        << said;
  }
  vesk_env_unset("debug");
}

// Each bound on a descent through /many's index: the lookup says why the
// tree does not lead to the name (debug=ntfs), and reads the directory
// whole instead, which finds the name unless the damage is in its way too.
TEST_F(NtfsTest, IndexSearchBoundsAreNamed)
{
  const image original("ntfs/ntfs-4k.img.zst");
  image probe = original;
  many_index p(probe);
  const std::string dir = "NTFS index of MFT " + hex(p.n) + ": ";
  const struct {
    const char *what;
    std::function<void(image &, many_index &)> patch;
    std::string reason;
    const char *read = "0\n";  // what /many/entry-0000 reads
  } cases[] = {
    {"sub-node link back to its own block",
     [](image &, many_index &m) { m.link(0, m.node_vcn); },
     dir + "sub-node links loop at VCN " + hex(p.node_vcn)},
    {"sub-node link to a block not in use", [](image &, many_index &m) { m.link(0, 40); },
     dir + "sub-node at VCN 0x28 is no index block in use"},
    {"index block saying it lies elsewhere",
     [](image &, many_index &m) {
       auto b = m.block(m.children[0].second);
       vesk_put_le64(&b[0x10], m.children[0].second + 1);
       m.store(m.children[0].second, b);
     },
     dir + "block at VCN " + hex(p.children[0].second) + " says it is at "
         + hex(p.children[0].second + 1)},
    {"root entry without room for its sub-node",
     [](image &img, many_index &m) {
       vesk_put_le16(&m.r[m.root_entry + 8], 0x10);
       img.store(m.n, m.r);
     },
     dir + "entry at " + hex(p.root_entry - image::value(p.r, image::attr(p.r, 0x90)))
         + " of 16 bytes has no room for its sub-node"},
    {"upcase table mapping a letter to another",
     [](image &img, many_index &) {
       auto r = img.load(10);
       img.bytes[img.position(image::runs(r, image::attr(r, 0x80)), 2 * 'a')] = 'b';
     },
     "NTFS $UpCase maps 0x61 to 0x62"},
    {"sub-nodes without their blocks",
     [](image &img, many_index &m) {
       m.r[image::attr(m.r, 0xA0)] = 0xA1;
       img.store(m.n, m.r);
     },
     "sub-nodes without $INDEX_ALLOCATION", "!$BITMAP without $INDEX_ALLOCATION"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image img = original;
    many_index m(img);
    c.patch(img, m);
    attach(img);
    vesk_env_set("debug", "ntfs");
    vesk_console_capture out;
    EXPECT_EQ(read("/many/entry-0000"), c.read);
    vesk_env_unset("debug");
    EXPECT_NE(out.take().find("index of MFT " + hex(m.n) + " does not lead to `entry-0000' ("
                              + c.reason + "); reading it whole"),
              std::string::npos);
  }
}

// Index times count 100 ns from 1601; the volume name may be empty.
TEST_F(NtfsTest, IndexTimesAndEmptyLabel)
{
  image img("ntfs/ntfs-4k.img.zst");
  uint64_t n = img.lookup("/dir/sub");
  const struct {
    uint64_t stored;
    int64_t seconds;
  } times[] = {{116444736000000000ULL, 0}, {0, -11644473600LL}, {116444736019999999ULL, 1}};
  for (auto &t : times) {
    auto r = img.load(n);
    size_t v = image::value(r, image::attr(r, 0x90));
    size_t e = v + 0x10 + vesk_le32(&r[v + 0x10]);
    vesk_put_le64(&r[e + 0x20], t.stored);
    img.store(n, r);
    attach(img);
    int err;
    auto got = list("/dir/sub", &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got["deep"], t.seconds);
  }

  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image("ntfs/ntfs-1ks-2k.img.zst").c_str()), 0);
  std::string text = "unchanged";
  bool null = false;
  EXPECT_EQ(name_op(false, &text, &null, "hd0"), 0) << vesk_errmsg;
  EXPECT_TRUE(null);
}

// A run list of (clusters, offset from the previous run's cluster) pairs,
// each field in as few bytes as it needs, and its end byte.
std::vector<uint8_t> encode_runs(const std::vector<std::pair<uint64_t, int64_t>> &runs)
{
  std::vector<uint8_t> out;
  for (auto [length, offset] : runs) {
    std::vector<uint8_t> l, o;
    for (uint64_t v = length; v; v >>= 8)
      l.push_back((uint8_t) v);
    for (int64_t v = offset;; v >>= 8) {
      o.push_back((uint8_t) v);
      if ((v >= -128 && v < 0 && (o.back() & 0x80)) || (v >= 0 && v < 128 && !(o.back() & 0x80)))
        break;
    }
    out.push_back((uint8_t) (l.size() | (o.size() << 4)));
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), o.begin(), o.end());
  }
  out.push_back(0);
  return out;
}

// The MFT's own data in two fragments: the first in record 0, the second
// in an extension record named by record 0's attribute list. The
// extension record can be found only when it lies in the clusters the
// first fragment maps.
TEST_F(NtfsTest, MftDataThroughAnAttributeList)
{
  const image original("ntfs/ntfs-4k.img.zst");
  auto split = [&](uint64_t ext, uint64_t first_clusters) {
    image img = original;
    auto r0 = img.load(0);
    size_t a = image::attr(r0, 0x80);
    auto runs = image::runs(r0, a);
    EXPECT_EQ(runs.size(), 1u);
    const uint64_t total = runs[0].length;
    const int64_t lcn = runs[0].lcn;
    const uint64_t seq = vesk_le16(&r0[0x10]);

    // The first fragment keeps its header (and the sizes of the whole).
    size_t roff = vesk_le16(&r0[a + 0x20]);
    std::vector<uint8_t> first(r0.begin() + (long) a, r0.begin() + (long) (a + roff));
    vesk_put_le64(&first[0x18], first_clusters - 1);
    auto list1 = encode_runs({{first_clusters, lcn}});
    first.insert(first.end(), list1.begin(), list1.end());
    first.resize((first.size() + 7) & ~(size_t) 7);
    vesk_put_le32(&first[4], (uint32_t) first.size());

    std::vector<uint8_t> second(0x40, 0);
    second[0] = 0x80;
    second[8] = 1;
    vesk_put_le16(&second[0x0A], 0x40);
    vesk_put_le64(&second[0x10], first_clusters);
    vesk_put_le64(&second[0x18], total - 1);
    vesk_put_le16(&second[0x20], 0x40);
    auto list2 = encode_runs({{total - first_clusters, lcn + (int64_t) first_clusters}});
    second.insert(second.end(), list2.begin(), list2.end());
    second.resize((second.size() + 7) & ~(size_t) 7);
    vesk_put_le32(&second[4], (uint32_t) second.size());

    // Record 0's attributes in order, the list after the first.
    std::vector<std::vector<uint8_t>> attrs;
    for (size_t off = vesk_le16(&r0[0x14]); r0[off] != 0xFF; off += vesk_le16(&r0[off + 4]))
      attrs.emplace_back(r0.begin() + (long) off, r0.begin() + (long) (off + vesk_le16(&r0[off + 4])));
    std::vector<uint8_t> entries;
    auto entry = [&](uint8_t type, uint64_t vcn, uint64_t record, uint16_t instance) {
      std::vector<uint8_t> e(0x20, 0);
      e[0] = type;
      vesk_put_le16(&e[4], 0x20);
      e[7] = 0x1A;
      vesk_put_le64(&e[8], vcn);
      vesk_put_le64(&e[0x10], record | (seq << 48));
      vesk_put_le16(&e[0x18], instance);
      entries.insert(entries.end(), e.begin(), e.end());
    };
    for (auto &at : attrs) {
      if (at[0] == 0x80)
        at = first;
      entry(at[0], 0, 0, vesk_le16(&at[0x0E]));
      if (at[0] == 0x80)
        entry(0x80, first_clusters, ext, 0);
    }
    std::vector<uint8_t> list(0x18, 0);
    list[0] = 0x20;
    vesk_put_le16(&list[0x0A], 0x18);
    vesk_put_le16(&list[0x0E], vesk_le16(&r0[0x28]));
    vesk_put_le32(&list[0x10], (uint32_t) entries.size());
    vesk_put_le16(&list[0x14], 0x18);
    list.insert(list.end(), entries.begin(), entries.end());
    list.resize((list.size() + 7) & ~(size_t) 7);
    vesk_put_le32(&list[4], (uint32_t) list.size());
    attrs.insert(attrs.begin() + 1, list);

    auto lay_out = [](std::vector<uint8_t> &r, const std::vector<std::vector<uint8_t>> &as) {
      size_t off = vesk_le16(&r[0x14]);
      for (auto &at : as) {
        ASSERT_LE(off + at.size() + 8, r.size());
        memcpy(&r[off], at.data(), at.size());
        off += at.size();
      }
      vesk_put_le32(&r[off], 0xFFFFFFFF);
      vesk_put_le32(&r[off + 4], 0);
      vesk_put_le32(&r[0x18], (uint32_t) (off + 8));
    };
    lay_out(r0, attrs);
    img.store(0, r0);
    // The extension record: record 15's header, in use, based on record 0.
    auto rx = img.load(15);
    rx[0x16] = 1;
    vesk_put_le64(&rx[0x20], seq << 48);
    lay_out(rx, {second});
    img.store(ext, rx);
    return img;
  };

  // Record 20 lies in the first 8 clusters (32 records).
  image img = split(20, 8);
  attach(img);
  EXPECT_EQ(read("/small"), pattern("small", 5000));
  int err;
  auto root = list("/", &err);
  EXPECT_EQ(err, 0) << vesk_errmsg;
  EXPECT_TRUE(root.count("many") && root.count("$MFT"));
  uint64_t size = img.records * img.record;
  EXPECT_EQ(read("/$MFT"), std::string((const char *) &img.bytes[img.record_pos(0)], size));

  // Record 40 lies past them.
  attach(split(40, 8));
  vesk_env_set("debug", "ntfs");
  vesk_console_capture out;
  std::string text;
  bool null;
  EXPECT_EQ(name_op(true, &text, &null), vesk_err_fs_invalid);
  EXPECT_EQ(std::string(vesk_errmsg).rfind("not an ntfs filesystem: read MFT 0x28 fails", 0), 0u)
      << vesk_errmsg;
  EXPECT_NE(out.take().find("mount failed: read MFT 0x28 fails"), std::string::npos);
  vesk_env_unset("debug");
}

class NtfsCompressionTest : public NtfsTest {
 protected:
  void SetUp() override
  {
    NtfsTest::SetUp();
    img = std::make_unique<image>("ntfs/ntfs-edge.img.zst");
    one = img->lookup("/comp/one");
    auto r = img->load(one);
    size_t a = image::attr(r, 0x80);
    auto runs = image::runs(r, a);
    ASSERT_EQ(runs.size(), 2u);
    stored = runs[0].length * img->cluster;
    data = img->position(runs, 0);
  }
  // Replaces the stored chunks of /comp/one's unit (the rest of its
  // clusters zero).
  image with_chunks(const std::string &chunks) const
  {
    image out = *img;
    EXPECT_LE(chunks.size(), stored);
    memset(&out.bytes[data], 0, stored);
    memcpy(&out.bytes[data], chunks.data(), chunks.size());
    return out;
  }
  std::unique_ptr<image> img;
  uint64_t one = 0;
  size_t stored = 0, data = 0;
};

std::string le16(uint16_t v) { return std::string{(char) (v & 0xFF), (char) (v >> 8)}; }

// LZNT1 chunks written into a compressed unit: what they decode to, and
// the errors of those that cannot be decoded. A chunk header of 0 ends the
// unit: its remaining blocks are zeros.
TEST_F(NtfsCompressionTest, Chunks)
{
  const std::string raw = pattern("stored as is", 4096);
  std::string long_chunk = le16(0x3FFF) + raw;
  const struct {
    const char *what;
    std::string chunks;
    std::string first;  // the first block, or "!" + message
  } cases[] = {
    // A back-reference at position 1 with code 3: distance 0, length 6.
    {"repeat one byte", le16(0xB003) + "\x02X" + le16(0x0003) + le16(0),
     "XXXXXXX" + std::string(4089, '\0')},
    {"stored chunk", long_chunk + le16(0), raw},
    // At position 2: distance 1 + 1, length 1 + 3.
    {"two literals, reference back two", le16(0xB004) + "\x04" "ab" + le16(0x1001) + le16(0),
     "ababab" + std::string(4090, '\0')},
    {"reference at position 0", le16(0xB002) + "\x01" + le16(0x0003), "!nontext window empty"},
    {"reference before the block", le16(0xB003) + "\x02X" + le16(0x1000),
     "!NTFS compressed chunk: back-reference 2 bytes back at 1, before its block"},
    {"reference past the block", le16(0xB003) + "\x02X" + le16(0x0FFF),
     "!compression block too large"},
    {"stored chunk of 1 byte", le16(0x3000) + "x", "!invalid compression block size"},
    {"chunk ending inside a reference", le16(0xB002) + "\x02X" + "\x01",
     "!NTFS compressed chunk ends inside a back-reference"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    attach(with_chunks(c.chunks));
    std::string got = read("/comp/one");
    if (c.first[0] == '!') {
      EXPECT_EQ(got, c.first);
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
      continue;
    }
    ASSERT_EQ(got.size(), 65536u) << got;
    EXPECT_EQ(got.substr(0, 4096), c.first);
    EXPECT_EQ(got.substr(4096), std::string(65536 - 4096, '\0'));
  }

  // Stored chunks filling every allocated cluster: the next chunk would
  // lie past them.
  std::string full;
  while (full.size() + long_chunk.size() <= stored)
    full += long_chunk;
  full += le16(0x3FFF);
  attach(with_chunks(full));
  EXPECT_EQ(read("/comp/one"), "!compression block overflown");
}

TEST_F(NtfsCompressionTest, UnitsTheDesignDoesNotRead)
{
  // More runs in one unit than the table holds: 17 runs of no clusters.
  {
    image m = *img;
    auto r = m.load(one);
    size_t a = image::attr(r, 0x80);
    int64_t lcn = image::runs(r, a)[0].lcn;
    // One cluster, sixteen runs of none after it, then the sparse rest.
    std::string list = "\x21\x01" + le16((uint16_t) lcn);
    for (int i = 0; i < 16; i++)
      list += std::string("\x11\x00\x00", 3);
    list += std::string("\x01\x0f\x00", 3);
    image::set_runs(r, a, std::vector<uint8_t>(list.begin(), list.end()));
    m.store(one, r);
    attach(m);
    EXPECT_EQ(read("/comp/one"), "!NTFS compression unit at VCN 0x0 lies in more than 16 runs");
  }
  // Compression units of 8 clusters.
  {
    image m = *img;
    auto r = m.load(one);
    r[image::attr(r, 0x80) + 0x22] = 3;
    m.store(one, r);
    attach(m);
    EXPECT_EQ(read("/comp/one"), "!NTFS compression unit of 2^3 clusters is not supported");
  }
  // Clusters of 64 KiB hold parts of 16 blocks.
  {
    image m("ntfs/ntfs-64k.img.zst");
    uint64_t n = m.lookup("/big");
    auto r = m.load(n);
    r[image::attr(r, 0x80) + 0x0C] |= 1;
    m.store(n, r);
    attach(m);
    EXPECT_EQ(read("/big"), "!compressed NTFS files with clusters of 65536 bytes are not supported");
  }
  // Without the module.
  attach(*img);
  vesk_ntfscomp_fini();
  EXPECT_EQ(read("/comp/one"), "!module `ntfscomp' isn't loaded");
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  vesk_ntfscomp_init();
  std::string line = "one unit 0 ";
  line.resize(31, '.');
  EXPECT_EQ(read("/comp/one", 0, 32), line + "\n");
}

// The decompressed block kept between reads is keyed by its whole
// position: the block at 4 GiB + 4096 is not the one at 4096.
TEST_F(NtfsCompressionTest, CachedBlockPastFourGiB)
{
  attach(*img);
  vesk_test_file_ptr f(vesk_file_open("(mx)/comp/far", 0));
  ASSERT_TRUE(f) << vesk_errmsg;
  ASSERT_EQ(f->size, (1ULL << 32) + 65536);
  std::string buf(200, 'x');
  ASSERT_NE(vesk_file_seek(f.get(), (1ULL << 32) + 5000), (vesk_off_t) -1);
  ASSERT_EQ(vesk_file_read(f.get(), buf.data(), 100), 100) << vesk_errmsg;
  std::string high, low;
  for (int i = 0; i < 25; i++) {
    high += "HIGH";
    low += "low ";
  }
  EXPECT_EQ(buf.substr(0, 100), high);
  ASSERT_NE(vesk_file_seek(f.get(), 5000), (vesk_off_t) -1);
  ASSERT_EQ(vesk_file_read(f.get(), buf.data(), 100), 100) << vesk_errmsg;
  EXPECT_EQ(buf.substr(0, 100), low);
}

// Reads at any offset and length of compressed files give the bytes of
// the whole file read at once.
TEST_F(NtfsTest, CompressedFilesReadAnywhere)
{
  std::mt19937 rng(23);
  for (const char *rel : {"ntfs/ntfs-512.img.zst", "ntfs/ntfs-4k.img.zst"}) {
    SCOPED_TRACE(rel);
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(rel).c_str()), 0);
    for (const char *path : {"/comp/text", "/comp/mixed", "/comp/holes", "/comp/sub/units"}) {
      SCOPED_TRACE(path);
      std::string whole = read(path, 0, SIZE_MAX, "hd0");
      ASSERT_FALSE(whole.empty() || whole[0] == '!') << whole;
      vesk_test_file_ptr f(vesk_file_open(("(hd0)" + std::string(path)).c_str(), 0));
      ASSERT_TRUE(f);
      for (int i = 0; i < 40; i++) {
        uint64_t at = rng() % whole.size();
        size_t len = rng() % 3 == 0 ? rng() % 100 : rng() % 70000;
        if (len > whole.size() - at)
          len = whole.size() - at;
        std::string buf(len, 'x');
        ASSERT_NE(vesk_file_seek(f.get(), at), (vesk_off_t) -1);
        ASSERT_EQ(vesk_file_read(f.get(), buf.data(), len), (vesk_ssize_t) len) << vesk_errmsg;
        ASSERT_EQ(buf, whole.substr(at, len)) << at << "+" << len;
      }
    }
  }
}

TEST(NtfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("ntfs");
}

}  // namespace
