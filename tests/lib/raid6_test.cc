// RAID6 rebuild of one block against an independent model of the P and Q
// syndromes (GF(2^8) arithmetic bit by bit, no tables), for every member
// count, P position, layout and every pair of missing members.
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/raid6.h>

#include "gf256_model.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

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
  stripe_row row = make_row(6, 2, 0, 64, 5);
  row.missing[0] = row.missing[4] = row.missing[5] = true;
  bytes out(64);
  vesk_errno = 0;
  EXPECT_EQ(vesk_raid6_recover_gen(&row, 6, 0, 2, (char *) out.data(), 77, 64, 0, read_member),
            vesk_err_read_failed);
  EXPECT_STREQ(vesk_errmsg, "member 5 missing");

  // The wanted member missing with P and Q both unreadable: Q's read error.
  row = make_row(5, 0, 0, 64, 6);
  row.missing[2] = row.missing[0] = row.missing[1] = true;
  vesk_errno = 0;
  EXPECT_EQ(vesk_raid6_recover_gen(&row, 5, 2, 0, (char *) out.data(), 77, 64, 0, read_member),
            vesk_err_read_failed);
  EXPECT_STREQ(vesk_errmsg, "member 1 missing");
  vesk_errno = 0;
}

TEST(Raid6Recover, RefusalsNameTheMember)
{
  stripe_row row = make_row(5, 0, 0, 64, 7);
  bytes out(64);
  struct {
    uint64_t n;
    int wanted, p;
    int code;
    const char *message;
  } cases[] = {
      // P or Q asked for: nothing is rebuilt, and that is not a success.
      {5, 0, 0, vesk_err_read_failed, "RAID6 member 0 is not a data member"},
      {5, 1, 0, vesk_err_read_failed, "RAID6 member 1 is not a data member"},
      // No room for P, Q and a data member, or P outside the row.
      {2, 1, 0, vesk_err_fs_invalid, "invalid RAID6 parity member 0 of 2"},
      {5, 2, 5, vesk_err_fs_invalid, "invalid RAID6 parity member 5 of 5"},
      {5, 2, -1, vesk_err_fs_invalid, "invalid RAID6 parity member -1 of 5"},
      {300, 2, 0, vesk_err_fs_invalid, "invalid RAID6 parity member 0 of 300"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    vesk_errno = 0;
    EXPECT_EQ(vesk_raid6_recover_gen(&row, c.n, c.wanted, c.p, (char *) out.data(), 77, 64, 0,
                                     read_member),
              c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  vesk_errno = 0;
}

}  // namespace
