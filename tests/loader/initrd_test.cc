// Initrd assembly over the fake firmware's files: the layout of plain parts
// and newc runs, read back by GNU cpio and bsdtar (listing and extraction),
// the exact bytes of the record kinds, and the failures (missing and short
// files, read errors, sizes that overflow or that newc cannot hold).
#include <gtest/gtest.h>

#include <vesk/err.h>

#include "../../loader/linux_loader.h"
#include "../efi/fake_fw.h"
#include "../efi/host_tools.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (uint8_t) (seed + i * 13);
  return v;
}

struct assembly {
  int status;
  std::vector<uint8_t> bytes;
};

// Both passes, into a heap block of exactly the computed size (so that a
// byte written past it is a sanitizer error).
assembly assemble(std::vector<std::string> args)
{
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  initrd_set set;
  int status = initrd_set_open((int) argv.size(), argv.data(), &set);
  if (status != 0)
    return {status, {}};
  std::vector<uint8_t> out(initrd_set_size(&set), 0xaa);
  status = initrd_set_load(&set, argv.data(), out.data());
  initrd_set_close(&set);
  initrd_set_close(&set);  // a second close does nothing
  return {status, out};
}

// One record of a newc archive, read with the format's own description.
struct record {
  size_t offset, data, end;
  std::string name;
  uint32_t mode, size, namesize;
};

uint32_t hex_field(const std::vector<uint8_t> &b, size_t at)
{
  return (uint32_t) std::stoul(std::string(b.begin() + at, b.begin() + at + 8), nullptr, 16);
}

// The records from `offset` up to and including the trailer.
std::vector<record> walk_newc(const std::vector<uint8_t> &b, size_t offset)
{
  std::vector<record> out;
  for (;;) {
    if (offset + 110 > b.size() || std::string(b.begin() + offset, b.begin() + offset + 6) != "070701") {
      ADD_FAILURE() << "no newc record at " << offset;
      return out;
    }
    record r;
    r.offset = offset;
    r.mode = hex_field(b, offset + 14);
    r.size = hex_field(b, offset + 54);
    r.namesize = hex_field(b, offset + 94);
    r.name.assign(b.begin() + offset + 110, b.begin() + offset + 110 + r.namesize - 1);
    EXPECT_EQ(b[offset + 110 + r.namesize - 1], 0) << r.name;
    r.data = (offset + 110 + r.namesize + 3) & ~(size_t) 3;
    r.end = (r.data + r.size + 3) & ~(size_t) 3;
    out.push_back(r);
    if (r.name == "TRAILER!!!") {
      out.back().end = r.data;  // the archive ends with the trailer record
      return out;
    }
    offset = r.end;
  }
}

// "mode nlink size name" per listed entry, from `cpio -itv` or `bsdtar -tvf`.
std::vector<std::string> listing(const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;)
      w.push_back(x);
    if (w.size() >= 9)
      out.push_back(w[0] + " " + w[1] + " " + w[4] + " " + w.back());
  }
  return out;
}

class Initrd : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake_fw_reset();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    EXPECT_EQ(fake_fw().open_files, 0);
    fake_fw_shutdown();
    vesk_errno = 0;
  }

  // Lists and extracts one archive cut out of the initrd with both tools.
  void check_with_tools(const std::vector<uint8_t> &initrd, size_t begin, size_t end,
                        const std::vector<std::string> &expected,
                        const std::vector<std::pair<std::string, std::vector<uint8_t>>> &members)
  {
    scratch_dir dir;
    std::string seg = dir / "seg.cpio";
    write_bytes(seg, std::vector<uint8_t>(initrd.begin() + begin, initrd.begin() + end));
    auto cpio = run_tool(dir, "cpio -itv --quiet <'" + seg + "'");
    EXPECT_EQ(cpio.status, 0);
    EXPECT_EQ(listing(cpio.out), expected) << cpio.out;
    auto bsdtar = run_tool(dir, "bsdtar -tvf '" + seg + "'");
    EXPECT_EQ(bsdtar.status, 0);
    EXPECT_EQ(listing(bsdtar.out), expected) << bsdtar.out;
    for (auto &[name, bytes] : members) {
      auto gnu = run_tool(dir, "cpio -i --quiet --to-stdout '" + name + "' <'" + seg + "'");
      EXPECT_EQ(gnu.status, 0) << name;
      EXPECT_EQ(gnu.out, std::string(bytes.begin(), bytes.end())) << name;
      auto bsd = run_tool(dir, "bsdtar -xOf '" + seg + "' '" + name + "'");
      EXPECT_EQ(bsd.out, std::string(bytes.begin(), bytes.end())) << name;
    }
  }
};

