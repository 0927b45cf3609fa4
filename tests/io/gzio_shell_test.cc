// gzip files on an ext4 image made by mke2fs, read with vesk-shell's cat:
// decompressed by default, as stored with --raw.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "../fixtures/fixture.h"

namespace {

// Reads the whole file as bytes; if the file cannot be opened, the iterators are empty and the
// result is an empty string.
std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output of one cat command on the image; empty on failure.
std::string cat(const std::string &args)
{
  std::string img = vesk_fixture_path("gzio/ext4-gzip.img.gz");
  // The process id in the output name keeps test processes that run at the same time from writing
  // to the same file.
  std::string out = std::string(VESK_BINARY_DIR) + "/gzio-shell-" + std::to_string(getpid()) + ".out";
  std::string cmd = vesk_build_program("vesk-shell") + " -d hd0='" + img + "' -c 'cat " + args + "' >'" +
                    out + "'";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  std::string text = read_all(out);
  std::remove(out.c_str());
  return status == 0 ? text : std::string();
}

std::string gunzip(const std::string &gz)
{
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib expect a gzip header and trailer rather than a zlib
  // wrapper.
  inflateInit2(&zs, 16 + 15);
  // The output is capped at 1 MiB: a larger result cannot reach Z_STREAM_END, so the check below
  // fails.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  zs.avail_in = (uInt)gz.size();
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = (uInt)out.size();
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(GzioShell, CatDecompressesUnlessRaw)
{
  std::string plain = cat("(hd0)/plain.txt");
  ASSERT_GT(plain.size(), 32768u);
  EXPECT_EQ(cat("(hd0)/plain.txt.gz"), plain);
  EXPECT_EQ(cat("(hd0)/hello.gz"), "hello from a gzip file\n");

  std::string raw = cat("--raw (hd0)/plain.txt.gz");
  ASSERT_GT(raw.size(), 2u);
  // The gzip magic bytes show that --raw returned the stored stream rather than the decompressed
  // text.
  EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(raw.size(), plain.size());
  EXPECT_EQ(gunzip(raw), plain);
  // --raw on a file that is not compressed returns the same bytes as a plain cat.
  EXPECT_EQ(cat("--raw (hd0)/plain.txt"), plain);
}

}  // namespace
