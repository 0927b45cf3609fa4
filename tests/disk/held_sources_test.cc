// What a device holds across what a host program does to the images
// under it (kern/held_source.h): a loopback device the partition its file
// lies on, an encrypted volume its source and the header it was unlocked
// from, an md or LVM group its members and what they said of the group,
// and so does an open block list its partition.
// The test program is the host program: it attaches images, runs commands,
// detaches every image and attaches the same file again, or another file
// under the old name, or rewrites an image with a partition moved
// (sfdisk --move-data, which leaves the old bytes where they were), or
// swaps members' bytes, or formats another volume in place, and drops it.
// What a device reads afterwards equals what a fresh vesk-shell reads from
// the images as they are then; what it can no longer read fails with an
// error that names it and says why; and listing the devices fails for
// none of them, and names only what opens. Images are copies, in a
// directory of the row's own, of images that cryptsetup, lvm2, sfdisk and
// mkfs.fat made, and of md members that a generator wrote and mdadm
// --examine checked.
#include <gtest/gtest.h>

#include <vesk/cryptodisk.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/host.h>

#include "../fixtures/capture.h"
#include "../fixtures/fixture.h"
#include "../fixtures/run.h"
#include "hostdisk.h"
#include "unlock_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vesk_unlock_test;

// One row: steps in this process, and the fresh process's disks and
// commands, whose standard output equals what the reads after the change
// read. Steps (the first word says which):
//   host CMD            a shell command (making or changing images)
//   attach NAME PATH    attached read-only (once reads or commands ran: a
//                       change, as detach and drop are)
//   detach              every image detached (vesk_hostdisk_detach_all)
//   drop NAME           the disk dropped (the image rewritten behind it)
//   hold-disk NAME      the disk opened, and kept open across what follows
//   held-disk-fails MESSAGE
//                       a read through the held disk fails with MESSAGE
//   run LINE            a command line (cryptomount gets the row's input)
//   read PATH           the file reads; after a detach or drop, its text
//                       is compared with the fresh process's
//   fails PATH MESSAGE  opening or reading the file fails with MESSAGE
//   hold PATH           the file opened and held open (one a row); it reads
//   held                the held file reads again from its start; after a
//                       detach or drop, as read
//   held-fails MESSAGE  reading the held file from its start fails with
//                       MESSAGE
//   ls                  the device listing: no error, status 0
//   lists               as ls, and the disks and md volumes it lists are
//                       those a fresh process lists with the images
//                       attached now
// In every text $DIR is the row's directory, $FIX the fixture images, and
// (in this process) $c the encrypted volume the last cryptomount made.
struct held_row {
  const char *what;
  std::string input;  // passphrases
  std::vector<std::string> steps;
  std::vector<std::string> fresh_disks, fresh_script;
};

// An MBR disk whose partition 1 (sectors 2048 to 8191) is a FAT volume
// holding disk.img, an image of a GPT disk whose partition 1 holds
// hello.txt.
const std::string fat_disk = "cp $FIX/loopback/fat-outer.img $DIR/a.img";

// An image of 4 MiB whose partition 1 (from sector 2048) holds IMAGE.
std::string in_partition(const std::string &image, const std::string &out, unsigned sectors)
{
  return "truncate -s 4M " + out + " && echo start=2048,size=" + std::to_string(sectors) +
         ",type=83 | sfdisk -q " + out + " && dd if=" + image + " of=" + out +
         " bs=512 seek=2048 conv=notrunc status=none";
}
// Partition 1 moved to sector 8192 of an image grown to 8 MiB, its bytes
// copied forward (the old ones stay where they were), then TEXT changed
// to upper case where the partition lies now, so that reading the old
// place shows.
std::string moved(const std::string &img, const std::string &text = "")
{
  std::string cmd =
      "truncate -s 8M " + img + " && echo 8192, | sfdisk -q --move-data -N 1 " + img;
  if (!text.empty())
    cmd += " && /usr/bin/python3 -c \"import sys; f=open(sys.argv[1],'r+b'); d=f.read(); "
           "n=d[4194304:].replace(sys.argv[2].encode(),sys.argv[2].upper().encode()); "
           "f.seek(4194304); f.write(n)\" " + img + " '" + text + "'";
  return cmd;
}

const std::string luks_a = "$FIX/luks/luks1-cbc-essiv-sha1.img",
                  luks_b = "$FIX/luks/luks1-ecb-sha512.img";

