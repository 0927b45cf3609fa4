// The byte-order helpers on this host. The same checks run on a big-endian
// host (byteorder_be.c under qemu-aarch64_be) when the cross compiler and
// qemu are installed; see the test "byteorder.big-endian-host".
#include <gtest/gtest.h>

#include "byteorder_check.h"

TEST(Byteorder, KnownPatternThroughEveryHelper)
{
  EXPECT_EQ(vesk_byteorder_check(), 0);
}
