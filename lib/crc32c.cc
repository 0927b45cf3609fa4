// CRC-32C (Castagnoli, polynomial 0x1EDC6F41 reflected). On x86-64
// processors with SSE4.2, and on AArch64 processors with the CRC32
// extension, the processor's crc32c instructions do the work without
// tables; elsewhere slicing-by-8 over compile-time tables. The path is
// chosen once, at the first call (VESK_PORTABLE forces the tables).
//
// The instruction takes about three cycles to give its result and can start
// one every cycle, so one chain over a buffer runs at a third of what the
// processor can do. Buffers of 192 bytes or more are therefore cut into
// three equal streams summed side by side, and the three values are joined
// at the end: a CRC is linear, so the value of A then B is A's value moved
// past B's length of zeros, XORed with B's value from zero. Moving a value
// past n bytes of zeros is a multiplication by x^(8n) modulo the
// polynomial: a carry-less multiply (PCLMULQDQ, PMULL) and one more crc32c
// instruction do it where the processor has the multiply, four lookups in
// compile-time tables elsewhere. Stream lengths come from a short ladder
// (4 KiB down to 64 bytes per stream), so the constants are known at
// compile time and the few bytes left over at the end run as one chain.
#include <vesk/checksum.h>

#include "../kern/portable.h"
#include "crc32c.h"
#include "crc_tables.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VESK_CRC32C_SSE42 1
#elif defined(__aarch64__) && defined(__linux__)
#include <arm_acle.h>
#include <arm_neon.h>
#include <sys/auxv.h>
#define VESK_CRC32C_ARMV8 1
#endif

namespace vesk::crc32c {

namespace {

constexpr uint32_t polynomial = 0x82F63B78u;  // reflected
constexpr auto tables = crc::make_tables<uint32_t>(polynomial);

// Polynomials modulo the CRC's, reflected as the register holds them: bit
// 31 is the coefficient of x^0, bit 0 that of x^31.
constexpr uint32_t multiply(uint32_t a, uint32_t b)
{
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m; m >>= 1) {
    if (a & m)
      product ^= b;
    b = (b & 1) ? (b >> 1) ^ polynomial : b >> 1;
  }
  return product;
}

constexpr uint32_t x_to_the(uint64_t n)
{
  uint32_t result = 1u << 31, square = 1u << 30;  // x^0, x^1
  for (; n; n >>= 1) {
    if (n & 1)
      result = multiply(result, square);
    square = multiply(square, square);
  }
  return result;
}

static_assert(multiply(x_to_the(5), x_to_the(27)) == x_to_the(32));
static_assert(x_to_the(32) == polynomial);  // x^32 is the polynomial's low terms

// The bytes of one stream at each rung of the ladder; multiples of 8.
constexpr size_t stream_lengths[] = {4096, 1024, 256, 64};
constexpr unsigned rungs = sizeof stream_lengths / sizeof stream_lengths[0];

// Moving a register past n bytes of zeros by tables: the register's four
// bytes each looked up in a table of that byte's product with x^(8n), one
// set of four tables per rung.
using shift_table = std::array<std::array<uint32_t, 256>, 4>;

constexpr std::array<shift_table, rungs> make_shift_tables()
{
  std::array<shift_table, rungs> t{};
  for (unsigned r = 0; r < rungs; r++) {
    const uint32_t k = x_to_the(8 * stream_lengths[r]);
    for (unsigned j = 0; j < 4; j++)
      for (uint32_t b = 0; b < 256; b++)
        t[r][j][b] = multiply(k, b << (8 * j));
  }
  return t;
}

constexpr auto shift_tables = make_shift_tables();

// A register moved past one stream of the rung's length of zeros.
inline uint32_t shift_by_tables(uint32_t a, unsigned rung)
{
  const shift_table &t = shift_tables[rung];
  return t[0][a & 0xFF] ^ t[1][(a >> 8) & 0xFF] ^ t[2][(a >> 16) & 0xFF] ^ t[3][a >> 24];
}

// The carry-less multiply gives the product of two reflected 32-bit
// values in bits 0 to 62, one place short of where a 64-bit word of data
// puts its x^63 term: crc32c of that word from zero reduces the product
// times x^33 modulo the polynomial. Multiplying by x^(8n - 33) first
// leaves the register moved past n bytes. A is moved past two streams and
// B past one; both products go through a single reduction.
struct clmul_constants {
  uint64_t two_streams, one_stream;
};

constexpr std::array<clmul_constants, rungs> make_clmul_constants()
{
  std::array<clmul_constants, rungs> c{};
  for (unsigned r = 0; r < rungs; r++)
    c[r] = {x_to_the(16 * stream_lengths[r] - 33), x_to_the(8 * stream_lengths[r] - 33)};
  return c;
}

constexpr auto clmul_constants_of = make_clmul_constants();

// The processor's instruction over the one, two, four and eight bytes at
// p (any alignment: both architectures read unaligned words at full speed).
#ifdef VESK_CRC32C_SSE42
#define VESK_CRC_TARGET __attribute__((target("sse4.2")))
#define VESK_CLMUL_TARGET __attribute__((target("sse4.2,pclmul")))

// The register is kept in 64 bits, as the instruction takes and gives it.
using crc_reg = uint64_t;

VESK_CRC_TARGET inline crc_reg crc_word(crc_reg c, const uint8_t *p)
{
  uint64_t v;
  std::memcpy(&v, p, 8);
  return _mm_crc32_u64(c, v);
}

VESK_CRC_TARGET inline uint32_t crc_tail(crc_reg r, const uint8_t *p, size_t n)
{
  uint32_t c = (uint32_t) r;
  if (n & 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    c = _mm_crc32_u32(c, v);
    p += 4;
  }
  if (n & 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    c = _mm_crc32_u16(c, v);
    p += 2;
  }
  if (n & 1)
    c = _mm_crc32_u8(c, *p);
  return c;
}

VESK_CLMUL_TARGET uint32_t join_by_clmul(uint32_t a, uint32_t b, unsigned rung)
{
  const clmul_constants &k = clmul_constants_of[rung];
  __m128i pa = _mm_clmulepi64_si128(_mm_cvtsi32_si128((int) a), _mm_cvtsi64_si128((long long) k.two_streams), 0);
  __m128i pb = _mm_clmulepi64_si128(_mm_cvtsi32_si128((int) b), _mm_cvtsi64_si128((long long) k.one_stream), 0);
  return (uint32_t) _mm_crc32_u64(0, (uint64_t) _mm_cvtsi128_si64(_mm_xor_si128(pa, pb)));
}

bool crc_instruction_available()
{
  return __builtin_cpu_supports("sse4.2");
}

bool clmul_instruction_available()
{
  return __builtin_cpu_supports("pclmul");
}
#elif defined(VESK_CRC32C_ARMV8)
// Both are optional extensions before ARMv8.1 (the Cortex-A72 has the CRC
// instructions but not the multiply): the kernel says which this
// processor has.
#define VESK_CRC_TARGET __attribute__((target("+crc")))
#define VESK_CLMUL_TARGET __attribute__((target("+crc+crypto")))

template <class T> inline T load_le(const uint8_t *p)
{
  T v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof v == 8)
    v = __builtin_bswap64(v);
  else if constexpr (sizeof v == 4)
    v = __builtin_bswap32(v);
  else
    v = __builtin_bswap16(v);
#endif
  return v;
}

