// Runs every file of the given folders (or the given files) through the fuzz
// target once: the regression half of fuzzing, built without libFuzzer.
// A missing folder or file, or one that yields no input at all, fails the
// run: a replay over nothing would pass whatever the target does.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static void run_file(const fs::path &p, size_t &count)
{
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  count++;
}

int main(int argc, char **argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER|INPUT ...\n", argv[0]);
    return 2;
  }
  size_t total = 0;
  for (int i = 1; i < argc; i++) {
    fs::path p(argv[i]);
    std::error_code ec;
    size_t count = 0;
    if (fs::is_directory(p, ec)) {
      for (auto &e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file())
          run_file(e.path(), count);
    } else if (fs::is_regular_file(p, ec)) {
      run_file(p, count);
    } else {
      std::fprintf(stderr, "%s: no such corpus folder or input\n", argv[i]);
      return 1;
    }
    if (count == 0) {
      std::fprintf(stderr, "%s: the corpus holds no input\n", argv[i]);
      return 1;
    }
    total += count;
  }
  std::printf("%zu inputs replayed\n", total);
  return 0;
}
