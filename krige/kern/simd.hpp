// The vector type of one kernel file and the few operations the kernels need
// beyond + - * /, which the compiler gives lane by lane with IEEE rounding.
// Included only by a kernel file, inside that file's own namespace, after the
// file has defined which instruction set it is built for.
//
// Only separate multiplies and adds: the kernel files are built with
// -ffp-contract=off (and -mno-fma where the compiler allows), so no lane ever
// fuses a multiply into an add.

#if defined(TOLVANE_KERN_AVX512)
inline constexpr int width = 8;
using vd = double __attribute__((vector_size(64)));
inline vd vsqrt(vd v) {
  // The zero-masking form: the plain one trips a false uninitialised-use warning.
  return reinterpret_cast<vd>(_mm512_maskz_sqrt_pd(0xff, reinterpret_cast<__m512d>(v)));
}
inline vd splat(double x) {
  return reinterpret_cast<vd>(_mm512_set1_pd(x));
}
#elif defined(TOLVANE_KERN_AVX2)
inline constexpr int width = 4;
using vd = double __attribute__((vector_size(32)));
inline vd vsqrt(vd v) {
  return reinterpret_cast<vd>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(v)));
}
inline vd splat(double x) {
  return reinterpret_cast<vd>(_mm256_set1_pd(x));
}
#elif defined(__SSE2__)
inline constexpr int width = 2;
using vd = double __attribute__((vector_size(16)));
inline vd vsqrt(vd v) {
  return reinterpret_cast<vd>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
}
inline vd splat(double x) {
  return reinterpret_cast<vd>(_mm_set1_pd(x));
}
#else
inline constexpr int width = 2;
using vd = double __attribute__((vector_size(16)));
inline vd vsqrt(vd v) {
  for (int l = 0; l < width; ++l) v[l] = __builtin_sqrt(v[l]);
  return v;
}
inline vd splat(double x) {
  vd v;
  for (int l = 0; l < width; ++l) v[l] = x;
  return v;
}
#endif

inline vd load(const double* p) {
  vd v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, vd v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// base^k for k >= 1 by repeated squaring, lane by lane as ipow does.
inline vd vipow(vd base, int k) {
  vd result = (k % 2 != 0) ? base : splat(1.0);
  while ((k /= 2) != 0) {
    base = base * base;
    if (k % 2 != 0) result = result * base;
  }
  return result;
}
