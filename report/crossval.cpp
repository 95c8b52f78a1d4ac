#include "report/crossval.hpp"

#include <algorithm>
#include <cmath>

namespace report {

double unit_variance(const double* g, const double* b, const double* w, std::int32_t n,
                     double* gw) {
  for (std::int32_t i = 0; i < n; ++i) gw[i] = 0.0;
  for (std::int32_t j = 0; j < n; ++j) {
    const double* col = g + static_cast<std::ptrdiff_t>(j) * n;
    for (std::int32_t i = 0; i < n; ++i) gw[i] += col[i] * w[j];
  }
  double wg = 0.0, wgw = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    wg += w[i] * b[i];
    wgw += w[i] * gw[i];
  }
  return 2.0 * wg - wgw;
}

void unit_variances(const double* g, const double* const* b, const double* const* w, std::int32_t n,
                    int count, double* wt, double* out) {
  constexpr int lanes = variance_batch;
  // The points' weights side by side, wt[j*lanes + t]; lanes past count get 0.
  for (std::int32_t j = 0; j < n; ++j)
    for (int t = 0; t < lanes; ++t) wt[std::ptrdiff_t(j) * lanes + t] = t < count ? w[t][j] : 0.0;
  double wg[lanes] = {}, wgw[lanes] = {};
  for (std::int32_t i = 0; i < n; ++i) {
    // g is symmetric to the bit (each distance from the same two squares),
    // so its column i is row i, and (Gw)_i sums g(i, j) w_j in j order, as
    // unit_variance's gw[i] does, here in a register per point.
    const double* col = g + static_cast<std::ptrdiff_t>(i) * n;
    double gw[lanes] = {};
    for (std::int32_t j = 0; j < n; ++j) {
      const double c = col[j];
      const double* wj = wt + std::ptrdiff_t(j) * lanes;
      for (int t = 0; t < lanes; ++t) gw[t] += c * wj[t];
    }
    const double* wi = wt + std::ptrdiff_t(i) * lanes;
    for (int t = 0; t < count; ++t) {
      wg[t] += wi[t] * b[t][i];
      wgw[t] += wi[t] * gw[t];
    }
  }
  for (int t = 0; t < count; ++t) out[t] = 2.0 * wg[t] - wgw[t];
}

void station_variogram(const double* x, const double* y, std::int32_t n, double* g) {
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i < n; ++i) {
      const double dx = x[i] - x[j], dy = y[i] - y[j];
      g[i + static_cast<std::ptrdiff_t>(j) * n] = std::sqrt(dx * dx + dy * dy);
    }
}

}  // namespace report
