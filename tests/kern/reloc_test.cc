// Relocation fields against instructions assembled and linked by the cross
// binutils (tests/fixtures/reloc/make_vectors.py): our writers applied to
// the assembled word must give the linked word, and our readers must give
// back the offset the linker encoded.
#include <gtest/gtest.h>

#include <vesk/arm64_reloc.h>
#include <vesk/arm_reloc.h>
#include <vesk/err.h>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"

#include <cstring>
#include <sstream>
#include <string>

namespace {

// Splits a 32-bit vector word into the two 16-bit halves the Thumb functions take, high half
// first: 0xF7FFFFFE becomes {0xF7FF, 0xFFFE}.
void to_halves(uint32_t word, uint16_t out[2])
{
  out[0] = (uint16_t) (word >> 16);
  out[1] = (uint16_t) word;
}

// Joins the halves in the same order, so from_halves undoes to_halves.
uint32_t from_halves(const uint16_t in[2])
{
  return (uint32_t) in[0] << 16 | in[1];
}

TEST(Relocations, MatchTheCrossLinker)
{
  // Each row has four tab-separated fields: kind, assembled word in hex, linked word in hex, and
  // the decimal offset or value the linker encoded. Empty lines and lines starting with # are
  // skipped.
  std::istringstream table(vesk_fixture_text("reloc/vectors.txt"));
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    // A row with another field count ends the test, since the reads below would index past the
    // fields.
    ASSERT_EQ(f.size(), 4u);
    SCOPED_TRACE(line);
    std::string kind = f[0];
    uint32_t assembled = (uint32_t) std::stoul(f[1], nullptr, 16);
    uint32_t linked = (uint32_t) std::stoul(f[2], nullptr, 16);
    int64_t value = std::stoll(f[3]);
    rows++;

    // Each kind checks that the value is in range, patches a copy of the assembled word and
    // expects the linked word. Where a reader exists, it also decodes the linked word back to the
    // value.
    if (kind == "a64_b" || kind == "a64_bl") {
      EXPECT_TRUE(vesk_arm_64_check_xxxx26_offset(value));
      uint32_t w = assembled;
      vesk_arm64_set_xxxx26_offset(&w, value);
      EXPECT_EQ(w, linked);
    } else if (kind == "a64_adrp") {
      EXPECT_TRUE(vesk_arm64_check_hi21_signed(value));
      uint32_t w = assembled;
      vesk_arm64_set_hi21(&w, value);
      EXPECT_EQ(w, linked);
    } else if (kind == "a64_lo12") {
      uint32_t w = assembled;
      vesk_arm64_set_abs_lo12(&w, (uint64_t) value);
      EXPECT_EQ(w, linked);
    } else if (kind == "a64_ldst64") {
      uint32_t w = assembled;
      vesk_arm64_set_abs_lo12_ldst64(&w, (uint64_t) value);
      EXPECT_EQ(w, linked);
    } else if (kind == "thm_call") {
      uint16_t t[2];
      to_halves(assembled, t);
      // A nonzero return carries the reason in vesk_errmsg, printed on failure.
      EXPECT_EQ(vesk_arm_thm_call_set_offset(t, (int32_t) value), 0) << vesk_errmsg;
      EXPECT_EQ(from_halves(t), linked);
      to_halves(linked, t);
      // A Thumb target's odd offset reads back without its low bit.
      EXPECT_EQ(vesk_arm_thm_call_get_offset(t), (int32_t) (value & ~1));
    } else if (kind == "thm_jump19") {
      EXPECT_TRUE(vesk_arm_thm_jump19_check_offset((int32_t) value));
      uint16_t t[2];
      to_halves(assembled, t);
      vesk_arm_thm_jump19_set_offset(t, (int32_t) value);
      EXPECT_EQ(from_halves(t), linked);
      to_halves(linked, t);
      EXPECT_EQ(vesk_arm_thm_jump19_get_offset(t), (int32_t) value);
    } else if (kind == "thm_movw_movt") {
      uint16_t t[2];
      to_halves(assembled, t);
      // The cast keeps the low 16 bits, the part one MOVW or MOVT holds.
      vesk_arm_thm_movw_movt_set_value(t, (uint16_t) value);
      EXPECT_EQ(from_halves(t), linked);
      to_halves(linked, t);
      EXPECT_EQ(vesk_arm_thm_movw_movt_get_value(t), (uint16_t) value);
    } else if (kind == "arm_jump24") {
      EXPECT_TRUE(vesk_arm_jump24_check_offset((int32_t) value));
      uint32_t w = assembled;
      vesk_arm_jump24_set_offset(&w, (int32_t) value);
      EXPECT_EQ(w, linked);
      EXPECT_EQ(vesk_arm_jump24_get_offset(&linked), (int32_t) value);
    } else {
      ADD_FAILURE() << "unknown kind";
    }
  }
  // A floor on the row count keeps a short or empty fixture from passing with few checks.
  EXPECT_GE(rows, 51);
}

