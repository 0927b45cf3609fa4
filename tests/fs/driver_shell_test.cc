// The driver shell over a fake driver whose volume is a small tree in
// memory: what each operation hands back, and that every volume, node and
// reference it makes goes again on every way out (the sanitizers report a
// node freed twice, the root freed, or one left behind). Also: the
// corruption funnel stays inside the libraries.
#include <gtest/gtest.h>

#include "../../fs/driver_shell.h"
#include "../fixtures/image.h"

#include <vesk/str.h>
#include <vesk/util.h>

#include <dlfcn.h>

#include <map>
#include <string>

namespace {

using namespace vesk_fs_internal;

struct fake_entry {
  const char *name;
  int kind;  // may carry vesk_fshelp_case_blind
  int parent;
  const char *target;
};

// Index = node id; 0 is the root.
const fake_entry tree[] = {
  {"", vesk_fshelp_kind_dir, -1, nullptr},                              // 0
  {"a", vesk_fshelp_kind_file, 0, nullptr},                             // 1
  {"d", vesk_fshelp_kind_dir | vesk_fshelp_case_blind, 0, nullptr},     // 2
  {"b", vesk_fshelp_kind_file, 2, nullptr},                             // 3
  {"l", vesk_fshelp_kind_symlink, 0, "d"},                              // 4
  {"bad", vesk_fshelp_kind_file, 0, nullptr},                           // 5: open_found refuses it
  {"p", vesk_fshelp_kind_special, 0, nullptr},                          // 6: a FIFO
  {"w", vesk_fshelp_kind_file, 0, nullptr},  // 7: open_found refuses it as no file, in its words
};
constexpr int tree_size = sizeof tree / sizeof tree[0];

struct fake_node {
  int id;
};

struct fake_volume {
  fake_node root;
};

int volumes = 0;            // mounted and not yet unmounted
bool refuse_mount = false;  // the next mounts fail

vesk_fshelp_node_t make(int id)
{
  auto *n = (fake_node *) vesk_malloc(sizeof(fake_node));
  n->id = id;
  return (vesk_fshelp_node_t) n;
}

int iterate(vesk_fshelp_node_t dir, vesk_fshelp_iterate_dir_hook_t hook, void *data)
{
  for (int i = 1; i < tree_size; i++)
    if (tree[i].parent == ((fake_node *) dir)->id && hook(tree[i].name, tree[i].kind, make(i), data))
      return 1;
  return 0;
}

char *read_symlink(vesk_fshelp_node_t n) { return vesk_strdup(tree[((fake_node *) n)->id].target); }

// The module whose references the fake driver takes (dir, open, uuid).
struct vesk_dl fake_module;
struct vesk_dl *fake_mod = &fake_module;
int refs_seen = -1;  // the references held while the last hook ran

constexpr shell_hooks<fake_volume, fake_node> fake_hooks = {
  .name = "fake",
  .installer_flags = {0, 1},
  .row = {&fake_mod, op_dir | op_open | op_uuid},
  .mount = [](struct vesk_device *) -> fake_volume * {
    if (refuse_mount) {
      vesk_error(vesk_err_fs_invalid, "not a fake filesystem");
      return nullptr;
    }
    volumes++;
    return (fake_volume *) vesk_zalloc(sizeof(fake_volume));
  },
  .unmount = [](fake_volume *v) {
    volumes--;
    vesk_free(v);
  },
  .root = [](fake_volume *v) { return &v->root; },
  .iterate = ::iterate,
  .symlink = read_symlink,
  // A time that tells the entries apart.
  .describe = [](fake_node *n, int, struct vesk_dir_entry_info *info) {
    info->has_mtime = 1;
    info->mtime = 1000 + n->id;
  },
  .open_found = [](fake_volume *, fake_node *found, struct vesk_file *file) -> int {
    if (found->id == 5)
      return vesk_error(vesk_err_unsupported, "file is fake");
    if (found->id == 7)
      return vesk_error(vesk_err_wrong_type, "unexpected kind 7");
    file->size = 10 * found->id;
    return vesk_err_success;
  },
  // The name of the node the open kept, and the references held.
  .read = [](fake_volume *, fake_node *n, struct vesk_file *, char *buf, size_t len) {
    refs_seen = fake_module.ref_count;
    vesk_memcpy(buf, tree[n->id].name, len);
    return (vesk_ssize_t) len;
  },
  .label = [](fake_volume *) {
    refs_seen = fake_module.ref_count;
    return vesk_strdup("fake");
  },
  .uuid = [](fake_volume *) -> char * {
    refs_seen = fake_module.ref_count;
    return nullptr;  // none, and no error
  },
  .mtime = [](fake_volume *) -> int64_t { return -5; },
};
using fake_fs = shell<fake_hooks>;

// The same driver, whose own refusal of a node that is no regular file
// the shell names with the path.
constexpr auto worded_hooks = [] {
  auto h = fake_hooks;
  h.refusal_words = true;
  return h;
}();
using worded_fs = shell<worded_hooks>;

class DriverShellTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_errno = 0;
    refuse_mount = false;
  }
  void TearDown() override
  {
    EXPECT_EQ(volumes, 0);
    vesk_errno = 0;
  }
  // name -> "d" or "f", the mtime after it; stops after `stop_after`.
  std::map<std::string, std::string> list(const char *path, int *err, int stop_after = 100)
  {
    struct ctx {
      std::map<std::string, std::string> got;
      int left;
    } c{{}, stop_after};
    auto hook = [](const char *name, const struct vesk_dir_entry_info *info, void *data) {
      auto *c = (ctx *) data;
      c->got[name] = (info->is_dir ? "d" : "f") + std::to_string(info->mtime);
      return --c->left == 0 ? 1 : 0;
    };
    vesk_errno = 0;
    *err = fake_fs::dir(&device, path, hook, &c);
    return c.got;
  }
  struct vesk_device device = {};
};

