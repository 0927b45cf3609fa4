// Inflates one gzip file's deflate data with vesk_deflate_decompress and with
// zlib's inflate in the same run and prints the speed ratio (above 1: ours is
// faster); then the same data in zlib framing, whose Adler-32 both check,
// with vesk_zlib_decompress. zlib is the reference here only; the libraries
// never link it.
//
//   inflate-bench FILE.gz [benchmark options]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vesk/err.h>
#include <vesk/gzio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Filled by load and frame before any benchmark is registered and read by every run; out is sized
// to the plain size so one call can write the whole result.
std::vector<uint8_t> payload;  // the raw deflate data
std::vector<uint8_t> framed;   // the same in zlib framing
std::vector<uint8_t> out;
// The gzip trailer's 32-bit size field, which holds the plain size modulo 2^32.
uint64_t plain_size;

bool load(const char *path)
{
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> gz((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // 18 bytes is the 10-byte gzip header plus the 8-byte trailer; the first three bytes must be the
  // gzip magic and method 8, deflate.
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8)
    return false;
  size_t p = 10;
  // Optional header fields are skipped in gzip order: flag 4 an extra field with a little-endian
  // 2-byte length, flags 8 and 16 a zero-terminated name and comment, flag 2 a 2-byte header CRC.
  if (gz[3] & 4)
    p += 2 + (gz[p] | gz[p + 1] << 8);
  for (int flag : {8, 16})
    if (gz[3] & flag)
      while (p < gz.size() && gz[p++])
        ;
  if (gz[3] & 2)
    p += 2;
  if (p + 8 > gz.size())
    return false;
  // The payload is everything between the header and the 8-byte trailer of CRC-32 and size.
  payload.assign(gz.begin() + (ptrdiff_t)p, gz.end() - 8);
  const uint8_t *t = gz.data() + gz.size() - 4;
  plain_size = t[0] | t[1] << 8 | t[2] << 16 | (uint64_t)t[3] << 24;
  out.resize(plain_size);
  return true;
}

// The deflate data between a zlib header and the Adler-32 of `plain`.
void frame(const std::vector<uint8_t> &plain)
{
  // zlib's Adler-32 starts from 1 and is stored big-endian after the data, hence the shifts from
  // 24 down to 0; 0x78 0x9c is the two-byte zlib header placed before the deflate data.
  uint32_t adler = (uint32_t)adler32(1, plain.data(), (uInt)plain.size());
  framed = {0x78, 0x9c};
  framed.insert(framed.end(), payload.begin(), payload.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back((uint8_t)(adler >> shift));
}

template <bool zlib_framing> void run_vesk(benchmark::State &state)
{
  const auto &in = zlib_framing ? framed : payload;
  auto fn = zlib_framing ? vesk_zlib_decompress : vesk_deflate_decompress;
  for (auto _ : state) {
    vesk_ssize_t n = fn(in.data(), in.size(), 0, out.data(), out.size());
    // A wrong length marks the run as errored, so the reporter drops it and no ratio is printed
    // for that pair.
    if (n != (vesk_ssize_t)plain_size)
      state.SkipWithError("vesk decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * plain_size));
}

template <bool zlib_framing> void run_zlib(benchmark::State &state)
{
  const auto &in = zlib_framing ? framed : payload;
  for (auto _ : state) {
    // A fresh stream each iteration puts zlib's init and end costs in the timing; window bits 15
    // expect the zlib header, -15 raw deflate. One Z_FINISH call is enough because out holds the
    // whole plain size.
    z_stream zs{};
    inflateInit2(&zs, zlib_framing ? 15 : -15);
    zs.next_in = const_cast<uint8_t *>(in.data());
    zs.avail_in = (uInt)in.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    int rc = inflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END || zs.total_out != plain_size)
      state.SkipWithError("zlib inflate failed");
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * plain_size));
}

// Keeps each run's time per iteration so the ratio can be printed.
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (auto &r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the benchmark options from argv, so argv[1] is the file.
  if (argc < 2 || !load(argv[1])) {
    std::fprintf(stderr, "usage: %s FILE.gz (a gzip file under 4 GiB uncompressed)\n", argv[0]);
    return 2;
  }
  // Both decoders must agree before their speed means anything.
  std::vector<uint8_t> ours(plain_size);
  // ours and out receive the two decoders' outputs, compared byte for byte below; zn is
  // overwritten by total_out.
  vesk_ssize_t n = vesk_deflate_decompress(payload.data(), payload.size(), 0, ours.data(), ours.size());
  uLongf zn = (uLongf)plain_size;
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = payload.data();
  zs.avail_in = (uInt)payload.size();
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  int rc = inflate(&zs, Z_FINISH);
  zn = zs.total_out;
  inflateEnd(&zs);
  if (n != (vesk_ssize_t)plain_size || rc != Z_STREAM_END || zn != plain_size ||
      std::memcmp(ours.data(), out.data(), plain_size) != 0) {
    std::fprintf(stderr, "the decoders disagree (ours %lld, zlib %d/%lu): %s\n", (long long)n, rc,
                 (unsigned long)zn, vesk_errmsg);
    return 1;
  }
  std::printf("%s: %zu compressed bytes, %llu plain bytes\n", argv[1], payload.size(),
              (unsigned long long)plain_size);
  // Framed from ours only after it matched zlib, so the Adler-32 in the trailer is of checked
  // data.
  frame(ours);

  benchmark::RegisterBenchmark("vesk_deflate_decompress", run_vesk<false>)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("zlib_inflate", run_zlib<false>)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("vesk_zlib_decompress", run_vesk<true>)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zlib_inflate_zlib", run_zlib<true>)->Unit(benchmark::kMillisecond)->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is zlib's time over ours: zlib at 10 ms and vesk at 8 ms print 1.25, above 1 meaning
  // ours is faster.
  for (auto [ours_name, ref_name] : {std::pair<const char *, const char *>{"vesk_deflate_decompress", "zlib_inflate"},
                                     {"vesk_zlib_decompress", "zlib_inflate_zlib"}}) {
    auto v = reporter.seconds.find(std::string(ours_name) + "/real_time");
    auto z = reporter.seconds.find(std::string(ref_name) + "/real_time");
    if (v != reporter.seconds.end() && z != reporter.seconds.end() && v->second > 0)
      std::printf("speed ratio %s/%s: %.2f (vesk %.0f MB/s, zlib %.0f MB/s)\n", ours_name, ref_name,
                  z->second / v->second, plain_size / 1e6 / (v->second / 1e3), plain_size / 1e6 / (z->second / 1e3));
  }
  benchmark::Shutdown();
  return 0;
}
