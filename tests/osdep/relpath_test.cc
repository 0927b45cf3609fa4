/*
 * Checks that vesk_make_system_path_relative_to_its_root gives a path's place below the root of
 * the file system that holds it. Links, dot parts and doubled slashes are resolved first. A path
 * that cannot be resolved fails with a fixed message.
 */
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/hostfile.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string relative(const std::string &path)
{
  char *r = vesk_make_system_path_relative_to_its_root(path.c_str());
  // Errors are folded into the returned string, so each case compares a single value.
  if (!r)
    return std::string("error: ") + vesk_errmsg;
  std::string s = r;
  free(r);
  return s;
}

bool same_device(const char *a, const char *b)
{
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

// /dev/shm and /proc are file systems of their own on the machines the
// suite runs on; / holds /usr and /tmp.
TEST(RelativePath, AcrossMounts)
{
  if (same_device("/", "/dev/shm") || same_device("/", "/proc"))
    GTEST_SKIP() << "/dev/shm or /proc is not a separate file system here";

  char tmpl[] = "/dev/shm/vesk-rel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string shm = tmpl;
  // The expected results use this suffix, which is the part below the /dev/shm mount.
  std::string name = shm.substr(strlen("/dev/shm"));  // "/vesk-rel-..."
  mkdir((shm + "/sub").c_str(), 0755);
  FILE *f = fopen((shm + "/sub/x.cfg").c_str(), "w");
  fclose(f);
  char ltmpl[] = "/tmp/vesk-rel-XXXXXX";
  ASSERT_NE(mkdtemp(ltmpl), nullptr);
  std::string link = std::string(ltmpl) + "/into-shm";
  ASSERT_EQ(symlink((shm + "/sub").c_str(), link.c_str()), 0);

  struct Case {
    std::string path, want;
  } cases[] = {
      {shm + "/sub/x.cfg", name + "/sub/x.cfg"},
      {shm + "/sub/", name + "/sub"},
      {shm + "//sub/../sub/./x.cfg", name + "/sub/x.cfg"},
      {"/dev/shm", ""},
      {"/dev/shm/", ""},
      {"/proc", ""},
      {"/proc/sys/kernel", "/sys/kernel"},
      {"/", ""},
      // Through a link on another file system: the target counts.
      {link + "/x.cfg", name + "/sub/x.cfg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(relative(c.path), c.want);
  }
  // These checks run only where /usr/lib and /tmp share the root's file system; there the path
  // comes back unchanged.
  if (same_device("/", "/usr/lib")) {
    EXPECT_EQ(relative("/usr/lib"), "/usr/lib");
  }
  if (same_device("/", "/tmp")) {
    EXPECT_EQ(relative(ltmpl), ltmpl);
  }

  // Cleanup runs only when no ASSERT above has returned early.
  unlink(link.c_str());
  rmdir(ltmpl);
  unlink((shm + "/sub/x.cfg").c_str());
  rmdir((shm + "/sub").c_str());
  rmdir(shm.c_str());
}

TEST(RelativePath, UnresolvablePathIsAnError)
{
  vesk_errno = vesk_err_success;
  EXPECT_EQ(vesk_make_system_path_relative_to_its_root("/nonexistent/vesk/x"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "failed to get canonical path of `/nonexistent/vesk/x'");
  vesk_errno = vesk_err_success;
}

}  // namespace
