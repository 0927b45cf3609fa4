// The AArch64 module objects the build made: each names its module in
// ".modname", carries ".moddeps", and offers the kernel its entry points
// vesk_mod_init and vesk_mod_fini as the module's own init and fini. The
// build already ran the module verifier and the import check over each.
// Without the cross tools the test is skipped, saying which were missing.
#include <gtest/gtest.h>

#include "host_tools.h"

#include <sstream>
#include <string>

namespace {

// The address nm gives a defined text symbol, or "" when it has none.
std::string symbol_address(const std::string &nm_output, const std::string &name)
{
  std::istringstream in(nm_output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string address, kind, symbol;
    if (words >> address >> kind >> symbol && symbol == name && kind == "T")
      return address;
  }
  return "";
}

TEST(FirmwareModuleObjects, NamesSectionsAndEntryPoints)
{
#ifndef VESK_FW_MODULES_BUILT
  GTEST_SKIP() << VESK_FW_SKIP_REASON;
#endif
  struct {
    const char *object, *name, *init, *fini;
  } modules[] = {
      {"efi-linux-loader", "linux", "vesk_linux_init", "vesk_linux_fini"},
      {"sal-table-command", "lssal", "vesk_lssal_init", "vesk_lssal_fini"},
      {"efi-handles-command", "lsefi", "vesk_lsefi_init", "vesk_lsefi_fini"},
      {"firmware-setup-command", "fwsetup", "vesk_fwsetup_init", "vesk_fwsetup_fini"},
  };
  scratch_dir dir;
  for (auto &m : modules) {
    SCOPED_TRACE(m.object);
    std::string path = std::string(VESK_BINARY_DIR) + "/firmware/" + m.object + ".o";
    auto header = run_tool(dir, "readelf -h '" + path + "'");
    EXPECT_NE(header.out.find("AArch64"), std::string::npos) << header.out;
    EXPECT_NE(header.out.find("REL (Relocatable file)"), std::string::npos);
    auto sections = run_tool(dir, "readelf -S -W '" + path + "'");
    EXPECT_NE(sections.out.find(" .moddeps "), std::string::npos);
    auto name = run_tool(dir, "readelf -p .modname '" + path + "'");
    EXPECT_NE(name.out.find(std::string("]  ") + m.name + "\n"), std::string::npos) << name.out;
    auto nm = run_tool(dir, "aarch64-linux-gnu-nm '" + path + "'");
    EXPECT_NE(symbol_address(nm.out, m.init), "");
    EXPECT_EQ(symbol_address(nm.out, "vesk_mod_init"), symbol_address(nm.out, m.init));
    EXPECT_EQ(symbol_address(nm.out, "vesk_mod_fini"), symbol_address(nm.out, m.fini));
  }
}

}  // namespace
