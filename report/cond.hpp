// The conditioning of the kriging system.
#pragma once

#include <cstdint>
#include <string>

namespace report {

// The reciprocal condition number in the 1-norm, 1 / (|S|_1 |S^-1|_1), of the
// kriging matrix A of the stations (rebuilt here) scaled symmetrically to
// S = D A D, with the inverse ainv of A.
[[nodiscard]] double rcond(double x0, double y0, const double* x, const double* y,
                           const double* ainv, std::int32_t n, std::int32_t idr);

// The one-line verdict on a reciprocal condition number, and whether it is
// serious enough to doubt the estimates.
struct verdict {
  std::string text;
  bool serious;
};
[[nodiscard]] verdict judge(double rc);

}  // namespace report