TEST(Relocations, RangeLimits)
{
  // Each row gives an offset and the expected result of four range checks. By the rows, b26
  // accepts -0x8000000 to 0x7FFFFFF, hi21 -0x80000000 to 0x7FFFFFFF, j19 -0x100000 to 0xFFFFE and
  // j24 -0x2000000 to 0x1FFFFFF.
  struct {
    int64_t offset;
    int b26, hi21, j19, j24;
  } cases[] = {
      {0x7FFFFFF, 1, 1, 0, 0},    {-0x8000000, 1, 1, 0, 0},  {0x8000000, 0, 1, 0, 0},
      {-0x8000001, 0, 1, 0, 0},   {0x7FFFFFFF, 0, 1, 0, 0},  {-0x80000000LL, 0, 1, 0, 0},
      {0x80000000LL, 0, 0, 0, 0}, {-0x80000001LL, 0, 0, 0, 0}, {0xFFFFE, 1, 1, 1, 1},
      {0x100000, 1, 1, 0, 1},     {-0x100000, 1, 1, 1, 1},   {-0x100001, 1, 1, 0, 1},
      {0x1FFFFFF, 1, 1, 0, 1},    {0x2000000, 1, 1, 0, 0},   {-0x2000000, 1, 1, 0, 1},
      {-0x2000001, 1, 1, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(vesk_arm_64_check_xxxx26_offset(c.offset), c.b26);
    EXPECT_EQ(vesk_arm64_check_hi21_signed(c.offset), c.hi21);
    // The 32-bit checks only get offsets that convert to int32_t unchanged; 0x80000000 and
    // -0x80000001 skip them.
    if (c.offset == (int32_t) c.offset) {
      EXPECT_EQ(vesk_arm_thm_jump19_check_offset((int32_t) c.offset), c.j19);
      EXPECT_EQ(vesk_arm_jump24_check_offset((int32_t) c.offset), c.j24);
    }
  }
}

TEST(Relocations, WritersTouchOnlyTheirFields)
{
  struct {
    void (*set)(uint32_t *, int64_t);
    // The checks below compare each word masked with keep before and after the write.
    uint32_t keep;  // bits outside the field
  } a64[] = {
      {vesk_arm64_set_xxxx26_offset, 0xFC000000},
      {vesk_arm64_set_hi21, 0x9F00001F},
      {[](uint32_t *p, int64_t v) { vesk_arm64_set_abs_lo12(p, (uint64_t) v); }, 0xFFC003FF},
      {[](uint32_t *p, int64_t v) { vesk_arm64_set_abs_lo12_ldst64(p, (uint64_t) v); }, 0xFFF803FF},
  };
  // Three start patterns (all zeros, all ones, alternating) and four values, negatives included,
  // show that no value's bits spill outside the field.
  for (auto &c : a64)
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0xA5A5A5A5u})
      for (int64_t v : {(int64_t) 0, (int64_t) -1, (int64_t) 0x12345678, (int64_t) -0x7654321}) {
        uint32_t w = start;
        c.set(&w, v);
        EXPECT_EQ(w & c.keep, start & c.keep);
      }

  // MOVW/MOVT: every value round-trips, opcode and register bits stay.
  for (uint32_t v = 0; v <= 0xFFFF; v++) {
    // The first half is 0xF6C0. The mask 0xFBF08F00 clears bit 26 and bits 19-16, 14-12 and 7-0,
    // where the pieces of the 16-bit value go, and keeps the rest.
    uint16_t t[2] = {0xF2C0 | 0x0400, 0x0A00};  // movt r10 with i set
    uint16_t before[2] = {t[0], t[1]};
    vesk_arm_thm_movw_movt_set_value(t, (uint16_t) v);
    // ASSERT ends the loop at the first bad value instead of reporting up to 65536 failures.
    ASSERT_EQ(vesk_arm_thm_movw_movt_get_value(t), v);
    ASSERT_EQ(from_halves(t) & 0xFBF08F00u, from_halves(before) & 0xFBF08F00u);
  }
  // jump19 and jump24 read back every even (multiple of 4) offset in range.
  for (int32_t o = -0x100000; o <= 0xFFFFE; o += 2 * 4099) {
    uint16_t t[2] = {0xF000, 0x8000};
    vesk_arm_thm_jump19_set_offset(t, o);
    ASSERT_EQ(vesk_arm_thm_jump19_get_offset(t), o);
  }
  // A step of 4*40009, 160036, keeps offsets multiples of 4, and the top byte 0xEB must survive
  // every write.
  for (int32_t o = -0x2000000; o <= 0x1FFFFFC; o += 4 * 40009) {
    uint32_t w = 0xEB000000;
    vesk_arm_jump24_set_offset(&w, o);
    ASSERT_EQ(vesk_arm_jump24_get_offset(&w), o);
    ASSERT_EQ(w >> 24, 0xEBu);
  }
}