TEST_F(Initrd, PlainFileThenOneArchive)
{
  auto a = pattern(5, 1), b = pattern(7, 2), c = pattern(3, 3);
  fake_fw_add_file("a", a);
  fake_fw_add_file("b", b);
  fake_fw_add_file("c", c);
  auto r = assemble({"(fw)/a", "newc:x/y/f:(fw)/b", "newc:x/g:(fw)/c"});
  ASSERT_EQ(r.status, 0) << vesk_errmsg;
  const auto &out = r.bytes;

  // The plain file, zero fill to 8, then the archive to the very end.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), a);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 5, out.begin() + 8), std::vector<uint8_t>(3, 0));
  auto recs = walk_newc(out, 8);
  ASSERT_EQ(recs.size(), 5u);
  std::vector<std::string> names;
  for (auto &rec : recs)
    names.push_back(rec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "x/y", "x/y/f", "x/g", "TRAILER!!!"}));
  EXPECT_EQ(recs.back().end, out.size());
  // Zero fill after b's 7 bytes and c's 3.
  EXPECT_EQ(out[recs[2].data + 7], 0);
  EXPECT_EQ(out[recs[3].data + 3], 0);

  check_with_tools(out, 8, out.size(),
                   {"drwxrwxrwx 1 0 x", "drwxrwxrwx 1 0 x/y", "-rwxrwxrwx 1 7 x/y/f",
                    "-rwxrwxrwx 1 3 x/g"},
                   {{"x/y/f", b}, {"x/g", c}});
}

TEST_F(Initrd, PlainFileEndsARunAndANewRunRepeatsItsDirectories)
{
  auto a = pattern(10, 4), b = pattern(6, 5), c = pattern(4096, 6);
  fake_fw_add_file("a", a);
  fake_fw_add_file("b", b);
  fake_fw_add_file("c", c);
  auto r = assemble({"newc:d/f1:(fw)/a", "(fw)/b", "newc:d/f2:(fw)/c"});
  ASSERT_EQ(r.status, 0) << vesk_errmsg;
  const auto &out = r.bytes;

  auto first = walk_newc(out, 0);
  ASSERT_EQ(first.size(), 3u);
  // The trailer comes before the plain file's bytes.
  size_t plain = first.back().end;
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + plain, out.begin() + plain + 6), b);
  size_t second_start = (plain + 6 + 3) & ~(size_t) 3;
  auto second = walk_newc(out, second_start);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second.back().end, out.size());

  check_with_tools(out, 0, plain, {"drwxrwxrwx 1 0 d", "-rwxrwxrwx 1 10 d/f1"}, {{"d/f1", a}});
  check_with_tools(out, second_start, out.size(), {"drwxrwxrwx 1 0 d", "-rwxrwxrwx 1 4096 d/f2"},
                   {{"d/f2", c}});
}

TEST_F(Initrd, SlashesInNames)
{
  auto a = pattern(3, 7), b = pattern(2, 8);
  fake_fw_add_file("a", a);
  fake_fw_add_file("b", b);
  // Leading slashes go; doubled inner ones stay in the names and make no
  // directory of their own; a directory met again gets no second record.
  auto r = assemble({"newc:/etc//conf/f:(fw)/a", "newc:///etc/g:(fw)/b"});
  ASSERT_EQ(r.status, 0) << vesk_errmsg;
  check_with_tools(r.bytes, 0, r.bytes.size(),
                   {"drwxrwxrwx 1 0 etc", "drwxrwxrwx 1 0 etc//conf", "-rwxrwxrwx 1 3 etc//conf/f",
                    "-rwxrwxrwx 1 2 etc/g"},
                   {{"etc/g", b}});
}

