// mactelbless, macppcbless and xnu_uuid against what the reference tools
// wrote: hattrib -b on an HFS volume (tests/fixtures/hfs/bless.txt),
// xorriso's -hfs-bless-by on an HFS+ one, and the UUIDs Python's hashlib
// and blkid derive from volume serials (tests/fixtures/hfs/xnu_uuid.txt).
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/err.h>

#include "../fixtures/capture.h"
#include "../fs/image_test.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

class MacCommandTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    if (mem)
      vesk_memdisk_remove(mem);
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }
  void attach(const std::vector<unsigned char> &bytes)
  {
    if (mem)
      vesk_memdisk_remove(mem);
    mem = vesk_memdisk_add("mx", bytes.data(), bytes.size());
  }
  // Runs the command with the words given; its result.
  int run(const char *name, std::vector<std::string> words)
  {
    vesk_errno = 0;
    vesk_command *cmd = vesk_command_find(name);
    EXPECT_NE(cmd, nullptr) << name;
    if (!cmd)
      return -1;
    std::vector<char *> argv;
    for (auto &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    return cmd->func(cmd, (int) words.size(), argv.data());
  }
  vesk_memdisk *mem = nullptr;
};

std::vector<std::string> lines_of(const std::string &rel)
{
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + rel);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#')
      out.push_back(line);
  return out;
}

// macppcbless on an unblessed copy leaves the 512 bytes at 1024 that
// hattrib -b leaves; trailing slashes and the case of ASCII letters do not
// matter on HFS.
TEST_F(MacCommandTest, PpcBlessMatchesHattrib)
{
  auto ref = lines_of("hfs/bless.txt");
  ASSERT_EQ(ref.size(), 2u);
  const auto orig = vesk_image_bytes("hfs/hfs-small.img.zst");
  for (const char *path : {"(mx)/dir/sub", "(mx)/dir/sub//", "(mx)/DIR/Sub"}) {
    SCOPED_TRACE(path);
    attach(orig);
    ASSERT_EQ(run("macppcbless", {path}), 0) << vesk_errmsg;
    EXPECT_EQ(hex(mem->bytes.data() + 1024, 512), ref[1]);
    EXPECT_TRUE(std::equal(orig.begin() + 1536, orig.end(), mem->bytes.begin() + 1536));
  }
}

TEST_F(MacCommandTest, RefusalsWriteNothing)
{
  const auto orig = vesk_image_bytes("hfs/hfs-small.img.zst");
  struct {
    const char *command;
    std::vector<std::string> args;
    int code;
    const char *message;
  } cases[] = {
    {"mactelbless", {"(mx)/dir"}, vesk_err_invalid_arg, "can't bless a directory for mactel"},
    {"macppcbless", {"(mx)/etc/hostname"}, vesk_err_unsupported, "can't bless a file for mac PPC"},
    {"macppcbless", {"(mx)/nothing"}, vesk_err_not_found, "file `/nothing' not found"},
    {"macppcbless", {}, vesk_err_invalid_arg, "one argument expected"},
    {"macppcbless", {"(mx)/dir", "x"}, vesk_err_invalid_arg, "one argument expected"},
    {"macppcbless", {"(mx)"}, vesk_err_invalid_arg, "invalid argument"},
    {"macppcbless", {"(nodisk)/dir"}, vesk_err_invalid_arg, "invalid argument"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    attach(orig);
    EXPECT_EQ(run(c.command, c.args), c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
    EXPECT_TRUE(mem->writes.empty());
  }
  attach(vesk_image_bytes("ext/ext4-1k.img.zst"));
  EXPECT_EQ(run("macppcbless", {"(mx)/dir"}), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "no suitable FS found");
}

// On the HFS+ partition of xorriso's hybrid image, with its Finder words
// 0 and 1 cleared, the two commands write back what -hfs-bless-by wrote.
TEST_F(MacCommandTest, HfsplusBlessMatchesXorriso)
{
  const auto orig = vesk_image_bytes("hfsplus/hfsplus-hybrid.img.zst");
  // The partition "apple3": the third entry of the Apple partition map.
  const size_t header = (size_t) vesk_be32(orig.data() + 3 * 512 + 8) * 512 + 1024;
  ASSERT_EQ(vesk_be16(orig.data() + header), 0x482B);
  ASSERT_NE(vesk_be32(orig.data() + header + 80), 0u);
  ASSERT_NE(vesk_be32(orig.data() + header + 84), 0u);
  auto cleared = orig;
  memset(cleared.data() + header + 80, 0, 8);
  attach(cleared);
  EXPECT_EQ(run("macppcbless", {"(mx,apple3)/System"}), 0) << vesk_errmsg;
  EXPECT_EQ(run("mactelbless", {"(mx,apple3)/System/Library/CoreServices/boot.efi"}), 0)
      << vesk_errmsg;
  EXPECT_TRUE(mem->bytes == orig);
}

// Through an HFS wrapper the words land in the embedded volume's header.
TEST_F(MacCommandTest, BlessThroughWrapper)
{
  const auto orig = vesk_image_bytes("hfsplus/hfsplus-wrapped.img.zst");
  const unsigned char *mdb = orig.data() + 1024;
  ASSERT_EQ(vesk_be16(mdb + 124), 0x482B);
  const size_t header = ((size_t) vesk_be16(mdb + 28)
                         + (size_t) vesk_be16(mdb + 126) * (vesk_be32(mdb + 20) / 512))
                            * 512
                        + 1024;
  attach(orig);
  ASSERT_EQ(run("macppcbless", {"(mx)/dir"}), 0) << vesk_errmsg;
  const uint32_t dir = vesk_be32(mem->bytes.data() + header + 80);
  EXPECT_NE(dir, 0u);
  auto expect = orig;
  vesk_put_be32(expect.data() + header + 80, dir);
  EXPECT_TRUE(mem->bytes == expect);
}

TEST_F(MacCommandTest, XnuUuidMatchesHashlibAndBlkid)
{
  auto rows = lines_of("hfs/xnu_uuid.txt");
  ASSERT_GE(rows.size(), 6u);
  for (auto &row : rows) {
    auto f = vesk_split_tabs(row);
    std::string serial = f[0] == "blkid" ? f[1] : f[0];
    std::string want = f[0] == "blkid" ? f[2] : f[1];
    SCOPED_TRACE(row);
    vesk_console_capture out;
    ASSERT_EQ(run("xnu_uuid", {"-l", serial}), 0);
    EXPECT_EQ(out.take(), want + "\n");
    ASSERT_EQ(run("xnu_uuid", {serial}), 0);
    std::string upper = want;
    for (auto &c : upper)
      c = (char) toupper((unsigned char) c);
    EXPECT_EQ(out.take(), upper + "\n");
  }
  vesk_console_capture out;
  EXPECT_EQ(run("xnu_uuid", {"1234", "uuidvar"}), 0);
  EXPECT_EQ(out.take(), "");
  EXPECT_STREQ(vesk_env_get("uuidvar"), "59ECA95D-ADBC-32AF-B911-EE793E3F09C8");
  vesk_env_unset("uuidvar");
  // "-l" alone is the number.
  run("xnu_uuid", {"-l"});
  EXPECT_EQ(out.take(), "A97C9EAF-E18F-3BE3-80CD-8A8C6FB6E8E7\n");
  EXPECT_EQ(run("xnu_uuid", {}), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "UUID required");
}

}  // namespace
