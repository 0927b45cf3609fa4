// The stand-alone tools: the module object verifier over objects assembled
// by the cross binutils and over one-field mutations of them, the test
// stream writer against an independent GF(2^128) doubling, and the
// trigonometric table generator against a golden file made by Python.
#include <gtest/gtest.h>

#include "../../util/gfstream.h"
#include "../fixtures/fixture.h"
#include "../fixtures/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct result {
  int status;
  std::string out, err;
};

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Scratch {
  std::string path;
  Scratch()
  {
    char tmpl[] = "/tmp/vesk-tools-XXXXXX";
    if (char *p = mkdtemp(tmpl))
      path = p;
  }
  ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string &n) const { return path + "/" + n; }
};

result run_tool(const std::string &args)
{
  Scratch dir;
  std::string cmd = args + " >'" + (dir / "out") + "' 2>'" + (dir / "err") + "'";
  int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir / "out"), slurp(dir / "err")};
}

const std::string verifier = std::string(VESK_BINARY_DIR) + "/build-vesk-module-verifier";
const std::string run_verifier = vesk_build_program("build-vesk-module-verifier");

TEST(ModuleVerifier, AssembledObjects)
{
  std::istringstream table(vesk_fixture_text("modverify/cases.txt"));
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    ASSERT_EQ(f.size(), 5u) << line;
    SCOPED_TRACE(line);
    // Run from the fixture folder so that messages name the object alone.
    result r = run_tool("cd '" + std::string(VESK_SOURCE_DIR) + "/tests/fixtures/modverify' && " + run_verifier +
                        " '" + f[0] + "' '" + f[1] + "' '" + f[2] + "'");
    EXPECT_EQ(r.status, std::stoi(f[3]));
    EXPECT_EQ(r.err, f[4].empty() ? "" : f[4] + "\n");
    EXPECT_EQ(r.out, "");
    rows++;
  }
  EXPECT_GE(rows, 27);
}

TEST(ModuleVerifier, Usage)
{
  for (const char *args : {"a b", "a b c d", ""}) {
    result r = run_tool(run_verifier + " " + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "usage: " + verifier + " FILE ARCH PLATFORM\n") << args;
  }
  result r = run_tool(run_verifier + " /nonexistent/x.o x86_64 efi");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("build-vesk-module-verifier: error: cannot open `/nonexistent/x.o'", 0), 0u) << r.err;
}

// Little helpers over the 64-bit little-endian object x86_64-ok.o.
struct elf64 {
  std::vector<unsigned char> b;
  uint64_t get(size_t off, size_t n) const
  {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
      v = v << 8 | b[off + i];
    return v;
  }
  void put(size_t off, size_t n, uint64_t v)
  {
    for (size_t i = 0; i < n; i++)
      b[off + i] = (unsigned char) (v >> (8 * i));
  }
  size_t shdr(unsigned i) const { return get(0x28, 8) + i * get(0x3A, 2); }
  unsigned section(const char *name) const
  {
    size_t names = get(shdr((unsigned) get(0x3E, 2)) + 24, 8);
    for (unsigned i = 0; i < get(0x3C, 2); i++)
      if (!strcmp((const char *) b.data() + names + get(shdr(i), 4), name))
        return i;
    return 0;
  }
};

