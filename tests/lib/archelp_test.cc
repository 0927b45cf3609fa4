#include <gtest/gtest.h>

#include <vesk/archelp.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/str.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../fixtures/capture.h"
#include "../../lib/archelp_walk.h"

namespace {

constexpr uint32_t kFile = VESK_ARCHELP_ATTR_FILE | 0644;
constexpr uint32_t kDir = VESK_ARCHELP_ATTR_DIR | 0755;
constexpr uint32_t kLink = VESK_ARCHELP_ATTR_LNK | 0777;

struct Entry {
  std::string name;
  uint32_t mode;
  std::string target = {};  // links
  int32_t mtime = 100;
};

// An archive-style stream in memory; counts the calls the walker makes.
struct Stream {
  std::vector<Entry> entries;
  size_t pos = 0;  // index of the next entry
  int rewinds = 0;
  bool fail_at_end = false;  // find_file fails instead of ending

  static Stream &of(vesk_archelp_data *d) { return *reinterpret_cast<Stream *>(d); }
  vesk_archelp_data *data() { return reinterpret_cast<vesk_archelp_data *>(this); }
  const Entry &current() const { return entries[pos - 1]; }

  static int find_file(vesk_archelp_data *d, char **name, int32_t *mtime, uint32_t *mode)
  {
    Stream &s = of(d);
    if (s.pos == s.entries.size()) {
      if (s.fail_at_end)
        return vesk_error(vesk_err_read_failed, "stream broke");
      *mode = VESK_ARCHELP_ATTR_END;
      return 0;
    }
    const Entry &e = s.entries[s.pos++];
    *name = vesk_strdup(e.name.c_str());
    *mtime = e.mtime;
    *mode = e.mode;
    return 0;
  }
  static char *resolve_link(vesk_archelp_data *d)
  {
    Stream &s = of(d);
    if (s.current().target == "<fail>") {
      vesk_error(vesk_err_read_failed, "cannot read link");
      return nullptr;
    }
    return vesk_strdup(s.current().target.c_str());
  }
  static int rewind(vesk_archelp_data *d)
  {
    of(d).pos = 0;
    of(d).rewinds++;
    return 0;
  }
};

vesk_archelp_ops ops_with_links = {Stream::find_file, Stream::resolve_link, Stream::rewind};
vesk_archelp_ops ops_without_links = {Stream::find_file, nullptr, Stream::rewind};

struct Listed {
  std::string name;
  bool is_dir, has_mtime;
  int64_t mtime;
  bool operator==(const Listed &) const = default;
};

struct Listing {
  std::vector<Listed> items;
  int stop_after = 0;  // 0: never stop
};

int collect(const char *name, const vesk_dir_entry_info *info, void *data)
{
  Listing &l = *static_cast<Listing *>(data);
  l.items.push_back({name, (bool) info->is_dir, (bool) info->has_mtime,
                     info->has_mtime ? info->mtime : 0});
  return l.stop_after && (int) l.items.size() == l.stop_after;
}

std::string names(const Listing &l)
{
  std::string s;
  for (const Listed &i : l.items)
    s += (s.empty() ? "" : " ") + i.name + (i.is_dir ? "/" : "");
  return s;
}

class ArchiveWalker : public ::testing::Test {
 protected:
  void SetUp() override { vesk_errno = vesk_err_success; }
  void TearDown() override { vesk_errno = vesk_err_success; }

  std::string list(Stream &s, const char *path, int *err = nullptr, vesk_archelp_ops *ops = &ops_with_links)
  {
    Listing l;
    s.pos = 0;
    vesk_errno = vesk_err_success;
    int r = vesk_archelp_dir(s.data(), ops, path, collect, &l);
    if (err)
      *err = r;
    else
      EXPECT_EQ(r, 0) << vesk_errmsg;
    return names(l);
  }

