// lssal, lsefi and fwsetup over the fake firmware's tables: golden console
// text for hand-built SAL tables and handle tables, the protocol names of
// all 40 known GUIDs (written here in their usual text form), and the
// variables fwsetup reads and writes before the restart.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/err.h>

#include "../../efi/efi_commands.h"
#include "../fixtures/capture.h"
#include "fake_fw.h"

#include <csetjmp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in the UEFI byte order.
vesk_efi_guid guid(const std::string &text)
{
  vesk_efi_guid g{};
  g.data1 = (uint32_t) std::stoul(text.substr(0, 8), nullptr, 16);
  g.data2 = (uint16_t) std::stoul(text.substr(9, 4), nullptr, 16);
  g.data3 = (uint16_t) std::stoul(text.substr(14, 4), nullptr, 16);
  std::string rest = text.substr(19, 4) + text.substr(24, 12);
  for (int i = 0; i < 8; i++)
    g.data4[i] = (uint8_t) std::stoul(rest.substr(2 * i, 2), nullptr, 16);
  return g;
}

// The GUID lssal searches the configuration table for; a table under any other GUID is not
// reported as SAL.
const vesk_efi_guid sal_guid = guid("eb9d2d32-2d88-11d3-9a16-0090273fc14d");

// Looks up the command, runs it with no arguments (argc 0, argv holding only a null), requires a
// return of 0, and returns the captured console text. A missing command is recorded as a failure
// and gives "".
std::string run(const char *name)
{
  vesk_command *cmd = vesk_command_find(name);
  EXPECT_NE(cmd, nullptr) << name;
  if (!cmd)
    return "";
  vesk_console_capture out;
  char *argv[] = {nullptr};
  EXPECT_EQ(cmd->func(cmd, 0, argv), 0);
  return out.take();
}

// Writes the low `width` bytes of `v` little-endian at offset `at`. For example, put(t, 0,
// 0x5f545353, 4) stores 53 53 54 5f. Using `at` means a field placed past the end throws
// std::out_of_range instead of writing outside the buffer.
void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int width)
{
  for (int i = 0; i < width; i++)
    b.at(at + i) = (uint8_t) (v >> (8 * i));
}

// A SAL system table header: length and count as given, the IDs copied
// without their terminators (a 32-byte ID then has none).
std::vector<uint8_t> sal_header(uint32_t length, uint16_t count, const std::string &oem)
{
  // Layout as filled here: signature at 0, length at 4, revision at 8, entry count at 10, checksum
  // byte at 12, the two SAL versions at 20 and 22, the OEM ID at 24 and the product ID at 56.
  // `oem` must be at most 32 bytes, or it runs into the product ID.
  std::vector<uint8_t> t(96, 0);
  put(t, 0, 0x5f545353, 4);  // "SST_"
  put(t, 4, length, 4);
  put(t, 8, 0x0300, 2);
  put(t, 10, count, 2);
  t[12] = 0x5a;
  put(t, 20, 0x0100, 2);
  put(t, 22, 0x0200, 2);
  std::copy(oem.begin(), oem.end(), t.begin() + 24);
  std::string product = "FAKE-SAL";
  std::copy(product.begin(), product.end(), t.begin() + 56);
  return t;
}

// A zeroed entry of `size` bytes with its type in byte 0. Each field is (offset, (value, width))
// and is written through put, so a field beyond `size` throws.
std::vector<uint8_t> entry(uint8_t type, size_t size, std::vector<std::pair<size_t, std::pair<uint64_t, int>>> fields)
{
  std::vector<uint8_t> e(size, 0);
  e[0] = type;
  for (auto &[at, value] : fields)
    put(e, at, value.first, value.second);
  return e;
}

// PAL, SAL and GP addresses at offsets 8, 16 and 24, each printed as 16 hex digits on the
// entry-point line.
const std::vector<uint8_t> entry_point = entry(0, 48, {{8, {0x1000, 8}}, {16, {0x2000, 8}}, {24, {0x3000, 8}}});
// Bytes 1 to 6 are the six small fields of the second golden line. The length 16 at offset 16 is
// printed as "len=64KB", which is 16 times 4 KiB.
const std::vector<uint8_t> memory = entry(1, 32, {{1, {1, 1}}, {2, {9, 1}}, {3, {0x80, 1}}, {4, {0xf, 1}},
                                                  {5, {2, 1}}, {6, {3, 1}}, {8, {0x4000000, 8}}, {16, {16, 8}}});
