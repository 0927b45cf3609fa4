// What the tests of the archive drivers (tar, cpio, CBFS) share: a
// listing whose caller opens every file it lists, where the lookups of a
// debug log read on from (fs/archive_lookup.cc), and the names of /many in
// the fixtures' small tree (tests/fixtures/fsmodel.py).
#ifndef VESK_TESTS_FS_ARCHIVE_TEST_H
#define VESK_TESTS_FS_ARCHIVE_TEST_H

#include "image_test.h"
#include "../fixtures/sha256.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// The positions of the "reads on from" lines of a log, in order.
inline std::vector<unsigned long long> vesk_read_on_from(const std::string &log)
{
  std::vector<unsigned long long> at;
  const std::string mark = "reads on from ";
  for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1))
    at.push_back(std::stoull(log.substr(p + mark.size())));
  return at;
}

// Whether each position is above the one before.
inline bool vesk_rising(const std::vector<unsigned long long> &at)
{
  for (size_t i = 1; i < at.size(); i++)
    if (at[i] <= at[i - 1])
      return false;
  return true;
}

class ArchiveImageTest : public DriverImageTest {
 protected:
  using DriverImageTest::DriverImageTest;

  // Lists dir and, from inside the listing, reads every file as it is
  // listed, as ls -l does. Returns each file's bytes (or "!" and the
  // error) by name, and the driver's debug lines in *log.
  std::map<std::string, std::string> long_listing(const std::string &dir, std::string *log)
  {
    struct walk {
      ArchiveImageTest *test;
      std::string dir;
      std::map<std::string, std::string> got;
    } w{this, dir == "/" ? "" : dir, {}};
    auto each = [](const char *name, const struct vesk_dir_entry_info *info, void *data) {
      auto *w = (walk *) data;
      if (!info->is_dir)
        w->got[name] = w->test->read_all(w->dir + "/" + name);
      return 0;
    };
    *log = vesk_debug_lines(fs_name, [&] {
      vesk_test_device_ptr dev(vesk_device_open("mx"));
      ASSERT_TRUE(dev);
      EXPECT_EQ(fs()->dir(dev.get(), dir.c_str(), each, &w), 0) << vesk_errmsg;
    });
    return w.got;
  }

  // The long listing of dir reads its `files` files as `content` says,
  // each lookup going straight where the listing has just noted the name,
  // and the probe of each open answered by the listing of the root kept
  // from the first.
  void expect_long_listing(const std::string &dir, size_t files,
                           const std::function<std::string(const std::string &)> &content)
  {
    std::string log;
    auto got = long_listing(dir, &log);
    EXPECT_EQ(got.size(), files);
    for (auto &[name, bytes] : got)
      EXPECT_EQ(bytes, content(name)) << name;
    EXPECT_EQ(vesk_count_in(log, "lookup of"), 0u) << log.substr(0, 400);
    EXPECT_EQ(vesk_count_in(log, "no longer matches"), 0u);
    EXPECT_LE(vesk_count_in(log, "reads the archive"), 2u) << log.substr(0, 400);
  }

  // The names stored twice of tar-appended and appended-newc (the fixture
  // scripts' make_appended, appended_newc) read as their last copies (their
  // manifests say the rest): the first lookup reads the last copy; ls -l
  // of a directory reads the last copy where the listing noted it. Cut
  // inside the second copy of /f (before its data), where the archive ends
  // is not known: a lookup never reads a copy a later one may replace
  // without failing after it (the copy before the cut whose data lie
  // wholly before it, then the cut's error; else the cut's error alone),
  // and a listing lists what it read, and fails.
  void expect_last_copies(const char *image, const char *first_f_before_cut)
  {
    const auto bytes = vesk_image_bytes(image);
    const std::string last_f = "the appended copy, longer than the first\n";
    attach(bytes);
    EXPECT_EQ(read_all("/f"), last_f);
    attach(bytes);
    expect_long_listing("/sub", 2, [](const std::string &n) {
      return n == "n" ? "the subdirectory's appended copy\n" : "other\n";
    });

    const auto at = std::search(bytes.begin(), bytes.end(), last_f.begin(), last_f.end());
    ASSERT_NE(at, bytes.end());
    const size_t end = (size_t) (at - bytes.begin()) & ~(size_t) 511;
    attach_cut(bytes, end);
    const std::string cut = "!" + cut_message(end);
    EXPECT_EQ(read_all("/f"), std::string(first_f_before_cut) + cut);
    EXPECT_EQ(read_all("/sub/other"), "other\n" + cut);
    int err;
    auto listed = list("/", &err);
    EXPECT_EQ(err, vesk_err_range);
    EXPECT_EQ("!" + std::string(vesk_errmsg), cut);
    EXPECT_EQ(listed.count("f"), 1u);
  }

