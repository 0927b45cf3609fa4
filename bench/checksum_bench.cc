// CRC-32C on its paths, and the registered CRC-64 and Adler-32 digests,
// over 1 MiB buffers (CRC-32C's instruction path also over 4 KiB and 256
// bytes):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF
//   cmake --build build-bench --target checksum-bench && ./build-bench/checksum-bench
#include <benchmark/benchmark.h>

#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/startup.h>

#include "../lib/crc32c.h"

#include <vector>

namespace {

std::vector<uint8_t> &buffer()
{
  static std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(1 << 20);
    uint32_t x = 1;
    for (auto &c : v)
      c = (uint8_t) (x = x * 1103515245 + 12345) >> 16;
    return v;
  }();
  return b;
}

// Over the first `state.range(0)` bytes of the buffer: 1 MiB, and the
// sizes file systems sum most (a 4 KiB block, a 256-byte inode).
void crc32c(benchmark::State &state, uint32_t (*update)(uint32_t, const uint8_t *, size_t),
            bool hardware)
{
  if (hardware && !vesk::crc32c::hardware_available()) {
    state.SkipWithError("no CRC-32C instruction");
    return;
  }
  auto &b = buffer();
  const size_t n = (size_t) state.range(0);
  uint32_t r = ~0u;
  for (auto _ : state)
    benchmark::DoNotOptimize(r = update(r, b.data(), n));
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) n);
}
BENCHMARK_CAPTURE(crc32c, portable, vesk::crc32c::update_portable, false)->Arg(1 << 20);
// The processor's instruction, joined by carry-less multiply where it has
// one; and joined by tables, as where it has not.
BENCHMARK_CAPTURE(crc32c, hardware, vesk::crc32c::update_hardware, true)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(crc32c, hardware_tables, vesk::crc32c::update_hardware_tables, true)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(1 << 20);

void digest(benchmark::State &state, const char *name)
{
  static bool started = (vesk_init_all(), true);
  (void) started;
  const vesk_md_spec *spec = vesk_crypto_lookup_md_by_name(name);
  auto &b = buffer();
  unsigned char ctx[64];
  spec->init(ctx);
  for (auto _ : state)
    spec->write(ctx, b.data(), b.size());
  benchmark::DoNotOptimize(ctx[0]);
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) b.size());
}
BENCHMARK_CAPTURE(digest, crc64, "CRC64");
BENCHMARK_CAPTURE(digest, adler32, "ADLER32");

}  // namespace

BENCHMARK_MAIN();
