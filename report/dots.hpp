// The dot products of the surfaces. Each sums a'b over its first n entries
// as two chains, the even entries and the odd ones, then adds the odd sum to
// the even: dot is that order written out, and dots4 gives its bits for four
// products at once, their chains side by side so that they do not wait on
// each other's adds. The engine's krige::cellsums sums the cells so.
#pragma once

#include <cstdint>

namespace report {

// a'b over the first n entries, the even and the odd ones apart and then together.
inline double dot(const double* a, const double* b, std::int32_t n) {
  double even = 0.0, odd = 0.0;
  std::int32_t h = 0;
  for (; h + 1 < n; h += 2) even += a[h] * b[h], odd += a[h + 1] * b[h + 1];
  if (h < n) even += a[h] * b[h];
  return even + odd;
}

namespace detail {

// An even and an odd chain in the two lanes of one vector: lane by lane the
// same multiplies and adds as dot's two doubles.
using chains = double __attribute__((vector_size(16)));

inline chains pair_at(const double* p) {
  chains v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// dot's result from its chains c, h the entry after the last pair, below n
// when one entry is left for the even chain.
inline double close(chains c, const double* a, const double* b, std::int32_t h, std::int32_t n) {
  double even = c[0];
  const double odd = c[1];
  if (h < n) even += a[h] * b[h];
  return even + odd;
}

}  // namespace detail

// out[u] = dot(a, b[u], n) for u = 0 .. 3, bit for bit.
inline void dots4(const double* a, const double* const b[4], std::int32_t n, double out[4]) {
  detail::chains s[4] = {};
  std::int32_t h = 0;
  for (; h + 1 < n; h += 2) {
    const detail::chains av = detail::pair_at(a + h);
    for (int u = 0; u < 4; ++u) s[u] += av * detail::pair_at(b[u] + h);
  }
  for (int u = 0; u < 4; ++u) out[u] = detail::close(s[u], a, b[u], h, n);
}

}  // namespace report
