// RAID6 rebuild of one block against an independent model of the P and Q
// syndromes (GF(2^8) arithmetic bit by bit, no tables), for every member
// count, P position, layout and every pair of missing members.
#include <gtest/gtest.h>

#include <vesk/diskfilter.h>
#include <vesk/err.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

uint8_t gf_mul(uint8_t a, uint8_t b)
{
  uint8_t r = 0;
  while (b) {
    if (b & 1)
      r ^= a;
    a = (uint8_t) ((a << 1) ^ ((a & 0x80) ? 0x1d : 0));
    b >>= 1;
  }
  return r;
}

uint8_t gf_pow2(unsigned k)
{
  uint8_t r = 1;
  while (k--)
    r = gf_mul(r, 2);
  return r;
}

struct stripe_row {
  std::vector<bytes> members;
  std::vector<bool> missing;
  int reads = 0;
};

int read_member(void *data, int member, uint64_t sector, char *buf, uint64_t size)
{
  auto *row = static_cast<stripe_row *>(data);
  EXPECT_EQ(sector, 77u);
  row->reads++;
  if (row->missing[(size_t) member])
    return vesk_error(vesk_err_read_failed, "member %d missing", member);
  memcpy(buf, row->members[(size_t) member].data(), size);
  return 0;
}

// Fills the members of one row: data at random, P and Q from the model.
stripe_row make_row(unsigned n, unsigned p, int layout, size_t size, unsigned seed)
{
  std::mt19937 g(seed);
  stripe_row row;
  row.members.assign(n, bytes(size));
  row.missing.assign(n, false);
  unsigned q = (p + 1) % n;
  bytes P(size), Q(size);
  for (unsigned rank = 0; rank < n - 2; rank++) {
    unsigned m = (q + 1 + rank) % n;
    unsigned c = (layout & 4) ? m : rank;
    for (size_t i = 0; i < size; i++) {
      uint8_t v = (uint8_t) g();
      // Two data members cover every pair of byte values.
      if (size == 65536 && rank < 2)
        v = rank == 0 ? (uint8_t) i : (uint8_t) (i >> 8);
      row.members[m][i] = v;
      P[i] ^= v;
      Q[i] ^= gf_mul(v, gf_pow2(c));
    }
  }
  row.members[p] = P;
  row.members[q] = Q;
  return row;
}

TEST(Raid6Recover, EveryPairOfMissingMembers)
{
  vesk_raid6rec_init();
  for (unsigned n : {3u, 4u, 5u, 7u})
    for (int layout : {0, 4})
      for (unsigned p = 0; p < n; p++)
        for (unsigned a = 0; a < n; a++)
          for (unsigned b = 0; b < n; b++) {
            unsigned q = (p + 1) % n;
            if (a == p || a == q)
              continue;  // only data members are rebuilt
            SCOPED_TRACE(::testing::Message() << "n=" << n << " layout=" << layout << " p=" << p
                                              << " wanted=" << a << " also missing=" << b);
            size_t size = (n == 4 && p == 1 && layout == 0) ? 65536 : 64;
            stripe_row row = make_row(n, p, layout, size, n * 1000 + p * 100 + a * 10 + b);
            row.missing[a] = row.missing[b] = true;
            bytes out(size, 0xee);
            vesk_errno = 0;
            int err = vesk_raid6_recover_gen(&row, n, (int) a, (int) p, (char *) out.data(), 77,
                                             size, layout, read_member);
            ASSERT_EQ(err, 0) << vesk_errmsg;
            EXPECT_TRUE(out == row.members[a]);
            EXPECT_EQ(vesk_errno, 0);
          }
}

TEST(Raid6Recover, ThreeMissingFailWithTheReadError)
{
  vesk_raid6rec_init();
  stripe_row row = make_row(6, 2, 0, 64, 5);
  row.missing[0] = row.missing[4] = row.missing[5] = true;
  bytes out(64);
  vesk_errno = 0;
  EXPECT_EQ(vesk_raid6_recover_gen(&row, 6, 0, 2, (char *) out.data(), 77, 64, 0, read_member),
            vesk_err_read_failed);
  EXPECT_STREQ(vesk_errmsg, "member 5 missing");

  // The wanted member missing with P and Q both unreadable.
  row = make_row(5, 0, 0, 64, 6);
  row.missing[2] = row.missing[0] = row.missing[1] = true;
  vesk_errno = 0;
  EXPECT_EQ(vesk_raid6_recover_gen(&row, 5, 2, 0, (char *) out.data(), 77, 64, 0, read_member),
            vesk_err_read_failed);

  // P or Q asked for: nothing is rebuilt, and that is not a success.
  row = make_row(5, 0, 0, 64, 7);
  vesk_errno = 0;
  EXPECT_NE(vesk_raid6_recover_gen(&row, 5, 1, 0, (char *) out.data(), 77, 64, 0, read_member), 0);
  vesk_errno = 0;
}

}  // namespace
