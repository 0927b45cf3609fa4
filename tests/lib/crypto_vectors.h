// Reads tests/fixtures/crypto/vectors.txt (made by make_vectors.py there).
#ifndef VESK_TESTS_CRYPTO_VECTORS_H
#define VESK_TESTS_CRYPTO_VECTORS_H

#include "../fixtures/fixture.h"

#include <sstream>
#include <string>
#include <vector>

namespace crypto_vectors {

using bytes = std::vector<unsigned char>;

inline bytes unhex(const std::string &s)
{
  bytes out;
  // A lone "-" stands for an empty byte string, so an empty field still takes up one word on its
  // line.
  if (s == "-")
    return out;
  // Reads two characters at a time, and the loop needs i + 1 < size, so an odd last digit is
  // dropped: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back((unsigned char) std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string hex(const void *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char b = static_cast<const unsigned char *>(p)[i];
    // High nibble first, so the byte 0x1f becomes "1f", in lower case.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

// Every line whose first word is `kind`, split into words.
inline std::vector<std::vector<std::string>> load(const std::string &kind)
{
  // Rereads and splits the whole fixture on every call.
  std::istringstream in(vesk_fixture_text("crypto/vectors.txt"));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    // Splits on any whitespace, so a blank line yields no words and the empty check skips it.
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;)
      w.push_back(x);
    if (!w.empty() && w[0] == kind)
      out.push_back(w);
  }
  return out;
}

}  // namespace crypto_vectors

#endif