  // The name of the entry the stream is left on, or "error N".
  std::string open(Stream &s, const char *path, vesk_archelp_ops *ops = &ops_with_links)
  {
    s.pos = 0;
    vesk_errno = vesk_err_success;
    int r = vesk_archelp_open(s.data(), ops, path);
    if (r != 0) {
      EXPECT_EQ(r, vesk_errno);
      return "error " + std::to_string(r);
    }
    return s.current().name;
  }
};

TEST_F(ArchiveWalker, ListsDirectChildren)
{
  Stream s{{{"a/", kDir}, {"a/b", kFile}, {"a/c/d", kFile}, {"e", kFile}}};
  EXPECT_EQ(list(s, "/"), "a/ e");
  EXPECT_EQ(list(s, "/a"), "b c/");
  EXPECT_EQ(list(s, "/a/"), "b c/");
  EXPECT_EQ(list(s, "//a/./c"), "d");
  EXPECT_EQ(list(s, "/x"), "");
  EXPECT_EQ(list(s, "/a/b"), "");
}

TEST_F(ArchiveWalker, PrefixOfADirectoryNameIsNotTheDirectory)
{
  Stream s{{{"ab/x", kFile}, {"a/y", kFile}, {"a", kDir}}};
  EXPECT_EQ(list(s, "/a"), "y");
}

// Entries of one child need not follow each other (newc writers hold back
// the names of a file with several links): each child is reported once,
// at its first entry, at every depth.
TEST_F(ArchiveWalker, EachChildIsReportedOnce)
{
  struct {
    std::vector<Entry> entries;
    const char *path, *want;
  } cases[] = {
      {{{"c/1", kFile}, {"c/2", kFile}, {"c/3/x", kFile}, {"f", kFile}, {"c/4", kFile}}, "/",
       "c/ f"},
      // As GNU cpio writes newc: b/g held back until a/f, its other name.
      {{{".", kDir}, {"b", kDir}, {"a", kDir}, {"b/g", kFile}, {"a/f", kFile}, {"c.txt", kFile}},
       "/", "b/ a/ c.txt"},
      {{{"x/a/1", kFile}, {"x/b", kFile}, {"x/a/2", kFile}, {"y", kFile}, {"x/b", kFile}}, "/x",
       "a/ b"},
      {{{"a/b/c/f", kFile}, {"x/y/g", kFile}, {"a/b/d", kFile}, {"a/b/c/h", kFile}}, "/a/b",
       "c/ d"},
      // A name that only begins like another is another child.
      {{{"ab", kFile}, {"a/x", kFile}, {"abc/y", kFile}, {"a", kDir}, {"ab", kFile}}, "/",
       "ab a/ abc/"},
      // Reported before a link redirected the listing, and not again after.
      {{{"lib/modules/a", kFile},
        {"lib", kLink, "usr/lib"},
        {"usr/lib/modules/a", kFile},
        {"usr/lib/modules/b", kFile}},
       "/lib/modules", "a b"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    Stream s{c.entries};
    EXPECT_EQ(list(s, c.path), c.want);
  }
  // A child is reported with the time and kind of its own entry, else of
  // its first entry.
  Stream s{{{"d/f", kFile, "", 7}, {"e", kFile}, {"d", kDir, "", 9}, {"c/x", kFile, "", 11}}};
  Listing l;
  ASSERT_EQ(vesk_archelp_dir(s.data(), &ops_with_links, "/", collect, &l), 0);
  std::vector<Listed> want = {{"d", true, true, 9}, {"e", false, true, 100}, {"c", true, true, 11}};
  EXPECT_EQ(l.items, want);
}

// Where the walker takes the last copy of a name stored more than once
// (tar -r appends a newer copy), as unpacking leaves it (the tar and cpio
// drivers' choice): a lookup stands on that copy, and a name on its way
// redirects it when that copy is a link. A hard link means its target as
// stored before the link: unpacked, it shares the file of then.
TEST_F(ArchiveWalker, ANameStoredTwiceIsItsLastCopy)
{
  vesk_archelp_internal::walk_options last;
  last.last_copy = true;
  last.one_kind = true;
  constexpr uint32_t kHard = kLink | VESK_ARCHELP_ATTR_HARDLINK;
  struct {
    const char *what;
    std::vector<Entry> entries;
    const char *path;
    size_t want;  // the entry the lookup stands on, from 1; 0: not found
  } cases[] = {
      {"a file appended", {{"f", kFile}, {"g", kFile}, {"./f", kFile}, {"h", kFile}}, "/f", 3},
      {"in a directory", {{"d/", kDir}, {"d/f", kFile}, {"d/f", kFile}, {"d/", kDir}}, "/d/f", 3},
      {"a link replaced by a file", {{"l", kLink, "t"}, {"t", kFile}, {"l", kFile}}, "/l", 3},
      {"a file replaced by a link", {{"l", kFile}, {"t", kFile}, {"l", kLink, "t"}}, "/l", 2},
      {"a symbolic link leads to the last copy", {{"t", kFile}, {"s", kLink, "t"}, {"t", kFile}},
       "/s", 3},
      {"a linked directory replaced",
       {{"d", kLink, "t"}, {"t/f", kFile}, {"d", kDir}, {"d/f", kFile}}, "/d/f", 4},
      // Unpacking keeps a directory that has entries.
      {"a directory with entries is not replaced by a link",
       {{"d", kDir}, {"d/f", kFile}, {"t/f", kFile}, {"d", kLink, "t"}}, "/d/f", 2},
      {"an empty directory replaced by a link",
       {{"d", kDir}, {"t/f", kFile}, {"d", kLink, "t"}}, "/d/f", 2},
      {"a hard link keeps the copy before it", {{"g", kFile}, {"h", kHard, "/g"}, {"g", kFile}},
       "/h", 1},
      {"a hard link after both copies", {{"g", kFile}, {"g", kFile}, {"h", kHard, "/g"}}, "/h", 2},
      // tar -r s s/u stores s/u twice, the second time so.
      {"a hard link to its own name", {{"s/u", kFile}, {"s/u", kHard, "/s/u"}}, "/s/u", 1},
      {"a hard link to a name stored only after it", {{"h", kHard, "/g"}, {"g", kFile}}, "/h", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Stream s{c.entries};
    int r = vesk_archelp_internal::walk_open(s.data(), &ops_with_links, c.path, last);
    EXPECT_EQ(r == 0 ? s.pos : 0, c.want) << vesk_errmsg;
  }

  // Listed once, with the kind and time of the copy that stands; entries
  // below a name make it a directory, and none is placed below a file or
  // a link (n/c), as unpacking places them.
  Stream s{{{"x", kFile, "", 1}, {"d/", kDir, "", 2}, {"d/a", kFile, "", 3}, {"x", kDir, "", 4},
            {"d/", kDir, "", 5}, {"l", kLink, "x", 6}, {"l", kFile, "", 7}, {"e", kDir, "", 8},
            {"e", kFile | VESK_ARCHELP_ATTR_NOTIME, "", 9}, {"m", kFile, "", 10},
            {"m/b", kFile, "", 11}, {"m", kLink, "x", 12}, {"n", kLink, "x", 13},
            {"n/c", kFile, "", 14}, {"n", kFile, "", 15}, {"d/a", kFile, "", 16}}};
  vesk_errno = vesk_err_success;
  Listing l;
  ASSERT_EQ(vesk_archelp_internal::walk_dir(s.data(), &ops_with_links, "/", collect, &l, last), 0);
  std::vector<Listed> want = {{"x", true, true, 4},   {"d", true, true, 5},
                              {"l", false, true, 7},  {"e", false, false, 0},
                              {"m", false, true, 12}, {"n", false, true, 15}};
  EXPECT_EQ(l.items, want);
  Listing sub;
  s.pos = 0;
  ASSERT_EQ(vesk_archelp_internal::walk_dir(s.data(), &ops_with_links, "/d", collect, &sub, last),
            0);
  EXPECT_EQ(sub.items, (std::vector<Listed>{{"a", false, true, 16}}));
  // The exported walker takes the first copy (procfs lists the newest
  // entry of a name first).
  Stream twice{{{"f", kFile, "", 1}, {"f", kFile, "", 2}}};
  ASSERT_EQ(vesk_archelp_open(twice.data(), &ops_with_links, "/f"), 0);
  EXPECT_EQ(twice.pos, 1u);
}

// With one_kind (the archive drivers), each name is one kind to every
// operation, placed as unpacking places the entries one after the other
// (GNU tar -x, bsdtar -x and GNU cpio -idu agree on each shape): a copy
// that is no directory never replaces a directory with entries below it,
// and no entry is placed below a name that stands as a file then. A
// listing of what is not there, or of no directory, fails, and so does an
// open of a directory, with the other drivers' messages.
TEST_F(ArchiveWalker, EachNameIsOneKindAsUnpacked)
{
  vesk_archelp_internal::walk_options o;
  o.last_copy = true;
  o.one_kind = true;
  struct {
    const char *what;
    std::vector<Entry> entries;
    const char *path;
    const char *open;  // the entry the lookup stands on, or "error N message"
    const char *list;  // the listing of the name, or "error N message"
  } cases[] = {
      {"a directory with entries, then a file of its name",
       {{"d/", kDir}, {"d/x", kFile}, {"d", kFile}}, "/d",
       "error 4 file `/d' is not a regular file", "x"},
      {"the same without the directory's own entry",
       {{"d/x", kFile}, {"d", kFile}, {"d", kLink, "t"}}, "/d",
       "error 4 file `/d' is not a regular file", "x"},
      {"and an entry below it after the file",
       {{"d/", kDir}, {"d/x", kFile}, {"d", kFile}, {"d/w", kFile}}, "/d/w", "d/w", "error 4 not a directory"},
      {"an empty directory, then a file", {{"d/", kDir}, {"d", kFile}}, "/d", "d",
       "error 4 not a directory"},
      {"then an entry below the file",
       {{"d/", kDir}, {"d", kFile}, {"d/z", kFile}}, "/d/z", "error 4 not a directory",
       "error 4 not a directory"},
      {"a file, then entries below its name",
       {{"d", kFile}, {"d/y", kFile}}, "/d", "d", "error 4 not a directory"},
      {"a file, then a directory of its name",
       {{"d", kFile}, {"d/y", kFile}, {"d/", kDir}, {"d/z", kFile}}, "/d/z", "d/z", "error 4 not a directory"},
      {"the entry placed below the file stays out",
       {{"d", kFile}, {"d/y", kFile}, {"d/", kDir}, {"d/z", kFile}}, "/d/y",
       "error 5 file `/d/y' not found", "error 5 file `/d/y' not found"},
      {"a name that is not there", {{"a", kFile}}, "/nope/", "error 5 file `/nope/' not found",
       "error 5 file `/nope/' not found"},
      {"a trailing '/' makes a directory", {{"v7dir/", kFile}, {"v7dir/f", kFile}}, "/v7dir/",
       "error 4 file `/v7dir/' is not a regular file", "f"},
      {"a file reads through a trailing '/'", {{"f", kFile}}, "/f/", "f", "error 4 not a directory"},
      {"a directory only its entries make", {{"a/b/c", kFile}}, "/a/b",
       "error 4 file `/a/b' is not a regular file", "c"},
      {"the root", {{"a", kFile}}, "/", "error 4 file `/' is not a regular file", "a"},
      {"a link to a directory", {{"t/", kDir}, {"t/f", kFile}, {"l", kLink, "t"}}, "/l",
       "error 4 file `/l' is not a regular file", "f"},
  };
  auto answer = [](int r, const std::string &ok) {
    return r ? "error " + std::to_string(r) + " " + vesk_errmsg : ok;
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Stream s{c.entries};
    vesk_errno = vesk_err_success;
    int r = vesk_archelp_internal::walk_open(s.data(), &ops_with_links, c.path, o);
    EXPECT_EQ(answer(r, r ? "" : s.current().name), c.open);
    s.pos = 0;
    vesk_errno = vesk_err_success;
    Listing l;
    r = vesk_archelp_internal::walk_dir(s.data(), &ops_with_links, c.path, collect, &l, o);
    EXPECT_EQ(answer(r, names(l)), c.list);
  }
  // Listed as it stands: d a directory with its entries, e the file.
  Stream s{{{"d/", kDir, "", 1}, {"d/x", kFile, "", 2}, {"e/", kDir, "", 3}, {"d", kFile, "", 4},
            {"e", kFile, "", 5}, {"e/z", kFile, "", 6}}};
  Listing l;
  ASSERT_EQ(vesk_archelp_internal::walk_dir(s.data(), &ops_with_links, "/", collect, &l, o), 0);
  EXPECT_EQ(l.items, (std::vector<Listed>{{"d", true, true, 1}, {"e", false, true, 5}}));
}

TEST_F(ArchiveWalker, EntryInfo)
{
  Stream s{{{"t", kFile, "", 1234}, {"n", kFile | VESK_ARCHELP_ATTR_NOTIME, "", 99}, {"d", kDir, "", -5}}};
  Listing l;
  ASSERT_EQ(vesk_archelp_dir(s.data(), &ops_with_links, "/", collect, &l), 0);
  std::vector<Listed> want = {{"t", false, true, 1234}, {"n", false, false, 0}, {"d", true, true, -5}};
  EXPECT_EQ(l.items, want);
}

TEST_F(ArchiveWalker, HookStopsListing)
{
  Stream s{{{"a", kFile}, {"b", kFile}, {"c", kFile}}};
  Listing l;
  l.stop_after = 2;
  EXPECT_EQ(vesk_archelp_dir(s.data(), &ops_with_links, "/", collect, &l), 0);
  EXPECT_EQ(names(l), "a b");
}

TEST_F(ArchiveWalker, CanonicalNames)
{
  Stream s{{{"./x", kFile}, {"b", kFile}, {"..//../c", kFile}, {"d/./e/../f", kFile}, {"g//h/", kDir}}};
  struct {
    const char *path, *want;
  } cases[] = {
      {"/x", "./x"},           {"/./x", "./x"},     {"/a/../b", "b"},     {"/../../b", "b"},
      {"/c", "..//../c"},      {"/d/f", "d/./e/../f"}, {"/g/h/", "g//h/"}, {"///x", "./x"},
      {"/b/..", "error 5"},  // becomes the empty name: not an entry
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open(s, c.path), c.want);
  }
  EXPECT_EQ(list(s, "/d"), "f");
  EXPECT_EQ(list(s, "/../.."), "x b c d/ g/");
}

TEST_F(ArchiveWalker, MissingFileNamesPathAsWritten)
{
  Stream s{{{"a", kFile}}};
  EXPECT_EQ(open(s, "//no/./such"), "error 5");
  EXPECT_STREQ(vesk_errmsg, "file `//no/./such' not found");
}

TEST_F(ArchiveWalker, OpenFollowsLinks)
{
  Stream s{{{"a/lnk", kLink, "t"},
            {"a/abs", kLink, "/t"},
            {"a/dl", kLink, "d"},
            {"a/up", kLink, "../../../../etc/passwd"},
            {"a/empty", kLink, ""},
            {"a/t", kFile},
            {"t", kFile},
            {"a/d/f", kFile},
            {"etc/passwd", kFile}}};
  struct {
    const char *path, *want;
  } cases[] = {
      {"/a/lnk", "a/t"},
      {"/a/abs", "t"},
      {"/a/dl/f", "a/d/f"},
      // Targets never lead out of the archive.
      {"/a/up", "etc/passwd"},
      // An empty target does not redirect: the link entry itself opens.
      {"/a/empty", "a/empty"},
      // A name that only begins like a link is not through the link.
      {"/a/lnkx", "error 5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open(s, c.path), c.want);
  }
  // Without link support the link entry itself is the file.
  EXPECT_EQ(open(s, "/a/lnk", &ops_without_links), "a/lnk");
  EXPECT_EQ(open(s, "/a/dl/f", &ops_without_links), "error 5");
}

TEST_F(ArchiveWalker, LinkLoopsEndAfterEightRedirections)
{
  struct {
    std::vector<Entry> entries;
    const char *path;
  } cases[] = {
      {{{"self", kLink, "self"}}, "/self"},
      {{{"p", kLink, "q"}, {"q", kLink, "p"}}, "/p/x"},
      {{{"deep", kLink, "deep/deep"}}, "/deep"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    Stream s{c.entries};
    EXPECT_EQ(open(s, c.path), "error 25");
    EXPECT_STREQ(vesk_errmsg, "too deep nesting of symlinks");
    EXPECT_EQ(s.rewinds, 7);
    s.rewinds = 0;
    int err = 0;
    list(s, c.path, &err);
    EXPECT_EQ(err, vesk_err_link_depth);
    EXPECT_EQ(s.rewinds, 7);
  }
  // Seven redirections are still fine.
  Stream chain{{{"l1", kLink, "l2"}, {"l2", kLink, "l3"}, {"l3", kLink, "l4"}, {"l4", kLink, "l5"},
                {"l5", kLink, "l6"}, {"l6", kLink, "l7"}, {"l7", kLink, "f"}, {"f/x", kFile}}};
  EXPECT_EQ(open(chain, "/l1/x"), "f/x");
  EXPECT_EQ(list(chain, "/l1"), "x");
}

TEST_F(ArchiveWalker, ListingFollowsLinkedDirectories)
{
  Stream s{{{"lib", kLink, "usr/lib"},
            {"usr/lib/modules/m.ko", kFile},
            {"usr/lib/z", kFile},
            {"a/up", kLink, ".."}}};
  EXPECT_EQ(list(s, "/lib"), "modules/ z");
  // Through a linked parent, too.
  EXPECT_EQ(list(s, "/lib/modules"), "m.ko");
  EXPECT_EQ(list(s, "/a/up/usr"), "lib/");
  // The link itself is listed as what it is.
  EXPECT_EQ(list(s, "/"), "lib usr/ a/");
}

TEST_F(ArchiveWalker, StreamAndLinkErrorsPassOn)
{
  Stream s{{{"a", kFile}}};
  s.fail_at_end = true;
  int err = 0;
  EXPECT_EQ(list(s, "/", &err), "a");
  EXPECT_EQ(err, vesk_err_read_failed);
  EXPECT_EQ(open(s, "/b"), "error 14");
  EXPECT_STREQ(vesk_errmsg, "stream broke");

  Stream l{{{"x", kLink, "<fail>"}}};
  EXPECT_EQ(open(l, "/x"), "error 14");
  EXPECT_STREQ(vesk_errmsg, "cannot read link");
  list(l, "/x", &err);
  EXPECT_EQ(err, vesk_err_read_failed);
}

TEST_F(ArchiveWalker, DebugLineOnRedirection)
{
  Stream s{{{"a/lnk", kLink, "t"}, {"a/t", kFile}}};
  vesk_env_set("debug", "archelp");
  vesk_console_capture console;
  EXPECT_EQ(open(s, "/a/lnk"), "a/t");
  std::string out = console.take();
  vesk_env_unset("debug");
  EXPECT_NE(out.find("symlink redirected a/lnk to a/t\n"), std::string::npos) << out;
}

}  // namespace
