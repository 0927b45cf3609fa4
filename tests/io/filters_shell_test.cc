// The file filters through vesk-shell's cat: gzip, xz and lzop files on ext4
// images made by mke2fs decompress by default and read as stored with
// --raw. Damaged compressed data (tests/fixtures/damaged: files made by
// gzip, zlib, xz and lzop, then cut short, one bit or byte changed in the
// data or in a header that carries a check, a wrong trailer, members put
// one after another) give an error on standard error and a non-zero
// status, and never more on standard output than the start of what the
// intact file holds; so do SquashFS zlib blocks with a changed bit or
// byte, listed with ls. gzip and lzop files followed by zero padding read
// as gzip -dc and lzop -dc read them, and those followed by anything else
// fail saying what follows (tests/fixtures/filters/ends.txt).
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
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

// Reads each row of a fixture table (FILE PLAIN [MESSAGE]: see the scripts
// that write them) with cat on the image. A row without a message reads
// as PLAIN's contents with status 0 and nothing on standard error; one
// with a message fails with it and `status` (any non-zero status when
// 0), having written no more than the start of PLAIN's contents (less
// than all of them when `short_of_plain`). Returns the count of rows with
// a message.
int check_table(const std::string &img, const std::string &table_path, int status, bool short_of_plain)
{
  std::ifstream table(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + table_path);
  EXPECT_TRUE(table.good()) << table_path;
  std::string line;
  int failing = 0;
  std::map<std::string, run_result> plains;  // most rows share one plain file
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    f.resize(3);
    SCOPED_TRACE(f[0]);
    auto known = plains.find(f[1]);
    if (known == plains.end())
      known = plains.emplace(f[1], cat_on(img, "(hd0)/" + f[1])).first;
    const run_result &plain = known->second;
    EXPECT_EQ(plain.status, 0) << plain.err;
    if (plain.status != 0)
      continue;
    run_result r = cat_on(img, "(hd0)/" + f[0]);
    if (f[2].empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out == plain.out);
      continue;
    }
    failing++;
    if (status) {
      EXPECT_EQ(r.status, status);
    }
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("error: " + f[2] + "."), std::string::npos) << r.err;
    if (short_of_plain) {
      EXPECT_LT(r.out.size(), plain.out.size());
    }
    EXPECT_EQ(r.out, plain.out.substr(0, r.out.size()));
  }
  return failing;
}

TEST(DamagedShell, DamagedFilesFailWithNoMoreThanTheirIntactStart)
{
  const std::string img = "damaged/ext4-damaged.img.zst";
  EXPECT_EQ(check_table(img, "damaged/files.txt", 0, true), 21);
  // The plain data are what gzip wrote.
  EXPECT_EQ(gunzip(cat_ok(img, "--raw (hd0)/long.txt.gz")), cat_ok(img, "(hd0)/long.txt"));
  // A header that fails its check still reads as stored with --raw.
  std::string xz = cat_ok(img, "--raw (hd0)/long.txt.xz"), flags = cat_ok(img, "--raw (hd0)/flags.xz");
  ASSERT_EQ(xz.size(), flags.size());
  xz[6] ^= 1;
  EXPECT_EQ(flags, xz);
}

// gzip and lzop files as gzip and lzop made them, followed by what files
// meet after their end (tests/fixtures/filters/make_ends.py, which judged
// each with gzip -dc and -t, or lzop -dc and -t), read through an ext4
// volume and the sector cache: zero padding of any length (one byte, to a
// block, across cache blocks) reads as the tools read it; another gzip
// member or lzop part, other bytes, or zeros and then other bytes fail
// with status 26 and a message that says which.
TEST(EndsShell, ZeroPaddingReadsAndWhatElseFollowsFails)
{
  EXPECT_EQ(check_table("filters/ends.img.zst", "filters/ends.txt", 26, false), 9);
}

using image_bytes = std::vector<unsigned char>;

// The first metadata block of the SquashFS table whose position the
// superblock keeps at `field`: where its stream begins in the image, and
// the stream (a zlib stream: bit 15 of its size is clear).
struct meta_block {
  size_t at;
  image_bytes stream;
};

meta_block first_meta_block(const image_bytes &img, size_t field)
{
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;)
      v = v << 8 | img.at(at + i);
    return v;
  };
  size_t block = le(field, 8);
  size_t len = le(block, 2);
  EXPECT_FALSE(len & 0x8000);
  len &= 0x7fff;
  EXPECT_LE(block + 2 + len, img.size());
  return {block + 2, image_bytes(img.begin() + (ptrdiff_t)block + 2, img.begin() + (ptrdiff_t)(block + 2 + len))};
}

// What zlib makes of a stream (window_bits as for inflateInit2) given
// `room` bytes: the bytes, its return code and its message.
struct zlib_result {
  image_bytes out;
  int rc;
  std::string msg;
};

zlib_result zlib_block(const image_bytes &in, int bits, size_t room)
{
  zlib_result r{image_bytes(room), 0, ""};
  z_stream zs{};
  inflateInit2(&zs, bits);
  zs.next_in = const_cast<unsigned char *>(in.data());
  zs.avail_in = (uInt)in.size();
  zs.next_out = r.out.data();
  zs.avail_out = (uInt)r.out.size();
  r.rc = inflate(&zs, Z_FINISH);
  r.msg = zs.msg ? zs.msg : "";
  r.out.resize(zs.total_out);
  inflateEnd(&zs);
  return r;
}

