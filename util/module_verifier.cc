// build-vesk-module-verifier FILE ARCH PLATFORM: checks one module object
// (an ELF relocatable object) before it is packed as a loadable module. The
// object must match the architecture, carry its module name, have a usable
// symbol table (or declare its dependencies) and use only the relocations
// the module loader of that architecture applies. Silent on success; the
// first problem ends the program with a message and status 1, so the build
// stops there.
//
// Every multi-byte field is read in the architecture's byte order, and
// every offset, size and index the object gives is checked against the file
// before it is used: a malformed object is rejected, never read past.
#include "module_verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Formats into a 512-byte buffer, so longer messages are cut short. It throws module_rejected and
// never returns, which lets callers use it as the last statement of a path.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void fail(const char *fmt, ...)
{
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  throw module_rejected(text);
}

// One supported architecture. It holds the ELF class (pointer size), byte order, machine number,
// and which of SHT_REL and SHT_RELA it accepts. It also lists relocation types allowed for any
// symbol and types allowed only against module-local symbols.
struct verifier_arch {
  const char *name;
  int pointer_size;  // 4 or 8
  bool big_endian;
  uint16_t machine;
  bool rel, rela;
  std::vector<uint32_t> supported;
  std::vector<uint32_t> local_only;
};

// Shared by mipsel and mips, which differ only in byte order.
const std::vector<uint32_t> mips_types = {5, 6, 2, 12, 4, 9, 11, 37};
const std::vector<uint32_t> riscv_types = {1,  2,  33, 34, 35, 36, 37, 38, 39, 40, 43, 16, 18, 19,
                                           20, 26, 17, 27, 28, 23, 24, 25, 51, 44, 45};

const verifier_arch arches[] = {
    {"i386", 4, false, 3, true, false, {1, 2}, {}},
    {"x86_64", 8, false, 62, false, true, {1, 24}, {2, 4}},
    {"powerpc", 4, true, 20, false, true, {4, 10, 6, 1, 26, 18}, {}},
    {"sparc64", 8, true, 43, false, true, {7, 34, 35, 36, 12, 32, 33, 9, 3}, {}},
    {"ia64", 8, false, 50, false, true, {73, 95, 71, 39, 79, 134, 50, 43, 82, 135}, {42}},
    {"mipsel", 4, false, 8, true, true, mips_types, {}},
    {"mips", 4, true, 8, true, true, mips_types, {}},
    {"arm", 4, false, 40, true, false, {2, 28, 29, 10, 30, 40, 47, 48, 51}, {}},
    {"arm64", 8, false, 183, true, true, {257, 283, 282, 311, 312}, {275, 277, 286, 261}},
    {"riscv32", 4, false, 243, true, true, riscv_types, {}},
    {"riscv64", 8, false, 243, true, true, riscv_types, {}},
};

struct allowlist_row {
  const char *arch, *platform;
  std::vector<const char *> modules;
};

// Architecture and platform pairs whose listed modules may have neither a symbol table nor a
// .moddeps section.
const allowlist_row empty_module_allowlist[] = {
    {"i386", "xen", {"all_video"}},         {"i386", "xen_pvh", {"all_video"}},
    {"x86_64", "xen", {"all_video"}},       {"sparc64", "ieee1275", {"all_video"}},
    {"mipsel", "loongson", {"all_video"}},  {"mipsel", "qemu_mips", {"all_video"}},
    {"mipsel", "arc", {"all_video"}},       {"mips", "qemu_mips", {"all_video"}},
    {"mips", "arc", {"all_video"}},
};

constexpr uint32_t sht_symtab = 2, sht_rela = 4, sht_rel = 9;
constexpr unsigned stt_notype = 0, stt_object = 1, stt_func = 2, stt_section = 3, stt_file = 4;
constexpr uint32_t r_aarch64_adr_got_page = 311, r_aarch64_ld64_got_lo12_nc = 312;

