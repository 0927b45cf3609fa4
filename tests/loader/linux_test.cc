// The `linux` and `initrd` commands and the boot through the fake firmware:
// the kernel fixtures of tests/fixtures/linux, what LoadImage receives
// (source bytes, device path, load options), the device tree checked with
// fdtget and dtc, and every failure path, each of which must give back what
// it took (pages, module references, open files); a failed `linux` leaves no
// kernel at all.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/err.h>
#include <vesk/util.h>

#include "../../loader/linux_loader.h"
#include "../efi/fake_fw.h"
#include "../efi/host_tools.h"
#include "../fixtures/fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *const kernel_files[] = {"kernel.img", "kernel-no-stub.img", "kernel-bad-magic.img",
                                    "kernel-both-wrong.img", "kernel-short.img"};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (uint8_t) (seed + i * 31);
  return v;
}

std::vector<uint8_t> le64(uint64_t v)
{
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; i++)
    b[i] = (uint8_t) (v >> (8 * i));
  return b;
}

std::string hex(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", (unsigned long long) v);
  return buf;
}

class Linux : public ::testing::Test {
 protected:
  vesk_dl module{};
  std::vector<uint8_t> kernel;

  void SetUp() override { start(false); }

  void start(bool dtb_with_chosen)
  {
    fake_fw_reset(dtb_with_chosen);
    vesk_errno = 0;
    for (const char *name : kernel_files)
      fake_fw_add_file(name, vesk_fixture_bytes(std::string("linux/") + name));
    kernel = vesk_fixture_bytes("linux/kernel.img");
    ASSERT_EQ(kernel.size(), 9000u);
    vesk_linux_init(&module);
  }

  void stop()
  {
    // A kernel still loaded goes through its unload hook.
    vesk_boot_hooks_clear();
    vesk_linux_fini();
    EXPECT_TRUE(fake_fw().live_pages.empty());
    EXPECT_EQ(fake_fw().bad_page_frees, 0);
    EXPECT_EQ(fake_fw().open_files, 0);
    EXPECT_EQ(fake_fw().dtb_copy, nullptr);
    EXPECT_EQ(module.ref_count, 0);
    fake_fw_shutdown();
    vesk_errno = 0;
  }

  void TearDown() override { stop(); }

  int run(const char *name, std::vector<std::string> args)
  {
    vesk_command *cmd = vesk_command_find(name);
    EXPECT_NE(cmd, nullptr) << name;
    if (!cmd)
      return -1;
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    vesk_errno = 0;
    return cmd->func(cmd, (int) args.size(), argv.data());
  }

  // Loads kernel.img with one argument; asserts success.
  void load_kernel()
  {
    ASSERT_EQ(run("linux", {"(fw)/kernel.img", "quiet"}), 0) << vesk_errmsg;
  }
};

