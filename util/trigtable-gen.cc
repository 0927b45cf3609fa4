// trigtable-gen: prints the source of two 256-entry tables of sines and
// cosines scaled by 16384, for fixed-point angle arithmetic in code without
// floating point. Index i stands for i/256 of a full turn.
#include <cmath>
#include <cstdio>

namespace {

void table(const char *name, double (*fn)(double))
{
  printf("const vesk_int16_t %s[] =\n{", name);
  for (int i = 0; i < 256; i++) {
    if (i % 10 == 0)
      printf("\n    ");
    double angle = (2 * i) * 3.141592653589793 / 256;
    printf("%d,", (int) std::lround(fn(angle) * 16384));
  }
  printf("\n};\n");
}

}  // namespace

int main()
{
  printf("#include <vesk/types.h>\n#include <vesk/dl.h>\n\n");
  table("vesk_trig_sintab", [](double a) { return std::sin(a); });
  table("vesk_trig_costab", [](double a) { return std::cos(a); });
  return 0;
}
