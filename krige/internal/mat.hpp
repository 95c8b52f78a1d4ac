// 1-based views of the engine's column-major matrices and arrays, so kernel
// code reads like the algorithm: a(i, j), b(i).
#pragma once

#include <cstddef>
#include <cstdint>

namespace krige::detail {

// Matrix stored column by column with leading dimension ld.
template <class T>
struct colmat_t {
  T* p;
  int ld;
  T& operator()(int i, int j) const { return p[(i - 1) + std::ptrdiff_t(j - 1) * ld]; }
};
using colmat = colmat_t<double>;
using ccolmat = colmat_t<const double>;

template <class T>
struct vec_t {
  T* p;
  T& operator()(int i) const { return p[i - 1]; }
};
using vec = vec_t<double>;
using cvec = vec_t<const double>;
using ivec = vec_t<std::int32_t>;
using civec = vec_t<const std::int32_t>;

// Capacities of the engine's fixed buffers.
inline constexpr int max_order = 2048;  // pivot buffer, work matrix, lusolv's scale vector

// Replaces an exactly zero pivot: 1.0e-20 as a single-precision constant, widened.
inline constexpr double zeropiv = static_cast<double>(1.0e-20f);

// Order of the system: stations, the constraint and two drift rows per order.
// Formed in 64 bits so that the limit checks cannot overflow.
inline std::int64_t order(std::int32_t n, std::int32_t idr) {
  return std::int64_t{n} + 2 * std::int64_t{idr} + 1;
}

// base^k for k >= 1 by repeated squaring; k = 1 gives base itself.
inline double ipow(double base, int k) {
  double result = (k % 2 != 0) ? base : 1.0;
  while ((k /= 2) != 0) {
    base = base * base;
    if (k % 2 != 0) result = result * base;
  }
  return result;
}

}  // namespace krige::detail
