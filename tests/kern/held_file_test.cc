// An open file follows the bytes under it. A host program holds a file
// open while the image under it changes (rewritten on the host and the
// disk dropped, or the changed bytes written through vesk_disk_write):
// what the driver learnt at open (a place in an archive, an inode, a first
// cluster, the size) may now name other bytes, so the held file's reads
// fail, naming it, and never serve those bytes with status 0; nor does a
// read at the end it had answer that it ends there. A new open, and a fresh
// process, read the file as the image holds it now. Images made here by
// the format tools (tar, mke2fs and debugfs, mkfs.fat and mtools, lzop).
#include <gtest/gtest.h>

#include <vesk/bufio.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/host.h>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/run.h"
#include "hostdisk.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct file_closer {
  void operator()(vesk_file *f) const { vesk_file_close(f); }
};
using file_ptr = std::unique_ptr<vesk_file, file_closer>;

class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    char dir_template[] = "/tmp/vesk-held-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
    image = dir + "/w.img";
    std::filesystem::create_directory(dir + "/src");
  }
  void TearDown() override
  {
    delete_loopback();
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
    std::filesystem::remove_all(dir);
  }

  // Runs a shell command with IMG, DIR and SRC (the source tree) in it.
  int host(std::string command, const std::string &img)
  {
    for (const auto &[word, value] : {std::pair{"IMG", img}, std::pair{"SRC", dir + "/src"},
                                      std::pair{"DIR", dir}})
      for (size_t at; (at = command.find(word)) != std::string::npos;)
        command.replace(at, std::string(word).size(), value);
    return std::system(("(MTOOLS_SKIP_CHECK=1; export MTOOLS_SKIP_CHECK; " + command
                        + ") >/dev/null 2>&1")
                           .c_str());
  }
  void put(const std::string &rel, const std::string &text)
  {
    std::ofstream(dir + "/" + rel, std::ios::binary) << text;
  }
  static std::vector<char> bytes_of(const std::string &path)
  {
    std::vector<char> out(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary).read(out.data(), (std::streamsize) out.size());
    return out;
  }
  // Runs a script of the shell language in this process (the loopback).
  int run_here(const std::string &text)
  {
    vesk_errno = 0;
    int status = vesk_executor_run_text(nullptr, text.c_str());
    vesk_errno = 0;
    loopback_made = loopback_made || text.rfind("loopback ", 0) == 0;
    return status;
  }
  void delete_loopback()
  {
    if (loopback_made)
      run_here("loopback -d L");
    loopback_made = false;
  }
  // What a fresh process reads: the text, or "!" and the error.
  std::string fresh_process(const std::string &setup, const std::string &name)
  {
    int status;
    const std::string script = (setup.empty() ? "" : setup + "; ") + "cat " + name;
    std::string out = vesk_test_run(vesk_build_program("vesk-shell") + " -d hd0=" + image
                                        + " -c '" + script + "' 2>&1",
                                    &status);
    const std::string place = "-c 1:1: error: ";
    const size_t at = out.find(place);
    if (status != 0 && at != std::string::npos)
      return "!" + out.substr(at + place.size(), out.size() - at - place.size() - 1);
    return status == 0 ? out : "!status " + std::to_string(status) + ": " + out;
  }
  // The file read whole from its start, or "!" and the error.
  static std::string read_from_start(vesk_file *f)
  {
    vesk_errno = 0;
    vesk_file_seek(f, 0);
    std::string out;
    char buf[4096];
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, buf, sizeof buf)) > 0)
      out.append(buf, (size_t) n);
    return n < 0 || vesk_errno ? "!" + std::string(vesk_errmsg) : out;
  }
  // A read at the end the file had when it was opened, or "!" and the
  // error: what a program that polls a file for growth reads.
  static std::string read_at_end(vesk_file *f)
  {
    vesk_errno = 0;
    vesk_file_seek(f, vesk_file_size(f));
    char buf[64];
    const vesk_ssize_t n = vesk_file_read(f, buf, sizeof buf);
    if (n < 0 || vesk_errno)
      return "!" + std::string(vesk_errmsg);
    return std::string(buf, (size_t) n);
  }
  static std::string read_new(const std::string &name)
  {
    vesk_errno = 0;
    file_ptr f(vesk_file_open(name.c_str(), 0));
    return f ? read_from_start(f.get()) : "!" + std::string(vesk_errmsg);
  }
  // Writes through the disk the sectors in which `after` differs from
  // the image (`after` no longer than it; past its end, zeros).
  void write_changes(std::vector<char> after)
  {
    const std::vector<char> now = bytes_of(image);
    ASSERT_LE(after.size(), now.size());
    after.resize(now.size());
    vesk_disk *d = vesk_disk_open("hd0");
    ASSERT_NE(d, nullptr) << vesk_errmsg;
    size_t written = 0;
    for (size_t at = 0; at < now.size(); at += 512) {
      const size_t len = std::min<size_t>(512, now.size() - at);
      if (memcmp(&after[at], &now[at], len) == 0)
        continue;
      ASSERT_EQ(vesk_disk_write(d, at / 512, 0, len, &after[at]), 0) << vesk_errmsg;
      written++;
    }
    vesk_disk_close(d);
    EXPECT_GT(written, 0u);
  }

  std::string dir, image;
  bool loopback_made = false;
};

