// The file filters through vesk-shell's cat: gzip, xz and lzop files on ext4
// images made by mke2fs decompress by default and read as stored with
// --raw. Damaged compressed data (tests/fixtures/damaged: files made by
// gzip, zlib, xz and lzop, then cut short, one bit or byte changed in the
// data or in a header that carries a check, a wrong trailer, members put
// one after another) give an error on standard error and a non-zero
// status, and never more on standard output than the start of what the
// intact file holds; so do SquashFS zlib blocks with a changed bit or
// byte, listed with ls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/filters.h"

namespace {

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct run_result {
  int status;
  std::string out, err;
};

// vesk-shell with these arguments: its status, standard output and error.
run_result run(const std::string &args)
{
  std::string base = std::string(VESK_BINARY_DIR) + "/filters-shell-" + std::to_string(getpid());
  std::string cmd = vesk_build_program("vesk-shell") + " " + args + " >'" + base + ".out' 2>'" + base + ".err'";
  int status = std::system(cmd.c_str());
  run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(base + ".out"), read_all(base + ".err")};
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

// One cat command on the image.
run_result cat_on(const std::string &image, const std::string &args)
{
  return run("-d hd0='" + vesk_fixture_path(image) + "' -c 'cat " + args + "'");
}

// Standard output of a cat that must succeed.
std::string cat_ok(const std::string &image, const std::string &args)
{
  run_result r = cat_on(image, args);
  EXPECT_EQ(r.status, 0) << args << ": " << r.err;
  return r.status == 0 ? r.out : std::string();
}

std::string gunzip(const std::string &gz)
{
  z_stream zs{};
  inflateInit2(&zs, 16 + 15);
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
  const std::string img = "gzio/ext4-gzip.img.gz";
  std::string plain = cat_ok(img, "(hd0)/plain.txt");
  ASSERT_GT(plain.size(), 32768u);
  EXPECT_EQ(cat_ok(img, "(hd0)/plain.txt.gz"), plain);
  EXPECT_EQ(cat_ok(img, "(hd0)/hello.gz"), "hello from a gzip file\n");

  std::string raw = cat_ok(img, "--raw (hd0)/plain.txt.gz");
  ASSERT_GT(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(raw.size(), plain.size());
  EXPECT_EQ(gunzip(raw), plain);
  EXPECT_EQ(cat_ok(img, "--raw (hd0)/plain.txt"), plain);
}

TEST(XzLzopShell, CatDecompressesUnlessRaw)
{
  const std::string img = "filters/ext4-xz-lzop.img.zst";
  std::string plain = cat_ok(img, "(hd0)/text.txt");
  ASSERT_EQ(plain.size(), 64000u);
  EXPECT_EQ(cat_ok(img, "(hd0)/text.txt.xz"), plain);
  EXPECT_EQ(cat_ok(img, "(hd0)/text.txt.lzo"), plain);
  auto xz = vesk_filter_file("text-crc64.xz");
  auto lzo = vesk_filter_file("text.lzo");
  EXPECT_EQ(cat_ok(img, "--raw (hd0)/text.txt.xz"), std::string(xz.begin(), xz.end()));
  EXPECT_EQ(cat_ok(img, "--raw (hd0)/text.txt.lzo"), std::string(lzo.begin(), lzo.end()));
}

TEST(DamagedShell, DamagedFilesFailWithNoMoreThanTheirIntactStart)
{
  const std::string img = "damaged/ext4-damaged.img.zst";
  std::ifstream table(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/damaged/files.txt");
  std::string line;
  int damaged = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    f.resize(3);
    SCOPED_TRACE(f[0]);
    run_result plain = cat_on(img, "(hd0)/" + f[1]);
    ASSERT_EQ(plain.status, 0) << plain.err;
    run_result r = cat_on(img, "(hd0)/" + f[0]);
    if (f[2].empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out == plain.out);
      continue;
    }
    damaged++;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("error: " + f[2] + "."), std::string::npos) << r.err;
    EXPECT_LT(r.out.size(), plain.out.size());
    EXPECT_EQ(r.out, plain.out.substr(0, r.out.size()));
  }
  EXPECT_EQ(damaged, 21);
  // The plain data are what gzip wrote.
  EXPECT_EQ(gunzip(cat_ok(img, "--raw (hd0)/long.txt.gz")), cat_ok(img, "(hd0)/long.txt"));
  // A header that fails its check still reads as stored with --raw.
  std::string xz = cat_ok(img, "--raw (hd0)/long.txt.xz"), flags = cat_ok(img, "--raw (hd0)/flags.xz");
  ASSERT_EQ(xz.size(), flags.size());
  xz[6] ^= 1;
  EXPECT_EQ(flags, xz);
}

