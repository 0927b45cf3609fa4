// tar cases the GNU tar fixtures cannot show, on archives written here a
// header at a time: the ustar name fields, extension records and their
// limits, the end mark, base-256 numbers, and the fields the driver must
// not trust.
#include "archive_test.h"
#include "../../fs/archive_lookup.h"
#include "image_test.h"

#include <vesk/env.h>

#include "../fixtures/capture.h"
#include "hostdisk.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

// The checksum tar stores in a header: the sum of its bytes with the
// field counted as blanks, unsigned (POSIX) or of signed chars.
void stamp(unsigned char *h, bool signed_chars = false)
{
  memset(h + 148, ' ', 8);
  int sum = 0;
  for (int i = 0; i < 512; i++)
    sum += signed_chars ? (int) (signed char) h[i] : (int) h[i];
  snprintf((char *) h + 148, 8, "%06o", sum);
  h[155] = ' ';
}

// Writes headers and data the way tar lays them out; done() stamps the
// checksum of every header written, after the edits a case makes.
struct archive {
  std::vector<unsigned char> bytes;
  std::vector<size_t> headers;

  // A header; `size` is written as given (octal text, or raw bytes).
  unsigned char *header(const std::string &name, char type, const std::string &size = "0",
                        const std::string &link = "", const std::string &prefix = "",
                        const char *magic = "ustar\0" "00")
  {
    size_t at = bytes.size();
    headers.push_back(at);
    bytes.resize(at + 512);
    unsigned char *h = bytes.data() + at;
    memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    memcpy(h + 100, "0000644", 7);
    memcpy(h + 124, size.data(), std::min<size_t>(size.size(), 12));
    memcpy(h + 136, "13000000000", 11);  // 1476395008
    h[156] = (unsigned char) type;
    memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    memcpy(h + 257, magic, 8);
    memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    return h;
  }
  void data(const std::string &d)
  {
    bytes.insert(bytes.end(), d.begin(), d.end());
    bytes.resize((bytes.size() + 511) / 512 * 512);
  }
  void file(const std::string &name, const std::string &d)
  {
    char size[12];
    snprintf(size, sizeof size, "%011o", (unsigned) d.size());
    header(name, '0', size);
    data(d);
  }
  // An extension record ('L', 'K', 'x', 'g') holding d.
  void extension(char type, const std::string &d)
  {
    char size[12];
    snprintf(size, sizeof size, "%011o", (unsigned) d.size());
    header("././@LongLink", type, size);
    data(d);
  }
  std::vector<unsigned char> done()
  {
    for (size_t at : headers)
      stamp(&bytes[at]);
    bytes.resize(bytes.size() + 1024);
    return bytes;
  }
};

std::string pax_record(const std::string &kv)
{
  // The length counts its own digits.
  size_t n = kv.size() + 3;
  while (std::to_string(n).size() + kv.size() + 2 != n)
    n++;
  return std::to_string(n) + " " + kv + "\n";
}

