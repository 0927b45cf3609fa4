// The option parser reads command words that come from scripts and users.
// Input: first byte selects the command flags, the rest is NUL-separated
// words. Every value stored must lie inside the state block and the argument
// array must stay null-ended.
#include <vesk/arg.h>
#include <vesk/command.h>
#include <vesk/extcmd.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// The all-null row ends the table, and the check loop further down stops at the first row whose
// doc is null, so every option above it gets checked, including the 'k' row with no long name.
const vesk_arg_desc table[] = {
    {"long", 'l', 0, "Long.", nullptr, vesk_argk_none},
    {"num", 'n', 0, "Number.", "N", vesk_argk_integer},
    {"str", 's', 0, "Text.", "S", vesk_argk_string},
    {"opt", 'o', vesk_argf_value_optional, "Optional.", "V", vesk_argk_string},
    {"rep", 'r', vesk_argf_repeatable, "Repeat.", "R", vesk_argk_string},
    {"flag", 'f', vesk_argf_repeatable, "Repeat flag.", nullptr, vesk_argk_none},
    {nullptr, 'k', vesk_argf_value_optional | vesk_argf_repeatable, "K.", nullptr, 1},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};
// Swallows printed text so parser messages stay out of the fuzzer's output.
void quiet(const char *) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  vesk_xputs = quiet;
  vesk_command cmd{};
  vesk_extcmd ext{};
  cmd.name = "f";
  cmd.summary = "";
  cmd.description = "";
  // Bit 0 of the first byte turns on dash arguments and bit 1 turns on leading options; for
  // example, 0x03 sets both and the other bits are ignored.
  cmd.flags = vesk_cmdf_extended | (data[0] & 1 ? vesk_cmdf_dash_args : 0)
              | (data[0] & 2 ? vesk_cmdf_leading_options : 0);
  cmd.data = &ext;
  ext.cmd = &cmd;
  ext.options = table;

  std::vector<std::string> words;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t pos = 0;
  // Using <= keeps a trailing empty word: "a\0" gives "a" and "", and a one-byte input gives a
  // single empty word.
  while (pos <= rest.size()) {
    size_t nul = rest.find('\0', pos);
    if (nul == std::string::npos)
      nul = rest.size();
    words.push_back(rest.substr(pos, nul - pos));
    pos = nul + 1;
  }
  // These pointers stay valid because words is not resized after this point.
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = (int) words.size();

  vesk_errno = 0;
  vesk_arg_list *state = vesk_arg_list_alloc(&ext, argc, argv.data());
  if (!state)
    abort();
  char **args = nullptr;
  int count = 0;
  // Results are checked only when parsing succeeds: count may not exceed argc, and args must be
  // null at index count.
  if (vesk_arg_parse(&ext, argc, argv.data(), state, &args, &count)) {
    if (count > argc || (count && args[count] != nullptr))
      abort();
    // For each repeatable option, the slot at index set must be null, so its stored list stays
    // null-ended.
    for (int i = 0; table[i].doc; i++)
      if ((table[i].flags & vesk_argf_repeatable) && state[i].args[state[i].set] != nullptr)
        abort();
  }
  // Both are freed whether or not parsing succeeded.
  vesk_free(args);
  vesk_free(state);
  vesk_errno = 0;
  return 0;
}
