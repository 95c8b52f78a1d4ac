// The condition estimate in scratch the caller gives, for a worker thread,
// which must not allocate.
#pragma once

#include <cstdint>

namespace krige::detail {

// krige::rcond, bit for bit, with space: 3 * n doubles of scratch. lut, when
// given, is the transpose of lu (the factors row by row), which the solves
// read where lu's rows would be strided.
double rcond_in(const double* lu, const std::int32_t* ipiv, std::int32_t n, double anorm,
                const double* scale, double* space, const double* lut = nullptr);

}  // namespace krige::detail
