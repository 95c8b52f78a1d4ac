// The one-core arithmetic limit of this machine for separate multiplies and
// adds: independent chains of vector multiplies and adds at each width the CPU
// runs, timed; prints the best rate in flop/s and the time the largest run's
// work would take at it.
//
//   peak [flops of the work]
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

template <int W>
struct vt;
template <>
struct vt<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct vt<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct vt<8> {
  typedef double type __attribute__((vector_size(64)));
};
template <int W>
using vd = typename vt<W>::type;

// Twelve multiply chains and twelve add chains, each step one vector op; the
// factors stay near 1 so nothing overflows or goes denormal.
template <int W>
__attribute__((always_inline)) inline double chains(long steps) {
  vd<W> m[12], a[12];
  const vd<W> f = vd<W>{} + 1.0000001, g = vd<W>{} + 1e-9;
  for (int k = 0; k < 12; ++k) {
    m[k] = vd<W>{} + (1.0 + k * 1e-3);
    a[k] = vd<W>{} + k;
  }
  for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) {
      m[k] = m[k] * f;
      a[k] = a[k] + g;
    }
  }
  double sum = 0;
  for (int k = 0; k < 12; ++k)
    for (int l = 0; l < W; ++l) sum += m[k][l] + a[k][l];
  return sum;
}

double run2(long steps) {
  return chains<2>(steps);
}
__attribute__((target("avx2"))) double run4(long steps) {
  return chains<4>(steps);
}
__attribute__((target("avx512f"))) double run8(long steps) {
  return chains<8>(steps);
}

// Flop/s of one width: 24 vector ops of W lanes per step, best of five.
double rate(double (*run)(long), int w) {
  const long steps = 20000000;
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    volatile double sink = run(steps);
    (void)sink;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double flops = 24.0 * w * steps / s;
    if (flops > best) best = flops;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double best = rate(run2, 2);
  int width = 2;
  if (__builtin_cpu_supports("avx2")) {
    const double r = rate(run4, 4);
    if (r > best) best = r, width = 4;
  }
  if (__builtin_cpu_supports("avx512f")) {
    const double r = rate(run8, 8);
    if (r > best) best = r, width = 8;
  }
  std::printf("peak %.3e flop/s at %d doubles a vector\n", best, width);
  if (argc > 1) std::printf("limit %.4f s\n", std::atof(argv[1]) / best);
}
