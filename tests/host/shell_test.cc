// vesk-shell as a user runs it: options, script sources, word splitting,
// errors and exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fixtures/fixture.h"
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
           // is the status of the last command (its error code).
           {"", "nosuch x\necho after\n", "after\n", 0, "error: can't find command `nosuch'.\n"},
           {"", "echo before\nnosuch x\n", "before\n", 16, "error: can't find command `nosuch'.\n"},
           {"", "echo 'open\n", "", 17, "error: syntax error.\n"},
           {"-d hd0=" + img + " -c 'echo ok'", "", "ok\n", 0, ""},
           {"-d hd0=/nonexistent/img", "", "", 1, "error: cannot open `/nonexistent/img'"},
           {"-d hd0", "", "", 2, "`hd0' is not NAME=IMAGE"},
           {"-d 'hd0,1=x'", "", "", 2, "may not hold"},
           {"-x", "", "", 2, "unknown option `-x'"},
           {"/nonexistent/script", "", "", 29, "cannot open `/nonexistent/script'"},
           {"-c 'cat'", "", "", 18, "error: filename expected.\n"},
           // Files through the file layer and the registered commands.
           {"-d hd0=" + demo + " -c 'cat (hd0,gpt1)/etc/os-release'", "", demo_os_release, 0, ""},
           {"-d hd0=" + demo + " -c 'cat (hd0,gpt1)/nope'", "", "", 5,
            "error: file `/nope' not found.\n"},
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
  run_result help = run_shell("--help", "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vesk-shell [-d NAME=IMAGE]... [-c SCRIPT]... [FILE]"),
            std::string::npos);
  std::remove(script.c_str());
}

// Errors that a command leaves behind without failing (ls reports none of
// its own) are printed where they happened, in one stream with the output,
// and become the command's status: $?, conditions and the exit status.
TEST(Shell, PendingErrorsReachTheStatus)
{
  std::string blank = std::string(VESK_BINARY_DIR) + "/shell-test-blank.img";
  std::ofstream(blank, std::ios::binary) << std::string(1 << 20, '\0');
  std::string demo = vesk_fixture_path("ext/gpt-ext4-demo.img.zst");
  struct {
    std::string args;
    std::string out;  // standard output and error together
    int status;
  } cases[] = {
      {"-d hd0=" + blank + " -c \"ls '(hd0)/'\" -c 'echo after $?'",
       "error: unknown filesystem.\nafter 8\n", 0},
      {"-d hd0=" + blank + " -c \"echo before; ls '(hd0)/'\"", "before\nerror: unknown filesystem.\n",
       8},
      {"-d hd0=" + blank + " -c \"if ls '(hd0)/'; then echo yes; else echo no; fi\"", "no\n", 0},
      {"-d hd0=" + demo + " -c \"ls '(hd0,gpt1)/nope'\" -c 'echo $?'",
       "error: file `/nope' not found.\n5\n", 0},
      {"-d hd0=" + demo + " -c \"ls '(hd7)/'\"", "error: disk `hd7' not found.\n", 12},
  };
  for (const auto &c : cases) {
    run_result r = run_shell(c.args, "", true);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
  std::remove(blank.c_str());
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

}  // namespace
