// RAID6 rebuild of one block over GF(2^8), generator 2, polynomial 0x11D:
// one missing data member from P (or from Q when P is unreadable), two from
// P and Q together.
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/raid6.h>
#include <vesk/str.h>
#include "../kern/corrupt.h"

namespace {

// power[i] = power[i + 255] = 2^i, so that power[a + b] needs no
// reduction for logarithms a, b <= 255; log[2^i] = i (log[0] unused).
struct gf_tables {
  uint8_t power[510];
  uint8_t log[256];
};

constexpr gf_tables make_tables()
{
  gf_tables t{};
  unsigned a = 1;
  for (unsigned i = 0; i < 255; i++) {
    t.power[i] = t.power[i + 255] = (uint8_t) a;
    t.log[a] = (uint8_t) i;
    a <<= 1;
    if (a & 0x100)
      a ^= 0x11d;
  }
  return t;
}

constexpr gf_tables gf = make_tables();
static_assert(gf.power[0] == 1 && gf.power[7] == 0x80 && gf.power[8] == 0x1d
              && gf.power[255] == 1 && gf.log[0x1d] == 8);

// Multiplies every byte of the block by 2^k, 0 <= k <= 255.
void multiply(unsigned k, uint8_t *block, uint64_t size)
{
  for (uint64_t i = 0; i < size; i++)
    if (block[i])
      block[i] = gf.power[k + gf.log[block[i]]];
}

unsigned mod255(unsigned x)
{
  while (x > 255)
    x = (x >> 8) + (x & 255);
  return x == 255 ? 0 : x;
}

}  // namespace

extern "C" {

int vesk_raid6_recover_gen(void *data, uint64_t member_count, int index, int p, char *buf,
                           uint64_t sector, uint64_t size, int layout, vesk_raid6_read_t read)
{
  const int n = (int) (uint32_t) member_count;
  // Coefficients are member numbers or ranks: beyond 256 members they
  // would run past the tables.
  if (n < 3 || n > 256 || p < 0 || p >= n)
    return vesk_corrupt("invalid RAID6 parity member %d of %d", p, n);
  vesk_unique_ptr<uint8_t> pbuf(static_cast<uint8_t *>(vesk_zalloc(size)));
  vesk_unique_ptr<uint8_t> qbuf(static_cast<uint8_t *>(vesk_zalloc(size)));
  if (!pbuf || !qbuf)
    return vesk_errno;
  auto *out = reinterpret_cast<uint8_t *>(buf);

  int q = p + 1 == n ? 0 : p + 1;
  int pos = q + 1 == n ? 0 : q + 1;
  int bad1 = -1, bad2 = -1;
  for (int i = 0; i < n - 2; i++) {
    int c = (layout & VESK_RAID_LAYOUT_MUL_FROM_POS) ? pos : i;
    if (pos == index) {
      bad1 = c;
    } else if (read(data, pos, sector, buf, size) == 0) {
      vesk_crypto_xor(pbuf.get(), pbuf.get(), out, size);
      multiply((unsigned) c, out, size);
      vesk_crypto_xor(qbuf.get(), qbuf.get(), out, size);
    } else {
      if (bad2 >= 0)
        return vesk_errno;
      bad2 = c;
      vesk_errno = vesk_err_success;
    }
    pos = pos + 1 == n ? 0 : pos + 1;
  }

  // The wanted member is P, Q or none: there is nothing to rebuild, and an
  // untouched buffer must not pass for a rebuilt one.
  if (bad1 < 0) {
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_read_failed, "RAID6 member %d is not a data member", index);
    return vesk_errno;
  }

  if (bad2 < 0) {
    if (read(data, p, sector, buf, size) == 0) {
      vesk_crypto_xor(out, out, pbuf.get(), size);
    } else {
      vesk_errno = vesk_err_success;
      if (read(data, q, sector, buf, size) != 0)
        return vesk_errno;
      vesk_crypto_xor(out, out, qbuf.get(), size);
      multiply(255 - (unsigned) bad1, out, size);
    }
    return vesk_errno;
  }

  if (read(data, p, sector, buf, size) != 0)
    return vesk_errno;
  vesk_crypto_xor(pbuf.get(), pbuf.get(), out, size);
  if (read(data, q, sector, buf, size) != 0)
    return vesk_errno;
  vesk_crypto_xor(qbuf.get(), qbuf.get(), out, size);

  // D1 = (Q' + g^b2 P') / (g^b1 + g^b2), with P' and Q' the syndromes
  // minus every readable member.
  unsigned c = mod255((255 - (unsigned) bad1)
                      + (255 - gf.log[gf.power[((unsigned) bad2 + 255 - (unsigned) bad1) % 255]
                                      ^ 1]));
  multiply(c, qbuf.get(), size);
  unsigned d = mod255((unsigned) bad2 + c);
  multiply(d, pbuf.get(), size);
  vesk_crypto_xor(pbuf.get(), pbuf.get(), qbuf.get(), size);
  vesk_memcpy(out, pbuf.get(), size);
  return vesk_errno;
}

}
