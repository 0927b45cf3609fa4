// The driver shell over a fake driver whose volume is a small tree in
// memory: what each operation hands back, and that every volume, node and
// reference it makes goes again on every way out (the sanitizers report a
// node freed twice, the root freed, or one left behind). Also: the
// corruption funnel stays inside the libraries.
#include <gtest/gtest.h>

#include "../../fs/driver_shell.h"

#include <vesk/str.h>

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

struct fake_fs : driver_shell<fake_fs> {
  using volume = fake_volume;
  using node = fake_node;
  static constexpr shell_row row = {nullptr, 0};

  static volume *mount(struct vesk_device *)
  {
    if (refuse_mount) {
      vesk_error(vesk_err_fs_invalid, "not a fake filesystem");
      return nullptr;
    }
    auto *v = (volume *) vesk_zalloc(sizeof(volume));
    volumes++;
    return v;
  }
  static void unmount(volume *v)
  {
    volumes--;
    vesk_free(v);
  }
  static node *root(volume *v) { return &v->root; }
  static constexpr vesk_fshelp_iterate_dir_t iterate = ::iterate;
  static constexpr vesk_fshelp_read_symlink_t symlink = read_symlink;

  // A time that tells the entries apart.
  static void describe(node *n, int, struct vesk_dir_entry_info *info)
  {
    info->has_mtime = 1;
    info->mtime = 1000 + n->id;
  }
  static int open_found(volume *v, node *found, struct vesk_file *file)
  {
    if (found->id == 5)
      return vesk_error(vesk_err_unsupported, "file is fake");
    v->root.id = found->id;
    file->size = 10 * found->id;
    return vesk_err_success;
  }
  static char *volume_label(volume *) { return vesk_strdup("fake"); }
  static char *volume_uuid(volume *) { return nullptr; }  // none, and no error
  static int64_t volume_mtime(volume *) { return -5; }
};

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
    {"/", 0, "", {{"a", "f1001"}, {"d", "d1002"}, {"l", "f1004"}, {"bad", "f1005"}}},
    // The directory found is freed after its listing; the root never.
    {"/d", 0, "", {{"b", "f1003"}}},
    {"/l", 0, "", {{"b", "f1003"}}},
    // Found but not a directory: the walk hands the node back all the same.
    {"/a", vesk_err_wrong_type, "not a directory", {}},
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
    {"/d", vesk_err_wrong_type, "not a regular file", 0},
    {"/bad", vesk_err_unsupported, "file is fake", 0},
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
    // The volume stays with the file until close.
    ASSERT_NE(file.data, nullptr);
    EXPECT_EQ(volumes, 1);
    EXPECT_EQ(file.size, c.size);
    EXPECT_EQ(file.offset, 0u);
    EXPECT_EQ(((fake_volume *) file.data)->root.id, (int) c.size / 10);
    EXPECT_EQ(fake_fs::close(&file), 0);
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

TEST(CorruptionFunnel, IsNotExported)
{
  ASSERT_NE(dlsym(RTLD_DEFAULT, "vesk_error"), nullptr);
  for (const char *name : {"vesk_corrupt", "vesk_vcorrupt", "vesk_corrupt_value"})
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

}  // namespace