// The bytes of two images in $DIR swapped in place (each file keeps its
// inode).
std::string swapped(const std::string &a, const std::string &b)
{
  return "cd $DIR && cp " + a + " swap.tmp && cp " + b + " " + a + " && cp swap.tmp " + b +
         " && rm swap.tmp";
}

const std::string md0_changed =
    "diskfilter `md/md0': the md superblock on `hd0' changed since it was read";

const held_row rows[] = {
    {"LUKS1, the same file attached again",
     "slot three\n",
     {"host cp " + luks_a + " $DIR/a.img", "attach hd0 $DIR/a.img", "run cryptomount (hd0)",
      "read ($c)/etc/hostname", "detach", "attach hd0 $DIR/a.img", "ls",
      "read ($c)/etc/hostname", "read ($c)/medium"},
     {"hd0=$DIR/a.img"},
     {"cryptomount (hd0)", "cat (crypto0)/etc/hostname", "cat (crypto0)/medium"}},
    {"LUKS1, another file under the same name",
     "slot three\n",
     {"host cp " + luks_a + " $DIR/a.img && cp " + luks_b + " $DIR/b.img",
      "attach hd0 $DIR/a.img", "run cryptomount (hd0)", "read ($c)/etc/hostname", "detach",
      "attach hd0 $DIR/b.img", "ls", "fails ($c)/medium cryptodisk `$c': disk `hd0' is detached",
      "run cryptomount (hd0)", "ls", "read ($c)/medium"},
     {"hd0=$DIR/b.img"},
     {"cryptomount (hd0)", "cat (crypto0)/medium"}},
    {"LUKS1 in a partition that moved",
     "slot three\n",
     {"host " + in_partition(luks_a, "$DIR/a.img", 2560), "attach hd0 $DIR/a.img",
      "run cryptomount (hd0,msdos1)", "read ($c)/etc/hostname", "host " + moved("$DIR/a.img"),
      "drop hd0",
      "fails ($c)/medium cryptodisk `$c': partition `msdos1' on disk `hd0' now lies at "
      "8192+2560, not 2048+2560",
      "ls", "run cryptomount (hd0,msdos1)", "read ($c)/medium"},
     {"hd0=$DIR/a.img"},
     {"cryptomount (hd0,msdos1)", "cat (crypto0)/medium"}},
    {"md RAID1, the same files attached again",
     "",
     {"host cp $FIX/mdraid/md12-raid1-m0.img $FIX/mdraid/md12-raid1-m1.img $DIR",
      "attach hd0 $DIR/md12-raid1-m0.img", "attach hd1 $DIR/md12-raid1-m1.img",
      "read (md/mirror)/readme", "detach", "attach hd0 $DIR/md12-raid1-m0.img",
      "attach hd1 $DIR/md12-raid1-m1.img", "lists", "read (md/mirror)/readme",
      "read (md/mirror)/etc/hostname"},
     {"hd0=$DIR/md12-raid1-m0.img", "hd1=$DIR/md12-raid1-m1.img"},
     {"cat (md/mirror)/readme", "cat (md/mirror)/etc/hostname"}},
    {"md RAID1, other files under the same names",
     "",
     {"host cp $FIX/mdraid/md12-raid1-m0.img $FIX/mdraid/md12-raid1-m1.img "
      "$FIX/mdraid/md09be-raid1-m0.img $FIX/mdraid/md09be-raid1-m1.img $DIR",
      "attach hd0 $DIR/md12-raid1-m0.img", "attach hd1 $DIR/md12-raid1-m1.img",
      "read (md/mirror)/readme", "detach", "attach hd0 $DIR/md09be-raid1-m0.img",
      "attach hd1 $DIR/md09be-raid1-m1.img", "lists",
      "fails (md/mirror)/readme diskfilter `md/mirror': disk `hd0' is detached",
      "read (md/md0)/etc/hostname"},
     {"hd0=$DIR/md09be-raid1-m0.img", "hd1=$DIR/md09be-raid1-m1.img"},
     {"cat (md/md0)/etc/hostname"}},
    {"md RAID1 whose members' partitions moved",
     "",
     {"host " + in_partition("$FIX/mdraid/md12-raid1-m0.img", "$DIR/a.img", 4168) + " && " +
          in_partition("$FIX/mdraid/md12-raid1-m1.img", "$DIR/b.img", 4168),
      "attach hd0 $DIR/a.img", "attach hd1 $DIR/b.img", "read (md/mirror)/readme",
      "host " + moved("$DIR/a.img", "inside an md array") + " && " +
          moved("$DIR/b.img", "inside an md array"),
      "drop hd0", "drop hd1", "lists", "read (md/mirror)/readme"},
     {"hd0=$DIR/a.img", "hd1=$DIR/b.img"},
     {"cat (md/mirror)/readme"}},
    {"LUKS1 replaced in place by another LUKS1 volume (another key, the same passphrase)",
     "slot three\n",
     {"host cp " + luks_a + " $DIR/a.img", "attach hd0 $DIR/a.img", "run cryptomount (hd0)",
      "read ($c)/etc/hostname", "hold-disk $c", "host cp " + luks_b + " $DIR/a.img", "drop hd0",
      "held-disk-fails cryptodisk `$c': the LUKS1 header on `hd0' changed since it was read",
      "fails ($c)/medium cryptodisk `$c': the LUKS1 header on `hd0' changed since it was read",
      "ls", "run cryptomount (hd0)", "read ($c)/medium"},
     {"hd0=$DIR/a.img"},
     {"cryptomount (hd0)", "cat (crypto0)/medium"}},
    {"LUKS1 detached, a copy attached under the same name, then cryptomount -a",
     "slot three\n",
     {"host cp " + luks_a + " $DIR/a.img && cp " + luks_a + " $DIR/b.img",
      "attach hd0 $DIR/a.img", "run cryptomount (hd0)", "read ($c)/etc/hostname", "detach",
      "attach hd0 $DIR/b.img", "run cryptomount -a", "lists", "read ($c)/medium"},
     {"hd0=$DIR/b.img"},
     {"cryptomount -a", "cat (crypto0)/medium"}},
    {"md RAID0 (0.90), its members' bytes swapped in place",
     "",
     {"host cp $FIX/mdraid/md09-raid0-m0.img $FIX/mdraid/md09-raid0-m1.img $DIR",
      "attach hd0 $DIR/md09-raid0-m0.img", "attach hd1 $DIR/md09-raid0-m1.img",
      "read (md/md0)/readme", "hold-disk md/md0", "host " + swapped("md09-raid0-m0.img", "md09-raid0-m1.img"),
      "drop hd0", "drop hd1", "held-disk-fails " + md0_changed, "lists", "held-disk-fails " + md0_changed,
      "read (md/md0)/readme", "read (md/md0)/big"},
     {"hd0=$DIR/md09-raid0-m0.img", "hd1=$DIR/md09-raid0-m1.img"},
     {"cat (md/md0)/readme", "cat (md/md0)/big"}},
    // Where the host keeps no birth time (ext2/ext3, vfat, ext4 with
    // 128-byte inodes), files made anew take the old inode numbers and are
    // the old files to it: the shape of files rewritten while detached.
    {"md RAID0 (0.90), its members made anew from swapped copies, no birth time to tell",
     "",
     {"host cp $FIX/mdraid/md09-raid0-m0.img $FIX/mdraid/md09-raid0-m1.img $DIR",
      "attach hd0 $DIR/md09-raid0-m0.img", "attach hd1 $DIR/md09-raid0-m1.img",
      "read (md/md0)/readme", "hold-disk md/md0", "detach",
      "host " + swapped("md09-raid0-m0.img", "md09-raid0-m1.img"),
      "attach hd0 $DIR/md09-raid0-m0.img", "attach hd1 $DIR/md09-raid0-m1.img", "lists",
      "held-disk-fails " + md0_changed, "read (md/md0)/readme", "read (md/md0)/big"},
     {"hd0=$DIR/md09-raid0-m0.img", "hd1=$DIR/md09-raid0-m1.img"},
     {"cat (md/md0)/readme", "cat (md/md0)/big"}},
    // New files, told apart from the old (another inode, or a birth time):
    // other disks, which the group never reads in its members' places; it
    // gives way to one made from them.
    {"md RAID0 (0.90), its members made anew from swapped copies, told apart",
     "",
     {"host cp $FIX/mdraid/md09-raid0-m0.img $FIX/mdraid/md09-raid0-m1.img $DIR",
      "attach hd0 $DIR/md09-raid0-m0.img", "attach hd1 $DIR/md09-raid0-m1.img",
      "read (md/md0)/readme", "hold-disk md/md0", "detach",
      "host cd $DIR && cp md09-raid0-m1.img a.new && cp md09-raid0-m0.img b.new && "
      "mv a.new md09-raid0-m0.img && mv b.new md09-raid0-m1.img",
      "attach hd0 $DIR/md09-raid0-m0.img", "attach hd1 $DIR/md09-raid0-m1.img", "lists",
      "held-disk-fails diskfilter `md/md0': disk `hd1' is detached", "read (md/md0)/readme",
      "read (md/md0)/big"},
     {"hd0=$DIR/md09-raid0-m0.img", "hd1=$DIR/md09-raid0-m1.img"},
     {"cat (md/md0)/readme", "cat (md/md0)/big"}},
    {"LVM striped over two PVs whose bytes were swapped in place",
     "",
     {"host cp $FIX/lvm/lvm-striped-pv0.img $FIX/lvm/lvm-striped-pv1.img "
      "$FIX/lvm/lvm-striped-pv2.img $DIR",
      "attach hd0 $DIR/lvm-striped-pv0.img", "attach hd1 $DIR/lvm-striped-pv1.img",
      "attach hd2 $DIR/lvm-striped-pv2.img", "read (lvm/vgstripe-narrow)/readme",
      "hold-disk lvm/vgstripe-narrow",
      "host " + swapped("lvm-striped-pv0.img", "lvm-striped-pv1.img"), "drop hd0", "drop hd1",
      "ls", "held-disk-fails diskfilter `vgstripe': the LVM metadata on `hd0' changed since it was read",
      "read (lvm/vgstripe-narrow)/readme", "read (lvm/vgstripe-wide)/readme"},
     {"hd0=$DIR/lvm-striped-pv0.img", "hd1=$DIR/lvm-striped-pv1.img",
      "hd2=$DIR/lvm-striped-pv2.img"},
     {"cat (lvm/vgstripe-narrow)/readme", "cat (lvm/vgstripe-wide)/readme"}},
    // A listing names only what opens, every time; the open says why not.
    {"md RAID0 (0.90) with one of its two members, the other attached later",
     "",
     {"host cp $FIX/mdraid/md09-raid0-m0.img $FIX/mdraid/md09-raid0-m1.img $DIR",
      "attach hd0 $DIR/md09-raid0-m0.img", "lists", "lists",
      "fails (md/md0)/readme diskfilter `md/md0' has too few members: member 1 not found",
      "lists", "attach hd1 $DIR/md09-raid0-m1.img", "lists", "read (md/md0)/readme"},
     {"hd0=$DIR/md09-raid0-m0.img", "hd1=$DIR/md09-raid0-m1.img"},
     {"cat (md/md0)/readme"}},
    {"md RAID5 (0.90) with one of its three members, a second attached later",
     "",
     {"host cp $FIX/mdraid/md09-raid5-m0.img $FIX/mdraid/md09-raid5-m2.img $DIR",
      "attach hd0 $DIR/md09-raid5-m2.img", "lists", "lists",
      "fails (md/md3)/readme diskfilter `md/md3' has too few members: members 0, 1 not found",
      "attach hd1 $DIR/md09-raid5-m0.img", "lists", "read (md/md3)/readme"},
     {"hd0=$DIR/md09-raid5-m2.img", "hd1=$DIR/md09-raid5-m0.img"},
     {"cat (md/md3)/readme"}},
    {"a loopback device, the same file attached again",
     "",
     {"host " + fat_disk, "attach hd0 $DIR/a.img", "run loopback L (hd0,msdos1)/disk.img",
      "read (L,gpt1)/hello.txt", "detach", "attach hd0 $DIR/a.img", "ls",
      "read (L,gpt1)/hello.txt"},
     {"hd0=$DIR/a.img"},
     {"loopback L (hd0,msdos1)/disk.img", "cat (L,gpt1)/hello.txt"}},
    {"a loopback device, another file under the same name",
     "",
     {"host " + fat_disk + " && cp $FIX/loopback/ext4-outer.img $DIR/b.img",
      "attach hd0 $DIR/a.img", "run loopback L (hd0,msdos1)/disk.img",
      "read (L,gpt1)/hello.txt", "detach", "attach hd0 $DIR/b.img", "ls",
      "fails (L,gpt1)/hello.txt loopback `L': disk `hd0' is detached",
      "run loopback L2 (hd0)/disk.img", "read (L2,gpt1)/hello.txt"},
     {"hd0=$DIR/b.img"},
     {"loopback L (hd0)/disk.img", "cat (L,gpt1)/hello.txt"}},
    {"a loopback device over a partition that moved",
     "",
     {"host " + fat_disk, "attach hd0 $DIR/a.img", "run loopback L (hd0,msdos1)/disk.img",
      "read (L,gpt1)/hello.txt", "host " + moved("$DIR/a.img", "Hello from a disk"),
      "drop hd0",
      "fails (L,gpt1)/hello.txt loopback `L': partition `msdos1' on disk `hd0' now lies at "
      "8192+6144, not 2048+6144",
      "ls", "run loopback L2 (hd0,msdos1)/disk.img", "read (L2,gpt1)/hello.txt"},
     {"hd0=$DIR/a.img"},
     {"loopback L (hd0,msdos1)/disk.img", "cat (L,gpt1)/hello.txt"}},
    // A block list learns nothing from the bytes it names, but its
    // device's handle learnt where the partition lies. Sector 120 of the
    // partition holds hello.txt's text, changed where the partition lies
    // after the move; moved back, the bytes moved back are those there.
    {"a block list held open on a partition that moved, and back",
     "",
     {"host " + fat_disk, "attach hd0 $DIR/a.img", "hold (hd0,msdos1)120+1",
      "host " + moved("$DIR/a.img", "Hello from a disk"), "drop hd0",
      "held-fails file `(hd0,msdos1)120+1': partition `msdos1' on disk `hd0' now lies at "
      "8192+6144, not 2048+6144",
      "read (hd0,msdos1)120+1", "host echo 2048, | sfdisk -q --move-data -N 1 $DIR/a.img",
      "drop hd0", "held"},
     {"hd0=$DIR/a.img"},
     {"cat (hd0,msdos1)120+1", "cat (hd0,msdos1)120+1"}},
};

