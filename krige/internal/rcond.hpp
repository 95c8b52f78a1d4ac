// The condition estimate in scratch the caller gives, for a worker thread,
// which must not allocate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krige::detail {

// The doubles of scratch the condition estimate of order n works in: the
// search's vector and signs, and the alternating test vector.
inline std::size_t rcond_space(std::int32_t n) {
  return 3 * static_cast<std::size_t>(n < 1 ? 0 : n);
}

// krige::rcond, bit for bit, with space: rcond_space(n) doubles of scratch.
// lut, when given, is the transpose of lu (the factors row by row), which
// the solves read where lu's rows would be strided.
double rcond_in(const double* lu, const std::int32_t* ipiv, std::int32_t n, double anorm,
                const double* scale, double* space, const double* lut = nullptr);

}  // namespace krige::detail
