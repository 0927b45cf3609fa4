// Blits a 1920x1080 surface with the specialised 32-bit routines (the
// RGBA_8888 row copy and the RGBA_8888 to BGRA_8888 byte shuffle, both by
// replacing; the RGBA_8888 word blend) and copies the same bytes with
// memcpy in the same run, then prints each blit's speed as a fraction of
// memcpy's (1.00: as fast).
//
//   blit-bench [benchmark options]     (bash bench/blit.sh builds and runs it)
#include <benchmark/benchmark.h>

#include <vesk/video_fb.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// frame_bytes is 1920 × 1080 × 4 = 8,294,400 bytes, one whole 32-bit frame, and every benchmark
// here moves exactly that many bytes per iteration.
constexpr uint32_t width = 1920, height = 1080;
constexpr size_t frame_bytes = (size_t) width * height * 4;

// Builds a packed 32-bit mode with alpha whose pitch equals the row width, so a frame has no row
// padding. Only BGRA_8888 puts red at bit 16 and blue at bit 0; any other format gets the RGBA
// layout with red at 0 and blue at 16.
vesk_video_mode_info rgba_mode(uint32_t format)
{
  vesk_video_mode_info m{};
  m.width = width;
  m.height = height;
  m.mode_type = vesk_video_mode_rgb | vesk_video_mode_alpha;
  m.bpp = 32;
  m.bytes_per_pixel = 4;
  m.pitch = width * 4;
  m.blit_format = format;
  m.red_mask_size = m.green_mask_size = m.blue_mask_size = m.reserved_mask_size = 8;
  bool bgra = format == vesk_video_blit_format_bgra_8888;
  m.red_field_pos = bgra ? 16 : 0;
  m.green_field_pos = 8;
  m.blue_field_pos = bgra ? 0 : 16;
  m.reserved_field_pos = 24;
  return m;
}

// Shared by all benchmarks: main fills src_pixels before any run, and each benchmark overwrites
// dst_pixels.
std::vector<uint8_t> src_pixels(frame_bytes), dst_pixels(frame_bytes);
vesk_video_mode_info src_mode = rgba_mode(vesk_video_blit_format_rgba_8888);

void run_memcpy(benchmark::State &state)
{
  for (auto _ : state) {
    std::memcpy(dst_pixels.data(), src_pixels.data(), frame_bytes);
    // DoNotOptimize and ClobberMemory make the copied bytes count as used, so the compiler cannot
    // drop the copy as dead work.
    benchmark::DoNotOptimize(dst_pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t) (state.iterations() * frame_bytes));
}

void run_blit(benchmark::State &state, uint32_t target_format, int op)
{
  vesk_video_mode_info dst_mode = rgba_mode(target_format);
  vesk_video_fb_surface dst = {&dst_mode, dst_pixels.data()};
  vesk_video_fb_surface src = {&src_mode, src_pixels.data()};
  for (auto _ : state) {
    vesk_video_fb_dispatch_blit(&dst, &src, op, 0, 0, width, height, 0, 0);
    benchmark::DoNotOptimize(dst_pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t) (state.iterations() * frame_bytes));
}

// Records each successful iteration run's real time per iteration, in the benchmark's unit
// (milliseconds here), keyed by its reported name; aggregates and errored runs are left out, and a
// later repetition overwrites an earlier one.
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
  // A fixed seed gives the same source bytes on every run; each 32-bit draw keeps only its low
  // byte.
  std::mt19937 rng(1);
  for (auto &b : src_pixels)
    b = (uint8_t) rng();

  const char *names[] = {"blit_rgba_to_rgba_replace", "blit_rgba_to_bgra_replace",
                         "blit_rgba_to_rgba_blend"};
  benchmark::RegisterBenchmark("memcpy", run_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark(names[0], run_blit, vesk_video_blit_format_rgba_8888, 0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(names[1], run_blit, vesk_video_blit_format_bgra_8888, 0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(names[2], run_blit, vesk_video_blit_format_rgba_8888, 1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseRealTime makes the reported names end in /real_time. The ratio is memcpy's time over the
  // blit's: memcpy at 2 ms and a blit at 4 ms print 0.50, and 8,294,400 bytes in 4 ms is about
  // 2074 MB/s. With no memcpy time nothing is printed, and the test for above zero avoids dividing
  // by zero.
  auto m = reporter.seconds.find("memcpy/real_time");
  if (m != reporter.seconds.end())
    for (const char *name : names) {
      auto b = reporter.seconds.find(std::string(name) + "/real_time");
      if (b != reporter.seconds.end() && b->second > 0)
        std::printf("%s: %.2f of memcpy speed (%.0f MB/s, memcpy %.0f MB/s)\n", name,
                    m->second / b->second, frame_bytes / 1e6 / (b->second / 1e3),
                    frame_bytes / 1e6 / (m->second / 1e3));
    }
  benchmark::Shutdown();
  return 0;
}
