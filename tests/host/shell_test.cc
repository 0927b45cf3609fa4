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

run_result run_shell(const std::string &args, const std::string &input)
{
  std::string dir = std::string(VESK_BINARY_DIR) + "/shell-test-" + std::to_string(getpid());
  std::string in = dir + ".in", out = dir + ".out", err = dir + ".err";
  std::ofstream(in) << input;
  std::string cmd = std::string(VESK_BINARY_DIR) + "/vesk-shell " + args + " <'" + in + "' >'" +
                    out + "' 2>'" + err + "'";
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
  std::string script = std::string(VESK_BINARY_DIR) + "/shell-test.script";
  std::ofstream(script) << "echo from file\n\n# a comment\necho 'a  b' \"c d\"\n";
  for (const shell_case &c : std::vector<shell_case>{
           {"-c 'echo one' -c 'echo two'", "echo not read\n", "one\ntwo\n", 0, ""},
           {"", "echo a\necho  'x  y'z \"\" end\n", "a\nx  yz  end\n", 0, ""},
           {script, "", "from file\na  b c d\n", 0, ""},
           {"-c 'echo one' " + script, "", "one\nfrom file\na  b c d\n", 0, ""},
           // A failing line is reported, the rest still runs, the status is 1.
           {"", "nosuch x\necho after\n", "after\n", 1, "error: can't find command `nosuch'.\n"},
           {"", "echo 'open\n", "", 1, "error: unterminated single quote.\n"},
           {"-d hd0=" + img + " -c 'echo ok'", "", "ok\n", 0, ""},
           {"-d hd0=/nonexistent/img", "", "", 1, "error: cannot open `/nonexistent/img'"},
           {"-d hd0", "", "", 2, "`hd0' is not NAME=IMAGE"},
           {"-d 'hd0,1=x'", "", "", 2, "may not hold"},
           {"-x", "", "", 2, "unknown option `-x'"},
           {"/nonexistent/script", "", "", 1, "cannot open `/nonexistent/script'"},
           {"-c 'cat'", "", "", 1, "error: filename expected.\n"},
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

}  // namespace