TEST_F(Linux, LoadsBootsAndUnloads)
{
  EXPECT_STREQ(vesk_command_find("linux")->description, "Load Linux.");
  EXPECT_STREQ(vesk_command_find("initrd")->description, "Load initrd.");

  const char *smile = "\xf0\x9f\x98\x80\xc3\xa9";  // U+1F600, U+00E9
  ASSERT_EQ(run("linux", {"(fw)/kernel.img", "root=/dev/vda", "x y", "q\"uote", smile}), 0)
      << vesk_errmsg;
  auto &fw = fake_fw();
  ASSERT_EQ(fw.page_calls.size(), 1u);
  EXPECT_FALSE(fw.page_calls[0].below);
  EXPECT_EQ(fw.page_calls[0].count, 3u);
  uintptr_t kernel_at = fw.page_calls[0].address;
  EXPECT_EQ(fake_pages_bytes(kernel_at, kernel.size()), kernel);
  // The kernel is asked about the arguments; the prefix is the loader's.
  std::string args = "(fw)/kernel.img root=/dev/vda \"x y\" q\\\"uote " + std::string(smile);
  std::string cmdline = "BOOT_IMAGE=" + args;
  ASSERT_EQ(fw.verified.size(), 1u);
  EXPECT_EQ(fw.verified[0].first, args);
  EXPECT_EQ(fw.verified[0].second, 0);
  EXPECT_NE(fw.boot_hook, nullptr);
  EXPECT_EQ(fw.hook_flags, 0);
  EXPECT_EQ(module.ref_count, 1);
  EXPECT_EQ(fw.open_files, 0);

  auto a = pattern(5000, 1), b = pattern(300, 2);
  fake_fw_add_file("a", a);
  fake_fw_add_file("b", b);
  ASSERT_EQ(run("initrd", {"(fw)/a", "newc:etc/b:(fw)/b"}), 0) << vesk_errmsg;
  ASSERT_EQ(fw.page_calls.size(), 2u);
  const fake_page_call placed = fw.page_calls[1];
  EXPECT_TRUE(placed.below);
  EXPECT_EQ(placed.max, fw.ram_base + 0x7ffffffffull);
  EXPECT_EQ(placed.allocate_type, 1);  // AllocateMaxAddress
  EXPECT_EQ(placed.memory_type, 2);    // EfiLoaderData
  // a (5000 bytes), then the archive: etc, etc/b and its 300 bytes, trailer.
  uint64_t initrd_size = 5000 + 116 + 116 + 300 + 124;
  EXPECT_EQ(placed.count, 2u);
  auto initrd = fake_pages_bytes(placed.address, initrd_size);
  EXPECT_EQ(std::vector<uint8_t>(initrd.begin(), initrd.begin() + 5000), a);
  {
    scratch_dir dir;
    write_bytes(dir / "seg", std::vector<uint8_t>(initrd.begin() + 5000, initrd.end()));
    auto out = run_tool(dir, "cpio -i --quiet --to-stdout etc/b <'" + (dir / "seg") + "'");
    EXPECT_EQ(out.out, std::string(b.begin(), b.end()));
  }

  ASSERT_EQ(fake_fw_boot(), 0) << vesk_errmsg;
  ASSERT_EQ(fw.images.size(), 1u);
  const fake_image &image = *fw.images[0];
  EXPECT_EQ(image.source, kernel);
  EXPECT_EQ(image.boot_policy, 0);
  EXPECT_EQ(image.parent, vesk_fw_image_handle);
  EXPECT_TRUE(image.started);
  EXPECT_TRUE(image.unloaded);
  // Memory-mapped node (type 1, subtype 3, 24 bytes, EfiLoaderData, start,
  // end), then the end node.
  std::vector<uint8_t> path = {1, 3, 24, 0, 2, 0, 0, 0};
  for (uint64_t v : {(uint64_t) kernel_at, (uint64_t) kernel_at + kernel.size()}) {
    auto bytes = le64(v);
    path.insert(path.end(), bytes.begin(), bytes.end());
  }
  path.insert(path.end(), {0x7f, 0xff, 4, 0});
  EXPECT_EQ(image.device_path, path);
  // Load options: the command line in UTF-16 (the compiler's own encoding
  // of the same text), surrogate pair included, no terminating unit.
  std::u16string utf16 = u"BOOT_IMAGE=(fw)/kernel.img root=/dev/vda \"x y\" q\\\"uote \U0001F600\u00e9";
  std::vector<uint8_t> options;
  for (char16_t u : utf16) {
    options.push_back((uint8_t) u);
    options.push_back((uint8_t) (u >> 8));
  }
  EXPECT_EQ(image.options_size_at_start, options.size());
  EXPECT_EQ(image.options_at_start, options);
  // The load options' pages went back; kernel and initrd stay until unload.
  ASSERT_EQ(fw.page_calls.size(), 3u);
  EXPECT_EQ(fw.page_calls[2].count, vesk_fw_pages_for((cmdline.size() + 1) * 2));
  EXPECT_EQ(fw.live_pages.size(), 2u);

  // The device tree: /chosen made (the base tree had none) with the range.
  scratch_dir dir;
  write_bytes(dir / "tree.dtb", fw.installed_dtb);
  uint64_t start = placed.address, end = placed.address + initrd_size;
  auto got = run_tool(dir, "fdtget -t x '" + (dir / "tree.dtb") + "' /chosen linux,initrd-start");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, hex(start >> 32) + " " + hex(start & 0xffffffff) + "\n");
  got = run_tool(dir, "fdtget -t x '" + (dir / "tree.dtb") + "' /chosen linux,initrd-end");
  EXPECT_EQ(got.out, hex(end >> 32) + " " + hex(end & 0xffffffff) + "\n");
  auto dts = run_tool(dir, "dtc -I dtb -O dts '" + (dir / "tree.dtb") + "'");
  EXPECT_EQ(dts.status, 0);
  // The whole tree decompiles; the range itself is checked through fdtget
  // above (dtc shows a cell pair whose bytes happen to be printable as a
  // string, so its text depends on where the initrd landed).
  EXPECT_NE(dts.out.find("model = \"vesk fake firmware\";"), std::string::npos) << dts.out;
  EXPECT_NE(dts.out.find("linux,initrd-start = "), std::string::npos) << dts.out;

  // Unloading returns everything (checked again by the tear-down).
  vesk_boot_hooks_clear();
  EXPECT_TRUE(fw.live_pages.empty());
  EXPECT_EQ(module.ref_count, 0);
  EXPECT_EQ(fw.dtb_copy, nullptr);
}

