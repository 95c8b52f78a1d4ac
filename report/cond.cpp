#include "report/cond.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "report/svg.hpp"
#include "tolvane/krige/krige.hpp"

namespace report {
namespace {

// The 1-norm of D m D, m column by column with leading dimension nd.
double scaled_norm1(const double* m, const std::vector<double>& d, std::int32_t nd) {
  double best = 0.0;
  for (std::int32_t q = 0; q < nd; ++q) {
    double s = 0.0;
    for (std::int32_t p = 0; p < nd; ++p)
      s += std::fabs(d[p] * m[static_cast<std::ptrdiff_t>(q) * nd + p] * d[q]);
    best = std::max(best, s);
  }
  return best;
}

}  // namespace

// The kriging matrix mixes distances of many thousand feet with the ones of
// the unbiasedness row and the drift's coordinate differences, so its plain
// condition number mostly measures those units: two stations a hair apart
// hardly change it. Scaled symmetrically by D = diag(1 / sqrt(largest |a| of
// each row)), S = D A D has the inverse D^-1 A^-1 D^-1, and its condition
// number shows what the units hide.
double rcond(double x0, double y0, const double* x, const double* y, const double* ainv,
             std::int32_t n, std::int32_t idr) {
  const std::int32_t nd = n + 2 * idr + 1;
  std::vector<double> a(static_cast<std::size_t>(nd) * nd);
  krige::krigmat(x0, y0, x, y, a.data(), n, idr);
  std::vector<double> d(nd), dinv(nd);
  for (std::int32_t p = 0; p < nd; ++p) {
    double big = 0.0;
    for (std::int32_t q = 0; q < nd; ++q)
      big = std::max(big, std::fabs(a[static_cast<std::ptrdiff_t>(q) * nd + p]));
    d[p] = big > 0.0 ? 1.0 / std::sqrt(big) : 1.0;
    dinv[p] = 1.0 / d[p];
  }
  const double prod = scaled_norm1(a.data(), d, nd) * scaled_norm1(ainv, dinv, nd);
  return prod > 0.0 && std::isfinite(prod) ? 1.0 / prod : 0.0;
}

// About -log10(rc) of the 16 significant digits of a double may be lost in the
// inverse, and so in the weights and estimates made from it. A well spread
// set of 750 stations loses about 8.
verdict judge(double rc) {
  const double lost = rc > 0.0 ? std::min(-std::log10(rc), 16.0) : 16.0;
  const std::string digits = "about " + fmt(lost, 0) + " of 16 digits may be lost";
  if (rc < 1e-13) return {"near singular, " + digits + ": the estimates cannot be trusted", true};
  if (rc < 1e-10)
    return {"poorly conditioned, " + digits + ": look at the stations that lie close together",
            true};
  return {"well conditioned, " + digits, false};
}

}  // namespace report
