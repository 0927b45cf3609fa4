// Unlock and read costs beside libgcrypt's own: PBKDF2-HMAC-SHA256 at
// 100,000 iterations through the registry against gcry_kdf_derive, and
// XTS-AES-256 decryption of 4 KiB sectors through the sector engine against
// one libgcrypt XTS call per sector. Run by hand:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON
//   cmake --build build-bench --target vesk-crypto-bench && build-bench/vesk-crypto-bench
// Targets: PBKDF2 within 1.2x, XTS within 1.5x of the library's own.
#include <benchmark/benchmark.h>

#include <vesk/crypto.h>
#include <vesk/cryptodisk.h>
#include <vesk/mm.h>

#include <gcrypt.h>

#include <cstring>
#include <vector>

namespace {

// Fixed inputs, so both PBKDF2 runs derive from the same password, salt and iteration count; the
// salt's last 16 bytes are zero, and the password length leaves out the terminating NUL.
const char password[] = "correct horse battery staple";
const unsigned char salt[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr unsigned iterations = 100000;

// Brackets each benchmark function with the registry's init and fini, so every measurement starts
// from a freshly initialised crypto registry.
struct registry {
  registry() { vesk_gcry_init_all(); }
  ~registry() { vesk_gcry_fini_all(); }
};

void BM_Pbkdf2Registry(benchmark::State &state)
{
  registry r;
  const vesk_md_spec *sha256 = vesk_crypto_lookup_md_by_name("SHA256");
  unsigned char out[32];
  for (auto _ : state) {
    vesk_crypto_pbkdf2(sha256, (const uint8_t *) password, sizeof password - 1, salt,
                       sizeof salt, iterations, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Registry)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Library(benchmark::State &state)
{
  registry r;
  unsigned char out[32];
  for (auto _ : state) {
    gcry_kdf_derive(password, sizeof password - 1, GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt,
                    sizeof salt, iterations, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Library)->Unit(benchmark::kMillisecond);

constexpr size_t sector_size = 4096;
constexpr size_t sectors = 256;  // 1 MiB per iteration

// Filled in main before any benchmark runs; 64 bytes is the pair of AES-256 keys that XTS-AES-256
// takes.
unsigned char xts_key[64];

void BM_XtsEngine(benchmark::State &state)
{
  // Declared first so it is destroyed last: the frees of the cipher objects below run while the
  // registry is still initialised.
  registry r;
  auto *dev = static_cast<vesk_cryptodisk_t>(vesk_zalloc(sizeof(struct vesk_cryptodisk)));
  dev->sector_shift = 12;
  vesk_cryptodisk_setcipher(dev, "aes", "xts-plain64");
  vesk_cryptodisk_setkey(dev, xts_key, sizeof xts_key);
  std::vector<uint8_t> data(sector_size * sectors, 0x5a);
  uint64_t first = 0;
  for (auto _ : state) {
    vesk_cryptodisk_decrypt(dev, data.data(), data.size(), first, 12);
    // Moving on by 256 sectors each iteration gives every iteration new sector numbers and so new
    // tweaks.
    first += sectors;
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) data.size());
  vesk_free(dev->cipher);
  vesk_free(dev->tweak_cipher);
  vesk_free(dev);
}
BENCHMARK(BM_XtsEngine);

void BM_XtsLibrary(benchmark::State &state)
{
  registry r;
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_XTS, 0);
  gcry_cipher_setkey(h, xts_key, sizeof xts_key);
  std::vector<uint8_t> data(sector_size * sectors, 0x5a);
  uint64_t first = 0;
  for (auto _ : state) {
    for (size_t s = 0; s < sectors; s++) {
      unsigned char tweak[16] = {};
      // Each 4 KiB sector's tweak is its index times 8, counted in 512-byte units, copied in host
      // byte order into the first 8 of 16 zeroed bytes; sector 3 of the second iteration gives
      // (256 + 3) × 8 = 2072.
      uint64_t n = (first + s) << 3;
      std::memcpy(tweak, &n, 8);
      gcry_cipher_setiv(h, tweak, 16);
      gcry_cipher_decrypt(h, data.data() + s * sector_size, sector_size, nullptr, 0);
    }
    first += sectors;
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) data.size());
  gcry_cipher_close(h);
}
BENCHMARK(BM_XtsLibrary);

}  // namespace

int main(int argc, char **argv)
{
  // Key bytes follow i*29+3 modulo 256, so both XTS benchmarks decrypt with the same key on every
  // run.
  for (size_t i = 0; i < sizeof xts_key; i++)
    xts_key[i] = (unsigned char) (i * 29 + 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
