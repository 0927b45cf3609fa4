// The format checker reads formats that may come from outside (a theme or a
// script can name one); it must never read past the text.
#include <vesk/err.h>
#include <vesk/print.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t split = text.find('\n');
  std::string fmt = text.substr(0, split);
  std::string expected = split == std::string::npos ? "%s %d %u %x" : text.substr(split + 1);
  vesk_printf_fmt_check(fmt.c_str(), expected.c_str());
  vesk_errno = 0;
  return 0;
}
