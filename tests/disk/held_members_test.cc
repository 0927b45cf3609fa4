// What a composite volume keeps once its members are found (md and LVM
// members made by the fixture scripts, on memory disks): each member's own
// disk, never another disk that shows the same metadata later; and when a
// member is found later, or metadata changes the group's geometry, nothing
// read before is served again: the volume reads as a fresh process reads
// the disks there are now.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>

#include "../fixtures/image.h"
#include "hostdisk.h"
#include "volume_sets.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

class HeldMembersTest : public VolumeSetTest {
 protected:
  // The whole volume, read in pieces of 4 KiB (through the sector cache,
  // which a stale block would be served from).
  static std::vector<char> read_volume(const std::string &name)
  {
    vesk_disk *d = vesk_disk_open(name.c_str());
    if (!d) {
      ADD_FAILURE() << name << ": " << vesk_errmsg;
      return {};
    }
    std::vector<char> out(vesk_disk_native_sectors(d) * 512);
    for (size_t at = 0; at < out.size(); at += 4096)
      if (vesk_disk_read(d, at / 512, 0, std::min<size_t>(4096, out.size() - at), &out[at]) != 0) {
        ADD_FAILURE() << name << " at " << at << ": " << vesk_errmsg;
        break;
      }
    vesk_disk_close(d);
    return out;
  }
};

TEST_F(HeldMembersTest, ADiskFoundLaterNeverTakesAHeldMembersPlace)
{
  struct {
    const char *what;
    std::string set;              // under tests/fixtures
    std::vector<unsigned> first;  // images there from the start
    unsigned copy;                // the image a disk found later copies
    size_t flip_from, flip_to;    // bytes of the copy inverted (its data)
    size_t cut;                   // bytes cut off its end
    size_t size_field;            // md 1.x used size set to 2048 sectors here, 0: none
    bool keeps;                   // the volume reads as before
  } cases[] = {
      {"a smaller copy of a member held (md 1.2 RAID1)", "mdraid/md12-raid1.md-manifest", {0, 1},
       0, 64 * 512, 4168 * 512 - 4096, 4096, 0, true},
      {"a smaller copy of the one PV held (LVM)", "lvm/lvm-linear-data.lvm-manifest", {0}, 0,
       1 << 20, (12 << 20) - 4096, 4096, 0, true},
      {"a missing member found later (md 0.90 RAID5)", "mdraid/md09-raid5.md-manifest", {0, 2}, 1,
       0, 512 << 10, 0, 0, false},
      // Member 2 is missing, so the far copies are read, and where they
      // lie follows the member size.
      {"a copy of a member held, its member size smaller (md 1.2 RAID10 far 2)",
       "mdraid/md12-raid10f2.md-manifest", {0, 1}, 0, 0, 0, 0, 4096 + 80, false},
  };
  int row = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const vesk_volume_set s =
        vesk_read_volume_set(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + c.set);
    std::vector<vesk_memdisk *> disks;
    auto add = [&](const std::vector<unsigned char> &image, const std::string &suffix) {
      const std::string name = "held" + std::to_string(row) + "_" + suffix;
      disks.push_back(vesk_memdisk_add(name.c_str(), image.data(), image.size()));
    };
    for (unsigned i : c.first)
      add(vesk_fixture_bytes(s.images[i]), std::to_string(i));
    if (c.keeps)
      expect_files(s, s.volume);
    const std::vector<char> before = read_volume(s.volume);
    ASSERT_FALSE(before.empty());

    std::vector<unsigned char> later = vesk_fixture_bytes(s.images[c.copy]);
    ASSERT_LE(c.flip_to, later.size());
    for (size_t i = c.flip_from; i < c.flip_to; i++)
      later[i] ^= 0xff;
    if (c.size_field)
      vesk_put_le64(&later[c.size_field], 2048);
    later.resize(later.size() - c.cut);
    add(later, "later");
    listed_volumes();  // a rescan, which finds the disk
    const std::vector<char> after = read_volume(s.volume);

    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    const std::vector<char> fresh = read_volume(s.volume);
    EXPECT_TRUE(after == fresh);
    if (c.keeps) {
      EXPECT_TRUE(after == before);
      expect_files(s, s.volume);
    } else {
      EXPECT_FALSE(after == before);
    }
    for (vesk_memdisk *d : disks)
      vesk_memdisk_remove(d);
    reset();
    row++;
  }
}