// SquashFS keeps directories in zlib blocks with no check of its own: the
// Adler-32 of each block is what catches a changed bit. A bit of the
// directory table of a mksquashfs -comp gzip image whose change still
// inflates, to other bytes of the same length, makes every listing fail,
// naming no entry that is not there; the intact image lists as before.
TEST(DamagedShell, SquashfsZlibBlockWithAChangedBitIsRefused)
{
  const std::string name = "squashfs/squash-gzip.img.zst";
  std::vector<unsigned char> img = vesk_fixture_bytes(name);
  ASSERT_GT(img.size(), 96u);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;)
      v = v << 8 | img.at(at + i);
    return v;
  };
  // The first metadata block of the directory table: its size (bit 15
  // clear: compressed), then a zlib stream.
  size_t block = le(72, 8);
  size_t len = le(block, 2);
  ASSERT_FALSE(len & 0x8000);
  auto inflate_block = [&](const std::vector<unsigned char> &in, int bits, int *rc) {
    std::vector<unsigned char> out(8192);
    z_stream zs{};
    inflateInit2(&zs, bits);
    zs.next_in = const_cast<unsigned char *>(in.data());
    zs.avail_in = (uInt)in.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    *rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
  };
  int rc;
  std::vector<unsigned char> stream(&img[block + 2], &img[block + 2] + len);
  const auto plain = inflate_block(stream, 15, &rc);
  ASSERT_EQ(rc, Z_STREAM_END);
  // The first bit, from the middle of the deflate data on, whose change
  // decodes without a deflate error to other bytes of the same length.
  size_t changed = 0;
  for (size_t at = len / 2; at + 4 < len && !changed; at++)
    for (int bit = 0; bit < 8 && !changed; bit++) {
      std::vector<unsigned char> bad = stream;
      bad[at] ^= (unsigned char)(1 << bit);
      std::vector<unsigned char> raw(bad.begin() + 2, bad.end());
      auto out = inflate_block(raw, -15, &rc);
      if (rc == Z_STREAM_END && out.size() == plain.size() && out != plain) {
        inflate_block(bad, 15, &rc);
        ASSERT_EQ(rc, Z_DATA_ERROR);  // zlib: "incorrect data check"
        img[block + 2 + at] ^= (unsigned char)(1 << bit);
        changed = at;
      }
    }
  ASSERT_NE(changed, 0u);
  std::string copy = std::string(VESK_BINARY_DIR) + "/damaged-squash-" + std::to_string(getpid()) + ".img";
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char *>(img.data()), (std::streamsize)img.size());

  // Every directory, one listing a line.
  std::string lists = " -c 'ls (hd0)/'";
  vesk_manifest m = vesk_read_manifest(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/squashfs/squash-gzip.manifest");
  for (auto &e : m.entries)
    if (e.kind == "dir")
      lists += " -c 'ls (hd0)" + e.path + "'";
  run_result intact = run("-d hd0='" + vesk_fixture_path(name) + "'" + lists);
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.err, "");
  run_result bad = run("-d hd0='" + copy + "'" + lists);
  std::remove(copy.c_str());
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("checksum mismatch"), std::string::npos) << bad.err;
  std::istringstream lines(bad.out);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_NE(intact.out.find(line + "\n"), std::string::npos) << line;
}

