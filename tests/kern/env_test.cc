/*
 * Tests the environment store and the debug switch built on it. It covers setting, reading and
 * unsetting variables, and hooks that rewrite, refuse or replace values. It checks two names that
 * share a bucket and the walk in name order, how the words of the "debug" variable choose which
 * classes print, and how a class kept between calls follows the current context. Output is caught
 * by pointing vesk_xputs at a function that appends to a string. Each test unsets what it set, so
 * the next test starts from the same store.
 */
#include <gtest/gtest.h>

#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../fixtures/capture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"

#include <map>
#include <string>
#include <vector>
#include <algorithm>

namespace {

TEST(Env, SetGetUnset)
{
  // A name that was never set reads as null, not as an empty string.
  EXPECT_EQ(vesk_env_get("never_set"), nullptr);
  EXPECT_EQ(vesk_env_set("x", "1"), 0);
  EXPECT_STREQ(vesk_env_get("x"), "1");
  EXPECT_EQ(vesk_env_set("x", "2"), 0);
  EXPECT_STREQ(vesk_env_get("x"), "2");
  vesk_env_unset("x");
  EXPECT_EQ(vesk_env_get("x"), nullptr);
  // A second unset of a name that is already gone must go through without trouble; no result is
  // checked.
  vesk_env_unset("x");
}

// This write hook refuses every value. The set then returns whatever vesk_errno holds at that
// moment.
char *refuse(vesk_env_entry *, const char *) { return nullptr; }
char *upper(vesk_env_entry *, const char *v)
{
  // The hook's returned string becomes the stored value, so it hands back a fresh upper-case copy,
  // e.g. "abc" becomes "ABC".
  char *s = vesk_strdup(v);
  for (char *p = s; *p; p++)
    *p = (char) vesk_toupper(*p);
  return s;
}
// This read hook's answer replaces the stored value on every get.
const char *shout(vesk_env_entry *, const char *) { return "READ"; }

TEST(Env, Hooks)
{
  ASSERT_EQ(vesk_register_variable_hook("locked", nullptr, refuse), 0);
  EXPECT_STREQ(vesk_env_get("locked"), "");  // created with "", hook not called
  vesk_errno = 0;
  EXPECT_EQ(vesk_env_set("locked", "new"), 0);  // refused without an error set
  EXPECT_STREQ(vesk_env_get("locked"), "");
  // With an error already pending, the refused set returns that error's code instead of 0.
  vesk_error(vesk_err_invalid_arg, "refused");
  EXPECT_EQ(vesk_env_set("locked", "new"), vesk_err_invalid_arg);
  vesk_errno = 0;

  ASSERT_EQ(vesk_register_variable_hook("up", nullptr, upper), 0);
  vesk_env_set("up", "abc");
  EXPECT_STREQ(vesk_env_get("up"), "ABC");
  vesk_env_unset("up");  // hooked: stays, set to ""
  EXPECT_STREQ(vesk_env_get("up"), "");

  ASSERT_EQ(vesk_register_variable_hook("rd", shout, nullptr), 0);
  vesk_env_set("rd", "stored");
  EXPECT_STREQ(vesk_env_get("rd"), "READ");
  // Registering again with two null hooks takes the read hook away, so the stored value shows
  // through, and a later unset removes the variable completely.
  vesk_register_variable_hook("rd", nullptr, nullptr);
  EXPECT_STREQ(vesk_env_get("rd"), "stored");
  vesk_env_unset("rd");
  EXPECT_EQ(vesk_env_get("rd"), nullptr);
  // The hooks are cleared first so that these unsets remove the variables instead of resetting
  // them to "".
  vesk_register_variable_hook("locked", nullptr, nullptr);
  vesk_register_variable_hook("up", nullptr, nullptr);
  vesk_env_unset("locked");
  vesk_env_unset("up");
}

TEST(Env, SameBucketAndSortedWalk)
{
  // "ad" and "bc" have equal byte sums, so they share a bucket.
  vesk_env_set("ad", "1");
  vesk_env_set("bc", "2");
  vesk_env_set("b", "3");
  vesk_env_set("a", "4");
  vesk_env_set("c", "5");
  EXPECT_STREQ(vesk_env_get("ad"), "1");
  EXPECT_STREQ(vesk_env_get("bc"), "2");
  // Exporting a name that is not set creates it with "" and marks it global.
  EXPECT_EQ(vesk_env_export("newglobal"), 0);
  EXPECT_STREQ(vesk_env_get("newglobal"), "");
  std::vector<std::string> names;
  // The sorted walk rebuilds the sorted_next chain and returns its head. Its order is compared
  // with std::sort of the same names.
  for (vesk_env_entry *e = vesk_env_update_get_sorted(); e; e = e->sorted_next) {
    names.push_back(e->name);
    if (std::string(e->name) == "newglobal") {
      EXPECT_EQ(e->global, 1);
    }
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  for (const char *n : {"ad", "bc", "b", "a", "c", "newglobal"})
    vesk_env_unset(n);
}

std::string console;
void capture(const char *t) { console += t; }

TEST(Debug, ClassesAndWords)
{
  struct {
    const char *list, *word;
    int found;
  } words[] = {
      {"a|b&c;d", "c", 1}, {"abc", "ab", 0}, {"", "x", 0},    {" ,;", "x", 0},
      {"disk, fs", "fs", 1}, {"filesystem", "fs", 0}, {"fs", "fs,more", 1}, {"x fs", "f", 0},
  };
  // A word matches only a whole token of the list; '|', '&', ';', ',' and space separate tokens.
  // "fs,more" finding "fs" shows the searched word also ends at its first separator.
  for (auto &w : words)
    EXPECT_EQ(vesk_strword(w.list, w.word), w.found) << w.list << " / " << w.word;

  // The output hook is global, so it is saved here and restored at the end.
  auto saved = vesk_xputs;
  vesk_xputs = capture;
  struct {
    const char *debug;  // null: unset
    const char *cls;
    bool prints;
  } cases[] = {
      {nullptr, "disk", false}, {"", "disk", false},     {"disk, fs", "fs", true},
      {"disk, fs", "disk", true}, {"disk, fs", "gpt", false}, {"all", "zfs", true},
      {"filesystem", "fs", false}, {"luks2;gpt|disk&zfs\tfs\r\n", "zfs", true},
      {"luks2;gpt|disk&zfs\tfs\r\n", "fs", true}, {"luks2;gpt|disk&zfs", "luks", false},
  };
  // A class kept from one case to the next (as a driver keeps its own)
  // answers as the variable stands now.
  std::map<std::string, vesk_debug_class> kept;
  for (auto &c : cases) {
    if (c.debug)
      vesk_env_set("debug", c.debug);
    else
      vesk_env_unset("debug");
    console.clear();
    // A line prints, as "file:line: text", only when the class is one of the words of "debug" or
    // "debug" is "all".
    vesk_real_dprintf("f.c", 7, c.cls, "hello %d\n", 3);
    EXPECT_EQ(console, c.prints ? "f.c:7: hello 3\n" : "") << (c.debug ? c.debug : "(unset)");
    // try_emplace keeps the first struct made for each class name. Later cases therefore query the
    // same object after "debug" has changed.
    vesk_debug_class &k = kept.try_emplace(c.cls, vesk_debug_class{c.cls, 0, nullptr, 0}).first->second;
    EXPECT_EQ(vesk_debug_class_on(&k) != 0, c.prints) << (c.debug ? c.debug : "(unset)");
  }
  vesk_env_unset("debug");
  vesk_xputs = saved;
}

// A kept class follows the context too: another context's variables, and
// the first's again.
TEST(Debug, KeptClassFollowsTheContext)
{
  vesk_env_set("debug", "fat");
  vesk_debug_class fat = {"fat", 0, nullptr, 0};
  EXPECT_TRUE(vesk_debug_class_on(&fat));
  // A zeroed context holds no variables, so "debug" is absent there.
  vesk_context other{};
  vesk_context *first = vesk_current_context;
  vesk_current_context = &other;
  EXPECT_FALSE(vesk_debug_class_on(&fat));
  vesk_current_context = first;
  EXPECT_TRUE(vesk_debug_class_on(&fat));
  vesk_env_unset("debug");
  EXPECT_FALSE(vesk_debug_class_on(&fat));
}

// The libraries' debug lines name their source file from the top of the
// tree, whatever the directory it was built in: the same on every machine.
TEST(Debug, LinesNameTheSourceFromTheTopOfTheTree)
{
  vesk_test_start_modules();
  // One MiB of zeros holds no file system, so the probe fails, but with "fs,zfs" set it logs its
  // attempts.
  std::vector<char> zeros(1 << 20);
  vesk_memdisk *md = vesk_memdisk_add("dbg", zeros.data(), zeros.size());
  vesk_device *dev = vesk_device_open("dbg");
  ASSERT_NE(dev, nullptr) << vesk_errmsg;
  std::string log;
  {
    vesk_console_capture console;
    vesk_env_set("debug", "fs,zfs");
    EXPECT_EQ(vesk_fs_probe(dev), nullptr);
    vesk_env_unset("debug");
    // The leading newline lets the searches for "\n..." below also match the very first line.
    log = "\n" + console.take();
  }
  // Clears the error left by the failed probe so it does not reach the close or later tests.
  vesk_errno = 0;
  vesk_device_close(dev);
  vesk_memdisk_remove(md);

  EXPECT_NE(log.find("\nkern/fs.cc:"), std::string::npos) << log;
  EXPECT_NE(log.find("\nfs/zfs/"), std::string::npos) << log;
  EXPECT_EQ(log.find(VESK_SOURCE_DIR), std::string::npos) << log;
}

}  // namespace
