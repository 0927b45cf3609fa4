// What a Linux device-mapper node under a host path is: an LVM logical
// volume, a LUKS1 mapping or something else; its member devices; the name
// the storage stack gives it; and the disk under a partition mapping.
//
// Device-mapper uuids are texts kept by the host. An LVM node's is "LVM-"
// with the volume-group and logical-volume uuids (32 characters each, no
// dashes); a LUKS1 mapping's is "CRYPT-LUKS1-", the LUKS uuid without
// dashes, "-" and the mapping's name. A uuid too short for what its prefix
// promises is treated as no uuid of that kind.
#include <vesk/cryptomount.h>
#include <vesk/debug.h>
#include <vesk/devmapper.h>
#include <vesk/hostdev.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/err.h>

#include <cstring>
#include <libdevmapper.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

constexpr const char lvm_prefix[] = "LVM-";
constexpr const char luks_prefix[] = "CRYPT-LUKS1-";
constexpr size_t lvm_uuid_chars = 32;

bool has_prefix(const char *text, const char *prefix)
{
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The LVM uuid form: groups of 6, 4, 4, 4, 4, 4 and 6 characters.
constexpr size_t dashed_chars = lvm_uuid_chars + 6;

// Writes the dashed form of the 32 characters at raw to out (dashed_chars
// characters, no terminator) and returns the end.
char *put_dashed_lvm_uuid(char *out, const char *raw)
{
  static constexpr int groups[] = {6, 4, 4, 4, 4, 4, 6};
  bool first = true;
  for (int g : groups) {
    if (!first)
      *out++ = '-';
    first = false;
    std::memcpy(out, raw, (size_t) g);
    out += g;
    raw += g;
  }
  return out;
}

// A new text: prefix followed by the n characters at text.
char *joined(const char *prefix, const char *text, size_t n)
{
  size_t lp = std::strlen(prefix);
  auto *out = static_cast<char *>(vesk_malloc(lp + n + 1));
  if (!out)
    return nullptr;
  std::memcpy(out, prefix, lp);
  std::memcpy(out + lp, text, n);
  out[lp + n] = '\0';
  return out;
}

// The LVM node's uuid when it holds both uuids it must hold.
bool lvm_uuid_complete(const char *uuid)
{
  return has_prefix(uuid, lvm_prefix) &&
         std::strlen(uuid) >= sizeof lvm_prefix - 1 + 2 * lvm_uuid_chars;
}

struct tree_owner {
  struct dm_tree *tree = nullptr;
  ~tree_owner()
  {
    if (tree)
      dm_tree_free(tree);
  }
};

char *get_dm_uuid(const char *path);

}  // namespace

extern "C" int vesk_util_open_dm(const char *path, struct dm_tree **tree, struct dm_tree_node **node)
{
  *tree = nullptr;
  *node = nullptr;
  struct stat st;
  if (stat(path, &st) != 0)
    return 0;
  uint32_t maj = major(st.st_rdev), min = minor(st.st_rdev);
  if (!dm_is_dm_major(maj))
    return 0;
  *tree = dm_tree_create();
  if (!*tree) {
    vesk_puts_("Failed to create `device-mapper' tree");
    vesk_dprintf("hostdisk", "dm_tree_create failed\n");
    return 0;
  }
  if (!dm_tree_add_dev(*tree, maj, min)) {
    vesk_dprintf("hostdisk", "dm_tree_add_dev failed\n");
  } else if (!(*node = dm_tree_find_node(*tree, maj, min))) {
    vesk_dprintf("hostdisk", "dm_tree_find_node failed\n");
  } else {
    return 1;
  }
  dm_tree_free(*tree);
  *tree = nullptr;
  return 0;
}

namespace {

char *get_dm_uuid(const char *path)
{
  tree_owner t;
  struct dm_tree_node *node;
  if (!vesk_util_open_dm(path, &t.tree, &node))
    return nullptr;
  const char *uuid = dm_tree_node_get_uuid(node);
  if (!uuid || !*uuid) {
    vesk_dprintf("hostdisk", "%s has no DM uuid\n", path);
    return nullptr;
  }
  return vesk_strdup(uuid);
}

}  // namespace