// 0x0b sets bits 0, 1 and 3, and the golden line names three features after the raw byte.
const std::vector<uint8_t> features = entry(2, 16, {{1, {0x0b, 1}}});
const std::vector<uint8_t> translation = entry(3, 32, {{1, {1, 1}}, {2, {2, 1}}, {8, {0xe000000000000000ull, 8}},
                                                       {16, {0x100661, 8}}});
// The count is a 4-byte field at offset 4 and the address is at offset 8, matching "nbr=3
// addr=...5000".
const std::vector<uint8_t> coherence = entry(4, 16, {{4, {3, 4}}, {8, {0x5000, 8}}});
const std::vector<uint8_t> wakeup = entry(5, 16, {{1, {0, 1}}, {8, {0xf0, 8}}});

const char header_lines[] =
    "nbr entry: %d, chksum: 5a, SAL version A: 100 B: 200\n"
    "OEM-ID: VESK-OEM                        \n"
    "Product-ID: FAKE-SAL                        \n";

// Builds the expected three-line header. Only the length (printed in hex) and the entry count
// vary. For example, a length of 256 prints "len:100".
std::string header_text(uint32_t length, int count)
{
  char buf[512];
  snprintf(buf, sizeof buf, "SAL rev: 300, signature: 5f545353, len:%x\n", length);
  std::string out = buf;
  snprintf(buf, sizeof buf, header_lines, count);
  return out + buf;
}

// Loads the lssal and lsefi commands against a freshly reset fake firmware. TearDown unloads them
// and then requires that every pool buffer the firmware handed out was returned and that no
// unknown pointer was freed.
class FirmwareCommands : public ::testing::Test {
 protected:
  vesk_dl module{};
  // The firmware's configuration table only points at these bytes, so each listed table is kept
  // for the life of the fixture.
  std::vector<std::vector<uint8_t>> tables;  // kept alive while listed

  void SetUp() override
  {
    fake_fw_reset();
    // A leftover error from an earlier test must not be seen by the commands under test.
    vesk_errno = 0;
    vesk_lssal_init(&module);
    vesk_lsefi_init(&module);
  }
  void TearDown() override
  {
    vesk_lssal_fini();
    vesk_lsefi_fini();
    // lsefi must free each protocol list from protocols_per_handle exactly once. A leak or a stray
    // free fails here, before shutdown releases the leftovers.
    EXPECT_TRUE(fake_fw().pool_live.empty());
    EXPECT_EQ(fake_fw().bad_pool_frees, 0);
    fake_fw_shutdown();
    vesk_errno = 0;
  }

  // Lists a table built from a header and entries; `bytes` extra bytes of
  // entries beyond what the header's length covers may follow.
  std::string lssal(std::vector<uint8_t> header, std::vector<std::vector<uint8_t>> entries)
  {
    // The entries are appended directly after the 96-byte header. The header's length field is not
    // adjusted, so a test can declare a length shorter or longer than the bytes that follow.
    for (auto &e : entries)
      header.insert(header.end(), e.begin(), e.end());
    tables.push_back(header);
    auto &fw = fake_fw();
    fw.config.clear();
    // An ACPI entry is placed first, so the SAL lookup has to skip over a non-matching GUID.
    fw.config.push_back({guid("8868e871-e4f1-11d3-bc22-0080c73c8881"), nullptr});  // ACPI 2.0
    fw.config.push_back({sal_guid, tables.back().data()});
    // The count and pointer are refreshed after every rebuild, because pushing into `config` may
    // move its storage.
    fw.system_table.number_of_table_entries = fw.config.size();
    fw.system_table.configuration_table = fw.config.data();
    return run("lssal");
  }
};

TEST_F(FirmwareCommands, LssalEveryEntryKind)
{
  EXPECT_STREQ(vesk_command_find("lssal")->description, "Display SAL system table.");
  // The header plus the six entries totals 256 bytes, which is printed as "len:100".
  uint32_t length = 96 + 48 + 32 + 16 + 32 + 16 + 16;
  EXPECT_EQ(lssal(sal_header(length, 6, "VESK-OEM"),
                  {entry_point, memory, features, translation, coherence, wakeup}),
            header_text(length, 6) +
                " Entry point: PAL=0000000000001000 SAL=0000000000002000 GP=0000000000003000\n"
                " Memory descriptor entry addr=0000000004000000 len=64KB\n"
                "     sal_used=1 attr=9 AR=80 attr_mask=f type=2 usage=3\n"
                " Platform features: 0b BusLock IrqRedirect ITCDrift\n"
                " TR type=1 num=2 va=e000000000000000 pte=0000000000100661\n"
                " PTC coherence nbr=3 addr=0000000000005000\n"
                " AP wake-up: mec=0 vect=f0\n");
}