// A file held three ways: opened by name (through the filters), opened
// raw on a device held open (as a loopback holds its file), and opened by
// name behind a buffered reader.
struct held_files {
  vesk_device *device = nullptr;
  vesk_file *open = nullptr, *open_on = nullptr, *buffered = nullptr;

  explicit held_files(const std::string &name)
  {
    open = vesk_file_open(name.c_str(), 0);
    device = vesk_device_open(name.substr(1, name.find(')') - 1).c_str());
    open_on = device ? vesk_file_open_on(device, name.c_str()) : nullptr;
    buffered = vesk_buffile_open(name.c_str(), 0, 0);
  }
  ~held_files()
  {
    if (open)
      vesk_file_close(open);
    if (open_on)
      vesk_file_close_on(open_on);
    if (device)
      vesk_device_close(device);
    if (buffered)
      vesk_file_close(buffered);
  }
  std::vector<std::pair<const char *, vesk_file *>> each() const
  {
    return {{"opened", open}, {"opened on a device", open_on}, {"buffered", buffered}};
  }
};

TEST_F(HeldFile, ReadsFailOnceTheBytesUnderItChanged)
{
  std::string lines;
  for (int i = 0; lines.size() < 5000; i++)
    lines += "line " + std::to_string(i) + " of a file held open\n";
  put("src/a.txt", std::string(3000, 'a'));
  put("src/b.txt", "thirteen b's\n");
  put("src/c.txt", lines);
  put("src/e.txt", "");
  put("new.txt", "twenty-two bytes here\n");
  put("other.txt", std::string(1500, 'o'));
  put("lines.txt", lines);
  put("changed.txt", "changed lines\n" + lines);
  ASSERT_EQ(host("lzop -o SRC/g.lzo DIR/lines.txt && lzop -o DIR/changed.lzo DIR/changed.txt",
                 ""),
            0);
  const std::string ext4 = "mke2fs -q -F -t ext4 -d SRC IMG 4M";
  const std::string fat_on_loopback =
      "mkfs.fat -C DIR/inner.img 1024 && mcopy -i DIR/inner.img SRC/b.txt ::b.txt"
      " && tar -cf IMG -C DIR inner.img";
  struct {
    const char *what;
    std::string make, change;  // shell commands on IMG
    std::string setup;         // commands of the shell language first
    std::string name;          // of the held file
    std::string before, after;
  } rows[] = {
      {"a tar member that moved", "tar -cf IMG -C SRC a.txt b.txt c.txt",
       "tar --delete -f IMG a.txt", "", "(hd0)/c.txt", lines, lines},
      {"an ext4 file replaced by another", ext4,
       "debugfs -w -R 'rm /b.txt' IMG && debugfs -w -R 'write DIR/new.txt b.txt' IMG", "",
       "(hd0)/b.txt", "thirteen b's\n", "twenty-two bytes here\n"},
      // Read at its end from the start: the size it had is no answer.
      {"an empty ext4 file that gained bytes", ext4,
       "debugfs -w -R 'rm /e.txt' IMG && debugfs -w -R 'write DIR/new.txt e.txt' IMG", "",
       "(hd0)/e.txt", "", "twenty-two bytes here\n"},
      {"an lzop file of ext4 replaced (decoded by its filter)", ext4,
       "debugfs -w -R 'rm /g.lzo' IMG && debugfs -w -R 'write DIR/changed.lzo g.lzo' IMG", "",
       "(hd0)/g.lzo", lines, "changed lines\n" + lines},
      // The file deleted, its cluster given to another file, the file made
      // again elsewhere; the loopback opens its own file again.
      {"a FAT file on a loopback whose image changed", fat_on_loopback,
       "mdel -i DIR/inner.img ::b.txt && mcopy -i DIR/inner.img DIR/other.txt ::other.txt"
       " && mcopy -i DIR/inner.img DIR/new.txt ::b.txt && tar -cf IMG -C DIR inner.img",
       "loopback L (hd0)/inner.img", "(L)/b.txt", "thirteen b's\n", "twenty-two bytes here\n"},
  };
  for (const auto &r : rows) {
    for (bool on_host : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (on_host ? ", rewritten on the host" : ", written"));
      std::filesystem::remove(dir + "/inner.img");
      std::filesystem::remove(image);
      ASSERT_EQ(host(r.make, image), 0);
      ASSERT_EQ(vesk_hostdisk_attach("hd0", image.c_str(), 1), 0) << vesk_errmsg;
      if (!r.setup.empty()) {
        ASSERT_EQ(run_here(r.setup), 0);
      }
      {
        held_files held(r.name);
        for (auto [how, file] : held.each()) {
          SCOPED_TRACE(how);
          ASSERT_NE(file, nullptr) << vesk_errmsg;
          const std::string before = read_from_start(file);
          EXPECT_NE(before[0], '!') << before;
          if (file == held.open || file == held.buffered) {
            EXPECT_EQ(before, r.before);
          }
        }

        if (on_host) {
          ASSERT_EQ(host(r.change, image), 0);
          vesk_disk *d = vesk_disk_open("hd0");
          ASSERT_NE(d, nullptr);
          vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, d->id);
          vesk_disk_close(d);
        } else {
          const std::string copy = dir + "/after.img";
          std::filesystem::copy_file(image, copy,
                                     std::filesystem::copy_options::overwrite_existing);
          ASSERT_EQ(host(r.change, copy), 0);
          write_changes(bytes_of(copy));
        }
        for (auto [how, file] : held.each()) {
          SCOPED_TRACE(how);
          const std::string changed = "!file `" + r.name + "' changed under the open handle";
          for (int again = 0; again < 2; again++) {
            EXPECT_EQ(read_from_start(file), changed);
            EXPECT_EQ(vesk_errno, vesk_err_file_read);
          }
          EXPECT_EQ(read_at_end(file), changed);
        }
      }
      EXPECT_EQ(read_new(r.name), r.after);
      // One fresh process a row: the round that writes through the disk
      // puts in the image the bytes the tools wrote in the other.
      if (on_host) {
        EXPECT_EQ(fresh_process(r.setup, r.name), r.after);
      }
      delete_loopback();
      vesk_hostdisk_detach_all();
    }
  }
}