extern "C" {

int vesk_util_get_dm_abstraction(const char *path)
{
  char *uuid = get_dm_uuid(path);
  int kind = VESK_DM_ABSTRACTION_NONE;
  if (has_prefix(uuid, lvm_prefix))
    kind = VESK_DM_ABSTRACTION_LVM;
  else if (has_prefix(uuid, luks_prefix))
    kind = VESK_DM_ABSTRACTION_LUKS;
  vesk_free(uuid);
  return kind;
}

void vesk_util_pull_devmapper(const char *path)
{
  char *uuid = get_dm_uuid(path);
  tree_owner t;
  struct dm_tree_node *node;
  if (!vesk_util_open_dm(path, &t.tree, &node)) {
    vesk_free(uuid);
    return;
  }

  vesk_unique_ptr<char> last_member;
  void *handle = nullptr;
  while (struct dm_tree_node *child = dm_tree_next_child(&handle, node, 0)) {
    const struct dm_info *info = dm_tree_node_get_info(child);
    if (!info)
      continue;
    vesk_unique_ptr<char> member(vesk_find_device("/dev", makedev(info->major, info->minor)));
    if (member) {
      vesk_util_pull_device(member.get());
      last_member = std::move(member);
    }
  }

  if (has_prefix(uuid, luks_prefix) && last_member) {
    char *name = vesk_util_get_vesk_dev(last_member.get());
    dm_tree_free(t.tree);
    t.tree = nullptr;
    if (name) {
      if (vesk_cryptodisk_cheat_mount(name, path) != 0) {
        // The volume's own error names why; it is formatted from a copy,
        // as the message is written over.
        char why[sizeof vesk_errmsg];
        std::memcpy(why, vesk_errmsg, sizeof why);
        vesk_error(vesk_errno ? (vesk_err_code) vesk_errno : vesk_err_device_unusable,
                   "can't mount encrypted volume `%s': %s", last_member.get(), why);
      }
      vesk_free(name);
    }
  }
  vesk_free(uuid);
}

char *vesk_util_devmapper_part_to_disk(struct stat *st, int *is_part, const char *path)
{
  uint32_t maj, min;
  if (vesk_util_get_dm_node_linear_info(st->st_rdev, &maj, &min, nullptr)) {
    *is_part = 1;
    return vesk_find_device("/dev", makedev(maj, min));
  }
  *is_part = 0;
  return vesk_strdup(path);
}

char *vesk_util_get_devmapper_vesk_dev(const char *path)
{
  char *uuid = get_dm_uuid(path);
  if (!uuid)
    return nullptr;
  char *name = nullptr;
  switch (vesk_util_get_dev_abstraction(path)) {
  case VESK_DM_ABSTRACTION_LVM:
    if (lvm_uuid_complete(uuid)) {
      const char *raw = uuid + sizeof lvm_prefix - 1;
      char both[2 * dashed_chars + 1];
      char *end = put_dashed_lvm_uuid(both, raw);
      *end++ = '/';
      end = put_dashed_lvm_uuid(end, raw + lvm_uuid_chars);
      name = joined("lvmid/", both, (size_t) (end - both));
    }
    break;
  case VESK_DM_ABSTRACTION_LUKS:
    if (has_prefix(uuid, luks_prefix)) {
      const char *id = uuid + sizeof luks_prefix - 1;
      const char *dash = std::strchr(id, '-');
      name = joined("cryptouuid/", id, dash ? (size_t) (dash - id) : std::strlen(id));
    }
    break;
  default:
    break;
  }
  vesk_free(uuid);
  return name;
}

char *vesk_util_get_vg_uuid(const char *path)
{
  char *uuid = get_dm_uuid(path);
  char *out = nullptr;
  if (has_prefix(uuid, lvm_prefix) &&
      std::strlen(uuid) >= sizeof lvm_prefix - 1 + lvm_uuid_chars) {
    char dashed[dashed_chars];
    put_dashed_lvm_uuid(dashed, uuid + sizeof lvm_prefix - 1);
    out = vesk_strndup(dashed, sizeof dashed);
  }
  vesk_free(uuid);
  return out;
}

void vesk_util_devmapper_cleanup(void)
{
  dm_lib_release();
}

}
