// What the ZFS tests share beside image_test.h: a mount of the pool layer
// that is released on every way out.
#ifndef VESK_TESTS_FS_ZFS_TEST_H
#define VESK_TESTS_FS_ZFS_TEST_H

#include "../../fs/zfs/zfs.h"
#include "image_test.h"

#include <memory>

struct vesk_test_pool_closer {
  void operator()(vesk::zfs::zfs_pool *p) const { vesk::zfs::zfs_pool_unmount(p); }
};
using vesk_test_pool_ptr = std::unique_ptr<vesk::zfs::zfs_pool, vesk_test_pool_closer>;

#endif
