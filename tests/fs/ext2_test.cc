// ext2/3/4 cases the manifests cannot state: names looked up through the
// hash index of directories made by e2fsck -D (and found anyway when the
// index is damaged), and volumes of mke2fs changed in one field, refused
// with a message that names the field, its value and the limit.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "../fixtures/capture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> image_bytes(const std::string &rel)
{
  std::ifstream in(vesk_fixture_image(rel), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

vesk_fs *ext2()
{
  return (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, "ext2");
}

// One image as the memory disk "e2", with the driver's operations.
class Ext2Volume : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    ASSERT_NE(ext2(), nullptr);
  }
  void TearDown() override
  {
    detach();
    vesk_env_unset("debug");
    vesk_errno = 0;
  }
  void attach(const std::vector<uint8_t> &bytes)
  {
    detach();
    mem = vesk_memdisk_add("e2", bytes.data(), bytes.size());
    dev = vesk_device_open("e2");
    ASSERT_NE(dev, nullptr);
    vesk_errno = 0;
  }
  void detach()
  {
    if (dev)
      vesk_device_close(dev);
    if (mem)
      vesk_memdisk_remove(mem);
    dev = nullptr;
    mem = nullptr;
  }
  std::vector<std::string> names(const char *path)
  {
    std::vector<std::string> out;
    vesk_errno = 0;
    EXPECT_EQ(ext2()->dir(dev, path,
                          [](const char *name, const vesk_dir_entry_info *, void *data) {
                            if (name[0] != '.')
                              ((std::vector<std::string> *) data)->push_back(name);
                            return 0;
                          },
                          &out),
              0)
        << vesk_errmsg;
    return out;
  }
  // The whole file through the file layer, or "!" and the error message.
  std::string read(const std::string &path)
  {
    vesk_errno = 0;
    vesk_file *f = vesk_file_open(("(e2)" + path).c_str(), 0);
    if (!f)
      return "!" + std::string(vesk_errmsg);
    std::string out(f->size, '\0');
    if (vesk_file_read(f, out.data(), out.size()) != (vesk_ssize_t) out.size())
      out = "!" + std::string(vesk_errmsg);
    vesk_file_close(f);
    return out;
  }
  vesk_memdisk *mem = nullptr;
  vesk_device *dev = nullptr;
};

const char *const fallback = "does not lead to";

// Every name of /d is found through the index: no lookup falls back to
// reading the directory whole, so the hash of each name is the one e2fsck
// stored (half-MD4, TEA and the legacy hash, over signed and unsigned
// chars; one and two index levels).
TEST_F(Ext2Volume, HashedDirectoriesFindEveryNameThroughTheIndex)
{
  for (auto [image, count] : std::vector<std::pair<const char *, size_t>>{
           {"ext4-htree-deep", 700},
           {"ext4-htree-md4-unsigned", 60},
           {"ext4-htree-tea", 60},
           {"ext4-htree-legacy-unsigned", 60}}) {
    SCOPED_TRACE(image);
    attach(image_bytes(std::string("ext/") + image + ".img.zst"));
    std::vector<std::string> all = names("/d");
    ASSERT_EQ(all.size(), count);
    vesk_console_capture out;
    vesk_env_set("debug", "ext2");
    for (auto &n : all)
      ASSERT_EQ(read("/d/" + n), n + "\n");
    EXPECT_EQ(read("/d/entry-9999"), "!file `/d/entry-9999' not found");
    vesk_env_unset("debug");
    std::string log = out.take();
    // Only the missing name was looked for entry by entry.
    EXPECT_EQ(log.find(fallback), log.rfind(fallback)) << log.substr(0, 400);
    EXPECT_NE(log.find("does not lead to `entry-9999'"), std::string::npos) << log;
  }
}

// A damaged index never hides an entry: where it leads nowhere, or to the
// wrong leaf, the directory is read whole.
TEST_F(Ext2Volume, DamagedIndexFallsBackToTheWholeDirectory)
{
  const std::vector<uint8_t> orig = image_bytes("ext/ext4-htree-deep.img.zst");
  // The root of /d's index: the only block whose root information says
  // half-MD4, 8 bytes, one level below (1 KiB blocks).
  size_t root = 0;
  for (size_t b = 0; b + 1024 <= orig.size(); b += 1024)
    if (vesk_le32(&orig[b + 24]) == 0 && orig[b + 28] == 1 && orig[b + 29] == 8
        && orig[b + 30] == 1 && vesk_le16(&orig[b + 4]) == 12) {
      EXPECT_EQ(root, 0u) << "two index roots";
      root = b;
    }
  ASSERT_NE(root, 0u);
  const size_t pairs = root + 32;
  unsigned count = vesk_le16(&orig[pairs + 2]);
  ASSERT_GE(count, 2u);
  struct {
    const char *what;
    std::function<void(uint8_t *)> damage;
  } cases[] = {
      {"pairs point at each other's subtree",
       [&](uint8_t *img) {
         for (unsigned i = 0; i + 1 < count; i += 2) {
           uint32_t a = vesk_le32(img + pairs + 8 * i + 4), b = vesk_le32(img + pairs + 8 * i + 12);
           vesk_put_le32(img + pairs + 8 * i + 4, b);
           vesk_put_le32(img + pairs + 8 * i + 12, a);
         }
       }},
      {"a pair beyond the directory", [&](uint8_t *img) { vesk_put_le32(img + pairs + 4, 1u << 30); }},
      {"more pairs than room", [&](uint8_t *img) { vesk_put_le16(img + pairs + 2, 1000); }},
      {"three levels", [&](uint8_t *img) { img[root + 30] = 3; }},
      {"unknown hash", [&](uint8_t *img) { img[root + 28] = 9; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = orig;
    c.damage(bytes.data());
    attach(bytes);
    std::vector<std::string> all = names("/d");
    ASSERT_EQ(all.size(), 700u);
    vesk_console_capture out;
    vesk_env_set("debug", "ext2");
    for (size_t i = 0; i < all.size(); i += 50)
      EXPECT_EQ(read("/d/" + all[i]), all[i] + "\n");
    EXPECT_EQ(read("/d/" + all.back()), all.back() + "\n");
    vesk_env_unset("debug");
    EXPECT_NE(out.take().find(fallback), std::string::npos);
  }
}

}  // namespace