// Field offsets of the two ELF classes.
struct elf_layout {
  size_t ehdr_size;
  size_t e_type, e_machine, e_version, e_shoff, e_shentsize, e_shnum, e_shstrndx;
  size_t shdr_size;
  size_t sh_name, sh_type, sh_offset, sh_size, sh_info, sh_entsize;
  size_t sym_size;
  size_t st_name, st_info, st_shndx;
  size_t rel_size, rela_size;
  size_t r_offset, r_info, r_addend;
  size_t word;  // width of the address-sized fields
};

// Initialisers follow the field order of elf_layout. For example, elf32 gives a 52-byte ELF
// header, 40-byte section headers, 16-byte symbols, 8- and 12-byte REL/RELA entries and 4-byte
// words; elf64 gives 64, 64, 24, 16, 24 and 8.
constexpr elf_layout elf32 = {52, 16, 18, 20, 32, 46, 48, 50, 40, 0, 4, 16, 20, 28, 36,
                              16, 0,  12, 14, 8,  12, 0,  4,  8,  4};
constexpr elf_layout elf64 = {64, 16, 18, 20, 40, 58, 60, 62, 64, 0, 4, 24, 32, 44, 56,
                              24, 0,  4,  6,  16, 24, 0,  8,  16, 8};

// The section header fields the checks use. Address-sized fields are widened to 64 bits, so both
// classes share one record.
struct section {
  uint32_t name, type, info;
  uint64_t offset, size, entsize;
};

// Holds references to the architecture, layout and bytes, so it must not outlive them. verify must
// be called first: it fills shoff_, sections_, the name table and mod_, which the other checks
// read.
class object {
 public:
  object(const char *file, const verifier_arch &arch, const elf_layout &l,
         const std::vector<unsigned char> &bytes)
      : file_(file), arch_(arch), l_(l), b_(bytes)
  {
  }

  void verify(const allowlist_row *allow);

 private:
  // Assembles width bytes at off in the architecture's byte order. For example, bytes 34 12 at off
  // give 0x1234 little-endian and 0x3412 big-endian. Callers must already have checked that the
  // range is inside the file.
  uint64_t rd(uint64_t off, size_t width) const
  {
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++) {
      unsigned byte = b_[off + (arch_.big_endian ? i : width - 1 - i)];
      v = v << 8 | byte;
    }
    return v;
  }
  // The range [off, off + len) lies inside the file.
  bool inside(uint64_t off, uint64_t len) const
  {
    // Written without off + len, which could wrap past 2^64. An empty range exactly at the end of
    // the file (off == size, len 0) counts as inside.
    return off <= b_.size() && len <= b_.size() - off;
  }
  section read_section(unsigned index) const
  {
    // Always within the file: verify checks shnum * shentsize bytes from shoff and a shentsize of
    // at least the header size before any section is read.
    uint64_t at = shoff_ + (uint64_t) index * shentsize_;
    section s;
    s.name = (uint32_t) rd(at + l_.sh_name, 4);
    s.type = (uint32_t) rd(at + l_.sh_type, 4);
    s.info = (uint32_t) rd(at + l_.sh_info, 4);
    s.offset = rd(at + l_.sh_offset, l_.word);
    s.size = rd(at + l_.sh_size, l_.word);
    s.entsize = rd(at + l_.sh_entsize, l_.word);
    return s;
  }
  void need_contents(const section &s, const char *what) const
  {
    if (!inside(s.offset, s.size))
      fail("%s: %s outside the file", mod_name(), what);
  }
  // Messages name the module once .modname has been read; until then they name the file.
  const char *mod_name() const { return mod_.empty() ? file_ : mod_.c_str(); }
  const section *section_by_name(const char *name);
  const section *symbol_table_of();
  void check_module_symbols(const allowlist_row *allow);
  void check_module_relocations();
  void check_reloc_section(const section &rs, uint64_t target_size);
  bool symbol_is_module_local(uint64_t index) const;

  const char *file_;
  const verifier_arch &arch_;
  const elf_layout &l_;
  const std::vector<unsigned char> &b_;
  uint64_t shoff_ = 0;
  unsigned shentsize_ = 0, shnum_ = 0;
  // Filled once by verify and never changed after, so pointers into it such as symtab_ stay valid.
  std::vector<section> sections_;
  std::string mod_;
  uint64_t names_at_ = 0, names_size_ = 0;
  const section *symtab_ = nullptr;
  // Symbol count, 0 when there is no symbol table or its entry size is 0; every symbol index in a
  // relocation must be below it.
  uint64_t symbols_ = 0;
};