// The holder itself writes through the disk, over the file's own bytes or
// elsewhere on the disk: the file layer cannot tell a write to the file's
// data from one to what locates it, so the open file fails either way,
// and a new open reads what was written. A write to another disk is no
// change under it. A block list names sectors and learns nothing from
// their bytes: the same open block list reads what was written there.
TEST_F(HeldFile, WritesOfItsHolder)
{
  put("src/b.txt", std::string(4096, 'b'));
  ASSERT_EQ(host("mke2fs -q -F -t ext4 -b 1024 -d SRC IMG 4M && cp IMG DIR/copy.img", image), 0);
  ASSERT_EQ(vesk_hostdisk_attach("hd0", image.c_str(), 1), 0) << vesk_errmsg;
  ASSERT_EQ(vesk_hostdisk_attach("hd1", (dir + "/copy.img").c_str(), 1), 0) << vesk_errmsg;
  const uint64_t last = std::filesystem::file_size(image) / 512 - 1;
  for (bool own_bytes : {true, false}) {
    SCOPED_TRACE(own_bytes ? "over its own bytes" : "elsewhere");
    file_ptr held(vesk_file_open("(hd0)/b.txt", 0));
    ASSERT_TRUE(held) << vesk_errmsg;
    // The sectors its reads reach.
    std::set<uint64_t> sectors;
    held->read_notify = [](vesk_disk_addr_t sector, unsigned, unsigned, void *data) {
      static_cast<std::set<uint64_t> *>(data)->insert(sector);
    };
    held->read_notify_data = &sectors;
    const std::string before = read_from_start(held.get());
    held->read_notify = nullptr;
    ASSERT_EQ(before.size(), 4096u);
    ASSERT_FALSE(sectors.empty());
    const uint64_t first = *sectors.begin();
    const std::string block_list = "(hd0)" + std::to_string(first) + "+1";
    file_ptr listed(vesk_file_open(block_list.c_str(), 0));
    ASSERT_TRUE(listed) << vesk_errmsg;
    EXPECT_EQ(read_from_start(listed.get()), before.substr(0, 512));

    const std::string text(512, own_bytes ? 'W' : 'E');
    vesk_disk *other = vesk_disk_open("hd1");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(vesk_disk_write(other, first, 0, 512, text.data()), 0) << vesk_errmsg;
    vesk_disk_close(other);
    EXPECT_EQ(read_from_start(held.get()), before);
    vesk_disk *d = vesk_disk_open("hd0");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(vesk_disk_write(d, own_bytes ? first : last, 0, 512, text.data()), 0)
        << vesk_errmsg;
    vesk_disk_close(d);
    EXPECT_EQ(read_from_start(held.get()),
              "!file `(hd0)/b.txt' changed under the open handle");
    const std::string now = own_bytes ? text + before.substr(512) : before;
    EXPECT_EQ(read_new("(hd0)/b.txt"), now);
    EXPECT_EQ(fresh_process("", "(hd0)/b.txt"), now);
    EXPECT_EQ(read_from_start(listed.get()), now.substr(0, 512));
  }
}

}  // namespace