TEST_F(Linux, WithoutInitrdTheTreeHasNoRange)
{
  for (bool with_chosen : {false, true}) {
    SCOPED_TRACE(with_chosen ? "base tree with /chosen" : "base tree without /chosen");
    stop();
    start(with_chosen);
    load_kernel();
    ASSERT_EQ(fake_fw_boot(), 0) << vesk_errmsg;
    scratch_dir dir;
    write_bytes(dir / "tree.dtb", fake_fw().installed_dtb);
    // The node is there (found, or made), the range is not.
    auto props = run_tool(dir, "fdtget -p '" + (dir / "tree.dtb") + "' /chosen");
    EXPECT_EQ(props.status, 0);
    EXPECT_EQ(props.out, with_chosen ? "stdout-path\n" : "");
    EXPECT_NE(run_tool(dir, "fdtget '" + (dir / "tree.dtb") + "' /chosen linux,initrd-start").status, 0);
    EXPECT_EQ(fake_fw().images.size(), 1u);
  }
}

// A refused `linux` leaves nothing bootable: the kernel loaded before goes
// through its unload hook with its initrd, so neither `initrd` nor a boot
// can reach it. Refused before anything is allocated for the new kernel.
TEST_F(Linux, RefusalsLeaveNothingBootable)
{
  fake_fw_add_file("i", pattern(10, 3));
  struct {
    std::vector<std::string> args;
    int code;
    const char *message;
  } cases[] = {
      {{}, vesk_err_invalid_arg, "filename expected"},
      {{"(fw)/missing"}, vesk_err_not_found, nullptr},
      {{"(fw)/kernel-no-stub.img"}, vesk_err_unsupported,
       "plain image kernel not supported - rebuild with CONFIG_(U)EFI_STUB enabled"},
      {{"(fw)/kernel-bad-magic.img"}, vesk_err_os_image, "invalid magic number"},
      {{"(fw)/kernel-both-wrong.img"}, vesk_err_os_image, "invalid magic number"},
      // Too short for the header: an error, never a silent success.
      {{"(fw)/kernel-short.img", "x"}, vesk_err_os_image,
       "premature end of file (fw)/kernel-short.img"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    load_kernel();
    ASSERT_EQ(run("initrd", {"(fw)/i"}), 0) << vesk_errmsg;
    size_t calls = fake_fw().page_calls.size();
    EXPECT_EQ(run("linux", c.args), c.code);
    if (c.message) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
    EXPECT_EQ(fake_fw().page_calls.size(), calls);
    EXPECT_TRUE(fake_fw().live_pages.empty());
    EXPECT_EQ(fake_fw().boot_hook, nullptr);
    EXPECT_EQ(module.ref_count, 0);
    EXPECT_EQ(fake_fw().open_files, 0);
    EXPECT_EQ(fake_fw().dtb_copy, nullptr);
    EXPECT_EQ(run("initrd", {"(fw)/i"}), vesk_err_invalid_arg);
    EXPECT_STREQ(vesk_errmsg, "you need to load the kernel first");
    EXPECT_EQ(fake_fw_boot(), -1) << "the earlier kernel is still bootable";
    EXPECT_TRUE(fake_fw().images.empty());
  }
  EXPECT_EQ(fake_fw().bad_page_frees, 0);
  // A good kernel loads and boots after them.
  load_kernel();
  ASSERT_EQ(fake_fw_boot(), 0) << vesk_errmsg;
  EXPECT_EQ(fake_fw().images.at(0)->source, kernel);
}

TEST_F(Linux, FailuresAfterTheOldKernelIsReleased)
{
  auto cut = kernel;
  cut.resize(5000);
  fake_fw_add_file("cut.img", cut);
  fake_fw().files["cut.img"].size = kernel.size();

  enum { pages, body, veto };
  for (int failure : {pages, body, veto}) {
    SCOPED_TRACE(failure);
    load_kernel();
    ASSERT_EQ(module.ref_count, 1);
    const char *file = "(fw)/kernel.img";
    if (failure == pages)
      fake_fw().refuse_page_call = (int) fake_fw().page_calls.size();
    if (failure == body)
      file = "(fw)/cut.img";
    if (failure == veto)
      fake_fw().cmdline_veto = vesk_err_denied;
    int status = run("linux", {file, "ro"});
    switch (failure) {
    case pages:
      EXPECT_EQ(status, vesk_err_nomem);
      EXPECT_STREQ(vesk_errmsg, "out of memory");
      break;
    case body:
      EXPECT_EQ(status, vesk_err_os_image);
      EXPECT_STREQ(vesk_errmsg, "premature end of file (fw)/cut.img");
      break;
    case veto:
      EXPECT_EQ(status, vesk_err_denied);
      EXPECT_STREQ(vesk_errmsg, "command line refused");
      break;
    }
    // The earlier kernel went through its unload hook; this invocation's
    // pages and text went back too.
    EXPECT_TRUE(fake_fw().live_pages.empty());
    EXPECT_EQ(fake_fw().boot_hook, nullptr);
    EXPECT_EQ(module.ref_count, 0);
    EXPECT_EQ(fake_fw().open_files, 0);
    fake_fw().refuse_page_call = -1;
    fake_fw().cmdline_veto = 0;
  }
  EXPECT_EQ(fake_fw().bad_page_frees, 0);
}

TEST_F(Linux, InitrdRefusalsAndPlacement)
{
  EXPECT_EQ(run("initrd", {}), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "filename expected");
  fake_fw_add_file("i", pattern(6000, 4));
  EXPECT_EQ(run("initrd", {"(fw)/i"}), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "you need to load the kernel first");
  load_kernel();
  auto &fw = fake_fw();

  // 2 GiB or more: refused before any page is asked for. One byte less is
  // asked for (and the fake has no room for it).
  fake_fw_add_file("2g", {});
  fw.files["2g"].size = 1ull << 31;
  size_t calls = fw.page_calls.size();
  EXPECT_EQ(run("initrd", {"(fw)/2g"}), vesk_err_nomem);
  EXPECT_STREQ(vesk_errmsg, "initrd of 2147483648 bytes is too large (the limit is 2 GiB)");
  EXPECT_EQ(fw.page_calls.size(), calls);
  fw.files["2g"].size = (1ull << 31) - 1;
  EXPECT_EQ(run("initrd", {"(fw)/2g"}), vesk_err_nomem);
  EXPECT_STREQ(vesk_errmsg, "out of memory");
  ASSERT_EQ(fw.page_calls.size(), calls + 1);
  EXPECT_EQ(fw.page_calls.back().count, 1u << 19);

  fw.ram_base_fails = true;
  EXPECT_EQ(run("initrd", {"(fw)/i"}), vesk_err_nomem);
  EXPECT_STREQ(vesk_errmsg, "out of memory");
  fw.ram_base_fails = false;

  fw.refuse_page_call = (int) fw.page_calls.size();
  EXPECT_EQ(run("initrd", {"(fw)/i"}), vesk_err_nomem);
  fw.refuse_page_call = -1;

  // The limit lies 8 MiB into the fake's RAM: the pages end at or below it.
  uint64_t limit = fw.arena_start + (8u << 20) - 1;
  fw.ram_base = limit - 0x7ffffffffull;
  ASSERT_EQ(run("initrd", {"(fw)/i"}), 0) << vesk_errmsg;
  const fake_page_call placed = fw.page_calls.back();
  EXPECT_EQ(placed.max, limit);
  EXPECT_LE(placed.address + placed.count * 4096 - 1, limit);
  // A limit below all of the fake's RAM cannot be met.
  fw.ram_base = fw.arena_start - 0x7ffffffffull - 4096;
  EXPECT_EQ(run("initrd", {"(fw)/i"}), vesk_err_nomem);
  fw.ram_base = fw.arena_start;

  // A short part: the pages of this attempt go back, the earlier range stays.
  fake_fw_add_file("short", pattern(100, 5));
  fw.files["short"].size = 200;
  EXPECT_EQ(run("initrd", {"(fw)/i", "(fw)/short"}), vesk_err_file_read);
  EXPECT_STREQ(vesk_errmsg, "premature end of file (fw)/short");
  EXPECT_EQ(fw.live_pages.size(), 2u);  // kernel, the initrd placed above
  EXPECT_EQ(fw.live_pages.count(placed.address), 1u);

  // A new range replaces the old one, whose pages go back.
  fake_fw_add_file("j", pattern(20, 6));
  ASSERT_EQ(run("initrd", {"(fw)/j"}), 0) << vesk_errmsg;
  EXPECT_EQ(fw.live_pages.size(), 2u);
  EXPECT_EQ(fw.live_pages.count(placed.address), 0u);
  EXPECT_EQ(fw.open_files, 0);
}

TEST_F(Linux, BootFailures)
{
  fake_fw_add_file("i", pattern(100, 7));
  load_kernel();
  ASSERT_EQ(run("initrd", {"(fw)/i"}), 0) << vesk_errmsg;
  auto &fw = fake_fw();

  struct {
    bool fake_firmware::*refuse;
    const char *what;
  } tree_failures[] = {
      {&fake_firmware::refuse_dtb_open, "tree not opened"},
      {&fake_firmware::refuse_node_add, "node not made"},
      {&fake_firmware::refuse_prop_set, "property not set"},
      {&fake_firmware::refuse_dtb_install, "tree not installed"},
  };
  for (auto &f : tree_failures) {
    SCOPED_TRACE(f.what);
    fw.*f.refuse = true;
    vesk_errno = 0;
    EXPECT_EQ(fake_fw_boot(), vesk_err_os_image);
    EXPECT_STREQ(vesk_errmsg, "failed to install/update FDT");
    EXPECT_EQ(fw.dtb_copy, nullptr);
    EXPECT_TRUE(fw.images.empty());
    fw.*f.refuse = false;
  }

  vesk_errno = 0;
  fw.load_status = VESK_EFI_LOAD_ERROR;
  EXPECT_EQ(fake_fw_boot(), vesk_err_os_image);
  EXPECT_STREQ(vesk_errmsg, "cannot load image");
  fw.load_status = VESK_EFI_SUCCESS;

  // No loaded-image record: the image is unloaded unstarted.
  vesk_errno = 0;
  fw.no_loaded_image_record = true;
  EXPECT_EQ(fake_fw_boot(), vesk_err_os_image);
  EXPECT_STREQ(vesk_errmsg, "no loaded-image record for the kernel image");
  EXPECT_FALSE(fw.images.back()->started);
  EXPECT_TRUE(fw.images.back()->unloaded);
  fw.no_loaded_image_record = false;

  // No pages for the load options: the same.
  vesk_errno = 0;
  fw.refuse_page_call = (int) fw.page_calls.size();
  EXPECT_EQ(fake_fw_boot(), vesk_err_nomem);
  EXPECT_FALSE(fw.images.back()->started);
  EXPECT_TRUE(fw.images.back()->unloaded);
  fw.refuse_page_call = -1;

  // Only the kernel and the initrd are held; the kernel still boots.
  EXPECT_EQ(fw.live_pages.size(), 2u);
  vesk_errno = 0;
  EXPECT_EQ(fake_fw_boot(), 0) << vesk_errmsg;
  EXPECT_TRUE(fw.images.back()->started);
}

TEST(LinuxUtf16, Conversion)
{
  struct {
    const char *text;
    std::vector<uint16_t> units;
  } cases[] = {
      {"", {}},
      {"aZ~", {'a', 'Z', '~'}},
      {"\xc3\xa9", {0xe9}},
      {"\xe2\x82\xac", {0x20ac}},
      {"\xef\xbf\xbf", {0xffff}},
      {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
      {"\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},   // U+10FFFF
      {"\x80x", {'?', 'x'}},                    // stray continuation byte
      {"\xf8\x80", {'?', '?'}},                 // no such lead, then a stray byte
      {"\xc0\x80", {'?'}},                      // overlong two-byte forms
      {"\xc1\xbf", {'?'}},
      {"\xe0\x9f\xbf", {'?'}},                  // three bytes below U+0800
      {"\xf0\x8f\xbf\xbf", {'?'}},              // four bytes below U+10000
      {"\xf4\x90\x80\x80", {'?'}},              // past U+10FFFF
      {"\xe2\x82" "A", {'?', 'A'}},             // cut short: the byte starts anew
      {"\xe2\x82", {'?'}},                      // cut short by the end
      {"a\xc3\xa9\xf0\x9f\x98\x80z", {'a', 0xe9, 0xd83d, 0xde00, 'z'}},
  };
  for (auto &c : cases) {
    std::vector<uint16_t> out(strlen(c.text) + 1, 0xeeee);
    size_t n = linux_utf8_to_utf16(c.text, out.data());
    EXPECT_LE(n, strlen(c.text));
    out.resize(n);
    EXPECT_EQ(out, c.units) << c.text;
  }
}

TEST(LinuxHeader, Checks)
{
  auto kernel = vesk_fixture_bytes("linux/kernel.img");
  vesk_errno = 0;
  EXPECT_EQ(linux_check_image_header(kernel.data()), 0);
  kernel[57] ^= 1;
  EXPECT_EQ(linux_check_image_header(kernel.data()), vesk_err_os_image);
  vesk_errno = 0;
}

}  // namespace