std::string expand(std::string text, const std::string &dir, const std::string &crypto)
{
  const std::pair<std::string, std::string> words[] = {
      {"$DIR", dir}, {"$FIX", std::string(VESK_BINARY_DIR) + "/fixtures"}, {"$c", crypto}};
  for (const auto &[word, value] : words)
    for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += value.size())
      text.replace(at, word.size(), value);
  return text;
}

std::vector<std::string> crypto_volumes()
{
  std::vector<std::string> names;
  for (vesk_disk_dev *d = vesk_disk_dev_list; d; d = d->next)
    if (d->id == VESK_DISK_DEVICE_CRYPTODISK_ID)
      d->iterate(
          [](const char *name, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(name);
            return 0;
          },
          &names, VESK_DISK_PULL_NONE);
  return names;
}

// What vesk-shell prints on standard output, with `input` on standard
// input; *status gets its exit status.
std::string fresh_shell(const std::vector<std::string> &disks,
                        const std::vector<std::string> &script, const std::string &input,
                        const std::string &dir, int *status)
{
  std::ofstream(dir + "/input") << input;
  std::string cmd = vesk_build_program("vesk-shell");
  for (const std::string &d : disks)
    cmd += " -d '" + expand(d, dir, "") + "'";
  for (const std::string &line : script)
    cmd += " -c '" + line + "'";
  cmd += " <'" + dir + "/input' 2>/dev/null";
  const std::string out = vesk_test_run(cmd, status);
  *status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
  return out;
}