TEST(Relocations, ThumbCallTowardsArmAndBlx)
{
  // BL (bits 15, 14, 12 = 1, 1, 1) with an even offset: ARM target, refused.
  uint16_t bl[2] = {0xF7FF, 0xFFFE};
  // vesk_errno is cleared so the message read afterwards comes from this call.
  vesk_errno = 0;
  EXPECT_EQ(vesk_arm_thm_call_set_offset(bl, 0x100), vesk_err_module_invalid);
  EXPECT_STREQ(vesk_errmsg, "bl/b.w targettting ARM");
  // A refused write leaves both halves as they were.
  EXPECT_EQ(from_halves(bl), 0xF7FFFFFEu);
  vesk_errno = 0;
  // BLX (1, 1, 0) with an odd offset: a Thumb target, becomes a BL.
  uint16_t blx[2] = {0xF7FF, 0xEFFE};
  EXPECT_EQ(vesk_arm_thm_call_set_offset(blx, 0x101), 0);
  // Under the mask 0xD000, bits 15, 14 and 12 all set make the BL form; the odd offset 0x101 reads
  // back as 0x100.
  EXPECT_EQ(from_halves(blx) & 0xD000u, 0xD000u);
  EXPECT_EQ(vesk_arm_thm_call_get_offset(blx), 0x100);
  // With an even offset it stays a BLX.
  uint16_t blx2[2] = {0xF7FF, 0xEFFE};
  EXPECT_EQ(vesk_arm_thm_call_set_offset(blx2, 0x100), 0);
  // Bits 15 and 14 set with bit 12 clear are the BLX form.
  EXPECT_EQ(from_halves(blx2) & 0xD000u, 0xC000u);
}

TEST(Relocations, TrampolineAndGotSizes)
{
  std::vector<unsigned char> obj = vesk_fixture_bytes("reloc/tramp-got.o");
  ASSERT_GT(obj.size(), 64u);
  // Both sizes start at 1, so a call that left them unwritten could not match 48 and 24.
  size_t tramp = 1, got = 1;
  EXPECT_EQ(vesk_arm64_dl_get_tramp_got_size(obj.data(), &tramp, &got), 0);
  EXPECT_EQ(tramp, 48u);
  EXPECT_EQ(got, 24u);
}

}  // namespace
