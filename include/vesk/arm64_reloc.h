/* AArch64 relocation fields: range tests and writers for the 26-bit branch
   offset of B/BL, the 21-bit page offset of ADRP and the low 12 bits of ADD
   and 64-bit load/store immediates, and the sizing of the trampolines and
   GOT entries a module's relocations need. Instruction words are in host
   byte order. The writers do not test ranges: callers test first. */
#ifndef VESK_ARM64_RELOC_H
#define VESK_ARM64_RELOC_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT int vesk_arm_64_check_xxxx26_offset(int64_t offset);
VESK_EXPORT void vesk_arm64_set_xxxx26_offset(uint32_t *place, int64_t offset);
VESK_EXPORT int vesk_arm64_check_hi21_signed(int64_t offset);
VESK_EXPORT void vesk_arm64_set_hi21(uint32_t *place, int64_t offset);
VESK_EXPORT void vesk_arm64_set_abs_lo12(uint32_t *place, uint64_t target);
VESK_EXPORT void vesk_arm64_set_abs_lo12_ldst64(uint32_t *place, uint64_t target);
/* Walks the REL and RELA sections of an ELF64 image in memory: 16 bytes of
   trampoline for every JUMP26 and CALL26, 8 bytes of GOT for every
   ADR_GOT_PAGE. Returns 0. */
VESK_EXPORT int vesk_arm64_dl_get_tramp_got_size(const void *ehdr, size_t *tramp,
                                                 size_t *got);

VESK_END_DECLS

#endif