using crc_reg = uint32_t;

VESK_CRC_TARGET inline crc_reg crc_word(crc_reg c, const uint8_t *p)
{
  return __crc32cd(c, load_le<uint64_t>(p));
}

VESK_CRC_TARGET inline uint32_t crc_tail(uint32_t c, const uint8_t *p, size_t n)
{
  if (n & 4) {
    c = __crc32cw(c, load_le<uint32_t>(p));
    p += 4;
  }
  if (n & 2) {
    c = __crc32ch(c, load_le<uint16_t>(p));
    p += 2;
  }
  if (n & 1)
    c = __crc32cb(c, *p);
  return c;
}

VESK_CLMUL_TARGET uint32_t join_by_clmul(uint32_t a, uint32_t b, unsigned rung)
{
  const clmul_constants &k = clmul_constants_of[rung];
  uint64_t pa = (uint64_t) vgetq_lane_p64(vreinterpretq_p64_p128(vmull_p64(a, k.two_streams)), 0);
  uint64_t pb = (uint64_t) vgetq_lane_p64(vreinterpretq_p64_p128(vmull_p64(b, k.one_stream)), 0);
  return __crc32cd(0, pa ^ pb);
}

bool crc_instruction_available()
{
  return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
}

bool clmul_instruction_available()
{
  return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
}
#endif

#ifdef VESK_CRC_TARGET
// Three streams side by side at this rung of the ladder while three of its
// streams fit, then at the rungs below. `join` moves the first value past
// two streams and the second past one; the third is XORed in as it is.
template <uint32_t (*join)(uint32_t, uint32_t, unsigned), unsigned rung>
VESK_CRC_TARGET inline crc_reg update_rungs(crc_reg c, const uint8_t *&p, size_t &n)
{
  constexpr size_t len = stream_lengths[rung];
  static_assert(len % 16 == 0);
  while (n >= 3 * len) {
    crc_reg c1 = 0, c2 = 0;
    for (size_t i = 0; i < len; i += 16) {
      c = crc_word(c, p + i);
      c1 = crc_word(c1, p + len + i);
      c2 = crc_word(c2, p + 2 * len + i);
      c = crc_word(c, p + i + 8);
      c1 = crc_word(c1, p + len + i + 8);
      c2 = crc_word(c2, p + 2 * len + i + 8);
    }
    c = join((uint32_t) c, (uint32_t) c1, rung) ^ c2;
    p += 3 * len;
    n -= 3 * len;
  }
  if constexpr (rung + 1 < rungs)
    return update_rungs<join, rung + 1>(c, p, n);
  else
    return c;
}

