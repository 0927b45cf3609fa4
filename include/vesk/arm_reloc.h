/* ARM and Thumb-2 relocation fields (the object arm-reloc-fields, linked
   into image-building host programs): read, range-test and write the branch
   offsets and immediates of ARM and Thumb-2 instructions. A Thumb-2
   instruction is two halfwords in host byte order, the first holding the
   high 16 bits of the instruction word. The writers do not test ranges:
   callers test first. */
#ifndef VESK_ARM_RELOC_H
#define VESK_ARM_RELOC_H 1

#include <vesk/err.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT int vesk_arm_reloc_abs32(uint32_t *target, uint32_t sym_addr);

/* Thumb BL, BLX and B.W. Set refuses a BL or B.W towards ARM code (an even
   offset) with error 2 "bl/b.w targettting ARM"; a BLX towards Thumb code
   (an odd offset) becomes a BL. */
VESK_EXPORT int32_t vesk_arm_thm_call_get_offset(uint16_t *target);
VESK_EXPORT int vesk_arm_thm_call_set_offset(uint16_t *target, int32_t offset);

/* Thumb conditional B.W. */
VESK_EXPORT int32_t vesk_arm_thm_jump19_get_offset(uint16_t *target);
VESK_EXPORT void vesk_arm_thm_jump19_set_offset(uint16_t *target, int32_t offset);
VESK_EXPORT int vesk_arm_thm_jump19_check_offset(int32_t offset);

/* Thumb MOVW and MOVT. */
VESK_EXPORT uint16_t vesk_arm_thm_movw_movt_get_value(uint16_t *target);
VESK_EXPORT void vesk_arm_thm_movw_movt_set_value(uint16_t *target, uint16_t value);

/* ARM B and BL. */
VESK_EXPORT int32_t vesk_arm_jump24_get_offset(uint32_t *target);
VESK_EXPORT int vesk_arm_jump24_check_offset(int32_t offset);
VESK_EXPORT void vesk_arm_jump24_set_offset(uint32_t *target, int32_t offset);

VESK_END_DECLS

#endif