const section *object::section_by_name(const char *name)
{
  // Returns the first match. It relies on verify having checked that every name offset lies in the
  // name table and ends in a NUL within the file.
  for (const section &s : sections_)
    if (std::strcmp((const char *) b_.data() + names_at_ + s.name, name) == 0)
      return &s;
  return nullptr;
}

const section *object::symbol_table_of()
{
  for (const section &s : sections_)
    if (s.type == sht_symtab)
      return &s;
  return nullptr;
}

void object::verify(const allowlist_row *allow)
{
  const char *f = file_;
  if (b_.size() < l_.ehdr_size)
    fail("%s: ELF header smaller than expected", f);
  // Checks the ELF magic, a byte 6 of 1 and an e_version of 1. The earlier size check guarantees
  // these header bytes exist.
  if (std::memcmp(b_.data(), "\x7f" "ELF", 4) != 0 || b_[6] != 1 || rd(l_.e_version, 4) != 1)
    fail("%s: invalid arch-independent ELF magic", f);
  // Byte 4 (1 for 32-bit, 2 for 64-bit), byte 5 (1 little-endian, 2 big-endian) and e_machine must
  // all match the chosen architecture.
  if (b_[4] != (arch_.pointer_size == 8 ? 2 : 1) || b_[5] != (arch_.big_endian ? 2 : 1) ||
      rd(l_.e_machine, 2) != arch_.machine)
    fail("%s: invalid arch-dependent ELF magic", f);
  // Only type 1 (a relocatable object) is accepted.
  if (rd(l_.e_type, 2) != 1)
    fail("%s: this ELF file is not of the right type", f);

  shoff_ = rd(l_.e_shoff, l_.word);
  shentsize_ = (unsigned) rd(l_.e_shentsize, 2);
  shnum_ = (unsigned) rd(l_.e_shnum, 2);
  // Checked before any section header is read; the product is formed in 64 bits, so 65535 entries
  // of 65535 bytes cannot wrap.
  if (!inside(shoff_, (uint64_t) shnum_ * shentsize_))
    fail("%s: ELF sections outside core", f);
  if (shentsize_ < l_.shdr_size)
    fail("%s: section header entries of %u bytes, less than %zu", f, shentsize_,
                    l_.shdr_size);
  for (unsigned i = 0; i < shnum_; i++)
    sections_.push_back(read_section(i));

  unsigned shstrndx = (unsigned) rd(l_.e_shstrndx, 2);
  if (shstrndx >= shnum_)
    fail("%s: section name table %u of %u sections", f, shstrndx, shnum_);
  const section &names = sections_[shstrndx];
  if (!inside(names.offset, names.size))
    fail("%s: section name table outside the file", f);
  names_at_ = names.offset;
  names_size_ = names.size;
  for (const section &s : sections_) {
    // A name offset must lie in the name table and have a NUL somewhere before the end of the
    // file; otherwise strcmp in section_by_name could run off the data.
    if (s.name >= names_size_ || !std::memchr(b_.data() + names_at_ + s.name, 0, b_.size() - names_at_ - s.name))
      fail("%s: section name at %u outside the name table", f, s.name);
  }

  const section *modname = section_by_name(".modname");
  if (!modname)
    fail("%s: no module name found", f);
  // The name must have a terminating NUL inside the file before it is copied as a C string; an
  // offset equal to the file size would leave nothing to search.
  if (!inside(modname->offset, modname->size) || modname->offset == b_.size() ||
      !std::memchr(b_.data() + modname->offset, 0, b_.size() - modname->offset))
    fail("%s: module name outside the file", f);
  mod_ = (const char *) b_.data() + modname->offset;

  // Symbols come first because the relocation checks need symtab_ and symbols_.
  check_module_symbols(allow);
  check_module_relocations();
}

