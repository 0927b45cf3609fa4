// vesk-shell as a user runs it: options, script sources, word splitting,
// errors and exit status.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vesk/byteorder.h>
#include <vesk/err.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/sha256.h"

namespace {

struct run_result {
  std::string out, err;
  int status;
};

std::string read_text(const std::string &path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// merged: standard error goes into the same file as standard output.
run_result run_shell(const std::string &args, const std::string &input, bool merged = false)
{
  std::string dir = std::string(VESK_BINARY_DIR) + "/shell-test-" + std::to_string(getpid());
  std::string in = dir + ".in", out = dir + ".out", err = dir + ".err";
  std::ofstream(in) << input;
  std::string cmd = vesk_build_program("vesk-shell") + " " + args + " <'" + in + "' >'" +
                    out + "' " + (merged ? "2>&1" : "2>'" + err + "'");
  int status = std::system(cmd.c_str());
  run_result r{read_text(out), read_text(err),
               WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

struct shell_case {
  std::string args, input;
  std::string out;
  int status;
  std::string err;  // a part of standard error
};

TEST(Shell, Runs)
{
  std::string img = vesk_fixture_path("partmaps/mbr.img.gz");
  std::string demo = vesk_fixture_path("ext/gpt-ext4-demo.img.zst");
  const std::string demo_os_release = "NAME=\"vesk demo\"\nID=vesk\n";
  std::string script = std::string(VESK_BINARY_DIR) + "/shell-test.script";
  std::ofstream(script) << "echo from file\n\n# a comment\necho 'a  b' \"c d\"\n";
  for (const shell_case &c : std::vector<shell_case>{
           {"-c 'echo one' -c 'echo two'", "echo not read\n", "one\ntwo\n", 0, ""},
           {"", "echo a\necho  'x  y'z \"\" end\n", "a\nx  yz  end\n", 0, ""},
           {script, "", "from file\na  b c d\n", 0, ""},
           {"-c 'echo one' " + script, "", "one\nfrom file\na  b c d\n", 0, ""},
           // A failing line is reported and the rest still runs; the exit status
           // is the status of the last command, or the code of the last error
           // printed when that command succeeded.
           {"", "nosuch x\necho after\n", "after\n", 16,
            "stdin:1: error: can't find command `nosuch'.\n"},
           {"", "echo before\nnosuch x\n", "before\n", 16,
            "stdin:2: error: can't find command `nosuch'.\n"},
           {"", "echo 'open\n", "", 17, "stdin:1: error: syntax error.\n"},
           {"-d hd0=" + img + " -c 'echo ok'", "", "ok\n", 0, ""},
           {"-d hd0=/nonexistent/img", "", "", 1,
            "error: cannot attach `/nonexistent/img' as hd0: No such file or directory.\n"},
           {"-d hd0", "", "", 2, "`hd0' is not NAME=IMAGE"},
           {"-d 'hd0,1=x'", "", "", 2, "may not hold"},
           {"-x", "", "", 2, "unknown option `-x'"},
           {"-c 'cat'", "", "", 18, "-c 1:1: error: filename expected.\n"},
           // Files through the file layer and the registered commands.
           {"-d hd0=" + demo + " -c 'cat (hd0,gpt1)/etc/os-release'", "", demo_os_release, 0, ""},
           {"-d hd0=" + demo + " -c 'cat (hd0,gpt1)/nope'", "", "", 5,
            "-c 1:1: error: file `/nope' not found.\n"},
           {"-d hd0=" + demo + " -c ls", "", "(proc) (hd0) (hd0,gpt1) \n", 0, ""},
       }) {
    run_result r = run_shell(c.args, c.input);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    }
  }
  std::remove(script.c_str());
}

// Errors that a command leaves behind without failing (ls reports none of
// its own), and errors a command prints itself while it returns 0
// (cryptomount -a for every volume it cannot unlock), are printed where
// they happened, in one stream with the output, and become the command's
// status: $?, conditions and the exit status.
TEST(Shell, PrintedErrorsReachTheStatus)
{
  std::string blank = std::string(VESK_BINARY_DIR) + "/shell-test-blank.img";
  std::ofstream(blank, std::ios::binary) << std::string(1 << 20, '\0');
  std::string demo = vesk_fixture_path("ext/gpt-ext4-demo.img.zst");
  std::string luks2 = vesk_fixture_path("luks/luks2-512.img.zst");
  const std::string prompt = "Enter passphrase for hd0 (b2b2b2b2000140008000000000000001): \n";
  struct {
    std::string args, input;
    std::string out;  // standard output and error together
    int status;
  } cases[] = {
      {"-d hd0=" + blank + " -c \"ls '(hd0)/'\" -c 'echo after $?'", "",
       "-c 1:1: error: unknown filesystem.\nafter 8\n", 8},
      {"-d hd0=" + blank + " -c \"echo before; ls '(hd0)/'\"", "",
       "before\n-c 1:1: error: unknown filesystem.\n", 8},
      {"-d hd0=" + blank + " -c \"if ls '(hd0)/'; then echo yes; else echo no; fi\"", "", "no\n",
       0},
      {"-d hd0=" + demo + " -c \"ls '(hd0,gpt1)/nope'\" -c 'echo $?'", "",
       "-c 1:1: error: file `/nope' not found.\n5\n", 5},
      {"-d hd0=" + demo + " -c \"ls '(hd7)/'\"", "", "-c 1:1: error: disk `hd7' not found.\n", 12},
      {"-d hd0=" + luks2 + " -c 'cryptomount -a' -c 'echo $?'", "wrong\n",
       prompt + "-c 1:1: error: Invalid passphrase.\n30\n", 30},
      {"-d hd0=" + luks2 + " -c 'if cryptomount -a; then echo open; else echo shut; fi'",
       "wrong\n", prompt + "-c 1:1: error: Invalid passphrase.\nshut\n", 30},
      {"-d hd0=" + luks2 + " -c 'cryptomount -a' -c 'echo $?'", "pbkdf2\n",
       prompt + "Slot \"0\" opened\n0\n", 0},
  };
  for (const auto &c : cases) {
    run_result r = run_shell(c.args, c.input, true);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
  std::remove(blank.c_str());

  // The BSD maps print the error of a slice whose label cannot be read and
  // list the rest: the sfdisk-made image cut one sector into its NetBSD
  // slice.
  const auto slices = vesk_fixture_bytes("partmaps/bsd-slices.img.zst", 22528 * 512 + 512);
  std::string cut = std::string(VESK_BINARY_DIR) + "/shell-test-bsd-cut.img";
  std::ofstream(cut, std::ios::binary).write((const char *) slices.data(), slices.size());
  run_result r = run_shell("-d hd0=" + cut + " -c ls -c 'echo $?'", "");
  EXPECT_NE(r.out.find("(hd0,openbsd1)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("netbsd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n11\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("-c 1:1: error: attempt to read or write outside of disk `hd0'.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, vesk_err_range);
  std::remove(cut.c_str());
}

// A volume whose log holds changes not written in place (a copy the
// kernel's volume made while mounted) is read as its blocks stand, with
// one warning on standard error however often it is mounted (ls -l mounts
// once per entry), naming the device as the user named it; the same volume
// copied after unmounting reads without one. The status stays 0.
TEST(Shell, VolumeWhoseLogHoldsChangesWarnsOnce)
{
  // The ext4 copy also as the first partition of an MBR disk.
  const auto ext4 = vesk_fixture_bytes("kernel/ext4-log-mounted.img.zst");
  std::string parted = std::string(VESK_BINARY_DIR) + "/shell-test-log-mbr.img";
  {
    std::vector<char> mbr(512);
    mbr[446 + 4] = (char) 0x83;
    vesk_put_le32(&mbr[446 + 8], 2048);
    vesk_put_le32(&mbr[446 + 12], (uint32_t) (ext4.size() / 512));
    mbr[510] = 0x55;
    mbr[511] = (char) 0xAA;
    std::ofstream out(parted, std::ios::binary);
    out.write(mbr.data(), mbr.size());
    out.seekp(2048 * 512);
    out.write((const char *) ext4.data(), (std::streamsize) ext4.size());
  }
  const std::string tail = " holds changes not written in place (it was in use, or not cleanly "
                           "unmounted); they are not replayed, so recent changes may be missing, "
                           "or read as they were before.\n";
  struct {
    std::string image, device, warning;
  } cases[] = {
      {parted, "hd0,msdos1", "(hd0,msdos1): ext2: the volume's journal"},
      {vesk_fixture_path("kernel/xfs-log-mounted.img.zst"), "hd0", "(hd0): xfs: the volume's log"},
      {vesk_fixture_path("kernel/btrfs-log-mounted.img.zst"), "hd0",
       "(hd0): btrfs: the volume's log tree"},
  };
  for (auto &c : cases) {
    const std::string dev = "(" + c.device + ")";
    const std::string commands = " -c 'ls -l " + dev + "/docs' -c 'echo =cat=' -c 'cat " + dev +
                                 "/late/truncated' -c 'echo =ls=' -c 'ls " + dev + "/late'";
    run_result r = run_shell("-d hd0=" + c.image + commands, "");
    EXPECT_EQ(r.err, "vesk-shell: warning: " + c.warning + tail) << c.image;
    EXPECT_EQ(r.status, 0) << c.image;
    // The truncated file's old bytes, and the deleted file, as they stand.
    const size_t cat = r.out.find("=cat=\n") + 6, ls = r.out.find("=ls=\n");
    EXPECT_EQ(ls - cat, 1679u) << c.image;
    EXPECT_NE(r.out.find("gone", ls), std::string::npos) << r.out;
    if (c.device == "hd0") {
      std::string clean = c.image;
      clean.replace(clean.find("-mounted"), 8, "-clean");
      r = run_shell("-d hd0=" + clean + commands, "");
      EXPECT_EQ(r.err, "") << clean;
      EXPECT_EQ(r.status, 0) << clean;
    }
  }
  std::remove(parted.c_str());
}

// cat hands a file's bytes over unchanged, binary and all.
TEST(Shell, CatIsByteExact)
{
  std::string demo = vesk_fixture_path("ext/gpt-ext4-demo.img.zst");
  run_result r = run_shell("-d hd0=" + demo + " -c 'cat (hd0,gpt1)/boot/kernel.bin'", "");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 300000u);
  vesk_test_sha256 sha;
  sha.update(r.out.data(), r.out.size());
  EXPECT_EQ(sha.hex(), "2c1b3fbf7410493568f5ba7d0626830221b70f47356ad08907c17c0616fcdd69");
}

// Files of a LUKS1, a LUKS2 and a GELI volume, unlocked in the invocation
// that reads them: standard output holds exactly their bytes, and every
// prompt and unlock message goes to standard error.
TEST(Shell, FilesOfUnlockedVolumesAreByteExact)
{
  struct volume {
    std::string image, passphrase, manifest;
  } volumes[] = {
      {"luks/luks1-xts-sha256.img.zst", "slot three", "luks/payload.manifest"},
      {"luks/luks2-512.img.zst", "pbkdf2", "luks/payload.manifest"},
      {"geli/geli-v4-aescbc128-512.img.zst", "four one", "geli/geli-payload.manifest"},
  };
  std::string args, input;
  std::vector<vesk_manifest_entry> want;
  for (size_t i = 0; i < std::size(volumes); i++) {
    std::string disk = "hd" + std::to_string(i), crypto = "(crypto" + std::to_string(i) + ")";
    args += " -d " + disk + "=" + vesk_fixture_path(volumes[i].image) + " -c 'cryptomount " + disk +
            "'";
    input += volumes[i].passphrase + "\n";
    vesk_manifest m = vesk_read_manifest(vesk_fixture_path(volumes[i].manifest));
    for (const char *path : {"/medium", "/etc/hostname"}) {
      args += std::string(" -c 'cat ") + crypto + path + "'";
      want.push_back(m.by_path.at(path));
    }
  }
  run_result r = run_shell(args, input);
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = 0;
  for (const vesk_manifest_entry &e : want) {
    ASSERT_LE(at + e.size, r.out.size()) << e.path;
    vesk_test_sha256 sha;
    sha.update(r.out.data() + at, e.size);
    EXPECT_EQ(sha.hex(), e.sha256) << e.path << " at byte " << at;
    at += e.size;
  }
  EXPECT_EQ(at, r.out.size());
  for (const char *said : {"Attempting to decrypt master key...\n",
                           "Enter passphrase for hd0 (a1a1a1a1000140008000000000000001): \n",
                           "Slot 3 opened\n", "Slot \"0\" opened\n", "Slot 1 opened\n"})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
}

// vesk-shell in a session of its own with its script on standard input:
// without a controlling terminal, or with one at which `typed` is typed.
run_result run_in_session(const std::string &args, const std::string &script,
                          const char *typed = nullptr)
{
  std::string base = std::string(VESK_BINARY_DIR) + "/shell-test-session-" + std::to_string(getpid());
  std::string in = base + ".in", out = base + ".out", err = base + ".err";
  std::ofstream(in) << script;
  std::string cmd = vesk_build_program("vesk-shell") + " " + args + " <'" + in + "' >'" + out +
                    "' 2>'" + err + "'";
  int master = -1, slave = -1;
  if (typed && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return {"", "openpty failed", -1};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (typed) {
      ioctl(slave, TIOCSCTTY, 0);
      close(master);
      close(slave);
    }
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) nullptr);
    _exit(127);
  }
  if (typed) {
    close(slave);
    // Typed ahead: the terminal keeps the line until it is read.
    if (write(master, typed, strlen(typed)) != (ssize_t) strlen(typed))
      ADD_FAILURE() << "cannot type at the terminal";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (typed)
    close(master);
  run_result r{read_text(out), read_text(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// A script read from standard input: the line after a cryptomount is the
// script's, not a passphrase. The passphrase is typed at the terminal;
// without one the cryptomount fails, naming the volume, and the script
// goes on.
TEST(Shell, AStdinScriptTakesPassphrasesFromTheTerminal)
{
  const std::string disk = "-d hd0=" + vesk_fixture_path("luks/luks2-512.img.zst");
  const std::string script = "cryptomount (hd0)\necho after $?\nls\n";
  const std::string prompt = "Enter passphrase for hd0 (b2b2b2b2000140008000000000000001): \n";

  run_result r = run_in_session(disk, script);
  EXPECT_EQ(r.out, "after 18\n(proc) (hd0) \n");
  EXPECT_EQ(r.err, prompt + "stdin:1: error: cannot read the passphrase for hd0 "
                            "(b2b2b2b2000140008000000000000001): no terminal, and standard "
                            "input holds the script.\n");
  EXPECT_EQ(r.status, vesk_err_invalid_arg);

  r = run_in_session(disk, script, "pbkdf2\n");
  EXPECT_EQ(r.out, "after 0\n(proc) (crypto0) (hd0) \n");
  EXPECT_EQ(r.err, prompt + "Slot \"0\" opened\n");
  EXPECT_EQ(r.status, 0);

  // Scripts given otherwise still read the passphrase from standard input.
  r = run_in_session(disk + " -c 'cryptomount (hd0)' -c 'echo after $?'", "pbkdf2\n");
  EXPECT_EQ(r.out, "after 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// A tar header with one changed byte fails the listing where it stands,
// naming it, after the entries before it (GNU tar's archive).
TEST(Shell, ADamagedTarHeaderFailsTheListing)
{
  auto bytes = vesk_fixture_bytes("tar/tar-ustar.img.zst");
  size_t at = 0;
  while (at + 512 <= bytes.size() && memcmp(&bytes[at], "./many/entry-0006", 18) != 0)
    at += 512;
  ASSERT_LT(at + 512, bytes.size());
  bytes[at + 16] = '7';  // entry-0007, a second time
  std::string img = std::string(VESK_BINARY_DIR) + "/shell-test-tar.img";
  std::ofstream(img, std::ios::binary).write((const char *) bytes.data(), bytes.size());
  run_result r = run_shell("-d hd0=" + img + " -c \"ls '(hd0)/many'\"", "");
  EXPECT_EQ(r.out, "entry-0000 entry-0001 entry-0002 entry-0003 entry-0004 entry-0005 ");
  EXPECT_EQ(r.err, "-c 1:1: error: tar header at " + std::to_string(at) +
                       ": checksum 012002, its bytes sum to 012003 (name `./many/entry-0007').\n");
  EXPECT_EQ(r.status, vesk_err_fs_invalid);
  std::remove(img.c_str());
}

// Every error of a script names its source and line: FILE:LINE, -c N:LINE
// or stdin:LINE; a parse error the line it was found on, what runs the line
// its statement began on. A command that does not exist is reported in a
// condition too.
TEST(Shell, ErrorsNameTheirPlace)
{
  std::string script = std::string(VESK_BINARY_DIR) + "/shell-test-place.script";
  std::ofstream(script) << "echo start\nfi\necho after\n";
  const std::string fi = script + ":2: error: syntax error.\n";
  struct {
    std::string args, input, out, err;
    int status;
  } cases[] = {
      {script, "", "start\n", fi + script + ":2: error: Incorrect command.\n" + fi, 17},
      {"-c 'echo a' -c 'nosuch' -c 'echo b'", "", "a\nb\n",
       "-c 2:1: error: can't find command `nosuch'.\n", 16},
      {"-c 'echo a' -c \"echo b\nnosuch\"", "", "a\nb\n",
       "-c 2:2: error: can't find command `nosuch'.\n", 16},
      {"", "echo a\n\n# note\ncat\n", "a\n", "stdin:4: error: filename expected.\n", 18},
      {"", "if echo a; then\n  echo b\nfi fi\necho c\n", "",
       "stdin:3: error: syntax error.\nstdin:3: error: Incorrect command.\n"
       "stdin:3: error: syntax error.\n",
       17},
      {"", "echo x\nif true; then echo y; else echo n; fi\n", "x\nn\n",
       "stdin:2: error: can't find command `true'.\n", 16},
      {"", "while nosuch\ndo echo loop\ndone\n", "",
       "stdin:1: error: can't find command `nosuch'.\n", 16},
      {"", "for d in a b; do\n  cat (nope)/$d\ndone\n", "",
       "stdin:1: error: disk `nope' not found.\nstdin:1: error: disk `nope' not found.\n", 12},
  };
  for (const auto &c : cases) {
    run_result r = run_shell(c.args, c.input);
    EXPECT_EQ(r.out, c.out) << c.args << c.input;
    EXPECT_EQ(r.err, c.err) << c.args << c.input;
    EXPECT_EQ(r.status, c.status) << c.args << c.input;
  }
  std::remove(script.c_str());
}

// A script or an image that cannot be used is refused once, naming it,
// before any command runs; the exit status is 1.
TEST(Shell, UnusableScriptsAndImagesAreRefusedFirst)
{
  std::string dir = std::string(VESK_BINARY_DIR);
  std::string img = vesk_fixture_path("partmaps/mbr.img.gz");
  struct {
    std::string args, err;
  } cases[] = {
      {"/nonexistent/script", "error: cannot open `/nonexistent/script': No such file or directory.\n"},
      {dir, "error: cannot read `" + dir + "': Is a directory.\n"},
      {"-d hd0=" + dir, "error: cannot attach `" + dir + "' as hd0: Is a directory.\n"},
      {"-d hd0=" + img + " -w hd1=/nonexistent/img",
       "error: cannot attach `/nonexistent/img' as hd1: No such file or directory.\n"},
      {"-d hd0=/dev/null",
       "error: cannot attach `/dev/null' as hd0: not an image file or block device.\n"},
  };
  for (const auto &c : cases) {
    run_result r = run_shell("-c 'echo ran' " + c.args, "echo ran\n");
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.status, 1) << c.args;
  }
}

// --help names every registered command with its arguments and what it
// does; --version the project's version.
TEST(Shell, HelpAndVersion)
{
  run_result help = run_shell("--help", "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: vesk-shell [-d NAME=IMAGE]... [-w NAME=IMAGE]... [-c SCRIPT]..."
                           " [FILE]\n",
                           0),
            0u);
  for (const char *line :
       {"\n  cat [--raw] FILE\n", "\n  echo [WORD]...\n", "\n  ls [-l|-h|-a] [FILE ...]\n",
        "\n  cryptomount SOURCE|-u UUID|-a|-b\n      Mount a crypto device.\n",
        "\n  macppcbless DIR\n", "\n  mactelbless FILE\n", "\n  zfsinfo DEVICE\n",
        "\n  loopback [-d] DEVICENAME FILE.\n", "\n  xnu_uuid ", "\n  break [NUM]\n"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  EXPECT_EQ(help.out.find("only gzip"), std::string::npos);

  std::ifstream cmake(std::string(VESK_SOURCE_DIR) + "/CMakeLists.txt");
  std::string text((std::istreambuf_iterator<char>(cmake)), std::istreambuf_iterator<char>());
  const std::string key = "project(vesk VERSION ";
  size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  at += key.size();
  std::string number = text.substr(at, text.find_first_not_of("0123456789.", at) - at);
  run_result version = run_shell("--version", "");
  EXPECT_EQ(version.out, "vesk-shell " + number + "\n");
  EXPECT_EQ(version.status, 0);
}

std::vector<unsigned char> file_bytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bless commands write through a disk attached with -w: on a copy of
// the hfsutils volume macppcbless leaves the bytes `hattrib -b' left; on
// xorriso's hybrid image with its Finder words cleared, both commands write
// back what -hfs-bless-by wrote. With -d nothing is written and the
// command fails.
TEST(Shell, BlessWritesThroughWritableDisks)
{
  std::string copy = std::string(VESK_BINARY_DIR) + "/shell-test-bless.img";
  auto put = [&](const std::vector<unsigned char> &bytes) {
    std::ofstream(copy, std::ios::binary).write((const char *) bytes.data(), bytes.size());
  };

  std::istringstream ref(vesk_fixture_text("hfs/bless.txt"));
  std::string line, hattrib;
  while (std::getline(ref, line))
    if (!line.empty() && line[0] != '#')
      hattrib = line;  // the second line: the 512 bytes at 1024, in hex
  const auto hfs = vesk_fixture_bytes("hfs/hfs-small.img.zst");
  put(hfs);
  run_result r = run_shell("-d hd0=" + copy + " -c 'macppcbless (hd0)/dir/sub'", "");
  EXPECT_EQ(r.status, vesk_err_io_failure);
  EXPECT_NE(r.err.find("-c 1:1: error: cannot write `" + copy + "': Bad file descriptor.\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(file_bytes(copy) == hfs);
  r = run_shell("-w hd0=" + copy + " -c 'macppcbless (hd0)/dir/sub'", "");
  EXPECT_EQ(r.status, 0) << r.err;
  auto blessed = file_bytes(copy);
  ASSERT_EQ(blessed.size(), hfs.size());
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 1024; i < 1536; i++)
    hex += std::string{digits[blessed[i] >> 4], digits[blessed[i] & 15]};
  EXPECT_EQ(hex, hattrib);
  EXPECT_TRUE(std::equal(hfs.begin() + 1536, hfs.end(), blessed.begin() + 1536));

  const auto hybrid = vesk_fixture_bytes("hfsplus/hfsplus-hybrid.img.zst");
  // The volume header of the partition apple3 (third Apple map entry).
  const size_t header = (size_t) vesk_be32(hybrid.data() + 3 * 512 + 8) * 512 + 1024;
  auto cleared = hybrid;
  memset(cleared.data() + header + 80, 0, 8);
  put(cleared);
  r = run_shell("-w hd0=" + copy + " -c 'macppcbless (hd0,apple3)/System'"
                " -c 'mactelbless (hd0,apple3)/System/Library/CoreServices/boot.efi'",
                "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_bytes(copy) == hybrid);
  std::remove(copy.c_str());
}

// Archives whose size is not a whole number of sectors, attached with -d:
// the last member, which ends in the partial last sector, reads whole.
TEST(Shell, OddSizedImagesKeepTheirTail)
{
  for (const char *name : {"oddsize-bin", "oddsize-newc", "oddsize-tar"}) {
    std::string image = vesk_fixture_path(std::string("oddsize/") + name + ".img.zst");
    vesk_manifest m =
        vesk_read_manifest(vesk_fixture_path(std::string("oddsize/") + name + ".manifest"));
    run_result r = run_shell("-d hd0=" + image + " -c 'ls (hd0)/dir' -c 'cat (hd0)/dir/last'", "");
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    ASSERT_EQ(r.out.rfind("last \n", 0), 0u) << name << "\n" << r.out;
    std::string last = r.out.substr(6);
    vesk_test_sha256 sha;
    sha.update(last.data(), last.size());
    EXPECT_EQ(last.size(), m.by_path.at("/dir/last").size) << name;
    EXPECT_EQ(sha.hex(), m.by_path.at("/dir/last").sha256) << name;
  }
}

// An ISO image cut inside its last file's last sector (a partial
// download): `cat` of that file writes nothing and fails, as bsdtar does
// ("Truncated input file"), while `ls -l` lists it; cut at the file's last
// byte, an image of odd size, it reads whole.
TEST(Shell, ImagesCutInsideASectorEndThere)
{
  const auto iso = vesk_fixture_bytes("oddsize/oddsize-iso.img.zst");
  size_t end = iso.size();
  while (end > 0 && iso[end - 1] == 0)
    end--;
  const vesk_manifest m = vesk_read_manifest(vesk_fixture_path("oddsize/oddsize-iso.manifest"));
  const std::string cut = std::string(VESK_BINARY_DIR) + "/shell-test-cut.iso";
  for (size_t lost : {32, 0}) {
    SCOPED_TRACE(lost);
    std::ofstream(cut, std::ios::binary).write((const char *) iso.data(), end - lost);
    run_result r = run_shell("-d hd0=" + cut + " -c 'cat (hd0)/zz-last.txt'", "");
    if (lost) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "-c 1:1: error: attempt to read or write outside of disk `hd0'.\n");
      EXPECT_EQ(r.status, vesk_err_range);
      run_result ls = run_shell("-d hd0=" + cut + " -c 'ls (hd0)/'", "");
      EXPECT_EQ(ls.status, 0) << ls.err;
      EXPECT_NE(ls.out.find("zz-last.txt"), std::string::npos) << ls.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      vesk_test_sha256 sha;
      sha.update(r.out.data(), r.out.size());
      EXPECT_EQ(sha.hex(), m.by_path.at("/zz-last.txt").sha256);
    }
  }
  std::remove(cut.c_str());
}

// An archive cut short (GNU cpio's newc cut inside its TRAILER!!! record)
// reads as cpio -idu unpacks it, which writes every file and then reports
// "premature end of file": cat of a file writes it whole, then fails
// naming the cut; ls -l lists the files with their sizes, then fails; an
// empty file, which no read reaches the end of, fails at once.
TEST(Shell, ArchivesCutShortReadWhatLiesBefore)
{
  const auto bytes = vesk_fixture_bytes("cpio/gnu-newc.img.zst");
  const std::string trailer = "TRAILER!!!";
  const size_t end =
      (size_t) (std::search(bytes.begin(), bytes.end(), trailer.begin(), trailer.end())
                - bytes.begin())
      - 60;
  const std::string cut = std::string(VESK_BINARY_DIR) + "/shell-test-cut.cpio";
  std::ofstream(cut, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) end);
  const std::string failure = "-c 1:1: error: archive cut short: disk `hd0' ends at byte "
                              + std::to_string(end) + ", before the archive's end.\n";
  const struct {
    const char *command, *out;
  } cases[] = {
    {"cat (hd0)/etc/hostname", "vesk-demo\n"},
    {"ls -l (hd0)/etc", "10           20170714044234 hostname\n30           20170714054351 passwd\n"},
    {"cat (hd0)/empty", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.command);
    run_result r = run_shell("-d hd0=" + cut + " -c '" + c.command + "'", "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, failure);
    EXPECT_EQ(r.status, vesk_err_range);
  }
  std::remove(cut.c_str());
}

// A volume every driver refuses is an "unknown filesystem"; when a driver
// found its signature and refused the volume all the same, the message
// names the driver and its reason (a compression, a partition map or an
// ext4 feature not read; an ext4 volume cut short after its superblock).
// debug=fs shows why each driver refused it, on standard error.
TEST(Shell, RefusedVolumesSayWhy)
{
  std::string cut = std::string(VESK_BINARY_DIR) + "/shell-test-cut.img";
  {
    auto whole = vesk_fixture_bytes("ext/ext4-default.img.zst");
    std::ofstream(cut, std::ios::binary).write((const char *) whole.data(), 16384);
  }
  struct {
    std::string image, message, reason;
  } cases[] = {
      {vesk_fixture_path("squashfs/squash-zstd.img.zst"),
       "unknown filesystem: squash4: unsupported compression 6", ": squash4: unsupported compression 6\n"},
      {vesk_fixture_path("udf/udf-2.50-dvdr.img.zst"),
       "unknown filesystem: udf: partmap type not supported", ": udf: partmap type not supported\n"},
      {vesk_fixture_path("ext/ext4-large-dir.img.zst"),
       "unknown filesystem: ext2: filesystem has unsupported incompatible features: 0x4000",
       ": ext2: filesystem has unsupported incompatible features: 0x4000\n"},
      {cut,
       "unknown filesystem: ext2: not an ext2 filesystem: attempt to read or write outside of "
       "disk `hd0'",
       ": ext2: not an ext2 filesystem: attempt to read or write outside of disk `hd0'\n"},
  };
  for (const auto &c : cases) {
    std::string args = "-d hd0=" + c.image + " -c 'ls (hd0)/'";
    run_result plain = run_shell(args, "");
    EXPECT_EQ(plain.err, "-c 1:1: error: " + c.message + ".\n") << c.image;
    EXPECT_EQ(plain.status, vesk_err_no_fs) << c.image;
    run_result debug = run_shell("-c 'debug=fs' " + args, "");
    EXPECT_EQ(debug.out, "") << c.image;
    EXPECT_EQ(debug.status, vesk_err_no_fs) << c.image;
    EXPECT_NE(debug.err.find(c.reason), std::string::npos) << c.image << "\n" << debug.err;
  }
  std::remove(cut.c_str());
}

// A script with a syntax error ends at that line: nothing after it runs,
// neither branch of a mistyped `if` (`thenn`; a redirection, which the
// language does not have). The next script runs; lines typed at a terminal
// go on as well.
TEST(Shell, ASyntaxErrorEndsItsScript)
{
  std::string script = std::string(VESK_BINARY_DIR) + "/shell-test-syntax.script";
  const std::string syntax = "error: syntax error.\n", incorrect = "error: Incorrect command.\n";
  struct {
    std::string text;  // of the script file
    std::string args, input, out, err;
  } cases[] = {
      {"if echo cond; thenn\n  echo a\nelse\n  echo b\nfi\necho rest\n", script, "", "",
       script + ":3: " + syntax + script + ":3: " + incorrect + script + ":3: " + syntax},
      {"if echo cond > /dev/null\nthen\n  echo a\nelse\n  echo b\nfi\necho rest\n", script, "",
       "", script + ":1: " + syntax + script + ":1: " + incorrect + script + ":1: " + syntax},
      {"", "-c 'echo one\nfi\necho two' -c 'echo three'", "", "one\nthree\n",
       "-c 1:2: " + syntax + "-c 1:2: " + incorrect + "-c 1:2: " + syntax},
      {"", "", "echo one\nfi\necho two\n", "one\n",
       "stdin:2: " + syntax + "stdin:2: " + incorrect + "stdin:2: " + syntax},
  };
  for (const auto &c : cases) {
    std::ofstream(script) << c.text;
    run_result r = run_shell(c.args, c.input);
    EXPECT_EQ(r.out, c.out) << c.args << c.input;
    EXPECT_EQ(r.err, c.err) << c.args << c.input;
    EXPECT_EQ(r.status, vesk_err_syntax) << c.args << c.input;
  }
  std::remove(script.c_str());

  // Standard input from a terminal.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string out = std::string(VESK_BINARY_DIR) + "/shell-test-tty.out";
  std::string cmd = vesk_build_program("vesk-shell") + " >'" + out + "' 2>&1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(slave, 0);
    close(master);
    close(slave);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) nullptr);
    _exit(127);
  }
  close(slave);
  const char typed[] = "echo one\nfi\necho two\n\x04";
  ASSERT_EQ(write(master, typed, sizeof typed - 1), (ssize_t) sizeof typed - 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_EQ(read_text(out), "one\nstdin:2: " + syntax + "stdin:2: " + incorrect + "stdin:2: " +
                                syntax + "two\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vesk_err_syntax) << status;
  std::remove(out.c_str());
}

// A write to standard output that fails ends the tool at that command with
// "write error" and status 29; a pipe whose reader has gone ends it
// quietly, non-zero.
TEST(Shell, WriteErrorsEndTheTool)
{
  std::string demo = "-d hd0=" + vesk_fixture_path("ext/gpt-ext4-demo.img.zst");
  std::string shell = vesk_build_program("vesk-shell");
  std::string err = std::string(VESK_BINARY_DIR) + "/shell-test-write.err";
  const std::string full = "error: write error: No space left on device.\n";
  struct {
    std::string args, err;
  } cases[] = {
      {demo + " -c 'cat (hd0,gpt1)/boot/kernel.bin' -c nosuch", "-c 1:1: " + full},
      {demo + " -c 'echo a; echo b' -c nosuch", "-c 1:1: " + full},
      {demo + " -c 'ls (hd0,gpt1)/' -c nosuch", "-c 1:1: " + full},
      {"--help", full},
      {"--version", full},
  };
  for (const auto &c : cases) {
    int status = std::system((shell + " " + c.args + " >/dev/full 2>'" + err + "'").c_str());
    EXPECT_EQ(read_text(err), c.err) << c.args;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vesk_err_io_failure) << c.args;
  }

  // The reader of the pipe reads a little and leaves: with SIGPIPE ignored
  // the write fails with EPIPE, else the signal ends the tool.
  std::string code = std::string(VESK_BINARY_DIR) + "/shell-test-write.status";
  for (bool ignored : {true, false}) {
    std::string cmd = std::string(ignored ? "trap '' PIPE; " : "") + "(" + shell + " " + demo +
                      " -c 'cat (hd0,gpt1)/boot/kernel.bin' -c nosuch 2>'" + err +
                      "'; echo $? >'" + code + "') | head -c 10 >/dev/null";
    std::system(cmd.c_str());
    EXPECT_EQ(read_text(err), "") << ignored;
    EXPECT_EQ(read_text(code), ignored ? "29\n" : "141\n") << ignored;
  }
  std::remove(err.c_str());
  std::remove(code.c_str());
}

// ls prints the error of every argument that fails, in its place, and any
// of them makes the status, not only the last one's.
TEST(Shell, LsReportsTheErrorOfEveryArgument)
{
  std::string demo = "-d hd0=" + vesk_fixture_path("ext/gpt-ext4-demo.img.zst");
  const std::string root = "lost+found/ boot/ etc/ readme \n";
  const std::string nope = "-c 1:1: error: file `/nope' not found.\n";
  struct {
    std::string args, out;
    int status;
  } cases[] = {
      {"-c \"ls '(hd0,gpt1)/nope' '(hd0,gpt1)/'\" -c 'echo $?'", nope + root + "5\n", 5},
      {"-c \"ls '(hd0,gpt1)/' '(hd0,gpt1)/nope'\" -c 'echo $?'", root + nope + "5\n", 5},
      {"-c \"ls '(hd0,gpt1)/nope' '(hd7)/' '(hd0,gpt1)/'\"",
       nope + "-c 1:1: error: disk `hd7' not found.\n" + root, vesk_err_no_device},
      {"-c \"if ls '(hd0,gpt1)/nope' '(hd0,gpt1)/'; then echo yes; else echo no; fi\"",
       nope + root + "no\n", 5},
  };
  for (const auto &c : cases) {
    run_result r = run_shell(demo + " " + c.args, "", true);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
}

// Disk names that a built-in device answers to are refused: an image
// attached under one could never be opened. A longer name is fine.
TEST(Shell, BuiltInDiskNamesAreRefused)
{
  std::string img = vesk_fixture_path("partmaps/mbr.img.gz");
  for (const char *name : {"proc", "crypto0", "crypto12", "md0"}) {
    run_result r = run_shell(std::string("-d ") + name + "=" + img + " -c ls", "");
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err.rfind(std::string("vesk-shell: disk name `") + name +
                              "' is taken by a built-in device\n",
                          0),
              0u)
        << name << "\n" << r.err;
    EXPECT_EQ(r.status, 2) << name;
  }
  run_result r = run_shell("-d process=" + img + " -d mdisk=" + img + " -c ls", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(process) "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(mdisk) "), std::string::npos) << r.out;
}

// cat, the tool's own command, answers --help like the stack's commands.
TEST(Shell, CatHasItsOwnHelp)
{
  run_result r = run_shell("-c 'cat --help'", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: cat [--raw] FILE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("    --raw "), std::string::npos) << r.out;
}

// tar and cpio archives answer as the other drivers do: ext2's answers to
// the same commands on the same paths (a folder with entries, a file, a
// link to a folder, a name that is not there), and, for names stored
// twice, as GNU tar -x, bsdtar -x and GNU cpio -idu leave them
// (tests/fixtures/fsmodel.py, append_changes): a file appended in place
// of a folder that is not empty leaves the folder, to every command. A
// FIFO answers alike on every driver that stores one.
TEST(Shell, ArchivesAnswerAsTheOtherDrivers)
{
  struct image {
    const char *path;
    const char *link_to_dir;
    bool archive;
  } images[] = {
      {"ext/ext2-rev0.img.zst", "/dir/link-up", false},
      {"tar/tar-gnu.img.zst", "/dir/link-up", true},
      {"tar/tar-ustar.img.zst", "/dir/link-up", true},
      {"cpio/gnu-newc.img.zst", "/dir/up", true},
      {"cpio/bsd-odc.img.zst", "/dir/up", true},
  };
  struct answer {
    std::string command;
    std::string out;  // "x...": what its output starts with; "...x...": holds
    int status;
    std::string err;
  };
  // One process runs an image's commands (a start under the emulator costs
  // more than the commands): each command's status follows its output on
  // standard output, and its error is the next line on standard error.
  auto expect = [](const std::string &img, const std::vector<answer> &answers) {
    const std::string mark = "<status ";
    std::string script;
    for (const answer &a : answers)
      script += a.command + "; echo \"" + mark + "$?>\"\n";
    const std::string file =
        std::string(VESK_BINARY_DIR) + "/shell-answers-" + std::to_string(getpid());
    std::ofstream(file) << script;
    run_result r = run_shell("-d hd0=" + img + " '" + file + "'", "");
    std::remove(file.c_str());
    size_t at = 0, err_at = 0;
    for (const answer &a : answers) {
      SCOPED_TRACE(img + ": " + a.command);
      const size_t end = r.out.find(mark, at);
      ASSERT_NE(end, std::string::npos) << r.out << r.err;
      const std::string out = r.out.substr(at, end - at);
      const size_t close = r.out.find(">\n", end);
      ASSERT_NE(close, std::string::npos);
      const int status = std::stoi(r.out.substr(end + mark.size(), close - end - mark.size()));
      at = close + 2;
      const size_t dots = a.out.find("...");
      if (dots == 0)
        EXPECT_NE((" " + out).find(a.out.substr(3, a.out.size() - 6)), std::string::npos) << out;
      else if (dots != std::string::npos)
        EXPECT_EQ(out.rfind(a.out.substr(0, dots), 0), 0u) << out;
      else
        EXPECT_EQ(out, a.out);
      EXPECT_EQ(status, a.status);
      if (a.err.empty())
        continue;
      const size_t line_end = r.err.find('\n', err_at);
      ASSERT_NE(line_end, std::string::npos) << r.err;
      const std::string line = r.err.substr(err_at, line_end - err_at);
      EXPECT_NE(line.find("error: " + a.err + "."), std::string::npos) << line;
      err_at = line_end + 1;
    }
    // Nothing else on standard error: a command meant to pass said nothing.
    EXPECT_EQ(r.err.substr(err_at), "");
  };
  for (const image &im : images) {
    const std::string img = vesk_fixture_path(im.path);
    std::vector<answer> answers = {
        {"ls (hd0)/nope/", "", 5, "file `/nope/' not found"},
        {"ls (hd0)/nope/x", "", 5, "file `/nope/x' not found"},
        {"ls (hd0)/etc/hostname", "hostname \n", 0, ""},
        {"ls (hd0)/etc/hostname/", "", 4, "not a directory"},
        {"ls (hd0)/etc/hostname/x", "", 4, "not a directory"},
        {"cat (hd0)/etc/hostname/x", "", 4, "not a directory"},
        {"cat (hd0)/dir", "", 4, "file `/dir' is not a regular file"},
        {"cat (hd0)/dir/", "", 4, "file `/dir/' is not a regular file"},
        {"cat (hd0)/", "", 4, "file `/' is not a regular file"},
        {"if ls (hd0)/nope/; then echo there; else echo not there; fi", "not there\n", 0, ""},
        {std::string("cat (hd0)") + im.link_to_dir, "", 4,
         std::string("file `") + im.link_to_dir + "' is not a regular file"},
        // The trees' /etc differ past its first name.
        {std::string("ls (hd0)") + im.link_to_dir, "hostname ...", 0, ""},
        // A '/' after a file's name reads the file, on every driver.
        {"cat (hd0)/etc/hostname/", "vesk-demo\n", 0, ""},
    };
    // An archive takes "." and ".." in a path by name, as it takes the
    // names it stores: the path is made canonical before it is looked up,
    // so "/nope/.." is the root and "/etc/hostname/." the file.
    if (im.archive) {
      answers.push_back({"ls (hd0)/nope/..", "...etc/...", 0, ""});
      answers.push_back({"cat (hd0)/etc/hostname/.", "vesk-demo\n", 0, ""});
    } else {
      answers.push_back({"ls (hd0)/nope/..", "", 5, "file `/nope/..' not found"});
      answers.push_back({"cat (hd0)/etc/hostname/.", "", 4, "not a directory"});
    }
    expect(img, answers);
  }

  // A file appended in place of a folder with entries: a folder to every
  // command, as unpacking leaves it. lf and its hard link (its data with
  // its last name, in newc) appended again read the data appended.
  for (const char *archive : {"tar/tar-appended.img.zst", "cpio/appended-newc.img.zst"}) {
    const std::string img = vesk_fixture_path(archive);
    expect(img, std::vector<answer>{
             {"ls (hd0)/full", "in \n", 0, ""},
             {"cat (hd0)/full", "", 4, "file `/full' is not a regular file"},
             {"cat (hd0)/full/in", "keeps its directory\n", 0, ""},
             {"cat (hd0)/lf", "second copy, longer\n", 0, ""},
             {"cat (hd0)/lh", "second copy, longer\n", 0, ""},
             // An empty folder replaced by a file is the file.
             {"cat (hd0)/e", "a file where an empty directory was\n", 0, ""},
             {"ls (hd0)/e/", "", 4, "not a directory"},
             // Nothing is made below a name that is a file then.
             {"cat (hd0)/lone", "a file, then a name below it\n", 0, ""},
             {"cat (hd0)/lone/in", "", 4, "not a directory"},
             {"ls (hd0)/lone", "lone \n", 0, ""},
             {"ls (hd0)/", "... full/ ...", 0, ""},
         });
  }

  // A FIFO (a device node, a socket) answers alike everywhere: listed,
  // without a size in a long listing; ls of its name lists it; cat fails
  // with status 4, naming it (SquashFS after its own words); nothing is
  // found below it. (tar-special's hard link stands for the FIFO.)
  const struct {
    const char *path, *fifo, *words;
  } specials[] = {
      {"ext/ext4-special.img.zst", "/dev/fifo", ""},
      {"xfs/xfs-special.img.zst", "/dev/fifo", ""},
      {"btrfs/btrfs-special.img.zst", "/dev/fifo", ""},
      {"iso9660/iso9660-rr-special.img.zst", "/dev/fifo", ""},
      {"tar/tar-special.img.zst", "/dev/fifo-again", ""},
      {"cpio/gnu-newc.img.zst", "/dev/fifo", ""},
      {"romfs/romfs-default.img.zst", "/dev/fifo", ""},
      {"minix/minix3-60.img.zst", "/dev/fifo", ""},
      {"squashfs/squash-gzip.img.zst", "/fifo", "unexpected ino type 0x6: "},
  };
  for (auto &sp : specials) {
    const std::string fifo = sp.fifo, name = fifo.substr(fifo.rfind('/') + 1);
    const std::string dir = fifo.substr(0, fifo.rfind('/') + 1);
    expect(vesk_fixture_path(sp.path),
           std::vector<answer>{
               {"ls (hd0)" + dir, "... " + name + " ...", 0, ""},
               {"ls (hd0)" + fifo, name + " \n", 0, ""},
               {"ls -l (hd0)" + fifo, "            " + name + "\n\n", 0, ""},
               {"cat (hd0)" + fifo, "", 4,
                sp.words + std::string("file `") + fifo + "' is not a regular file"},
               {"cat (hd0)" + fifo + "/x", "", 4, "not a directory"},
               {"ls (hd0)" + fifo + "/", "", 4, "not a directory"},
           });
  }
}

}  // namespace
