/*
 * Implements the dm_* calls used by the device-mapper lookups, answering from the scripted world
 * in fake_dm::state(), which is keyed by (major, minor). A task finds its node in dm_task_run, and
 * the getters then read that pointer. A tree copies the added device and its children into
 * dm_tree_node objects that it owns. Counters record creates, releases and frees so tests can
 * check that they match.
 */
#include "fake_devmapper.h"

#include <libdevmapper.h>

#include <cstring>
#include <memory>

namespace fake_dm {

world &state()
{
  static world w;
  return w;
}

void reset()
{
  // Assigning a fresh world clears nodes, majors and counters and turns both switches back on.
  // Task and tree pointers into the old nodes map then refer to nothing.
  state() = world{};
}

}  // namespace fake_dm

using fake_dm::state;

struct dm_task {
  int type;
  uint32_t major = 0, minor = 0;
  bool ran = false;
  const fake_dm::node *found = nullptr;
};

struct dm_tree_node {
  uint32_t major, minor;
  const fake_dm::node *data;
  struct dm_info info;
  std::vector<std::unique_ptr<dm_tree_node>> children;
};

struct dm_tree {
  std::unique_ptr<dm_tree_node> root;
};

extern "C" {

void dm_log_with_errno_init(dm_log_with_errno_fn) {}

struct dm_task *dm_task_create(int type)
{
  state().task_creates++;
  // Only version tasks can be made to fail, through version_task_works. They are counted even when
  // they fail, and task_creates counts every request.
  if (type == DM_DEVICE_VERSION) {
    state().version_tasks++;
    if (!state().version_task_works)
      return nullptr;
  }
  return new dm_task{type};
}

void dm_task_destroy(struct dm_task *dmt)
{
  state().tasks_destroyed++;
  delete dmt;
}

int dm_task_set_major_minor(struct dm_task *dmt, int major, int minor, int)
{
  dmt->major = (uint32_t) major;
  dmt->minor = (uint32_t) minor;
  return 1;
}

int dm_task_no_open_count(struct dm_task *) { return 1; }

int dm_task_run(struct dm_task *dmt)
{
  auto it = state().nodes.find({dmt->major, dmt->minor});
  if (it == state().nodes.end())
    return 0;
  // found points into the nodes map. Before a successful run, the getters answer as they would for
  // an unknown device.
  dmt->found = &it->second;
  dmt->ran = true;
  return 1;
}

const char *dm_task_get_uuid(const struct dm_task *dmt)
{
  return dmt->found ? dmt->found->uuid.c_str() : "";
}

void *dm_get_next_target(struct dm_task *dmt, void *, uint64_t *start, uint64_t *length,
                         char **target_type, char **params)
{
  *start = 0;
  *length = 0;
  *target_type = nullptr;
  *params = nullptr;
  if (dmt->found && !dmt->found->target_type.empty()) {
    *length = 1;
    *target_type = const_cast<char *>(dmt->found->target_type.c_str());
    *params = const_cast<char *>(dmt->found->params.c_str());
  }
  // Returning null as the next handle ends the caller's loop after this one target, whose length
  // is 1 when the node names a target type.
  return nullptr;
}

int dm_is_dm_major(uint32_t major)
{
  return state().dm_majors.count(major) ? 1 : 0;
}

void dm_lib_release(void)
{
  state().lib_releases++;
}

struct dm_tree *dm_tree_create(void)
{
  if (!state().tree_create_works)
    return nullptr;
  state().trees_created++;
  return new dm_tree;
}

void dm_tree_free(struct dm_tree *tree)
{
  state().trees_freed++;
  delete tree;
}

static std::unique_ptr<dm_tree_node> build_node(uint32_t major, uint32_t minor, int depth)
{
  auto n = std::make_unique<dm_tree_node>();
  n->major = major;
  n->minor = minor;
  auto it = state().nodes.find({major, minor});
  n->data = it == state().nodes.end() ? nullptr : &it->second;
  std::memset(&n->info, 0, sizeof n->info);
  n->info.exists = 1;
  n->info.major = major;
  n->info.minor = minor;
  // The depth limit of 8 stops a child list that leads back to an ancestor from recursing forever;
  // devices deeper than that are left out.
  if (n->data && depth < 8)
    for (auto [cmaj, cmin] : n->data->children)
      n->children.push_back(build_node(cmaj, cmin, depth + 1));
  return n;
}

int dm_tree_add_dev(struct dm_tree *tree, uint32_t major, uint32_t minor)
{
  if (!state().nodes.count({major, minor}))
    return 0;
  tree->root = build_node(major, minor, 0);
  return 1;
}

struct dm_tree_node *dm_tree_find_node(struct dm_tree *tree, uint32_t major, uint32_t minor)
{
  if (tree->root && tree->root->major == major && tree->root->minor == minor)
    return tree->root.get();
  return nullptr;
}

struct dm_tree_node *dm_tree_next_child(void **handle, const struct dm_tree_node *parent,
                                        uint32_t inverted)
{
  if (inverted)
    return nullptr;
  // The opaque handle holds the index of the next child and starts as null (0). With two children,
  // the calls return child 0, then child 1, then null. Inverted walks return nothing.
  size_t next = (size_t) (uintptr_t) *handle;
  if (next >= parent->children.size())
    return nullptr;
  *handle = (void *) (uintptr_t) (next + 1);
  return parent->children[next].get();
}

const char *dm_tree_node_get_uuid(const struct dm_tree_node *node)
{
  return node->data ? node->data->uuid.c_str() : "";
}

const struct dm_info *dm_tree_node_get_info(const struct dm_tree_node *node)
{
  return &node->info;
}

}