void object::check_module_symbols(const allowlist_row *allow)
{
  // Only the first SHT_SYMTAB section is used.
  symtab_ = symbol_table_of();
  if (symtab_) {
    need_contents(*symtab_, "symbol table");
    if (symtab_->entsize != 0 && symtab_->entsize < l_.sym_size)
      fail("%s: symbol entries of %llu bytes, less than %zu", mod_name(),
                      (unsigned long long) symtab_->entsize, l_.sym_size);
    // An entry size of 0 yields zero symbols rather than a division by zero.
    symbols_ = symtab_->entsize ? symtab_->size / symtab_->entsize : 0;
    for (uint64_t i = 0; i < symbols_; i++) {
      // The symbol type is the low four bits of st_info; values above STT_FILE (4) are rejected.
      unsigned type = b_[symtab_->offset + i * symtab_->entsize + l_.st_info] & 0x0F;
      if (type > stt_file)
        fail("%s: unknown symbol type `%d'", mod_name(), (int) type);
    }
    return;
  }
  // Without a symbol table, only allowlisted modules may skip the non-empty .moddeps requirement.
  if (allow)
    for (const char *m : allow->modules)
      if (mod_ == m)
        return;
  const section *deps = section_by_name(".moddeps");
  if (!deps)
    fail("%s: no symbol table and no .moddeps section", mod_name());
  if (deps->size == 0)
    fail("%s: no symbol table and empty .moddeps section", mod_name());
}

// Functions and sections always count as module-local. Untyped and object symbols count only if
// they have no name (st_name 0) or are defined in a section (st_shndx not 0). Every other type is
// treated as external.
bool object::symbol_is_module_local(uint64_t index) const
{
  uint64_t at = symtab_->offset + index * symtab_->entsize;
  unsigned type = b_[at + l_.st_info] & 0x0F;
  switch (type) {
  case stt_func:
  case stt_section:
    return true;
  case stt_notype:
  case stt_object:
    return rd(at + l_.st_name, 4) == 0 || rd(at + l_.st_shndx, 2) != 0;
  default:
    return false;
  }
}

void object::check_module_relocations()
{
  for (const section &s : sections_) {
    if (s.type != sht_rel && s.type != sht_rela)
      continue;
    if (s.type == sht_rel && !arch_.rel)
      fail("%s: unsupported SHT_REL", mod_name());
    if (s.type == sht_rela && !arch_.rela)
      fail("%s: unsupported SHT_RELA", mod_name());
    // sh_info names the section the relocations apply to; its size bounds each relocation offset.
    if (s.info >= shnum_)
      fail("%s: orphaned reloc section", mod_name());
    check_reloc_section(s, sections_[s.info].size);
  }
}