TEST_F(FirmwareCommands, LssalEdges)
{
  // Only the header: nothing after it may be read.
  EXPECT_EQ(lssal(sal_header(96, 3, "VESK-OEM"), {}), header_text(96, 3));
  // Count 0.
  EXPECT_EQ(lssal(sal_header(96 + 16, 0, "VESK-OEM"), {features}), header_text(96 + 16, 0));
  // An unknown type ends the listing; later entries are not shown.
  std::vector<uint8_t> unknown = entry(6, 16, {});
  // The length 96 + 48 covers all three 16-byte entries. Type 6 is printed as unknown and stops
  // the walk, so `wakeup` is never shown even though it lies inside the length.
  EXPECT_EQ(lssal(sal_header(96 + 48, 3, "VESK-OEM"), {features, unknown, wakeup}),
            header_text(96 + 48, 3) + " Platform features: 0b BusLock IrqRedirect ITCDrift\n"
                                      " unknown entry 0x6\n");
  // An entry that ends exactly at the table's length ends the walk, whatever
  // the count says (the bytes after it are not the table's).
  EXPECT_EQ(lssal(sal_header(96 + 16, 4, "VESK-OEM"), {wakeup, features, features}),
            header_text(96 + 16, 4) + " AP wake-up: mec=0 vect=f0\n");
  // An entry larger than what is left is not shown.
  EXPECT_EQ(lssal(sal_header(96 + 16 + 20, 2, "VESK-OEM"), {coherence, entry_point}),
            header_text(96 + 16 + 20, 2) + " PTC coherence nbr=3 addr=0000000000005000\n");
  // A 32-byte OEM ID without a terminator prints exactly its 32 bytes.
  std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  // The 32-character ID fills offsets 24 to 55 with no terminator. The output must stop exactly
  // there and not run into the product ID at 56.
  std::string out = lssal(sal_header(96, 0, full), {});
  EXPECT_NE(out.find("OEM-ID: " + full + "\nProduct-ID: FAKE-SAL"), std::string::npos) << out;
}