// The streams where the buffer is long enough, then one chain over the
// fewer than 192 bytes left: four words a turn, then what is left of
// them, then the last bytes. Most calls are short (an inode is summed in
// eight pieces, six of them of 2 or 4 bytes), so the short way is kept
// short.
template <uint32_t (*join)(uint32_t, uint32_t, unsigned)>
VESK_CRC_TARGET uint32_t update_streams(uint32_t reg, const uint8_t *p, size_t n)
{
  crc_reg c = reg;
  if (n >= 3 * stream_lengths[rungs - 1])
    c = update_rungs<join, 0>(c, p, n);
  for (; n >= 32; p += 32, n -= 32) {
    c = crc_word(c, p);
    c = crc_word(c, p + 8);
    c = crc_word(c, p + 16);
    c = crc_word(c, p + 24);
  }
  switch (n >> 3) {
  case 3:
    c = crc_word(c, p);
    p += 8;
    [[fallthrough]];
  case 2:
    c = crc_word(c, p);
    p += 8;
    [[fallthrough]];
  case 1:
    c = crc_word(c, p);
    p += 8;
    break;
  default:
    break;
  }
  return crc_tail(c, p, n & 7);
}

// The same by tables: A moved past one stream, B XORed in, and the sum
// moved past the next.
uint32_t join_by_tables(uint32_t a, uint32_t b, unsigned rung)
{
  return shift_by_tables(shift_by_tables(a, rung) ^ b, rung);
}
#endif

}  // namespace

uint32_t update_portable(uint32_t reg, const uint8_t *p, size_t n)
{
  while (n && ((uintptr_t) p & 7)) {
    reg = tables[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    n--;
  }
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    lo ^= reg;
    reg = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF]
          ^ tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF]
          ^ tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--)
    reg = tables[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
  return reg;
}

#ifdef VESK_CRC_TARGET
uint32_t update_hardware_clmul(uint32_t reg, const uint8_t *p, size_t n)
{
  return update_streams<join_by_clmul>(reg, p, n);
}

uint32_t update_hardware_tables(uint32_t reg, const uint8_t *p, size_t n)
{
  return update_streams<join_by_tables>(reg, p, n);
}

bool hardware_available()
{
  return crc_instruction_available();
}

bool clmul_available()
{
  static const bool available = crc_instruction_available() && clmul_instruction_available();
  return available;
}
#else
uint32_t update_hardware_clmul(uint32_t reg, const uint8_t *p, size_t n)
{
  return update_portable(reg, p, n);
}

uint32_t update_hardware_tables(uint32_t reg, const uint8_t *p, size_t n)
{
  return update_portable(reg, p, n);
}

bool hardware_available()
{
  return false;
}

bool clmul_available()
{
  return false;
}
#endif

uint32_t update_hardware(uint32_t reg, const uint8_t *p, size_t n)
{
  return clmul_available() ? update_hardware_clmul(reg, p, n) : update_hardware_tables(reg, p, n);
}

bool hardware_selected()
{
  static const bool selected = hardware_available() && !portable_only();
  return selected;
}

}  // namespace vesk::crc32c

namespace {

using update_fn = uint32_t (*)(uint32_t, const uint8_t *, size_t);

// The path of vesk_getcrc32c, chosen at its first call: until then this
// chooser, which stores the choice and takes it.
uint32_t choose_and_update(uint32_t reg, const uint8_t *p, size_t n);
std::atomic<update_fn> chosen_update{choose_and_update};

uint32_t choose_and_update(uint32_t reg, const uint8_t *p, size_t n)
{
  using namespace vesk::crc32c;
  update_fn f = !hardware_selected() ? update_portable
                : clmul_available()  ? update_hardware_clmul
                                     : update_hardware_tables;
  chosen_update.store(f, std::memory_order_relaxed);
  return f(reg, p, n);
}

}  // namespace

// Called hundreds of thousands of times for a long listing of a volume
// with metadata checksums, mostly on a few bytes: no more than the call
// through the chosen path.
extern "C" uint32_t vesk_getcrc32c(uint32_t crc, const void *buf, int32_t size)
{
  if (size <= 0)
    return crc;
  return ~chosen_update.load(std::memory_order_relaxed)(~crc, static_cast<const uint8_t *>(buf),
                                                         (size_t) size);
}
