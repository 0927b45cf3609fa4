// Runs every file of the given folders (or the given files) through the fuzz
// target once: the regression half of fuzzing, built without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (auto &e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file())
          run_file(e.path(), count);
    } else if (fs::exists(p)) {
      run_file(p, count);
    }
  }
  printf("%zu inputs replayed\n", count);
  return 0;
}
