#include "report/cond.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "report/svg.hpp"
#include "tolvane/krige/krige.hpp"

namespace report {
namespace {

double norm1(const double* a, std::int32_t nd) {
  double best = 0.0;
  for (std::int32_t q = 0; q < nd; ++q) {
    double s = 0.0;
    for (std::int32_t p = 0; p < nd; ++p) s += std::fabs(a[static_cast<std::ptrdiff_t>(q) * nd + p]);
    best = std::max(best, s);
  }
  return best;
}

}  // namespace

double rcond(double x0, double y0, const double* x, const double* y, const double* ainv,
             std::int32_t n, std::int32_t idr) {
  const std::int32_t nd = n + 2 * idr + 1;
  std::vector<double> a(static_cast<std::size_t>(nd) * nd);
  krige::krigmat(x0, y0, x, y, a.data(), n, idr);
  const double p = norm1(a.data(), nd) * norm1(ainv, nd);
  return p > 0.0 && std::isfinite(p) ? 1.0 / p : 0.0;
}

// About -log10(rc) of the 16 significant digits of a double may be lost in the
// inverse, and so in the weights and estimates made from it.
verdict judge(double rc) {
  const double lost = rc > 0.0 ? -std::log10(rc) : 16.0;
  const std::string digits = "up to " + fmt(std::min(lost, 16.0), 0) + " of 16 digits lost";
  if (rc < 1e-14)
    return {"near singular (" + digits + "): the estimates cannot be trusted", true};
  if (rc < 1e-11)
    return {"poorly conditioned (" + digits + "): check the stations that lie close together",
            true};
  return {"well conditioned (" + digits + ")", false};
}

}  // namespace report
