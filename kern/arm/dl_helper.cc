// ARM and Thumb-2 relocation fields for module code.
#include <vesk/arm_reloc.h>
#include <vesk/debug.h>

namespace {

// A Thumb-2 instruction word: the first halfword holds the high 16 bits.
uint32_t thumb_get_instruction_word(const uint16_t *target)
{
  // The halfwords are read separately, so the word's layout does not depend on the host's byte
  // order: halfwords 0xF000 and 0xF800 give 0xF000F800.
  return (uint32_t) target[0] << 16 | target[1];
}

void thumb_set_instruction_word(uint16_t *target, uint32_t insn)
{
  target[0] = (uint16_t) (insn >> 16);
  target[1] = (uint16_t) insn;
}

constexpr uint32_t bit(uint32_t w, unsigned n)
{
  return (w >> n) & 1;
}

}  // namespace

extern "C" {

// Adds the symbol address to the addend already stored in place, and always reports success.
int vesk_arm_reloc_abs32(uint32_t *target, uint32_t sym_addr)
{
  *target += sym_addr;
  return 0;
}

int32_t vesk_arm_thm_call_get_offset(uint16_t *target)
{
  uint32_t w = thumb_get_instruction_word(target);
  // I1 and I2 are recovered as NOT(J1 XOR S) and NOT(J2 XOR S), with J1 and J2 taken from bits 13
  // and 11.
  uint32_t s = bit(w, 26), i1 = !(bit(w, 13) ^ s), i2 = !(bit(w, 11) ^ s);
  uint32_t off = s << 24 | i1 << 23 | i2 << 22 | ((w >> 16) & 0x3FF) << 12 | (w & 0x7FF) << 1;
  // The 25-bit result has its sign at bit 24; subtracting 0x2000000 sign-extends it, so 0x1FFFFFE
  // with S set gives -2.
  return s ? (int32_t) (off - 0x2000000u) : (int32_t) off;
}

int vesk_arm_thm_call_set_offset(uint16_t *target, int32_t offset)
{
  uint32_t w = thumb_get_instruction_word(target);
  uint32_t o = (uint32_t) offset;
  // BLX has bit 12 clear. For BL and B.W an even offset is refused, since it would reach ARM code;
  // an odd offset given to BLX sets bit 12, turning it into BL.
  bool is_blx = bit(w, 15) && bit(w, 14) && !bit(w, 12);
  if (!is_blx && !(o & 1))
    return vesk_error(vesk_err_module_invalid, "bl/b.w targettting ARM");
  if (is_blx && (o & 1))
    w |= 1u << 12;
  uint32_t s = bit(o, 24);
  // The mask keeps the opcode bits 31-27 and bits 15, 14 and 12; the offset is spread back as S,
  // imm10, J1, J2 and imm11, with each J computed as NOT(I XOR S).
  w = (w & 0xF800D000u) | s << 26 | ((o >> 12) & 0x3FF) << 16 | (!bit(o, 23) ^ s) << 13 |
      (!bit(o, 22) ^ s) << 11 | ((o >> 1) & 0x7FF);
  thumb_set_instruction_word(target, w);
  vesk_dprintf("dl", "    *insword = 0x%08x", w);
  return 0;
}

int32_t vesk_arm_thm_jump19_get_offset(uint16_t *target)
{
  uint32_t w = thumb_get_instruction_word(target);
  // S, J2 and J1 fill bits 20, 19 and 18 above imm6 and imm11, giving a 21-bit offset whose sign
  // bit 0x100000 is extended on the next line.
  uint32_t off = bit(w, 26) << 20 | bit(w, 11) << 19 | bit(w, 13) << 18 | ((w >> 16) & 0x3F) << 12 |
                 (w & 0x7FF) << 1;
  return (off & 0x100000) ? (int32_t) (off - 0x200000u) : (int32_t) off;
}

void vesk_arm_thm_jump19_set_offset(uint16_t *target, int32_t offset)
{
  uint32_t w = thumb_get_instruction_word(target);
  uint32_t v = (uint32_t) (offset >> 1) & 0xFFFFF;
  w = (w & 0xFBC0D000u) | bit(v, 19) << 26 | bit(v, 18) << 11 | bit(v, 17) << 13 |
      ((v >> 11) & 0x3F) << 16 | (v & 0x7FF);
  thumb_set_instruction_word(target, w);
}

int vesk_arm_thm_jump19_check_offset(int32_t offset)
{
  // The encodable span is the signed 21-bit even range, about 1 MiB either way.
  return offset >= -0x100000 && offset <= 0xFFFFE;
}

uint16_t vesk_arm_thm_movw_movt_get_value(uint16_t *target)
{
  uint32_t w = thumb_get_instruction_word(target);
  // Reassembles imm16 as imm4:i:imm3:imm8: imm4 1, i 0, imm3 2 and imm8 0x34 give 0x1234.
  return (uint16_t) (((w >> 16) & 0xF) << 12 | bit(w, 26) << 11 | ((w >> 12) & 7) << 8 | (w & 0xFF));
}

void vesk_arm_thm_movw_movt_set_value(uint16_t *target, uint16_t value)
{
  uint32_t w = thumb_get_instruction_word(target);
  // The mask clears bit 26, bits 19-16, bits 14-12 and bits 7-0, so the register field in bits
  // 11-8 and the opcode survive.
  w = (w & 0xFBF08F00u) | (uint32_t) ((value >> 12) & 0xF) << 16 | (uint32_t) bit(value, 11) << 26 |
      (uint32_t) ((value >> 8) & 7) << 12 | (value & 0xFFu);
  thumb_set_instruction_word(target, w);
}

int32_t vesk_arm_jump24_get_offset(uint32_t *target)
{
  // The 24-bit word offset becomes a 26-bit byte offset: 0xFFFFFF gives 0x3FFFFFC, which
  // sign-extends to -4.
  uint32_t off = (*target & 0xFFFFFF) << 2;
  return (off & 0x2000000) ? (int32_t) (off - 0x4000000u) : (int32_t) off;
}

int vesk_arm_jump24_check_offset(int32_t offset)
{
  return offset >= -0x2000000 && offset <= 0x1FFFFFF;
}

// Keeps the top byte and stores the offset in words; excess bits are masked away, so the range is
// checked beforehand with vesk_arm_jump24_check_offset.
void vesk_arm_jump24_set_offset(uint32_t *target, int32_t offset)
{
  *target = (*target & 0xFF000000u) | ((uint32_t) (offset >> 2) & 0xFFFFFF);
}

}
