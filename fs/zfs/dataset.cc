// Datasets and paths: a path names a dataset of the pool (through the DSL
// directory tree of the MOS), maybe one of its snapshots, and a file in it
// (through directory ZAPs, following symbolic links). The dataset's keys
// are loaded here when the encryption module is present.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"
#include "zfs.h"

namespace vesk::zfs {
namespace {

// DSL directory and dataset bonus fields.
constexpr size_t dd_head_dataset = 8;
constexpr size_t dd_child_dir_zap = 32;
constexpr size_t dd_props_zap = 80;
// Read only when vesk_zfs_load_key is present. A bonus too short to hold it counts as no keychain.
constexpr size_t dd_keychain = 152;
constexpr size_t ds_snapnames_zap = 32;
constexpr size_t ds_bp = 128;

// Directory entries keep the object number in their low 48 bits.
constexpr uint64_t dirent_obj_mask = (1ull << 48) - 1;
// zfs_path_walk refuses a master node whose VERSION is above this.
constexpr uint64_t max_zpl_version = 5;
// Redirections in one walk, as the shared path walk allows.
constexpr int max_links = 8;

// Frees its string on every return path. Setting p to nullptr hands ownership on, as the symlink
// splice in zfs_path_walk does.
struct text_owner {
  char *p = nullptr;
  ~text_owner() { vesk_free(p); }
};

// A walk's chain of directories, the root at the bottom.
struct chain {
  zfs_object *items = nullptr;
  size_t count = 0, room = 0;
  ~chain() { vesk_free(items); }
  // On a failed realloc, items and count stay as they were and vesk_errno is returned. Room grows
  // 8, 16, 32 and so on.
  int push(const zfs_object &o)
  {
    if (count == room) {
      size_t more = room ? 2 * room : 8;
      auto *grown = (zfs_object *) vesk_realloc(items, more * sizeof(zfs_object));
      if (!grown)
        return vesk_errno;
      items = grown;
      room = more;
    }
    items[count++] = o;
    return vesk_err_success;
  }
  // Needs count above 0. zfs_path_walk never pops below the root, so the chain always keeps one
  // entry there.
  zfs_object &top() { return items[count - 1]; }
};

// First pass over the keychain ZAP: it only counts entries, so the key array can be sized before
// it is filled.
int count_key(const void *, size_t, const void *, size_t, size_t, void *data)
{
  ++*(size_t *) data;
  return 0;
}

// next is the slot to fill next in ring, which holds count entries. The fill stops at count even
// if the second pass sees more entries than the first.
struct key_fill {
  zfs_key_entry *ring;
  size_t count;
  size_t next;
  uint64_t salt;
};

// Skips an entry (returns 0 to go on) when its name or element size is not 1 or its value is under
// 8 bytes. Returns 1 to stop once all slots are full. txg is read big-endian from the name, algo
// little-endian from the value's first 8 bytes.
int fill_key(const void *name, size_t namelen, const void *value, size_t nvalues, size_t intsize,
             void *data)
{
  auto *kf = (key_fill *) data;
  if (namelen != 1) {
    vesk_dprintf(debug_class, "Unexpected key index size %lu\n", (unsigned long) namelen);
    return 0;
  }
  if (intsize != 1) {
    vesk_dprintf(debug_class, "Unexpected key element size %lu\n", (unsigned long) intsize);
    return 0;
  }
  // The algorithm word leads the stored key.
  if (nvalues < 8) {
    vesk_dprintf(debug_class, "Unexpected key size %lu\n", (unsigned long) nvalues);
    return 0;
  }
  if (kf->next >= kf->count)
    return 1;
  zfs_key_entry &e = kf->ring[kf->next++];
  e.txg = vesk_be64(name);
  e.algo = vesk_le64(value);
  e.cipher = vesk_zfs_load_key(value, nvalues, kf->salt, e.algo);
  return 0;
}

// Takes the salt from the directory's props ZAP, with a missing salt meaning 0. It then counts the
// keychain entries, allocates, and fills. The array comes from calloc, so slots the fill skips
// stay zero, while nkeys still says count.
int load_keys(const zfs_object *dir, uint64_t keychain, zfs_dataset_view *view, zfs_pool *pool)
{
  uint64_t props;
  int err = bonus_u64(dir, dd_props_zap, &props);
  zfs_object obj;
  if (!err)
    err = zfs_object_get(&pool->mos, props, ot_dsl_props, &obj, pool);
  uint64_t salt = 0;
  if (!err) {
    err = zfs_zap_lookup(&obj, "salt", &salt, pool, 0);
    if (err == vesk_err_not_found) {
      salt = 0;
      vesk_errno = vesk_err_success;
      err = vesk_err_success;
    }
  }
  if (err) {
    vesk_dprintf(debug_class, "failed here\n");
    return err;
  }
  err = zfs_object_get(&pool->mos, keychain, ot_keychain, &obj, pool);
  if (err)
    return err;
  size_t count = 0;
  // The iterator's return value is not used; whether it failed is read from vesk_errno.
  zfs_zap_iterate(&obj, 8, count_key, &count, pool);
  if (vesk_errno)
    return vesk_errno;
  // With no keys, nothing is allocated and view->keys is left untouched.
  if (!count)
    return vesk_err_success;
  view->keys = (zfs_key_entry *) vesk_calloc(count, sizeof(zfs_key_entry));
  if (!view->keys)
    return vesk_errno;
  view->nkeys = count;
  key_fill kf{view->keys, count, 0, salt};
  zfs_zap_iterate(&obj, 8, fill_key, &kf, pool);
  return vesk_errno;
}

}  // namespace

// Reads a 64-bit field at offset in the object's bonus, in the object's byte order. The bonus must
// reach offset+8: dd_props_zap (80) needs at least 88 bytes.
int bonus_u64(const zfs_object *o, size_t offset, uint64_t *value)
{
  *value = 0;  // set on every path: a failure leaves no stale number behind
  const uint8_t *bonus;
  size_t len;
  int err = dnode_bonus_area(o, &bonus, &len);
  if (err)
    return err;
  if (len < offset + 8)
    return vesk_corrupt("bonus of %llu bytes of type %u has no field at %llu",
                        (unsigned long long) len, (unsigned) o->dnode[dn_bonustype],
                        (unsigned long long) offset);
  *value = get64(bonus + offset, o->little);
  return vesk_err_success;
}

// Reads the objset through the block pointer at ds_bp in the dataset bonus, which must span
// 128+bp_size bytes. It rejects results under 1024 bytes and then replaces obj's dnode with the
// first dnode_size bytes read. From then on obj takes its byte order from that block pointer.
int zfs_objset_open(zfs_object *obj, zfs_pool *pool)
{
  const uint8_t *bonus;
  size_t len;
  int err = dnode_bonus_area(obj, &bonus, &len);
  if (err)
    return err;
  if (len < ds_bp + bp_size)
    return vesk_corrupt("dataset bonus of %llu bytes has no block pointer at %llu",
                        (unsigned long long) len, (unsigned long long) ds_bp);
  uint8_t *osp = nullptr;
  size_t size = 0;
  err = zio_read(bonus + ds_bp, obj->little, &osp, &size, pool);
  if (!err && size < 1024)
    err = vesk_corrupt("too small osp");
  if (err) {
    vesk_free(osp);
    return err;
  }
  // The byte order is taken from the bonus before the memcpy below overwrites obj->dnode, which
  // the bonus was read from.
  int little = bp_little(bonus + ds_bp, obj->little);
  vesk_memcpy(obj->dnode, osp, dnode_size);
  obj->little = little;
  vesk_free(osp);
  return vesk_err_success;
}

// Starts at root_dataset in MOS object 1, then looks each slash-separated name up in the current
// directory's child map. Runs of slashes are skipped, so "a//b/" walks "a" then "b", and an empty
// path yields the root dataset's directory.
int zfs_dataset_dir_find(const zfs_object *mos, const char *path, zfs_object *dir, zfs_pool *pool)
{
  zfs_object objdir;
  uint64_t obj;
  int err = zfs_object_get(mos, 1, ot_object_directory, &objdir, pool);
  if (!err)
    err = zfs_zap_lookup(&objdir, "root_dataset", &obj, pool, 0);
  if (!err)
    err = zfs_object_get(mos, obj, 0, dir, pool);
  if (err)
    return err;
  vesk_dprintf(debug_class, "alive\n");
  const char *p = path;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      return vesk_err_success;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    text_owner name;
    name.p = vesk_strndup(p, (size_t) (end - p));
    if (!name.p)
      return vesk_errno;
    uint64_t child_map;
    zfs_object map;
    err = bonus_u64(dir, dd_child_dir_zap, &child_map);
    if (!err)
      err = zfs_object_get(mos, child_map, ot_dsl_dir_child_map, &map, pool);
    if (!err)
      err = zfs_zap_lookup(&map, name.p, &obj, pool, 0);
    if (!err)
      err = zfs_object_get(mos, obj, 0, dir, pool);
    if (err)
      return err;
    vesk_dprintf(debug_class, "alive\n");
    p = end;
  }
}