TEST_F(FirmwareCommands, LssalWithoutTable)
{
  auto &fw = fake_fw();
  EXPECT_EQ(run("lssal"), "SAL not found\n");  // no configuration table at all
  // This GUID differs from the SAL GUID only in the last hex digit of its first group, so the
  // lookup must compare the whole GUID.
  fw.config.push_back({guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d"), nullptr});  // MPS
  fw.system_table.number_of_table_entries = fw.config.size();
  fw.system_table.configuration_table = fw.config.data();
  EXPECT_EQ(run("lssal"), "SAL not found\n");
}

TEST_F(FirmwareCommands, LsefiHandles)
{
  EXPECT_STREQ(vesk_command_find("lsefi")->description, "Display EFI handles.");
  // With no handles, vesk_fw_handles returns null with a count of 0, and nothing is printed.
  EXPECT_EQ(run("lsefi"), "");  // no handles

  auto &fw = fake_fw();
  auto handle = [](uintptr_t v) { return reinterpret_cast<vesk_efi_handle>(v); };
  // Paths are opaque to lsefi: the firmware prints them.
  std::vector<uint8_t> end_only = {0x7f, 0xff, 4, 0};
  // Three known protocols are printed by name. The unknown fourth is printed in its GUID text
  // form, in the same order as listed.
  fw.handles.push_back({handle(0x1000), end_only, "PciRoot(0x0)/Pci(0x1,0x0)",
                        {guid("964e5b21-6459-11d2-8e39-00a0c969723b"),
                         guid("964e5b22-6459-11d2-8e39-00a0c969723b"),
                         guid("09576e91-6d3f-11d2-8e39-00a0c969723b"),
                         guid("12345678-9abc-def0-0102-030405060708")},
                        false});
  // An empty device path makes vesk_fw_device_path_of return null, so no path line appears for
  // this handle.
  fw.handles.push_back({handle(0x2000), {}, "",
                        {guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b"),
                         guid("2b2f68d6-0cd2-44cf-8e8b-bba20b1b5b75")},
                        false});
  // The final `true` makes protocols_per_handle fail, so the path is printed followed by the error
  // line, and the listing goes on to the next handle.
  fw.handles.push_back({handle(0x3000), end_only, "VenHw(1)", {}, true});
  fw.handles.push_back({handle(0x4000), end_only, "Fv(2)", {}, false});
  EXPECT_EQ(run("lsefi"),
            "Handle 0x1000\n"
            "  PciRoot(0x0)/Pci(0x1,0x0)\n"
            "  block\n"
            "  simple FS\n"
            "  device path\n"
            "  12345678-9abc-def0-0102-030405060708\n"
            "Handle 0x2000\n"
            "  loaded image\n"
            "  USB I/O\n"
            "Handle 0x3000\n"
            "  VenHw(1)\n"
            "Unable to retrieve protocols\n"
            "Handle 0x4000\n"
            "  Fv(2)\n");
}

TEST_F(FirmwareCommands, LsefiKnowsEveryPublishedProtocol)
{
  const char *const rows[] = {
      "ce345171-ba0b-11d2-8e4f-00a0c969723b disk",
      "964e5b21-6459-11d2-8e39-00a0c969723b block",
      "bb25cf6f-f1d4-11d2-9a0c-0090273fc1fd serial",
      "a19832b9-ac25-11d3-9a2d-0090273fc14d network",
      "03c4e603-ac28-11d3-9a2d-0090273fc14d pxe",
      "09576e91-6d3f-11d2-8e39-00a0c969723b device path",
      "4cf5b200-68b8-4ca5-9eec-b23e3f50029a PCI",
      "2f707ebb-4a1a-11d4-9a38-0090273fc14d PCI root",
      "bd8c1056-9f36-44ec-92a8-a6337f817986 active EDID",
      "1c0c34f6-d380-41fa-a049-8ad06c1a66aa discovered EDID",
      "48ecb431-fb72-45c0-a922-f458fe040bd5 override EDID",
      "9042a9de-23dc-4a38-96fb-7aded080516a GOP",
      "982c298b-f4fa-41cb-b838-77aa688fb839 UGA draw",
      "387477c2-69c7-11d2-8e39-00a0c969723b simple text output",
      "387477c1-69c7-11d2-8e39-00a0c969723b simple text input",
      "31878c87-0b75-11d5-9a4f-0090273fc14d simple pointer",
      "f42f7782-012e-4c12-9956-49f94304f721 console control",
      "8d59d32b-c655-4ae9-9b15-f25904992a43 absolute pointer",
      "18a031ab-b443-4d1a-a5c0-0c09261e9f71 EFI driver binding",
      "56ec3091-954c-11d2-8e3f-00a0c969723b load file",
      "964e5b22-6459-11d2-8e39-00a0c969723b simple FS",
      "1e93e633-d65a-459e-ab84-93d9ec266d18 tape I/O",
      "1d85cd7f-f43d-11d2-9a0c-0090273fc14d unicode collation",
      "932f47e6-2362-4002-803e-3cd54b138f85 SCSI I/O",
      "3e745226-9818-45b6-a2ac-d7cd0e8ba2bc USB host",
      "2755590c-6f3c-42fa-9ea4-a3ba543cda25 debug support",
      "eba4e8d2-3858-41ec-a281-2647ba9660d0 debug port",
      "d8117cfe-94a6-11d4-9a3a-0090273fc14d decompress",
      "5b1b31a1-9562-11d2-8e3f-00a0c969723b loaded image",
      "8b843e20-8132-4852-90cc-551a4e4a7f1c device path to text",
      "0379be4e-d706-437d-b037-edb82fb772a4 device path utilities",
      "05c99a21-c70f-4ad2-8a5f-35df3343f51e device path from text",
      "587e72d7-cc50-4f79-8209-ca291fc1a10f HII config routing",
      "ef9fc172-a1b2-4693-b327-6d32fc416042 HII database",
      "0fd96974-23aa-4cdc-b9cb-98d17750322a HII string",
      "31a6406a-6bdf-4e46-b2a2-ebaa89c40920 HII image",
      "e9ca4775-8657-47fc-97e7-7ed65a084324 HII font",
      "6a7a5cff-e8d9-4f70-bada-75ab3025ce14 component name 2",
      "330d4706-f2a0-4e4f-a369-b66fa8d54385 HII configuration access",
      "2b2f68d6-0cd2-44cf-8e8b-bba20b1b5b75 USB I/O",
  };
  // The handle has no device path, so each of the 40 protocol names follows the header line
  // directly.
  fake_handle h{reinterpret_cast<vesk_efi_handle>(0x5000), {}, "", {}, false};
  std::string expected = "Handle 0x5000\n";
  for (const char *row : rows) {
    std::string r = row;
    // Each row is a 36-character GUID, a space, and then the expected name starting at column 37.
    h.protocols.push_back(guid(r.substr(0, 36)));
    expected += "  " + r.substr(37) + "\n";
  }
  fake_fw().handles.push_back(h);
  EXPECT_EQ(run("lsefi"), expected);
}

class Fwsetup : public ::testing::Test {
 protected:
  vesk_dl module{};
  // Both OsIndicationsSupported and OsIndications are read and written under this GUID.
  const vesk_efi_guid global = guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");

  void SetUp() override
  {
    fake_fw_reset();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    vesk_fwsetup_fini();
    // fini must unregister the command, whether or not init offered it.
    EXPECT_EQ(vesk_command_find("fwsetup"), nullptr);
    fake_fw_shutdown();
    vesk_errno = 0;
  }
  void set(const char *name, std::vector<uint8_t> bytes)
  {
    fake_fw().variables[fake_var_key(name, global)] = bytes;
  }
  // operator[] inserts an empty value for an absent name, so an absent variable reads back as an
  // empty vector.
  std::vector<uint8_t> get(const char *name) { return fake_fw().variables[fake_var_key(name, global)]; }
};

// Eight little-endian bytes, the form the code under test expects for these variables.
std::vector<uint8_t> u64(uint64_t v)
{
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; i++)
    b[i] = (uint8_t) (v >> (8 * i));
  return b;
}

// fwsetup is registered only when OsIndicationsSupported is exactly 8 bytes with bit 0 set. A
// 4-byte value with bit 0 set is still refused. Even when the command is not offered, vesk_errno
// stays 0.
TEST_F(Fwsetup, OfferedOnlyWhenSupported)
{
  struct {
    const char *what;
    std::vector<uint8_t> supported;  // empty: variable absent
    bool offered;
  } cases[] = {
      {"absent", {}, false},
      {"bit 0 clear", u64(0x2), false},
      {"4 bytes", {1, 0, 0, 0}, false},
      {"bit 0 set", u64(0x41), true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_fw().variables.clear();
    if (!c.supported.empty())
      set("OsIndicationsSupported", c.supported);
    vesk_fwsetup_init(&module);
    vesk_command *cmd = vesk_command_find("fwsetup");
    EXPECT_EQ(cmd != nullptr, c.offered);
    if (cmd) {
      EXPECT_STREQ(cmd->description, "Reboot into firmware setup menu.");
    }
    EXPECT_EQ(vesk_errno, 0);
    // Each case must end unregistered so the next init starts from nothing.
    vesk_fwsetup_fini();
  }
}

// Each case checks that bit 0 is ORed into OsIndications and that the machine restarts once. For
// example, 0x4 becomes 0x5. A value that is not 8 bytes is treated as absent and becomes 1, not 5.
TEST_F(Fwsetup, RequestsSetupAndRestarts)
{
  set("OsIndicationsSupported", u64(1));
  vesk_fwsetup_init(&module);
  vesk_command *cmd = vesk_command_find("fwsetup");
  ASSERT_NE(cmd, nullptr);

  struct {
    const char *what;
    std::vector<uint8_t> before;  // empty: absent
    uint64_t after;
  } cases[] = {
      {"absent", {}, 1},
      {"other bits kept", u64(0x4), 0x5},
      {"already set", u64(0x1), 0x1},
      {"not 8 bytes", {0x4, 0, 0, 0}, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The variable is erased first, so the "absent" case really has no variable left over from the
    // previous case.
    fake_fw().variables.erase(fake_var_key("OsIndications", global));
    if (!c.before.empty())
      set("OsIndications", c.before);
    int restarts = fake_fw().restarts;
    std::jmp_buf restarted;
    fake_fw().restart_target = &restarted;
    // The fake restart longjmps back here, and setjmp then returns 1, skipping the failure.
    // Reaching ADD_FAILURE means the command returned instead of restarting.
    if (setjmp(restarted) == 0) {
      char *argv[] = {nullptr};
      cmd->func(cmd, 0, argv);
      ADD_FAILURE() << "fwsetup returned instead of restarting";
    }
    // The target is cleared so a later restart aborts instead of jumping into this finished frame.
    fake_fw().restart_target = nullptr;
    EXPECT_EQ(fake_fw().restarts, restarts + 1);
    EXPECT_EQ(get("OsIndications"), u64(c.after));
  }

  // A refused write is returned, and the machine keeps running.
  set("OsIndications", u64(0x4));
  fake_fw().refuse_variable_writes = true;
  int restarts = fake_fw().restarts;
  char *argv[] = {nullptr};
  // With writes refused, the command returns the write's error, does not restart, and leaves the
  // old value in place.
  EXPECT_EQ(cmd->func(cmd, 0, argv), vesk_err_io_failure);
  EXPECT_EQ(fake_fw().restarts, restarts);
  EXPECT_EQ(get("OsIndications"), u64(0x4));
}

}  // namespace