class TarTest : public ArchiveImageTest {
 protected:
  TarTest() : ArchiveImageTest("tarfs") {}
  std::map<std::string, bool> ls(const std::string &path)
  {
    int err;
    auto got = list(path, &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    return got;
  }
  void expect_lookups_go_where_the_names_stand();
};

TEST_F(TarTest, NameFields)
{
  archive a;
  a.header("doc", '0', "00000000004", "", "usr/share");
  a.data("doc\n");
  const std::string hundred(100, 'h');
  a.header(hundred, '0', "00000000005");
  a.data("full\n");
  // A GNU header keeps times where POSIX keeps the prefix.
  unsigned char *h = a.header("gnu", '0', "00000000004", "", "", "ustar  ");
  memcpy(h + 345, "14000000000", 11);
  a.data("gnu\n");
  // Type bits in the mode field do not override the flag.
  h = a.header("typed-dir", '5');
  memcpy(h + 100, "0100755", 7);
  attach(a.done());
  EXPECT_EQ(read_all("/usr/share/doc"), "doc\n");
  EXPECT_EQ(read_all("/" + hundred), "full\n");
  EXPECT_EQ(read_all("/gnu"), "gnu\n");
  auto root = ls("/");
  EXPECT_EQ(root, (std::map<std::string, bool>{
                      {"usr", true}, {hundred, false}, {"gnu", false}, {"typed-dir", true}}));
}

TEST_F(TarTest, ExtensionRecords)
{
  const std::string long_name = "dir/" + std::string(150, 'n');
  const std::string long_target = std::string(120, 't');
  archive a;
  a.extension('L', long_target);
  a.file("cut-target", "the target\n");
  a.extension('L', long_name);
  a.extension('K', "../" + long_target);
  a.header("cut-name", '2', "0", "cut-link");
  // Extended headers: a global one names nothing; an entry's own gives
  // its path and size.
  a.extension('g', pax_record("comment=global"));
  a.extension('x', pax_record("path=pax/" + std::string(200, 'p')) + pax_record("size=6"));
  a.header("PaxHeaders/cut", '0', "00000000000");
  a.data("sized\n");
  a.extension('x', pax_record("linkpath=/" + long_target));
  a.header("pax-link", '2', "0", "cut");
  attach(a.done());
  EXPECT_EQ(read_all("/" + long_name), "the target\n");
  EXPECT_EQ(read_all("/pax/" + std::string(200, 'p')), "sized\n");
  EXPECT_EQ(read_all("/pax-link"), "the target\n");
  auto root = ls("/");
  EXPECT_EQ(root, (std::map<std::string, bool>{
                      {long_target, false}, {"dir", true}, {"pax", true}, {"pax-link", false}}));
}

// Members of the archive's root named by hard links, wherever the link
// lies; a symbolic link's target is relative to its directory.
TEST_F(TarTest, HardLinksFromTheRoot)
{
  archive a;
  a.file("h/dir/b", "bee\n");
  a.header("h/dir/a", '1', "0", "h/dir/b");
  a.header("h/dir/s", '2', "0", "b");
  a.header("h/dir/up", '1', "0", "./h/dir/../dir/b");
  attach(a.done());
  EXPECT_EQ(read_all("/h/dir/a"), "bee\n");
  EXPECT_EQ(read_all("/h/dir/s"), "bee\n");
  EXPECT_EQ(read_all("/h/dir/up"), "bee\n");
}

TEST_F(TarTest, Numbers)
{
  archive a;
  // Digits right-aligned behind blanks, as some writers leave them; a
  // field of blanks alone is 0.
  a.header("blank-size", '0', "         12 ");
  a.data("ten bytes\n");
  a.header("blanks-only", '0', "            ");
  a.file("after", "after\n");
  // Base 256: a first byte with bit 7 set.
  std::string b256(12, '\0');
  b256[0] = (char) 0x80;
  b256[11] = 5;
  a.header("big-size", '0', b256);
  a.data("five\n");
  attach(a.done());
  EXPECT_EQ(read_all("/blank-size"), "ten bytes\n");
  EXPECT_EQ(read_all("/blanks-only"), "");
  EXPECT_EQ(read_all("/after"), "after\n");
  EXPECT_EQ(read_all("/big-size"), "five\n");
}

// A write into the archive through the disk core (a member renamed, its
// header's checksum put right) reaches the names earlier lookups noted,
// though the bytes the notes rest on (the first entry, the last one noted)
// are as they were.
TEST_F(TarTest, WritesReachTheNotes)
{
  archive a;
  a.file("a", "ay\n");
  a.file("b", "bee\n");
  a.file("c", "sea\n");
  const std::vector<unsigned char> img = a.done();
  attach(img);
  EXPECT_EQ(read_all("/c"), "sea\n");  // notes a, b and c

  std::vector<unsigned char> h(img.begin() + a.headers[1], img.begin() + a.headers[1] + 512);
  h[0] = 'x';
  stamp(h.data());
  vesk_disk *disk = vesk_disk_open("mx");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(vesk_disk_write(disk, 0, a.headers[1], h.size(), h.data()), 0);
  vesk_disk_close(disk);
  EXPECT_EQ(read_all("/x"), "bee\n");
  EXPECT_EQ(read_all("/b"), "!file `/b' not found");
}

// The first header whose name and prefix are empty ends the archive.
TEST_F(TarTest, EndMark)
{
  archive a;
  a.file("first", "1\n");
  a.bytes.resize(a.bytes.size() + 512);
  a.file("hidden", "2\n");
  attach(a.done());
  EXPECT_EQ(ls("/"), (std::map<std::string, bool>{{"first", false}}));
  EXPECT_EQ(read_all("/hidden"), "!file `/hidden' not found");
}

TEST_F(TarTest, Refusals)
{
  struct {
    const char *what;
    std::function<void(archive &)> build;
    const char *error;
    bool member_before = false;  // "ok", stored before the damage
  } cases[] = {
    {"empty archive", [](archive &) {}, "not a tarfs filesystem"},
    {"no magic", [](archive &a) { a.header("x", '0', "0", "", "", "\0\0\0\0\0\0\0\0"); },
     "not a tarfs filesystem"},
    {"later header without magic", [](archive &a) {
       a.file("ok", "ok\n");
       a.header("bad", '0', "0", "", "", "tar\0\0\0\0\0");
     }, "invalid tar archive", true},
    {"three extension records", [](archive &a) {
       a.file("ok", "stored before them\n");
       a.extension('L', "one");
       a.extension('L', "two");
       a.extension('K', "three");
       a.file("x", "x");
     }, "tar entry at 1024 has more than 2 extension headers", true},
    {"long name of 2 MiB", [](archive &a) { a.header("././@LongLink", 'L', "00010000000"); },
     "tar extension header at 0: size 2097152, limit 1048576"},
    {"extended header record too long", [](archive &a) {
       a.extension('x', "99 path=x\n");
       a.file("x", "x");
     }, "tar extended header at 0: bad record at 0"},
    {"extended header record without '='", [](archive &a) {
       a.extension('x', pax_record("path"));
       a.file("x", "x");
     }, "tar extended header at 0: bad record at 0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    archive a;
    c.build(a);
    attach(a.done());
    int err;
    list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.error);
    // Where a member stands before the damage (the probe takes the
    // archive), a lookup reads the archive to its end (a later copy of the
    // name may stand): it fails too, of that member as well.
    if (c.member_before) {
      EXPECT_EQ(read_all("/ok"), std::string("!") + c.error);
    }
  }
}

// Where the members of a tar archive end: past its last header's data,
// before its end blocks.
size_t members_end(const std::vector<unsigned char> &a)
{
  size_t at = 0;
  while (at + 512 <= a.size() && std::any_of(&a[at], &a[at] + 512, [](unsigned char b) { return b; })) {
    const size_t size = std::stoul(std::string((const char *) &a[at + 124], 11), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  return at;
}

// Archives cut inside an entry read as GNU tar and bsdtar unpack them: the
// members wholly before the cut, then a failure naming the cut (tar's
// "Unexpected EOF in archive", status 2; bsdtar's "Truncated tar archive",
// status 1), where a cut between two members ends the archive
// (tar-hdr-no-end, whose manifest is what the tools unpack). GNU tar's
// own archives without their end blocks, cut anywhere in their last 512
// bytes (the header of the hard link /zz/long-target, which is lost), and
// the cut shapes of make_headers.py, attached from their files as a user
// attaches them: a cut inside a sector is where the disk ends.
TEST_F(TarTest, CutArchivesReadWhatLiesBeforeTheCut)
{
  for (const char *image : {"tar/tar-gnu", "tar/tar-posix"}) {
    SCOPED_TRACE(image);
    const auto bytes = vesk_image_bytes(std::string(image) + ".img.zst");
    const size_t end = members_end(bytes);
    for (size_t in : {1, 200, 511})
      expect_cut(bytes, end - 512 + in, std::string(image) + ".manifest", {"/zz/long-target"});
  }
  const struct {
    const char *image, *lost;
  } cases[] = {
    {"tar/tar-hdr-cut-data.img.zst", "/big"},
    {"tar/tar-hdr-cut-header.img.zst", "/b.txt"},
    {"tar/tar-hdr-cut-extension.img.zst", nullptr},  // "/" and 120 l
    {"tar/tar-hdr-cut-tail.img.zst", "/b.txt"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    const std::string file = vesk_fixture_image(c.image);
    ASSERT_EQ(vesk_hostdisk_attach("hd0", file.c_str()), 0);
    const std::string failure = "archive cut short: disk `hd0' ends at byte "
                                + std::to_string(std::filesystem::file_size(file))
                                + ", before the archive's end";
    {
      vesk_test_device_ptr dev(vesk_device_open("hd0"));
      ASSERT_TRUE(dev);
      std::map<std::string, bool> got;
      EXPECT_EQ(fs()->dir(dev.get(), "/", vesk_test_collect, &got), vesk_err_range);
      EXPECT_EQ(vesk_errmsg, failure);
      EXPECT_EQ(got.count("a.txt"), 1u);
    }
    vesk_errno = 0;
    {
      vesk_test_file_ptr f(vesk_file_open("(hd0)/a.txt", 0));
      ASSERT_NE(f, nullptr) << vesk_errmsg;
      char buf[6];
      EXPECT_EQ(vesk_file_read(f.get(), buf, sizeof buf), 6);
      EXPECT_EQ(std::string(buf, 6), "first\n");
      EXPECT_EQ(vesk_errno, vesk_err_range);
      EXPECT_EQ(vesk_errmsg, failure);
    }
    vesk_errno = 0;
    const std::string lost = c.lost ? c.lost : "/" + std::string(120, 'l');
    EXPECT_EQ(vesk_test_file_ptr(vesk_file_open(("(hd0)" + lost).c_str(), 0)), nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_range);
    EXPECT_EQ(vesk_errmsg, failure);
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }
}

// A pax time is listed when it is a number of 64 signed bits; one beyond
// them, or one that is no number (a stray byte after its digits), is
// listed without a time, and `debug=tar' says which.
TEST_F(TarTest, PaxTimes)
{
  struct {
    const char *mtime;
    bool listed;
    int64_t seconds;
    const char *says;
  } cases[] = {
    {"1748089464.951928467", true, 1748089464, nullptr},
    {"1748089464.951928467a", false, 0,
     "time of `t' malformed in its extended header (mtime=1748089464.951928467a): listed "
     "without time\n"},
    {"", false, 0, "time of `t' malformed in its extended header (mtime=): listed without time\n"},
    {"99999999999999999999", false, 0, "time of `t' beyond 64 bits: listed without time\n"},
    {"-9223372036854775809", false, 0, "time of `t' beyond 64 bits: listed without time\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.mtime);
    archive a;
    a.extension('x', pax_record(std::string("mtime=") + c.mtime));
    a.file("t", "text\n");
    attach(a.done());
    struct entry {
      bool has_mtime = false;
      int64_t mtime = 0;
    } got;
    auto hook = [](const char *name, const struct vesk_dir_entry_info *info, void *data) {
      if (std::string(name) == "t")
        *(entry *) data = {(bool) info->has_mtime, info->mtime};
      return 0;
    };
    const std::string log = vesk_debug_lines("tar", [&] { EXPECT_EQ(dir("/", hook, &got), 0); });
    EXPECT_EQ(got.has_mtime, c.listed);
    if (c.listed) {
      EXPECT_EQ(got.mtime, c.seconds);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(vesk_count_in(log, c.says), 1u) << log;
      EXPECT_EQ(vesk_count_in(log, "\n"), 1u) << log;
    }
    EXPECT_EQ(read_all("/t"), "text\n");
  }
}

TEST_F(TarTest, SparseMembersAreRefused)
{
  archive a;
  a.header("gnu-sparse", 'S', "00000000000");
  a.extension('x', pax_record("GNU.sparse.major=1") + pax_record("GNU.sparse.name=pax-sparse"));
  a.header("GNUSparseFile.1/pax-sparse", '0', "00000000000");
  attach(a.done());
  EXPECT_EQ(ls("/"), (std::map<std::string, bool>{{"gnu-sparse", false}, {"pax-sparse", false}}));
  EXPECT_EQ(read_all("/gnu-sparse"), "!sparse tar member not supported");
  EXPECT_EQ(vesk_errno, vesk_err_unsupported);
  EXPECT_EQ(read_all("/pax-sparse"), "!sparse tar member not supported");
}

// Records about another member or the archive (a Solaris ACL before its
// file, extended attributes and headers, a GNU volume label or renames
// list) are no member: passed over with the long name before them.
TEST_F(TarTest, MetadataRecordsArePassedOver)
{
  for (char type : {'A', 'E', 'X', 'V', 'N'}) {
    SCOPED_TRACE(type);
    archive a;
    a.extension('L', "file-with-a-long-name");
    a.header("file", type, "00000000011");
    a.data("metadata\n");
    a.file("file", "contents\n");
    a.header("next", type, "00000000000");
    a.file("last", "last\n");
    attach(a.done());
    EXPECT_EQ(ls("/"), (std::map<std::string, bool>{{"file", false}, {"last", false}}));
    EXPECT_EQ(read_all("/file"), "contents\n");
    EXPECT_EQ(read_all("/file-with-a-long-name"), "!file `/file-with-a-long-name' not found");
  }
}

// An old GNU sparse map that goes on past its header is passed over to the
// data and the next member; one that never ends runs off the disk.
TEST_F(TarTest, SparseMapBlocks)
{
  archive a;
  a.header("sparse", 'S', "00000000004")[482] = 1;
  a.data(std::string(504, '0') + '\1');
  a.data(std::string(504, '0') + '\0');
  a.data("run\n");
  a.file("next", "next\n");
  auto bytes = a.done();
  attach(bytes);
  EXPECT_EQ(ls("/"), (std::map<std::string, bool>{{"sparse", false}, {"next", false}}));
  EXPECT_EQ(read_all("/next"), "next\n");
  EXPECT_EQ(read_all("/sparse"), "!sparse tar member not supported");
  for (size_t at = 512 + 504; at < bytes.size(); at += 512)
    bytes[at] = 1;
  attach(bytes);
  int err;
  list("/", &err);
  EXPECT_EQ(err, vesk_err_range);
}

// A real archive's members, without its end mark, to append others to.
archive members_of(const char *rel)
{
  archive a{vesk_image_bytes(rel), {}};
  size_t at = 0;
  while (at + 512 <= a.bytes.size() && a.bytes[at] != 0)
    at += 512 + (std::stoull(std::string((const char *) &a.bytes[at + 124], 11), nullptr, 8) + 511)
                    / 512 * 512;
  a.bytes.resize(at);
  return a;
}

// Members opened one after another go where a listing or an earlier
// lookup noted their names (a later copy of a name may follow, so what
// notes the names reads the archive to its end: here the probe's listing
// of the root did) and none reads on; each
// lookup gives what a walk from the start gives: the last member of a name
// (tar -r appends a newer copy), and what a link on the name's path leads
// to. So also past the cap of the notes' table (lowered here to 32 of the
// archive's 134 names), where the other names are noted more compactly:
// /etc/hostname among the first (appended again), /many among the others
// (entry-0007 appended again as a link).
TEST_F(TarTest, LookupsGoWhereTheNamesStand)
{
  for (size_t cap : {0, 32}) {
    SCOPED_TRACE(cap ? "past the table's cap" : "within the table's cap");
    vesk_fs_internal::archive_notes_cap(cap);
    expect_lookups_go_where_the_names_stand();
  }
  vesk_fs_internal::archive_notes_cap(0);
}

void TarTest::expect_lookups_go_where_the_names_stand()
{
  archive a = members_of("tar/tar-ustar.img.zst");
  a.file("etc/hostname", "appended copy\n");
  a.header("via", '2', "0", "etc");
  a.header("many/entry-0007", '2', "0", "entry-0008");
  const auto bytes = a.done();
  const auto many = vesk_many_names();
  auto content = [](const std::string &n) {
    return n == "entry-0007" ? "8\n" : vesk_many_content(n);
  };
  attach(bytes);
  std::string log = read_every_name("/many", many, content, "tarfs", {"entry-9999"});
  // The probe's listing of the root has read the whole archive.
  EXPECT_TRUE(vesk_read_on_from(log).empty()) << log.substr(0, 400);
  EXPECT_EQ(vesk_count_in(log, "archive walker"), 1u);
  const std::pair<const char *, const char *> cases[] = {
      {"/etc/hostname", "appended copy\n"},    // the last of two
      {"/via/hostname", "appended copy\n"},    // a link on its path
      {"/many/entry-0007", "8\n"},             // its last copy, a link
      {"/./many//entry-0003", "3\n"},
      {"/many/entry-9999", "!file `/many/entry-9999' not found"},
  };
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "after a listing" : "after the lookups");
    if (listing) {
      attach(bytes);
      ASSERT_EQ(list_result("/"), "listed");
    }
    log = vesk_debug_lines("tarfs", [&] {
      for (auto &[path, text] : cases)
        EXPECT_EQ(read_all(path), text) << path;
    });
    EXPECT_EQ(vesk_count_in(log, "reads on"), 0u) << log;
    EXPECT_EQ(vesk_count_in(log, "`via/hostname' goes to the archive walker"), 1u) << log;
    EXPECT_EQ(vesk_count_in(log, "`many/entry-0007' goes to the archive walker"), 1u) << log;
    EXPECT_EQ(vesk_count_in(log, "lookup of"), 2u) << log;
  }
}

// ls -l opens every member of a directory from inside its listing.
TEST_F(TarTest, LongListingOpensEveryMemberAsItGoes)
{
  attach(vesk_image_bytes("tar/tar-ustar.img.zst"));
  expect_long_listing("/many", 100, vesk_many_content);
}

// GNU tar -r and -u append newer copies of names: also where the notes'
// table holds the first 4 names only, and the others, their appended
// copies of other kinds among them, are noted past its cap, where the
// notes still tell each lookup which copy stands.
TEST_F(TarTest, AppendedCopiesReadAsTheLast)
{
  const std::pair<const char *, const char *> kinds[] = {
      {"/e", "a file where an empty directory was\n"},
      {"/s/u", "in the directory\n"},
      {"/l", "a file where a link was\n"},
      {"/k", "the subdirectory's appended copy\n"},
      {"/full", "!file `/full' is not a regular file"},
      {"/full/in", "keeps its directory\n"},
      {"/lone/in", "!not a directory"},
  };
  for (size_t cap : {0, 4}) {
    SCOPED_TRACE(cap ? "past the table's cap" : "within the table's cap");
    vesk_fs_internal::archive_notes_cap(cap);
    expect_last_copies("tar/tar-appended.img.zst", "");
    attach(vesk_image_bytes("tar/tar-appended.img.zst"));
    const std::string log = vesk_debug_lines("tarfs", [&] {
      for (auto &[path, want] : kinds)
        EXPECT_EQ(read_all(path), want) << path;
    });
    EXPECT_EQ(vesk_count_in(log, "the notes end before the archive does"), 0u) << log;
  }
  vesk_fs_internal::archive_notes_cap(0);
}

// The notes of an archive rest on its bytes: a member written after its
// end mark, or its first member renamed, on the same disk, drops them, and
// the lookup and the listing read the archive as it is now.
TEST_F(TarTest, NotesFollowTheArchiveBytes)
{
  auto build = [](bool renamed, bool appended) {
    archive a;
    a.file(renamed ? "fir5t" : "first", "1\n");
    a.file("second", "2\n");
    if (appended)
      a.file("third", "3\n");
    auto bytes = a.done();
    bytes.resize(8192);
    return bytes;
  };
  const auto before = build(false, false);
  struct {
    const char *what;
    std::vector<unsigned char> after;
    const char *path, *want;
  } cases[] = {
    {"a member appended", build(false, true), "/third", "3\n"},
    {"the first member renamed", build(true, false), "/fir5t", "1\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    attach(before);
    ASSERT_EQ(list_result("/"), "listed");
    EXPECT_EQ(read_all(c.path), std::string("!file `") + c.path + "' not found");
    {
      vesk_test_device_ptr dev(vesk_device_open("mx"));
      ASSERT_EQ(vesk_disk_write(dev->disk, 0, 0, c.after.size(), c.after.data()), 0);
    }
    std::string log = vesk_debug_lines("tarfs", [&] { EXPECT_EQ(read_all(c.path), c.want); });
    EXPECT_EQ(vesk_count_in(log, "the archive no longer matches its notes"), 1u) << log;
    EXPECT_EQ(read_all("/second"), "2\n");
    // The listing kept with the notes went with them.
    EXPECT_EQ(ls("/").count(c.path + 1), 1u);
  }
  // Changed while a listing that notes it is under way: a lookup from
  // inside the listing goes without the notes, which stay the listing's
  // until it ends.
  attach(before);
  ASSERT_EQ(list_result("/"), "listed");
  struct inside {
    std::function<std::string(const std::string &)> read;
    const std::vector<unsigned char> &after;
    std::string third;
  } w{[this](const std::string &path) { return read_all(path); }, cases[0].after, {}};
  auto hook = [](const char *, const struct vesk_dir_entry_info *, void *data) {
    auto *w = (inside *) data;
    if (w->third.empty()) {
      vesk_test_device_ptr dev(vesk_device_open("mx"));
      EXPECT_EQ(vesk_disk_write(dev->disk, 0, 0, w->after.size(), w->after.data()), 0);
      w->third = w->read("/third");
    }
    return 0;
  };
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  EXPECT_EQ(fs()->dir(dev.get(), "/", hook, &w), 0) << vesk_errmsg;
  EXPECT_EQ(w.third, "3\n");
  EXPECT_EQ(read_all("/third"), "3\n");
}

// Where the headers of a real archive stand: the blocks with the magic
// whose checksum holds.
std::vector<size_t> header_offsets(const std::vector<unsigned char> &b)
{
  std::vector<size_t> at;
  for (size_t i = 0; i + 512 <= b.size(); i += 512) {
    unsigned char h[512];
    memcpy(h, &b[i], 512);
    stamp(h);
    if (memcmp(h + 257, "ustar", 5) == 0 && memcmp(h + 148, &b[i + 148], 8) == 0)
      at.push_back(i);
  }
  return at;
}

const char *const real_archives[] = {
    "tar/tar-ustar.img.zst",     "tar/tar-gnu.img.zst",        "tar/tar-posix.img.zst",
    "tar/tar-bsd-ustar.img.zst", "tar/tar-bsd-gnutar.img.zst", "tar/tar-bsd-pax.img.zst",
};

// One changed byte of a header's name, type flag or size, in a member's
// header or an extension record's ('L', 'K', 'x', 'g'), fails the listing
// at that header, which the message names; the entries before it are
// listed as they are in the archive cut there. Archives of GNU tar and
// bsdtar in each format.
TEST_F(TarTest, ADamagedHeaderFailsItsChecksum)
{
  for (const char *rel : real_archives) {
    const auto intact = vesk_image_bytes(rel);
    const auto headers = header_offsets(intact);
    ASSERT_GT(headers.size(), 20u) << rel;
    // The first and last headers, one in the middle, the first of each
    // extension type.
    std::vector<size_t> picks = {headers[0], headers[headers.size() / 2], headers.back()};
    for (char type : {'L', 'K', 'x', 'g'})
      for (size_t at : headers)
        if (intact[at + 156] == type) {
          picks.push_back(at);
          break;
        }
    for (size_t at : picks) {
      auto cut = intact;
      std::fill(cut.begin() + (ptrdiff_t) at, cut.end(), 0);
      attach(cut);
      const auto before = at ? ls("/") : std::map<std::string, bool>{};
      const size_t name_len = strnlen((const char *) &intact[at], 100);
      struct {
        const char *field;
        size_t offset;
      } changes[] = {{"name", at + name_len / 2}, {"type", at + 156}, {"size", at + 134}};
      for (auto &change : changes) {
        SCOPED_TRACE(std::string(rel) + " header at " + std::to_string(at) + ", " + change.field);
        auto bytes = intact;
        unsigned char &b = bytes[change.offset];
        b = b == '7' ? '6' : b == '5' ? '0' : (unsigned char) (b + 5);
        attach(bytes);
        int err;
        auto got = list("/", &err);
        EXPECT_EQ(err, vesk_err_fs_invalid);
        const std::string msg = vesk_errmsg;
        std::ostringstream stored;
        const std::string field((const char *) &intact[at + 148], 6);
        stored << "checksum 0" << std::oct << std::stoul(field, nullptr, 8);
        EXPECT_EQ(msg.rfind("tar header at " + std::to_string(at) + ": " + stored.str() +
                                ", its bytes sum to 0", 0), 0u)
            << msg;
        EXPECT_EQ(msg.substr(msg.size() - 2), "')") << msg;
        EXPECT_EQ(got, before);
      }
    }
  }
}

// Writers that summed signed chars differ from the others where a name
// holds a byte with its top bit set: the header of café, its sum stamped
// that way, reads as it did.
TEST_F(TarTest, SignedCharChecksumsAreTaken)
{
  for (const char *rel : real_archives) {
    SCOPED_TRACE(rel);
    auto bytes = vesk_image_bytes(rel);
    size_t restamped = 0;
    for (size_t at : header_offsets(bytes))
      if (memmem(&bytes[at], 100, "caf\xc3\xa9", 5)) {
        const std::string unsigned_sum((const char *) &bytes[at + 148], 8);
        stamp(&bytes[at], true);
        EXPECT_NE(std::string((const char *) &bytes[at + 148], 8), unsigned_sum);
        restamped++;
      }
    ASSERT_GE(restamped, 1u);  // with its extended header's
    attach(bytes);
    EXPECT_EQ(read_all("/caf\xc3\xa9"), "utf-8 name\n");
    EXPECT_EQ(ls("/").count("small"), 1u);
  }
}

TEST(TarProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("tarfs");
}

}  // namespace