TEST(ModuleVerifier, MalformedObjects)
{
  elf64 base{vesk_fixture_bytes("modverify/x86_64-ok.o")};
  ASSERT_GT(base.b.size(), 64u);
  const unsigned rela_text = base.section(".rela.text"), symtab = base.section(".symtab"),
                 modname = base.section(".modname");
  ASSERT_NE(rela_text, 0u);
  ASSERT_NE(symtab, 0u);
  const std::string pre = "build-vesk-module-verifier: error: ";
  struct {
    const char *what;
    std::function<void(elf64 &)> change;
    std::string message;
  } cases[] = {
      {"truncated header", [](elf64 &e) { e.b.resize(40); }, "m.o: ELF header smaller than expected"},
      {"magic", [](elf64 &e) { e.b[1] = 'F'; }, "m.o: invalid arch-independent ELF magic"},
      {"header version", [](elf64 &e) { e.b[6] = 2; }, "m.o: invalid arch-independent ELF magic"},
      {"e_version", [](elf64 &e) { e.put(0x14, 4, 7); }, "m.o: invalid arch-independent ELF magic"},
      {"class", [](elf64 &e) { e.b[4] = 1; }, "m.o: invalid arch-dependent ELF magic"},
      {"byte order", [](elf64 &e) { e.b[5] = 2; }, "m.o: invalid arch-dependent ELF magic"},
      {"machine", [](elf64 &e) { e.put(0x12, 2, 183); }, "m.o: invalid arch-dependent ELF magic"},
      {"type", [](elf64 &e) { e.put(0x10, 2, 2); }, "m.o: this ELF file is not of the right type"},
      {"section table past the end", [](elf64 &e) { e.put(0x28, 8, e.b.size() - 64); },
       "m.o: ELF sections outside core"},
      {"section table offset wraps", [](elf64 &e) { e.put(0x28, 8, ~0ull - 100); },
       "m.o: ELF sections outside core"},
      {"section header size", [](elf64 &e) { e.put(0x3A, 2, 40); e.put(0x3C, 2, 3); },
       "m.o: section header entries of 40 bytes, less than 64"},
      {"name table index", [](elf64 &e) { e.put(0x3E, 2, 200); }, "m.o: section name table 200 of 11 sections"},
      {"name offset", [&](elf64 &e) { e.put(e.shdr(1), 4, 0x10000); },
       "m.o: section name at 65536 outside the name table"},
      {"module name past the end", [&](elf64 &e) { e.put(e.shdr(modname) + 24, 8, e.b.size() - 2); },
       "m.o: module name outside the file"},
      {"symbol table past the end", [&](elf64 &e) { e.put(e.shdr(symtab) + 32, 8, 1u << 20); },
       "testmod: symbol table outside the file"},
      {"symbol entry size", [&](elf64 &e) { e.put(e.shdr(symtab) + 56, 8, 5); },
       "testmod: symbol entries of 5 bytes, less than 24"},
      {"symbol type", [&](elf64 &e) { e.b[e.get(e.shdr(symtab) + 24, 8) + 24 + 4] = 0x07; },
       "testmod: unknown symbol type `7'"},
      {"reloc entry size 0", [&](elf64 &e) { e.put(e.shdr(rela_text) + 56, 8, 0); },
       "testmod: relocation entries of 0 bytes, less than 24"},
      {"reloc section past the end", [&](elf64 &e) { e.put(e.shdr(rela_text) + 24, 8, e.b.size()); },
       "testmod: relocation section outside the file"},
      {"orphaned", [&](elf64 &e) { e.put(e.shdr(rela_text) + 44, 4, 11); }, "testmod: orphaned reloc section"},
      {"offset at the end of its target", [&](elf64 &e) { e.put(e.get(e.shdr(rela_text) + 24, 8), 8, 6); },
       "testmod: reloc offset is out of the segment"},
      {"symbol index", [&](elf64 &e) { e.put(e.get(e.shdr(rela_text) + 24, 8) + 12, 4, 3); },
       "testmod: relocation names symbol 3 of 3"},
      {"REL on x86_64", [&](elf64 &e) { e.put(e.shdr(rela_text) + 4, 4, 9); }, "testmod: unsupported SHT_REL"},
      {"no symbol table", [&](elf64 &e) { e.put(e.shdr(symtab) + 4, 4, 1); },
       "testmod: relocation without symbol table"},
      {"symbol entry size 0 counts none", [&](elf64 &e) { e.put(e.shdr(symtab) + 56, 8, 0); },
       "testmod: relocation names symbol 1 of 0"},
  };
  Scratch dir;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    elf64 e = base;
    c.change(e);
    std::ofstream(dir / "m.o", std::ios::binary).write((const char *) e.b.data(), (std::streamsize) e.b.size());
    result r = run_tool("cd '" + dir.path + "' && " + run_verifier + " m.o x86_64 efi");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, pre + c.message + ".\n");
  }
}

