// xz and lzop files on an ext4 image made by mke2fs, read with vesk-shell's
// cat: decompressed by default, as stored with --raw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "../fixtures/filters.h"

namespace {

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output of one cat command on the image; empty on failure.
std::string cat(const std::string &args)
{
  std::string img = vesk_fixture_path("filters/ext4-xz-lzop.img.zst");
  std::string out = std::string(VESK_BINARY_DIR) + "/xz-lzop-shell-" + std::to_string(getpid()) + ".out";
  std::string cmd = vesk_build_program("vesk-shell") + " -d hd0='" + img + "' -c 'cat " + args + "' >'" +
                    out + "'";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  std::string text = read_all(out);
  std::remove(out.c_str());
  return status == 0 ? text : std::string();
}

TEST(XzLzopShell, CatDecompressesUnlessRaw)
{
  std::string plain = cat("(hd0)/text.txt");
  ASSERT_EQ(plain.size(), 64000u);
  EXPECT_EQ(cat("(hd0)/text.txt.xz"), plain);
  EXPECT_EQ(cat("(hd0)/text.txt.lzo"), plain);
  auto xz = vesk_filter_file("text-crc64.xz");
  auto lzo = vesk_filter_file("text.lzo");
  EXPECT_EQ(cat("--raw (hd0)/text.txt.xz"), std::string(xz.begin(), xz.end()));
  EXPECT_EQ(cat("--raw (hd0)/text.txt.lzo"), std::string(lzo.begin(), lzo.end()));
}

}  // namespace