// What a group learnt from its members (their places, its layout) it
// serves only while they read as they did. Dropped with nothing changed,
// the group reads on; two members' bytes swapped in place and the disks
// dropped (a host program that rewrote its images), a handle held on the
// volume fails, naming the member and what it read there, and the next
// scan makes the group anew, which reads as a fresh process reads.
TEST_F(HeldMembersTest, MembersSwappedInPlaceMakeTheGroupAnew)
{
  struct {
    const char *what;
    std::string set;  // under tests/fixtures
    unsigned a, b;    // the members swapped
    std::string message;
  } cases[] = {
      {"md 1.2 RAID5", "mdraid/md12-raid5la.md-manifest", 0, 2,
       "diskfilter `md/r5': the md superblock on `swap0_0' changed since it was read"},
      {"NVIDIA RAID0", "mdraid/nv-raid0.nv-manifest", 0, 1,
       "diskfilter `md/nv': the NVIDIA RAID metadata on `swap1_0' changed since it was read"},
      {"LDM RAID5", "ldm/ldm-Raid5.ldm-manifest", 0, 1,
       "diskfilter `VeskDg0': the LDM metadata on `swap2_0' changed since it was read"},
  };
  int row = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const vesk_volume_set s =
        vesk_read_volume_set(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + c.set);
    std::vector<std::vector<unsigned char>> images;
    std::vector<vesk_memdisk *> disks;
    for (unsigned i = 0; i < s.images.size(); i++) {
      images.push_back(vesk_fixture_bytes(s.images[i]));
      const std::string name = "swap" + std::to_string(row) + "_" + std::to_string(i);
      disks.push_back(vesk_memdisk_add(name.c_str(), images[i].data(), images[i].size()));
    }
    auto drop_all = [&] {
      for (vesk_memdisk *d : disks)
        vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, d->id);
    };
    const std::vector<char> before = read_volume(s.volume);
    ASSERT_FALSE(before.empty());
    drop_all();
    EXPECT_TRUE(read_volume(s.volume) == before);

    vesk_disk *held = vesk_disk_open(s.volume.c_str());
    ASSERT_NE(held, nullptr) << vesk_errmsg;
    ASSERT_EQ(images[c.a].size(), images[c.b].size());
    vesk_memdisk_put(disks[c.a], 0, images[c.b].data(), images[c.b].size());
    vesk_memdisk_put(disks[c.b], 0, images[c.a].data(), images[c.a].size());
    drop_all();
    std::vector<char> all(before.size());
    for (int pass = 0; pass < 2; pass++) {
      EXPECT_NE(vesk_disk_read(held, 0, 0, all.size(), all.data()), 0);
      EXPECT_EQ(std::string(vesk_errmsg), c.message);
      vesk_errno = vesk_err_success;
      listed_volumes();  // a scan, which makes the group anew
    }
    vesk_disk_close(held);
    const std::vector<char> after = read_volume(s.volume);
    EXPECT_TRUE(after == before);
    expect_files(s, s.volume);

    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    EXPECT_TRUE(read_volume(s.volume) == after);
    for (vesk_memdisk *d : disks)
      vesk_memdisk_remove(d);
    reset();
    row++;
  }
}

// A dynamic disk group's volumes change with their private headers as they
// were: a commit of the configuration database moves its sequence numbers
// on every member. A handle held on a volume then fails, naming the
// member, and the next scan reads the database anew.
TEST_F(HeldMembersTest, AnLdmCommitMakesTheGroupAnew)
{
  const vesk_volume_set s = vesk_read_volume_set(std::string(VESK_SOURCE_DIR)
                                                 + "/tests/fixtures/ldm/ldm-Spanned.ldm-manifest");
  std::vector<std::vector<unsigned char>> images;
  std::vector<vesk_memdisk *> disks;
  for (unsigned i = 0; i < s.images.size(); i++) {
    images.push_back(vesk_fixture_bytes(s.images[i]));
    disks.push_back(
        vesk_memdisk_add(("commit" + std::to_string(i)).c_str(), images[i].data(), images[i].size()));
  }
  const std::vector<char> before = read_volume(s.volume);
  ASSERT_FALSE(before.empty());
  vesk_disk *held = vesk_disk_open(s.volume.c_str());
  ASSERT_NE(held, nullptr) << vesk_errmsg;
  for (unsigned i = 0; i < images.size(); i++) {
    std::vector<unsigned char> &image = images[i];
    size_t found = 0;
    for (size_t at = 0; at + 512 <= image.size(); at += 512)
      if (memcmp(&image[at], "VMDB", 4) == 0) {
        vesk_put_be64(&image[at + 117], vesk_be64(&image[at + 117]) + 1);
        vesk_memdisk_put(disks[i], at, &image[at], 512);
        found++;
      }
    ASSERT_EQ(found, 1u);
    vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, disks[i]->id);
  }
  std::vector<char> all(before.size());
  EXPECT_NE(vesk_disk_read(held, 0, 0, all.size(), all.data()), 0);
  EXPECT_EQ(std::string(vesk_errmsg),
            "diskfilter `VeskDg0': the LDM metadata on `commit0' changed since it was read");
  vesk_errno = vesk_err_success;
  vesk_disk_close(held);
  listed_volumes();
  EXPECT_TRUE(read_volume(s.volume) == before);
  expect_files(s, s.volume);
  for (vesk_memdisk *d : disks)
    vesk_memdisk_remove(d);
}

}  // namespace