// GF(2^128) doubling written independently: the 128-bit value as bytes,
// shifted left one bit through all sixteen, reduced by 0x87.
std::vector<unsigned char> doubled(std::vector<unsigned char> v)
{
  unsigned carry = 0;
  for (unsigned char &byte : v) {
    unsigned next = byte >> 7;
    byte = (unsigned char) (byte << 1 | carry);
    carry = next;
  }
  if (carry)
    v[0] ^= 0x87;
  return v;
}

std::string stream(uint64_t count, uint64_t high, uint64_t low)
{
  Scratch dir;
  FILE *f = fopen((dir / "s").c_str(), "wb");
  gfstream_write(count, high, low, fileno(f));
  fclose(f);
  return slurp(dir / "s");
}

TEST(GfStream, SequenceAndLengths)
{
  // With H = T and L = 2 the first block is 2 then T, the second 4 then 2T.
  const uint64_t t = 0x0123456789ABCDEFull;
  std::string s = stream(64, t, 2);
  ASSERT_EQ(s.size(), 64u);
  const unsigned char first[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  EXPECT_EQ(memcmp(s.data(), first, 16), 0);
  uint64_t l2, h2;
  memcpy(&l2, s.data() + 16, 8);
  memcpy(&h2, s.data() + 24, 8);
  EXPECT_EQ(l2, 4u);
  EXPECT_EQ(h2, 2 * t);

  // 8 MiB + 1 bytes: every block is the previous one doubled, across the
  // chunk boundary too; the last byte starts the next chunk's first block.
  const uint64_t big = 8388608 + 1;
  std::string all = stream(big, 0x8000000000000001ull, 0x8000000000000000ull);
  ASSERT_EQ(all.size(), big);
  std::vector<unsigned char> prev(all.begin(), all.begin() + 16);
  for (size_t at = 16; at + 16 <= all.size(); at += 16) {
    std::vector<unsigned char> want = doubled(prev), got(all.begin() + (long) at, all.begin() + (long) at + 16);
    ASSERT_EQ(got, want) << "block at " << at;
    prev = got;
  }
  EXPECT_EQ((unsigned char) all.back(), doubled(prev)[0]);

  for (uint64_t n : {0ull, 20ull, 8388608ull})
    EXPECT_EQ(stream(n, 1, 2).size(), n);
  EXPECT_EQ(stream(20, 5, 7).substr(16), std::string("\x0e\0\0\0", 4));
}

TEST(GfStream, CommandLine)
{
  const std::string prog = std::string(VESK_BINARY_DIR) + "/gfstream";
  for (const char *count : {"0", "20", "0x14", "024"}) {
    result r = run_tool(vesk_build_program("gfstream") + " " + count);
    EXPECT_EQ(r.status, 0) << count;
    EXPECT_EQ(r.out.size(), std::string(count) == "0" ? 0u : 20u) << count;
  }
  for (const char *bad : {"", "-1", "+5", "abc", "12abc", " 5", "99999999999999999999999", "1 2"}) {
    result r = run_tool(vesk_build_program("gfstream") + " " +
                        (std::string(bad).empty() ? "" : "'" + std::string(bad) + "'"));
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "usage: " + prog + " COUNT\n") << bad;
  }
}

TEST(TrigTable, MatchesTheGoldenFileAndCompiles)
{
  result r = run_tool(vesk_build_program("trigtable-gen"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, vesk_fixture_text("trig/trigtable.golden"));

  Scratch dir;
  std::ofstream(dir / "t.c") << r.out;
  result cc = run_tool("cc -std=c11 -Wall -Werror -c -I '" + std::string(VESK_SOURCE_DIR) + "/include' -o '" +
                       (dir / "t.o") + "' '" + (dir / "t.c") + "'");
  EXPECT_EQ(cc.status, 0) << cc.err;
}

}  // namespace