// Walks from the ZPL ROOT object, keeping a stack of directories so ".." can pop. A symbolic link
// is replaced by its target spliced in front of the rest of the path. Example: at /a, "l/c" with l
// pointing to "x/y" becomes "x/y/c", resolved from a.
int zfs_path_walk(zfs_dataset_view *view, const char *path, zfs_object *result, zfs_pool *pool)
{
  zfs_object master, root;
  uint64_t version, root_obj;
  int err = zfs_object_get(&view->mdn, 1, ot_master_node, &master, pool);
  if (!err)
    err = zfs_zap_lookup(&master, "VERSION", &version, pool, 0);
  if (err)
    return err;
  if (version > max_zpl_version)
    return vesk_error(vesk_err_unsupported, "too new ZPL version");
  err = zfs_zap_lookup(&master, "casesensitivity", &view->case_insensitive, pool, 0);
  // A master node without casesensitivity means case-sensitive lookups.
  if (err == vesk_err_not_found) {
    view->case_insensitive = 0;
    vesk_errno = vesk_err_success;
  } else if (err) {
    return err;
  }
  err = zfs_zap_lookup(&master, "ROOT", &root_obj, pool, 0);
  if (!err)
    err = zfs_object_get(&view->mdn, root_obj, 0, &root, pool);
  if (err)
    return err;
  chain dirs;
  if (dirs.push(root))
    return vesk_errno;

  text_owner walk;
  walk.p = vesk_strdup(path);
  if (!walk.p)
    return vesk_errno;
  const char *p = walk.p;
  // The check below fails on the eighth link, so at most seven are followed in one walk.
  int links = 0;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      break;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    text_owner name;
    name.p = vesk_strndup(p, (size_t) (end - p));
    if (!name.p)
      return vesk_errno;
    p = end;
    if (vesk_strcmp(name.p, ".") == 0)
      continue;
    if (vesk_strcmp(name.p, "..") == 0) {
      // ".." at the root is an error, not the root again.
      if (dirs.count == 1)
        return vesk_error(vesk_err_not_found, "can't resolve ..");
      dirs.count--;
      continue;
    }
    // Checked only before a lookup, so the last name may be any type; so may a name that "." or
    // ".." follows.
    if (dnode_type(&dirs.top()) != ot_directory)
      return vesk_error(vesk_err_wrong_type, "not a directory");
    uint64_t value;
    zfs_object next;
    err = zfs_zap_lookup(&dirs.top(), name.p, &value, pool, view->case_insensitive != 0);
    // The high bits of a directory entry are not part of the object number and are masked off.
    if (!err)
      err = zfs_object_get(&view->mdn, value & dirent_obj_mask, 0, &next, pool);
    // The entry is pushed before the link check, because zpl_link_target reads the chain's top.
    if (err || (err = dirs.push(next)))
      return err;
    text_owner target;
    err = zpl_link_target(&dirs.top(), &view->sa, &view->mdn, pool, &target.p);
    if (err)
      return err;
    if (!target.p)
      continue;
    if (++links >= max_links)
      return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
    // Go on with the target, then what followed the link.
    text_owner rest;
    rest.p = vesk_xasprintf("%s%s", target.p, p);
    if (!rest.p)
      return vesk_errno;
    // An absolute target restarts at the root. A relative one drops the link itself and resolves
    // from the directory holding it.
    if (target.p[0] == '/')
      dirs.count = 1;
    else
      dirs.count--;
    // rest already copies what p pointed into, so the old buffer can be freed before p moves to
    // rest.
    vesk_free(walk.p);
    walk.p = rest.p;
    rest.p = nullptr;
    p = walk.p;
  }
  *result = dirs.top();
  return vesk_err_success;
}