  // The first `cut` bytes of an archive, as an image file cut at that byte.
  void attach_cut(const std::vector<unsigned char> &bytes, size_t cut)
  {
    std::vector<unsigned char> kept(bytes.begin(), bytes.begin() + (ptrdiff_t) cut);
    kept.resize((cut + 511) & ~(size_t) 511);
    attach(kept);
    vesk_memdisk_end_at(mem, cut);
  }
  static std::string cut_message(size_t cut)
  {
    return "archive cut short: disk `mx' ends at byte " + std::to_string(cut)
           + ", before the archive's end";
  }

  // The archive of the fixture `manifest` (a real tool's) cut at `cut`
  // reads as its unpackers leave it: each file of the manifest (also
  // through a link) reads whole, then fails naming the cut, but for those
  // in `lost`, which the cut took, and empty ones, which no read reaches
  // the end of: they fail naming it, and so does a name the archive never
  // held (a later copy may have been lost) and the listing of the root,
  // after the children met before the cut.
  void expect_cut(const std::vector<unsigned char> &bytes, size_t cut,
                  const std::string &manifest, const std::set<std::string> &lost)
  {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const vesk_manifest m = vesk_read_manifest(vesk_fixture_path(manifest));
    attach_cut(bytes, cut);
    const std::string failure = "!" + cut_message(cut);
    int err;
    auto listed = list("/", &err);
    EXPECT_EQ(err, vesk_err_range);
    EXPECT_EQ("!" + std::string(vesk_errmsg), failure);
    for (auto &e : m.entries) {
      const std::string root_child = e.path.substr(0, e.path.find('/', 1)).substr(1);
      if (e.path != "/" && !lost.count(e.path)) {
        EXPECT_EQ(listed.count(root_child), 1u) << e.path;
      }
      const auto target = m.by_path.find(e.kind == "symlink" ? e.resolved : e.path);
      if ((e.kind != "file" && e.kind != "symlink") || target == m.by_path.end()
          || target->second.kind != "file")
        continue;
      const std::string got = read_all(e.path);
      if (lost.count(e.path) || lost.count(target->first) || target->second.size == 0) {
        EXPECT_EQ(got, failure) << e.path;
        continue;
      }
      const size_t bang = got.rfind('!');
      ASSERT_NE(bang, std::string::npos) << e.path << " read without the cut's error";
      EXPECT_EQ(got.substr(bang), failure) << e.path;
      vesk_test_sha256 sha;
      sha.update(got.data(), bang);
      EXPECT_EQ(sha.hex(), target->second.sha256) << e.path;
    }
    EXPECT_EQ(read_all("/nope"), failure);
  }
};

// The files of /many, known without a listing: entry-0000 holds "0\n"...
inline std::vector<std::string> vesk_many_names()
{
  std::vector<std::string> out;
  for (int i = 0; i < 100; i++) {
    char name[32];
    snprintf(name, sizeof name, "entry-%04d", i);
    out.push_back(name);
  }
  return out;
}
inline std::string vesk_many_content(const std::string &name)
{
  return std::to_string(std::stoi(name.substr(6))) + "\n";
}

#endif
