// The merge step of the anti-forensic information splitter of LUKS: the key
// material is spread over `blocknumbers` stripes; XOR-ing the stripes one
// after another, diffusing the running value with the digest after each but
// the last, gives the key back.
#include <vesk/crypto.h>
#include <vesk/mm.h>

#include <cstdint>
#include <cstring>

namespace {

// Replaces each digest-sized piece of buf (and a shorter tail) by the digest
// of its 4-byte big-endian piece number followed by the piece.
vesk_cipher_status diffuse(const vesk_md_spec *hash, unsigned char *buf, size_t size)
{
  size_t d = hash->mdlen;
  unsigned char input[4 + VESK_CRYPTO_MAX_MDLEN];
  unsigned char digest[VESK_CRYPTO_MAX_MDLEN];
  size_t pieces = size / d, tail = size % d;
  vesk_cipher_status st = vesk_cipher_ok;
  for (size_t j = 0; j <= pieces && st == vesk_cipher_ok; j++) {
    size_t len = j < pieces ? d : tail;
    if (!len)
      break;
    input[0] = (unsigned char) (j >> 24);
    input[1] = (unsigned char) (j >> 16);
    input[2] = (unsigned char) (j >> 8);
    input[3] = (unsigned char) j;
    std::memcpy(input + 4, buf + j * d, len);
    st = vesk_crypto_hash(hash, digest, input, 4 + len);
    if (st == vesk_cipher_ok)
      std::memcpy(buf + j * d, digest, len);
  }
  std::memset(input, 0, sizeof input);
  std::memset(digest, 0, sizeof digest);
  asm volatile("" : : "r"(input), "r"(digest) : "memory");
  return st;
}

}  // namespace

extern "C" vesk_cipher_status AF_merge(const struct vesk_md_spec *hash, const uint8_t *src,
                                       uint8_t *dst, size_t blocksize, size_t blocknumbers)
{
  if (hash->mdlen > VESK_CRYPTO_MAX_MDLEN || hash->mdlen == 0)
    return vesk_cipher_bad_arg;
  // At least one stripe: the last one is always read.
  if (blocknumbers == 0)
    return vesk_cipher_bad_arg;
  if (blocksize && blocknumbers > SIZE_MAX / blocksize)
    return vesk_cipher_bad_arg;
  auto *acc = static_cast<unsigned char *>(vesk_zalloc(blocksize ? blocksize : 1));
  if (!acc)
    return vesk_cipher_nomem;
  vesk_cipher_status st = vesk_cipher_ok;
  for (size_t k = 0; k + 1 < blocknumbers && st == vesk_cipher_ok; k++) {
    vesk_crypto_xor(acc, acc, src + k * blocksize, blocksize);
    st = diffuse(hash, acc, blocksize);
  }
  if (st == vesk_cipher_ok)
    vesk_crypto_xor(dst, src + (blocknumbers - 1) * blocksize, acc, blocksize);
  std::memset(acc, 0, blocksize);
  asm volatile("" : : "r"(acc) : "memory");
  vesk_free(acc);
  return st;
}
