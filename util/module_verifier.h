// The module object checks of build-vesk-module-verifier, apart from its
// command line so the fuzz target can run them.
#ifndef VESK_UTIL_MODULE_VERIFIER_H
#define VESK_UTIL_MODULE_VERIFIER_H

#include <stdexcept>
#include <vector>

// The first problem found, with its message (without the program name).
struct module_rejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool verifier_knows_arch(const char *arch);

// Checks the object `bytes` (read from `file`, which the messages name)
// for the architecture ARCH and platform PLATFORM; throws module_rejected.
void verify_module(const std::vector<unsigned char> &bytes, const char *file, const char *arch,
                   const char *platform);

#endif
