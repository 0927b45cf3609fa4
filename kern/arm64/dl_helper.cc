// AArch64 relocation fields for module code.
#include <vesk/arm64_reloc.h>
#include <vesk/debug.h>

#include <cstring>

namespace {

// Reads through memcpy, so fields of the image may sit at any alignment.
template <typename T>
T load(const unsigned char *p)
{
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr uint32_t sht_rela = 4, sht_rel = 9;
constexpr uint32_t r_jump26 = 282, r_call26 = 283, r_adr_got_page = 311;

}  // namespace

extern "C" {

int vesk_arm_64_check_xxxx26_offset(int64_t offset)
{
  // The 26-bit word field reaches 128 MiB either way in bytes.
  return offset >= -0x8000000 && offset <= 0x7FFFFFF;
}

void vesk_arm64_set_xxxx26_offset(uint32_t *place, int64_t offset)
{
  // The debug line prints the magnitude after a sign character; the negation is done in uint64_t.
  vesk_dprintf("dl", "  reloc_xxxx64 %p %c= 0x%llx\n", (void *) place, offset > 0 ? '+' : '-',
               (unsigned long long) (offset > 0 ? offset : -(uint64_t) offset));
  *place = (*place & 0xFC000000u) | ((uint32_t) (offset >> 2) & 0x3FFFFFFu);
}

int vesk_arm64_check_hi21_signed(int64_t offset)
{
  // Accepts any offset that fits in 32 signed bits.
  return offset == (int64_t) (int32_t) offset;
}

void vesk_arm64_set_hi21(uint32_t *place, int64_t offset)
{
  // The field counts 4 KiB pages: immlo puts the low two bits of the page count into bits 29-30
  // and immhi the next 19 into bits 5-23; offset 0x5000 gives page 5, immlo 1, immhi 1.
  int64_t p = offset >> 12;
  uint32_t immlo = (uint32_t) p & 3, immhi = (uint32_t) (p >> 2) & 0x7FFFF;
  *place = (*place & 0x9F00001Fu) | (((immlo << 29) | (immhi << 5)) & 0x60FFFFE0u);
}

// The low 12 bits of target go into bits 10-21.
void vesk_arm64_set_abs_lo12(uint32_t *place, uint64_t target)
{
  *place = (*place & 0xFFC003FFu) | ((uint32_t) (target << 10) & 0x3FFC00u);
}

// For 64-bit loads and stores the field is scaled by 8: bits 3-11 of target land in bits 10-18, so
// 0x1238 stores 0x47.
void vesk_arm64_set_abs_lo12_ldst64(uint32_t *place, uint64_t target)
{
  *place = (*place & 0xFFF803FFu) | ((uint32_t) (target << 7) & 0x7FC00u);
}

int vesk_arm64_dl_get_tramp_got_size(const void *ehdr, size_t *tramp, size_t *got)
{
  const auto *image = static_cast<const unsigned char *>(ehdr);
  *tramp = 0;
  *got = 0;
  // The section header table's offset, entry size and count are read from the ELF64 header.
  uint64_t shoff = load<uint64_t>(image + 0x28);
  uint16_t shentsize = load<uint16_t>(image + 0x3A), shnum = load<uint16_t>(image + 0x3C);
  for (unsigned i = 0; i < shnum; i++) {
    const unsigned char *sh = image + shoff + (uint64_t) i * shentsize;
    uint32_t type = load<uint32_t>(sh + 4);
    if (type != sht_rel && type != sht_rela)
      continue;
    uint64_t offset = load<uint64_t>(sh + 0x18), size = load<uint64_t>(sh + 0x20),
             entsize = load<uint64_t>(sh + 0x38);
    if (entsize == 0)
      continue;
    // Each relocation is counted on its own, with no sharing between relocations to the same
    // symbol: 16 bytes of trampoline per 26-bit branch and 8 bytes of GOT per GOT-page reference.
    for (uint64_t pos = 0; pos + entsize <= size; pos += entsize) {
      // The relocation type is the low 32 bits of r_info, the second 64-bit field of each entry.
      uint32_t rtype = (uint32_t) load<uint64_t>(image + offset + pos + 8);
      if (rtype == r_jump26 || rtype == r_call26)
        *tramp += 16;
      else if (rtype == r_adr_got_page)
        *got += 8;
    }
  }
  return 0;
}

}
