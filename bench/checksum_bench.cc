// CRC-32C on both of its paths, and the registered CRC-64 and Adler-32
// digests, over 1 MiB buffers:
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

void crc32c_portable(benchmark::State &state)
{
  auto &b = buffer();
  uint32_t r = ~0u;
  for (auto _ : state)
    benchmark::DoNotOptimize(r = vesk::crc32c::update_portable(r, b.data(), b.size()));
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) b.size());
}
BENCHMARK(crc32c_portable);

void crc32c_hardware(benchmark::State &state)
{
  if (!vesk::crc32c::hardware_available()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  auto &b = buffer();
  uint32_t r = ~0u;
  for (auto _ : state)
    benchmark::DoNotOptimize(r = vesk::crc32c::update_hardware(r, b.data(), b.size()));
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) b.size());
}
BENCHMARK(crc32c_hardware);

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