// A copy of the image with the byte at `at` changed.
std::string changed_copy(std::vector<unsigned char> img, size_t at, unsigned char x)
{
  img.at(at) ^= x;
  std::string copy = std::string(VESK_BINARY_DIR) + "/damaged-squash-" + std::to_string(getpid()) + "-" +
                     std::to_string(at) + ".img";
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char *>(img.data()), (std::streamsize)img.size());
  return copy;
}

// A metadata block holds at most 8 KiB. In the first inode-table block of a
// mksquashfs -comp gzip -b 4096 image of 300 entries (a full 8 KiB block),
// one changed byte that makes the zlib stream decode on past 8 KiB (zlib:
// "incorrect data check", decoding to its end in more room), and one that
// makes a match reach before the start of the block (zlib: "invalid
// distance too far back"), make `ls -l` fail: a non-zero status, the
// error, and no line that the intact image does not list. The intact
// image, whose block ends exactly at 8192 bytes, lists all 300 entries.
TEST(DamagedShell, SquashfsBlocksThatRunPastTheirRoomOrReachBeforeTheirStart)
{
  const std::string name = "damaged/squash-names.img.zst";
  const std::vector<unsigned char> img = vesk_fixture_bytes(name);
  ASSERT_GT(img.size(), 96u);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;)
      v = v << 8 | img.at(at + i);
    return v;
  };
  size_t block = le(64, 8);
  size_t len = le(block, 2);
  ASSERT_FALSE(len & 0x8000);
  std::vector<unsigned char> stream(&img[block + 2], &img[block + 2] + len);
  // zlib's verdict and how far it decodes, with room to spare.
  auto zlib_verdict = [](const std::vector<unsigned char> &in, size_t *out_len) {
    std::vector<unsigned char> out(1 << 16);
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = const_cast<unsigned char *>(in.data());
    zs.avail_in = (uInt)in.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    int rc = inflate(&zs, Z_FINISH);
    std::string msg = rc == Z_STREAM_END ? "" : zs.msg ? zs.msg : "?";
    *out_len = zs.total_out;
    inflateEnd(&zs);
    return msg;
  };
  size_t n;
  ASSERT_EQ(zlib_verdict(stream, &n), "");
  ASSERT_EQ(n, 8192u);
  size_t past_room = 0, too_far = 0;
  unsigned char past_x = 0, far_x = 0;
  for (size_t at = 2; at + 4 < len && !(past_room && too_far); at++)
    for (unsigned x = 1; x < 256 && !(past_room && too_far); x++) {
      std::vector<unsigned char> bad = stream;
      bad[at] ^= (unsigned char)x;
      std::string msg = zlib_verdict(bad, &n);
      if (!past_room && msg == "incorrect data check" && n > 8192) {
        past_room = at;
        past_x = (unsigned char)x;
      } else if (!too_far && msg == "invalid distance too far back") {
        too_far = at;
        far_x = (unsigned char)x;
      }
    }
  ASSERT_NE(past_room, 0u);
  ASSERT_NE(too_far, 0u);

  const std::string list = " -c 'ls -l (hd0)/'";
  run_result intact = run("-d hd0='" + vesk_fixture_path(name) + "'" + list);
  ASSERT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.err, "");
  size_t entries = 0;
  for (size_t at = 0; (at = intact.out.find(" entry-", at)) != std::string::npos; at++)
    entries++;
  EXPECT_EQ(entries, 300u);
  struct {
    size_t at;
    unsigned char x;
    const char *message;
  } cases[] = {
      {past_room, past_x, "uncompressed data longer than the 8192 bytes of room"},
      {too_far, far_x, "invalid distance too far back"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    std::string copy = changed_copy(img, block + 2 + c.at, c.x);
    run_result bad = run("-d hd0='" + copy + "'" + list);
    std::remove(copy.c_str());
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    std::istringstream lines(bad.out);
    std::string line;
    while (std::getline(lines, line))
      EXPECT_NE(intact.out.find(line + "\n"), std::string::npos) << line;
  }
}

}  // namespace
