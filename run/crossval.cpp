#include <algorithm>
#include <cmath>

#include "tolvane/run/run.hpp"

namespace run {

// Let B be the inverse of the kriging matrix A, c = B [z; 0] and i a station.
// Removing station i leaves the system A' (A without row and column i) with
// the right-hand side a (column i of A without entry i). Column i of A B = I
// gives A' B(-i, i) + a B(i, i) = 0, so the reduced solution is
//   w' = -B(-i, i) / B(i, i),
// and the estimate at station i from the others is
//   sum over j != i of w'_j z_j = -(c_i - B(i, i) z_i) / B(i, i) = z_i - c_i / B(i, i):
// the error is c_i / B(i, i). The kriging variance of the gamma form is
// a' w' (see unit_variance). Row i of A B = I reads A(i, i) B(i, i) + a' B(-i, i) = 1,
// and A(i, i) = gamma(0) = 0, so a' B(-i, i) = 1 and the variance is
//   -1 / B(i, i).
// A variance is positive, so B(i, i) < 0 for every station row of a valid
// system (a covariance matrix would give +1 / B(i, i) instead). B(i, i) that
// is not negative means the reduced system is singular or not a valid
// kriging system, and the station gets no cross-validation.
void crossval(const double* ainv, const double* rsp, std::int32_t n, std::int32_t nd, loo* out) {
  // Fewer stations left than drift terms make every reduced system singular,
  // whatever rounding leaves in B(i, i).
  const bool reducible = n - 1 >= nd - n;
  for (std::int32_t i = 0; i < n; ++i) {
    // The inverse is symmetric, so row i of B is read as its column i.
    const double* col = ainv + static_cast<std::ptrdiff_t>(i) * nd;
    double c = 0.0;
    for (std::int32_t p = 0; p < n; ++p) c += col[p] * rsp[p];
    const double bii = col[i];
    loo& r = out[i];
    r.ok = reducible && bii < 0.0 && std::isfinite(c);
    if (!r.ok) {
      r = loo{};
      continue;
    }
    r.error = c / bii;
    r.estimate = rsp[i] - r.error;
    r.var_unit = -1.0 / bii;
  }
}

double calibrate(const loo* r, std::int32_t n) {
  double sum = 0.0;
  std::int32_t used = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!r[i].ok) continue;
    sum += r[i].error * r[i].error / r[i].var_unit;
    ++used;
  }
  return used > 0 ? sum / used : 0.0;
}

double unit_variance(const double* g, const double* b, const double* w, std::int32_t n,
                     double* gw) {
  // G is symmetric to the bit with a zero diagonal: column i holds row i,
  // and w'Gw is twice the triangle below the diagonal.
  for (std::int32_t i = 0; i < n; ++i) {
    const double* col = g + static_cast<std::ptrdiff_t>(i) * n;
    double s = 0.0;
    for (std::int32_t j = 0; j < i; ++j) s += col[j] * w[j];
    gw[i] = s;
  }
  double wg = 0.0, ws = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    wg += w[i] * b[i];
    ws += w[i] * gw[i];
  }
  return 2.0 * (wg - ws);
}

void unit_variances(const double* g, const double* w, std::ptrdiff_t ldw, const double* b,
                    std::ptrdiff_t ldb, std::int32_t n, std::int32_t m, double* out,
                    krige::rows_done after) {
  krige::unitvariances(g, w, ldw, b, ldb, out, m, n, after);
}

void station_variogram(const double* x, const double* y, std::int32_t n, double* g, bool shares) {
  in_shares(
      n, n,
      [&](std::int32_t j0, std::int32_t j1) {
        for (std::int32_t j = j0; j < j1; ++j)
          for (std::int32_t i = 0; i < n; ++i) {
            const double dx = x[i] - x[j], dy = y[i] - y[j];
            g[i + static_cast<std::ptrdiff_t>(j) * n] = std::sqrt(dx * dx + dy * dy);
          }
      },
      shares);
}

}  // namespace run