// Splits "fs@snap/file" at the first '@' and the first slash after it. "pool/fs@s1/etc/x" gives
// fsname "pool/fs", snap "s1" and file "/etc/x", and "pool/fs@s1" gives file "/". Without '@',
// *is_dataset is 1 and *current is the DSL directory.
int zfs_dataset_open(const char *path, zfs_dataset_view *view, zfs_object *current,
                     int *is_dataset, zfs_pool *pool)
{
  const char *at = vesk_strchr(path, '@');
  text_owner fsname, snapname, filename;
  if (!at) {
    *is_dataset = 1;
    fsname.p = vesk_strdup(path);
  } else {
    *is_dataset = 0;
    fsname.p = vesk_strndup(path, (size_t) (at - path));
    const char *slash = vesk_strchr(at + 1, '/');
    snapname.p = slash ? vesk_strndup(at + 1, (size_t) (slash - at - 1)) : vesk_strdup(at + 1);
    filename.p = vesk_strdup(slash ? slash : "/");
    if (snapname.p && filename.p)
      vesk_dprintf(debug_class, "fsname = '%s' snapname='%s' filename = '%s'\n", fsname.p,
                   snapname.p, filename.p);
  }
  // Any failed copy returns vesk_errno.
  if (!fsname.p || (at && (!snapname.p || !filename.p)))
    return vesk_errno;

  // The view's SA table is dropped before the view is pointed at another dataset.
  sa_table_free(&view->sa);
  zfs_object dir;
  int err = zfs_dataset_dir_find(&pool->mos, fsname.p, &dir, pool);
  uint64_t head = 0;
  if (!err)
    err = bonus_u64(&dir, dd_head_dataset, &head);
  if (!err)
    err = zfs_object_get(&pool->mos, head, 0, &view->mdn, pool);
  if (err)
    return err;
  // Keys are loaded only when vesk_zfs_load_key is non-null.
  if (vesk_zfs_load_key) {
    const uint8_t *bonus;
    size_t len;
    uint64_t keychain = 0;
    if (dnode_bonus(&dir, &bonus, &len) && len >= dd_keychain + 8)
      keychain = get64(bonus + dd_keychain, dir.little);
    if (keychain && (err = load_keys(&dir, keychain, view, pool)))
      return err;
  }
  view->dsobj = head;
  // An empty snapshot name ("fs@/x") stays on the head dataset but still walks the file path.
  if (at && snapname.p[0]) {
    uint64_t snapmap, snapobj;
    zfs_object map;
    err = bonus_u64(&view->mdn, ds_snapnames_zap, &snapmap);
    if (!err)
      err = zfs_object_get(&pool->mos, snapmap, ot_dsl_ds_snap_map, &map, pool);
    if (!err)
      err = zfs_zap_lookup(&map, snapname.p, &snapobj, pool, 0);
    if (!err)
      err = zfs_object_get(&pool->mos, snapobj, ot_dsl_dataset, &view->mdn, pool);
    if (err)
      return err;
    view->dsobj = snapobj;
  }
  err = zfs_objset_open(&view->mdn, pool);
  if (err)
    return err;
  // The objset was opened above, but for a bare dataset the caller gets the DSL directory, not a
  // file object.
  if (*is_dataset) {
    *current = dir;
    return vesk_err_success;
  }
  return zfs_path_walk(view, filename.p, current, pool);
}

}  // namespace vesk::zfs
