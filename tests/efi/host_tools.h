// Running the Debian tools that serve the firmware-module tests as oracles
// (cpio, bsdtar, fdtget, dtc) on bytes the modules produced.
#ifndef VESK_TESTS_EFI_HOST_TOOLS_H
#define VESK_TESTS_EFI_HOST_TOOLS_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A directory under /tmp, removed with everything in it.
struct scratch_dir {
  std::string path;
  scratch_dir()
  {
    char tmpl[] = "/tmp/vesk-fw-XXXXXX";
    if (char *p = mkdtemp(tmpl))
      path = p;
  }
  ~scratch_dir()
  {
    if (!path.empty())
      std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
}

inline std::string read_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct tool_result {
  int status;
  std::string out;
};

// Runs a shell command line (with TZ=UTC, so listed times do not depend on
// the machine) and returns its exit status and standard output.
inline tool_result run_tool(const scratch_dir &dir, const std::string &command)
{
  std::string out = dir / "tool.out";
  int st = std::system(("TZ=UTC " + command + " >'" + out + "' 2>/dev/null").c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_text(out)};
}

#endif