TEST_F(DriverShellTest, Dir)
{
  using listing = std::map<std::string, std::string>;
  struct {
    const char *path;
    int code;
    const char *message;
    listing want;
  } cases[] = {
    {"/", 0, "",
     {{"a", "f1001"}, {"d", "d1002"}, {"l", "f1004"}, {"bad", "f1005"}, {"p", "f1006"},
      {"w", "f1007"}}},
    // The directory found is freed after its listing; the root never.
    {"/d", 0, "", {{"b", "f1003"}}},
    {"/l", 0, "", {{"b", "f1003"}}},
    // Found but not a directory: the walk hands the node back all the same.
    {"/a", vesk_err_wrong_type, "not a directory", {}},
    {"/p", vesk_err_wrong_type, "not a directory", {}},
    {"/x", vesk_err_not_found, "file `/x' not found", {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    int err;
    EXPECT_EQ(list(c.path, &err), c.want);
    EXPECT_EQ(err, c.code);
    EXPECT_STREQ(c.code ? vesk_errmsg : "", c.message);
    EXPECT_EQ(volumes, 0);
  }
  // A hook's non-zero result ends the listing; the nodes not listed were
  // never made, those listed are freed.
  int err;
  EXPECT_EQ(list("/", &err, 2).size(), 2u);
  EXPECT_EQ(err, 0);
  refuse_mount = true;
  EXPECT_TRUE(list("/", &err).empty());
  EXPECT_EQ(err, vesk_err_fs_invalid);
}

TEST_F(DriverShellTest, OpenAndClose)
{
  struct {
    const char *path;
    int code;
    const char *message;
    vesk_off_t size;
  } cases[] = {
    {"/a", 0, "", 10},
    {"/l/b", 0, "", 30},
    // A directory and a FIFO: the walk names the path.
    {"/d", vesk_err_wrong_type, "file `/d' is not a regular file", 0},
    {"/p", vesk_err_wrong_type, "file `/p' is not a regular file", 0},
    {"/p/x", vesk_err_wrong_type, "not a directory", 0},
    {"/bad", vesk_err_unsupported, "file is fake", 0},
    {"/w", vesk_err_wrong_type, "unexpected kind 7", 0},
    {"/d/x", vesk_err_not_found, "file `/d/x' not found", 0},
    {"d/b", vesk_err_name_syntax, "invalid file name `d/b'", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    struct vesk_file file = {};
    file.device = &device;
    file.offset = 7;
    vesk_errno = 0;
    EXPECT_EQ(fake_fs::open(&file, c.path), c.code);
    if (c.code) {
      EXPECT_STREQ(vesk_errmsg, c.message);
      EXPECT_EQ(file.data, nullptr);
      EXPECT_EQ(volumes, 0);
      continue;
    }
    // The volume and the node found stay with the file until close.
    ASSERT_NE(file.data, nullptr);
    EXPECT_EQ(volumes, 1);
    EXPECT_EQ(file.size, c.size);
    EXPECT_EQ(file.offset, 0u);
    char name[2] = {};
    EXPECT_EQ(fake_fs::read(&file, name, 1), 1);
    EXPECT_STREQ(name, tree[c.size / 10].name);
    EXPECT_EQ(fake_fs::close(&file), 0);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(volumes, 0);
  }
}

// A driver whose open_found refuses a node as no regular file in words of
// its format (SquashFS's "unexpected ino type"): the shell names the path
// after them; its other refusals, and the walk's, stay as they are.
TEST_F(DriverShellTest, RefusalInTheFormatsWordsNamesThePath)
{
  const std::pair<const char *, const char *> cases[] = {
    {"/w", "unexpected kind 7: file `/w' is not a regular file"},
    {"/l/../w", "unexpected kind 7: file `/l/../w' is not a regular file"},
    {"/p", "file `/p' is not a regular file"},
    {"/bad", "file is fake"},
  };
  for (auto [path, message] : cases) {
    SCOPED_TRACE(path);
    struct vesk_file file = {};
    file.device = &device;
    vesk_errno = 0;
    EXPECT_NE(worded_fs::open(&file, path), 0);
    EXPECT_STREQ(vesk_errmsg, message);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(volumes, 0);
  }
}

TEST_F(DriverShellTest, VolumeFields)
{
  char *text = (char *) "stale";
  EXPECT_EQ(fake_fs::label(&device, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "fake");
  vesk_free(text);
  text = (char *) "stale";
  EXPECT_EQ(fake_fs::uuid(&device, &text), 0);
  EXPECT_EQ(text, nullptr);
  int64_t t = 1;
  EXPECT_EQ(fake_fs::mtime(&device, &t), 0);
  EXPECT_EQ(t, -5);

  // A failed mount gives none and its error.
  refuse_mount = true;
  text = (char *) "stale";
  EXPECT_EQ(fake_fs::label(&device, &text), vesk_err_fs_invalid);
  EXPECT_EQ(text, nullptr);
  t = 1;
  EXPECT_EQ(fake_fs::mtime(&device, &t), vesk_err_fs_invalid);
  EXPECT_EQ(t, 0);
  EXPECT_STREQ(vesk_errmsg, "not a fake filesystem");
}

// The row's policy: the operations it names hold one reference on the
// module while they run (an open until close), on every way out; the
// others none.
TEST_F(DriverShellTest, ModuleReferences)
{
  auto count_in_listing = [](const char *, const struct vesk_dir_entry_info *, void *) {
    refs_seen = fake_module.ref_count;
    return 1;
  };
  refs_seen = -1;
  EXPECT_EQ(fake_fs::dir(&device, "/", count_in_listing, nullptr), 0);
  EXPECT_EQ(refs_seen, 1);
  EXPECT_EQ(fake_module.ref_count, 0);
  EXPECT_EQ(fake_fs::dir(&device, "/x", count_in_listing, nullptr), vesk_err_not_found);
  EXPECT_EQ(fake_module.ref_count, 0);

  struct vesk_file file = {};
  file.device = &device;
  EXPECT_EQ(fake_fs::open(&file, "/a"), 0);
  char byte;
  EXPECT_EQ(fake_fs::read(&file, &byte, 1), 1);
  EXPECT_EQ(refs_seen, 1);
  EXPECT_EQ(fake_fs::close(&file), 0);
  EXPECT_EQ(fake_module.ref_count, 0);
  for (const char *path : {"/bad", "/d", "/x"}) {
    vesk_errno = 0;
    EXPECT_NE(fake_fs::open(&file, path), 0) << path;
    EXPECT_EQ(fake_module.ref_count, 0) << path;
  }

  char *text = nullptr;
  refs_seen = -1;
  vesk_errno = 0;
  EXPECT_EQ(fake_fs::uuid(&device, &text), 0);
  EXPECT_EQ(refs_seen, 1);
  EXPECT_EQ(fake_fs::label(&device, &text), 0);  // takes none
  EXPECT_EQ(refs_seen, 0);
  vesk_free(text);
  EXPECT_EQ(fake_module.ref_count, 0);

  // A failed mount drops the reference it took.
  refuse_mount = true;
  EXPECT_EQ(fake_fs::open(&file, "/a"), vesk_err_fs_invalid);
  EXPECT_EQ(fake_fs::uuid(&device, &text), vesk_err_fs_invalid);
  EXPECT_EQ(fake_module.ref_count, 0);
}

// Where a lookup of f5 in a directory of ten entries of a driver "fake"
// starts reading: 80 when a hint of the last lookup is kept.
uint64_t lookup_starts_at()
{
  const hint_dir dir = {"fake", {90, 1, 0}, 0, 7, 1};
  uint64_t first = UINT64_MAX;
  hinted_scan(dir, [&](uint64_t from, uint64_t, hint_search &search) -> int {
    if (first == UINT64_MAX)
      first = from;
    for (uint64_t i = from / 16; i < 10; i++)
      if (search.visit(hint_entry{16 * i, 16 * i + 16, fingerprint(&i, sizeof i), 0},
                       [&] { return i == 5 ? 1 : 0; }))
        break;
    return vesk_err_success;
  });
  return first;
}

// The record carries the name, the flags and the operations the hooks
// give; start keeps no module handle and registers it, stop removes it and
// forgets the driver's lookup hints.
TEST_F(DriverShellTest, Record)
{
  struct vesk_fs &r = fake_fs::fs;
  EXPECT_STREQ(r.name, "fake");
  EXPECT_EQ(r.dir, fake_fs::dir);
  EXPECT_EQ(r.read, fake_fs::read);
  EXPECT_EQ(r.uuid, fake_fs::uuid);
  EXPECT_EQ(r.embed, nullptr);
  EXPECT_EQ(r.installer_flag_1, 0);
  EXPECT_EQ(r.installer_flag_2, 1);
  fake_fs::start();
  EXPECT_EQ(fake_mod, nullptr);
  EXPECT_EQ(vesk_fs_list, &r);
  lookup_starts_at();
  EXPECT_EQ(lookup_starts_at(), 80u);
  fake_fs::stop();
  EXPECT_NE(vesk_fs_list, &r);
  EXPECT_EQ(lookup_starts_at(), 0u);
  fake_mod = &fake_module;
}

// Every file-system record as the start-up list registers it: which of
// label, uuid, mtime and embed it has beside dir, open, read and close,
// and its installer flags.
TEST(DriverRecords, AsRegistered)
{
  vesk_test_start_modules();
  const std::map<std::string, std::string> want = {
    {"affs", "l-m- 0 1"},      {"afs", "l--- 1 1"},       {"bfs", "lu-- 1 1"},
    {"btrfs", "lu-e 1 0"},     {"cbfs", "---- 0 0"},      {"cpiofs", "---- 0 0"},
    {"cpiofs_be", "---- 0 0"}, {"exfat", "lu-- 0 1"},     {"ext2", "lum- 1 1"},
    {"f2fs", "lu-- 1 0"},      {"fat", "lu-- 1 1"},       {"hfs", "lum- 1 1"},
    {"hfsplus", "lum- 1 1"},   {"iso9660", "lum- 1 1"},   {"jfs", "lu-- 1 1"},
    {"minix", "---- 1 1"},     {"minix2", "---- 1 1"},    {"minix2_be", "---- 1 1"},
    {"minix3", "---- 1 1"},    {"minix3_be", "---- 1 1"}, {"minix_be", "---- 1 1"},
    {"newc", "---- 0 0"},      {"nilfs2", "lum- 1 0"},    {"ntfs", "lu-- 1 1"},
    {"odc", "---- 0 0"},       {"procfs", "---- 0 0"},    {"reiserfs", "lu-- 1 1"},
    {"romfs", "l--- 0 0"},     {"sfs", "l--- 0 1"},       {"squash4", "--m- 0 0"},
    {"tarfs", "---- 0 0"},     {"udf", "lu-- 1 1"},       {"ufs1", "lum- 0 1"},
    {"ufs1_be", "lum- 0 1"},   {"ufs2", "lum- 0 1"},      {"xfs", "lu-- 0 1"},
    {"zfs", "lume 1 0"},
  };
  std::map<std::string, std::string> got;
  for (struct vesk_fs *fs = vesk_fs_list; fs; fs = fs->next) {
    EXPECT_TRUE(fs->dir && fs->open && fs->read && fs->close) << fs->name;
    std::string ops = {fs->label ? 'l' : '-', fs->uuid ? 'u' : '-', fs->mtime ? 'm' : '-',
                       fs->embed ? 'e' : '-'};
    got[fs->name] = ops + " " + std::to_string(fs->installer_flag_1) + " "
                    + std::to_string(fs->installer_flag_2);
  }
  EXPECT_EQ(got, want);
}

TEST(CorruptionFunnel, IsNotExported)
{
  ASSERT_NE(dlsym(RTLD_DEFAULT, "vesk_error"), nullptr);
  for (const char *name : {"vesk_corrupt", "vesk_vcorrupt", "vesk_corrupt_value"})
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

}  // namespace
