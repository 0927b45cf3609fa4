// Shared by the suites that unlock encrypted fixture images through
// cryptomount: passphrase input, console capture, memory disks holding the
// image bytes, the volume a disk unlocked into, and the check that an
// unlocked payload reads as its manifest says.
#ifndef VESK_TESTS_DISK_UNLOCK_HELPERS_H
#define VESK_TESTS_DISK_UNLOCK_HELPERS_H

#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/crypto.h>
#include <vesk/cryptodisk.h>
#include <vesk/cryptomount.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/util.h>

#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "hostdisk.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk_unlock_test {

// The ciphers, digests and modules, started once per process.
inline void start_unlocking()
{
  // The digests and ciphers every time: a test may have taken them away.
  vesk_gcry_init_all();
  static bool started;
  if (!started) {
    vesk_test_start_modules();
    started = true;
  }
  vesk_errno = vesk_err_success;
}

// Standard input for the passphrase prompt.
inline void feed_stdin(const std::string &text)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t) text.size());
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  __fpurge(stdin);
  clearerr(stdin);
}

inline std::string *capture_target;
inline void capture_put(const char *text)
{
  capture_target->append(text);
}

// Console output (prompts, "Slot opened", debug lines) while it lives.
struct console_capture {
  std::string text;
  void (*saved)(const char *);
  explicit console_capture(const char *debug = nullptr) : saved(vesk_xputs)
  {
    capture_target = &text;
    vesk_xputs = capture_put;
    if (debug)
      vesk_env_set("debug", debug);
  }
  ~console_capture()
  {
    vesk_env_unset("debug");
    vesk_xputs = saved;
    capture_target = nullptr;
  }
};

// Runs a registered command on the words (changed in place, as the
// command may change them).
inline int run(std::vector<std::string> &words)
{
  vesk_command *cmd = vesk_command_find(words[0].c_str());
  if (!cmd)
    return -1;
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); i++)
    argv.push_back(words[i].data());
  argv.push_back(nullptr);
  vesk_errno = vesk_err_success;
  return cmd->func(cmd, (int) words.size() - 1, argv.data());
}

inline int cryptomount(std::vector<std::string> args, const std::string &input)
{
  feed_stdin(input);
  args.insert(args.begin(), "cryptomount");
  return run(args);
}

// A memory disk holding image bytes, named PREFIX and a number no other
// disk of that prefix has had.
struct named_memdisk {
  vesk_memdisk *m;
  named_memdisk(const std::string &prefix, const std::vector<unsigned char> &bytes)
  {
    static std::map<std::string, int> counters;
    std::string name = prefix + std::to_string(counters[prefix]++);
    m = vesk_memdisk_add(name.c_str(), bytes.data(), bytes.size());
  }
  ~named_memdisk() { vesk_memdisk_remove(m); }
  named_memdisk(const named_memdisk &) = delete;
  named_memdisk &operator=(const named_memdisk &) = delete;
  const char *name() const { return m->name.c_str(); }
};

// The volume unlocked from the disk that `name` stands for now.
inline vesk_cryptodisk_t volume_of(const std::string &name)
{
  vesk_disk *disk = vesk_disk_open(name.c_str());
  if (!disk)
    return nullptr;
  vesk_cryptodisk_t v = vesk_cryptodisk_get_by_source_disk(disk);
  vesk_disk_close(disk);
  vesk_errno = vesk_err_success;
  return v;
}

inline vesk_cryptodisk_t volume_of(const named_memdisk &d)
{
  return volume_of(std::string(d.name()));
}

inline std::string volume_name(vesk_cryptodisk_t v)
{
  return "crypto" + std::to_string(v->id);
}

// The whole file; *ok is false, and the error message returned, when it
// cannot be opened or a read fails.
inline std::string read_file(const std::string &name, bool *ok)
{
  *ok = false;
  vesk_file *f = vesk_file_open(name.c_str(), 0);
  if (!f)
    return vesk_errmsg;
  std::string out;
  std::vector<char> buf(3001);  // odd pieces cross sector and block edges
  vesk_ssize_t r;
  while ((r = vesk_file_read(f, buf.data(), buf.size())) > 0)
    out.append(buf.data(), (size_t) r);
  *ok = r == 0;
  vesk_file_close(f);
  return out;
}

inline int collect_names(const char *name, const struct vesk_dir_entry_info *, void *data)
{
  static_cast<std::set<std::string> *>(data)->insert(name);
  return 0;
}

// Every entry of the payload's manifest reads as made through the volume.
inline void expect_payload(const std::string &manifest, const std::string &device)
{
  vesk_manifest m = vesk_read_manifest(manifest);
  ASSERT_FALSE(m.entries.empty());
  for (auto &e : m.entries) {
    SCOPED_TRACE(e.path);
    std::string path = e.kind == "symlink" ? e.resolved : e.path;
    const vesk_manifest_entry &want = m.by_path[path];
    if (want.kind == "file") {
      bool ok;
      std::string data = read_file("(" + device + ")" + e.path, &ok);
      ASSERT_TRUE(ok) << data;
      EXPECT_EQ(data.size(), want.size);
      vesk_test_sha256 sha;
      sha.update(data.data(), data.size());
      EXPECT_EQ(sha.hex(), want.sha256);
    } else if (want.kind == "dir") {
      vesk_device *dev = vesk_device_open(device.c_str());
      ASSERT_NE(dev, nullptr);
      vesk_fs *fs = vesk_fs_probe(dev);
      ASSERT_NE(fs, nullptr) << vesk_errmsg;
      std::set<std::string> got, expected;
      EXPECT_EQ(fs->dir(dev, path.c_str(), collect_names, &got), 0);
      vesk_device_close(dev);
      got.erase(".");
      got.erase("..");
      std::string prefix = path == "/" ? "/" : path + "/";
      for (auto &c : m.entries)
        if (c.path.size() > prefix.size() && c.path.compare(0, prefix.size(), prefix) == 0 &&
            c.path.find('/', prefix.size()) == std::string::npos)
          expected.insert(c.path.substr(prefix.size()));
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace vesk_unlock_test

#endif