// A copy of the image with the byte at `at` changed, in the build tree.
std::string changed_copy(image_bytes img, size_t at, unsigned char x)
{
  img.at(at) ^= x;
  std::string copy = std::string(VESK_BINARY_DIR) + "/damaged-squash-" + std::to_string(getpid()) + "-" +
                     std::to_string(at) + ".img";
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char *>(img.data()), (std::streamsize)img.size());
  return copy;
}

// The listing of `lists` on the intact image, and on the copy of it, which
// is removed: the copy fails with `message` and lists no line that the
// intact image does not list.
void refused_without_changed_lines(const std::string &intact_image, const std::string &copy, const std::string &lists,
                                   const std::string &message, std::string *intact_out = nullptr)
{
  run_result intact = run("-d hd0='" + intact_image + "'" + lists);
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.err, "");
  run_result bad = run("-d hd0='" + copy + "'" + lists);
  std::remove(copy.c_str());
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find(message), std::string::npos) << bad.err;
  std::istringstream lines(bad.out);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_NE(intact.out.find(line + "\n"), std::string::npos) << line;
  if (intact_out)
    *intact_out = intact.out;
}

// SquashFS keeps directories in zlib blocks with no check of its own: the
// Adler-32 of each block is what catches a changed bit. A bit of the
// directory table of a mksquashfs -comp gzip image whose change still
// inflates, to other bytes of the same length, makes every listing fail,
// naming no entry that is not there; the intact image lists as before.
TEST(DamagedShell, SquashfsZlibBlockWithAChangedBitIsRefused)
{
  const std::string name = "squashfs/squash-gzip.img.zst";
  const image_bytes img = vesk_fixture_bytes(name);
  ASSERT_GT(img.size(), 96u);
  // The first metadata block of the directory table.
  const meta_block b = first_meta_block(img, 72);
  const zlib_result plain = zlib_block(b.stream, 15, 8192);
  ASSERT_EQ(plain.rc, Z_STREAM_END);
  // The first bit, from the middle of the deflate data on, whose change
  // decodes without a deflate error to other bytes of the same length.
  size_t changed = 0;
  int bit = 0;
  for (size_t at = b.stream.size() / 2; at + 4 < b.stream.size() && !changed; at++)
    for (bit = 0; bit < 8; bit++) {
      image_bytes bad = b.stream;
      bad[at] ^= (unsigned char)(1 << bit);
      zlib_result raw = zlib_block(image_bytes(bad.begin() + 2, bad.end()), -15, 8192);
      if (raw.rc == Z_STREAM_END && raw.out.size() == plain.out.size() && raw.out != plain.out) {
        ASSERT_EQ(zlib_block(bad, 15, 8192).msg, "incorrect data check");
        changed = at;
        break;
      }
    }
  ASSERT_NE(changed, 0u);

  // Every directory, one listing a line.
  std::string lists = " -c 'ls (hd0)/'";
  vesk_manifest m = vesk_read_manifest(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/squashfs/squash-gzip.manifest");
  for (auto &e : m.entries)
    if (e.kind == "dir")
      lists += " -c 'ls (hd0)" + e.path + "'";
  refused_without_changed_lines(vesk_fixture_path(name), changed_copy(img, b.at + changed, (unsigned char)(1 << bit)),
                                lists, "checksum mismatch");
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
  const image_bytes img = vesk_fixture_bytes(name);
  ASSERT_GT(img.size(), 96u);
  const meta_block b = first_meta_block(img, 64);
  const size_t room = 1 << 16;  // zlib decodes on, to see how far
  const zlib_result plain = zlib_block(b.stream, 15, room);
  ASSERT_EQ(plain.rc, Z_STREAM_END);
  ASSERT_EQ(plain.out.size(), 8192u);
  size_t past_room = 0, too_far = 0;
  unsigned char past_x = 0, far_x = 0;
  for (size_t at = 2; at + 4 < b.stream.size() && !(past_room && too_far); at++)
    for (unsigned x = 1; x < 256 && !(past_room && too_far); x++) {
      image_bytes bad = b.stream;
      bad[at] ^= (unsigned char)x;
      zlib_result r = zlib_block(bad, 15, room);
      if (!past_room && r.msg == "incorrect data check" && r.out.size() > 8192) {
        past_room = at;
        past_x = (unsigned char)x;
      } else if (!too_far && r.msg == "invalid distance too far back") {
        too_far = at;
        far_x = (unsigned char)x;
      }
    }
  ASSERT_NE(past_room, 0u);
  ASSERT_NE(too_far, 0u);

  const std::string list = " -c 'ls -l (hd0)/'";
  std::string intact;
  refused_without_changed_lines(vesk_fixture_path(name), changed_copy(img, b.at + past_room, past_x), list,
                                "uncompressed data longer than the 8192 bytes of room", &intact);
  refused_without_changed_lines(vesk_fixture_path(name), changed_copy(img, b.at + too_far, far_x), list,
                                "invalid distance too far back");
  size_t entries = 0;
  for (size_t at = 0; (at = intact.find(" entry-", at)) != std::string::npos; at++)
    entries++;
  EXPECT_EQ(entries, 300u);
}

}  // namespace
