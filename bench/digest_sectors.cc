// What a long data checksum costs with no disk behind it: the CPU time of
// the digest of every 4 KiB sector of a buffer already in memory, through
// the calls a Btrfs volume's data checks make (vesk's crypto registry, the
// one-shot sector digest) and through libgcrypt's own one-shot call
// (gcry_md_hash_buffer), and of one memcpy of the buffer. bench/
// btrfs_datasum.sh adds the library's figure to `cat IMAGE` for the floor
// of a checked read.
//   digest-sectors DIGEST [MIB]      (DIGEST as registered: SHA256, BLAKE2B_256)
// Prints "registry SECONDS", "library SECONDS" and "memcpy SECONDS", each
// the least of three runs.
#include <vesk/crypto.h>
#include <vesk/startup.h>

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr size_t sector = 4096;

double cpu_now()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double) t.tv_sec + (double) t.tv_nsec / 1e9;
}

template <class Run>
double least_of_three(Run run)
{
  double best = 1e30;
  for (int i = 0; i < 3; i++) {
    double start = cpu_now();
    run();
    double took = cpu_now() - start;
    if (took < best)
      best = took;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIGEST [MIB]\n", argv[0]);
    return 2;
  }
  vesk_init_all();
  const vesk_md_spec *md = vesk_crypto_lookup_md_by_name(argv[1]);
  int algo = gcry_md_map_name(argv[1]);
  if (!md || !algo) {
    std::fprintf(stderr, "%s: no digest %s\n", argv[0], argv[1]);
    return 1;
  }
  size_t size = (size_t) (argc > 2 ? std::atoi(argv[2]) : 512) << 20;
  std::vector<unsigned char> buf(size), copy(size);
  unsigned x = 1;
  for (auto &c : buf)
    c = (unsigned char) ((x = x * 1103515245 + 12345) >> 16);
  std::memset(copy.data(), 0, size);
  unsigned char out[64], sink = 0;

  double registry = least_of_three([&] {
    for (size_t off = 0; off < size; off += sector) {
      vesk_crypto_hash(md, out, buf.data() + off, sector);
      sink ^= out[0];
    }
  });
  double library = least_of_three([&] {
    for (size_t off = 0; off < size; off += sector) {
      gcry_md_hash_buffer(algo, out, buf.data() + off, sector);
      sink ^= out[0];
    }
  });
  double copied = least_of_three([&] {
    std::memcpy(copy.data(), buf.data(), size);
    sink ^= copy[size / 2];
  });
  std::printf("registry %.4f\nlibrary %.4f\nmemcpy %.4f\n", registry, library, copied);
  // Keeps the digests from being optimised away.
  asm volatile("" : : "r"(sink) : "memory");
  return 0;
}