// The disks and md volumes that a listing names, sorted (other devices
// stay in this process from other tests).
std::vector<std::string> listed_disks(const std::string &listing)
{
  std::istringstream in(listing);
  std::vector<std::string> names;
  for (std::string word; in >> word;)
    if (word.rfind("(hd", 0) == 0 || word.rfind("(md", 0) == 0)
      names.push_back(word);
  std::sort(names.begin(), names.end());
  return names;
}

// The file read from its start; *ok false, and the error, when it fails.
std::string read_again(vesk_file *f, bool *ok)
{
  vesk_file_seek(f, 0);
  std::string out;
  std::vector<char> buf(3001);
  vesk_ssize_t r;
  while ((r = vesk_file_read(f, buf.data(), buf.size())) > 0)
    out.append(buf.data(), (size_t) r);
  *ok = r == 0;
  return *ok ? out : vesk_errmsg;
}

struct file_closer {
  void operator()(vesk_file *f) const { vesk_file_close(f); }
};

TEST(HeldSources, FollowWhatAHostProgramDoes)
{
  start_unlocking();
  for (const held_row &row : rows) {
    SCOPED_TRACE(row.what);
    char dir_template[] = "/tmp/vesk-held-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    struct removed_at_end {
      std::string dir;
      ~removed_at_end() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    std::string crypto, got;
    bool changed = false, worked = false;
    std::vector<std::string> attached;  // NAME=PATH
    vesk_disk *held_disk = nullptr;
    std::unique_ptr<vesk_file, file_closer> held;
    for (const std::string &step : row.steps) {
      SCOPED_TRACE(step);
      std::istringstream words(expand(step, dir, crypto));
      std::string kind, rest;
      words >> kind;
      std::getline(words >> std::ws, rest);
      vesk_errno = vesk_err_success;
      if (kind == "host") {
        ASSERT_EQ(std::system(("(" + rest + ") >/dev/null 2>&1").c_str()), 0) << rest;
      } else if (kind == "attach") {
        const std::string name = rest.substr(0, rest.find(' '));
        ASSERT_EQ(vesk_hostdisk_attach(name.c_str(), rest.substr(name.size() + 1).c_str()), 0)
            << vesk_errmsg;
        changed = changed || worked;
        std::erase_if(attached, [&](const std::string &d) { return d.rfind(name + "=", 0) == 0; });
        attached.push_back(name + "=" + rest.substr(name.size() + 1));
      } else if (kind == "hold-disk") {
        ASSERT_EQ(held_disk, nullptr);
        held_disk = vesk_disk_open(rest.c_str());
        ASSERT_NE(held_disk, nullptr) << vesk_errmsg;
        char sector[512];
        EXPECT_EQ(vesk_disk_read(held_disk, 0, 0, sizeof sector, sector), 0) << vesk_errmsg;
      } else if (kind == "held-disk-fails") {
        ASSERT_NE(held_disk, nullptr);
        // Past what the sector cache may keep of the first reads.
        std::vector<char> all(vesk_disk_native_sectors(held_disk) * 512);
        EXPECT_NE(vesk_disk_read(held_disk, 0, 0, all.size(), all.data()), 0);
        EXPECT_EQ(std::string(vesk_errmsg), rest);
      } else if (kind == "detach") {
        vesk_hostdisk_detach_all();
        changed = true;
        attached.clear();
      } else if (kind == "drop") {
        vesk_disk *disk = vesk_disk_open(rest.c_str());
        ASSERT_NE(disk, nullptr) << vesk_errmsg;
        vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, disk->id);
        vesk_disk_close(disk);
        changed = true;
      } else if (kind == "run" || kind == "ls" || kind == "lists") {
        worked = true;
        const std::vector<std::string> before = crypto_volumes();
        if (rest.rfind("cryptomount", 0) == 0)
          feed_stdin(row.input);
        vesk_console_capture console;
        testing::internal::CaptureStderr();
        const int status = vesk_executor_run_text("held", kind == "run" ? rest.c_str() : "ls");
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");
        if (kind == "lists") {
          int fresh_status;
          EXPECT_EQ(listed_disks(console.take()),
                    listed_disks(fresh_shell(attached, {"ls"}, "", dir, &fresh_status)));
        }
        for (const std::string &name : crypto_volumes())
          if (std::find(before.begin(), before.end(), name) == before.end())
            crypto = name;
      } else if (kind == "read") {
        worked = true;
        bool ok;
        const std::string text = read_file(rest, &ok);
        EXPECT_TRUE(ok) << text;
        if (changed)
          got += text;
      } else if (kind == "hold" || kind == "held") {
        worked = true;
        if (kind == "hold") {
          held.reset(vesk_file_open(rest.c_str(), 0));
          ASSERT_TRUE(held) << vesk_errmsg;
        }
        ASSERT_TRUE(held);
        bool ok;
        const std::string text = read_again(held.get(), &ok);
        EXPECT_TRUE(ok) << text;
        if (changed)
          got += text;
      } else if (kind == "held-fails") {
        ASSERT_TRUE(held);
        bool ok;
        const std::string text = read_again(held.get(), &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, rest);
      } else if (kind == "fails") {
        const std::string path = rest.substr(0, rest.find(' '));
        bool ok;
        const std::string text = read_file(path, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, rest.substr(path.size() + 1));
        worked = true;
      } else {
        FAIL() << "no such step";
      }
    }
    if (held_disk)
      vesk_disk_close(held_disk);
    int status;
    const std::string want = fresh_shell(row.fresh_disks, row.fresh_script, row.input, dir, &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << got.substr(0, 200) << "\nagainst\n" << want.substr(0, 200);
    for (const char *name : {"L", "L2"}) {
      std::vector<std::string> words = {"loopback", "-d", name};
      run(words);
    }
    held.reset();
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    vesk_hostdisk_detach_all();
    vesk_errno = vesk_err_success;
  }
}

}  // namespace