void object::check_reloc_section(const section &rs, uint64_t target_size)
{
  if (!symtab_)
    fail("%s: relocation without symbol table", mod_name());
  need_contents(rs, "relocation section");
  bool rela = rs.type == sht_rela;
  size_t entry = rela ? l_.rela_size : l_.rel_size;
  // An entry size of 0 is rejected here, so the division below is safe and every entry's fields
  // lie within the section.
  if (rs.entsize == 0 || rs.entsize < entry)
    fail("%s: relocation entries of %llu bytes, less than %zu", mod_name(),
                    (unsigned long long) rs.entsize, entry);
  uint64_t count = rs.size / rs.entsize;

  struct reloc {
    uint32_t type;
    uint64_t sym;
    int64_t addend;
  };
  auto read_reloc = [&](uint64_t i) {
    uint64_t at = rs.offset + i * rs.entsize;
    // For example, a 32-bit r_info of 0x305 gives symbol 3 and type 5. On 64-bit the symbol is the
    // top 32 bits; sparc64 keeps only the low 8 bits as the type.
    uint64_t info = rd(at + l_.r_info, l_.word);
    reloc r;
    if (arch_.pointer_size == 8) {
      r.type = std::strcmp(arch_.name, "sparc64") == 0 ? (uint32_t) (info & 0xFF) : (uint32_t) info;
      r.sym = info >> 32;
    } else {
      r.type = (uint32_t) (info & 0xFF);
      r.sym = info >> 8;
    }
    // A REL entry keeps its addend in the instruction: for the pairing
    // below it counts as 0.
    uint64_t addend = rela ? rd(at + l_.r_addend, l_.word) : 0;
    // In 32-bit objects the addend is sign-extended, so 0xFFFFFFFC becomes -4 and compares equal
    // to the same addend in another entry.
    r.addend = l_.word == 4 ? (int64_t) (int32_t) addend : (int64_t) addend;
    return r;
  };

  for (uint64_t i = 0; i < count; i++) {
    uint64_t at = rs.offset + i * rs.entsize;
    if (rd(at + l_.r_offset, l_.word) >= target_size)
      fail("%s: reloc offset is out of the segment", mod_name());
    reloc r = read_reloc(i);
    if (r.sym >= symbols_)
      fail("%s: relocation names symbol %llu of %llu", mod_name(),
                      (unsigned long long) r.sym, (unsigned long long) symbols_);
    bool supported = false, local_only = false;
    // A type in supported passes for any symbol. A type only in local_only also needs
    // symbol_is_module_local. Anything else ends the check.
    for (uint32_t t : arch_.supported)
      supported |= t == r.type;
    for (uint32_t t : arch_.local_only)
      local_only |= t == r.type;
    if (supported)
      continue;
    if (local_only) {
      if (!symbol_is_module_local(r.sym))
        fail("%s: relocation 0x%x is not module-local", mod_name(), r.type);
      continue;
    }
    fail("%s: unsupported relocation 0x%x", mod_name(), r.type);
  }

  if (std::strcmp(arch_.name, "arm64") != 0)
    return;
  // Each LD64_GOT_LO12_NC must follow an unmatched ADR_GOT_PAGE. For example, ADR(sym 5, addend
  // 0), LD(sym 5, addend 0) takes open_pairs 1 then 0, while a leading LD fails at once.
  long open_pairs = 0;
  for (uint64_t i = 0; i < count; i++) {
    reloc r = read_reloc(i);
    if (r.type == r_aarch64_adr_got_page) {
      open_pairs++;
      bool matched = false;
      // The ADR must be followed later by an LD with the same symbol and addend. The search is
      // quadratic in the entry count.
      for (uint64_t j = i + 1; j < count && !matched; j++) {
        reloc later = read_reloc(j);
        matched = later.type == r_aarch64_ld64_got_lo12_nc && later.sym == r.sym &&
                  later.addend == r.addend;
      }
      if (!matched)
        fail("%s: ADR_GOT_PAGE without matching LD64_GOT_LO12_NC", mod_name());
    } else if (r.type == r_aarch64_ld64_got_lo12_nc) {
      if (open_pairs <= 0)
        fail("%s: LD64_GOT_LO12_NC without matching ADR_GOT_PAGE", mod_name());
      open_pairs--;
    }
  }
}

}  // namespace

bool verifier_knows_arch(const char *arch_name)
{
  for (const verifier_arch &a : arches)
    if (std::strcmp(a.name, arch_name) == 0)
      return true;
  return false;
}

void verify_module(const std::vector<unsigned char> &bytes, const char *file, const char *arch_name,
                   const char *platform)
{
  const verifier_arch *arch = nullptr;
  // Architecture names in the table are distinct, so at most one entry matches.
  for (const verifier_arch &a : arches)
    if (std::strcmp(a.name, arch_name) == 0)
      arch = &a;
  if (!arch)
    fail("%s: unknown arch: %s", file, arch_name);
  const allowlist_row *allow = nullptr;
  for (const allowlist_row &row : empty_module_allowlist)
    if (std::strcmp(row.arch, arch_name) == 0 && std::strcmp(row.platform, platform) == 0)
      allow = &row;
  // The ELF class is chosen by pointer size: 8 selects the 64-bit field offsets, anything else the
  // 32-bit ones.
  object obj(file, *arch, arch->pointer_size == 8 ? elf64 : elf32, bytes);
  obj.verify(allow);
}