TEST_F(Initrd, RecordBytes)
{
  fake_fw_add_file("empty", {});
  // A name of 5 bytes: 110 + 5 + 1 is a multiple of 4, and the terminator
  // is still there. A file of size 0 has no data.
  auto r = assemble({"newc:abcde:(fw)/empty"});
  ASSERT_EQ(r.status, 0) << vesk_errmsg;
  std::string member = "070701"
                       "00000000" "000081ff" "00000000" "00000000" "00000001" "00000000"
                       "00000000" "00000000" "00000000" "00000000" "00000000" "00000006"
                       "00000000"
                       "abcde";
  member += '\0';
  std::string trailer = "070701"
                        "00000000" "00000000" "00000000" "00000000" "00000001" "00000000"
                        "00000000" "00000000" "00000000" "00000000" "00000000" "0000000b"
                        "00000000"
                        "TRAILER!!!";
  trailer += std::string(4, '\0');  // 121 bytes padded to 124
  ASSERT_EQ(member.size(), 116u);
  ASSERT_EQ(trailer.size(), 124u);
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), member + trailer);

  // A directory record, written straight.
  std::vector<char> buf(120, 'X');
  char *end = newc_write_record(buf.data(), "dir/x", 3, newc_mode_dir, 0);
  ASSERT_EQ(end, buf.data() + 116);
  EXPECT_EQ(std::string(buf.data() + 14, 8), "000041ff");
  EXPECT_EQ(std::string(buf.data() + 94, 8), "00000004");
  EXPECT_EQ(std::string(buf.data() + 110, 6), std::string("dir\0\0\0", 6));
}

TEST_F(Initrd, Failures)
{
  fake_fw_add_file("a", pattern(5, 9));
  fake_fw_add_file("short", pattern(40, 1));
  fake_fw().files["short"].size = 100;  // claims more than it holds
  fake_fw_add_file("broken", pattern(40, 1));
  fake_fw().files["broken"].read_error = vesk_err_read_failed;
  fake_fw_add_file("huge", {});
  fake_fw().files["huge"].size = UINT64_MAX - 4;  // 8 + this passes 64 bits
  fake_fw_add_file("4g", {});
  fake_fw().files["4g"].size = 1ull << 32;

  struct {
    std::vector<std::string> args;
    int code;
    const char *message;  // null: the file layer's, not checked
  } cases[] = {
      {{"(fw)/a", "newc:x/y:(fw)/missing"}, vesk_err_not_found, nullptr},
      {{"(fw)/a", "newc:s:(fw)/short"}, vesk_err_file_read,
       "premature end of file newc:s:(fw)/short"},
      {{"(fw)/broken"}, vesk_err_read_failed, "read error on the fake disk"},
      {{"(fw)/a", "(fw)/huge"}, vesk_err_range, "overflow is detected"},
      {{"newc:big:(fw)/4g"}, vesk_err_range,
       "newc member `big' is 4294967296 bytes; the format holds at most 4 GiB - 1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    vesk_errno = 0;
    auto r = assemble(c.args);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(vesk_errno, c.code);
    if (c.message) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
    EXPECT_EQ(fake_fw().open_files, 0);
  }
  vesk_errno = 0;

  // A plain part of 4 GiB is only a size to the first pass.
  std::string arg = "(fw)/4g";
  char *argv[] = {arg.data()};
  initrd_set set;
  ASSERT_EQ(initrd_set_open(1, argv, &set), 0);
  EXPECT_EQ(initrd_set_size(&set), 1ull << 32);
  initrd_set_close(&set);

  // The writer itself refuses what its 32-bit field cannot hold.
  std::vector<char> buf(200);
  EXPECT_EQ(newc_write_record(buf.data(), "big", 3, newc_mode_file, 1ull << 32), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_range);
}

}  // namespace
