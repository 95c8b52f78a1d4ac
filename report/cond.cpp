#include "report/cond.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "report/svg.hpp"

namespace report {

// About -log10(rc) of the 16 significant digits of a double may be lost in the
// inverse, and so in the weights and estimates made from it; rc is that of
// the equilibrated system, as tolvane's warning gives it. A well spread set
// of 750 sections in feet loses about 5; two stations a foot apart among a
// hundred, about 7.
verdict judge(double rc, std::string_view cause) {
  const double lost = rc > 0.0 ? std::min(-std::log10(rc), 16.0) : 16.0;
  const std::string digits = "about " + fmt(lost, 0) + " of 16 digits may be lost";
  const std::string why = cause.empty() ? std::string() : "; " + std::string(cause);
  if (rc < run::rcond_floor)
    return {"near singular, " + digits + ": the estimates cannot be trusted" + why, true};
  if (rc < 100 * run::rcond_floor) return {"poorly conditioned, " + digits + why, true};
  return {"well conditioned, " + digits, false};
}

bool needs_cause(double rc) {
  return !(rc >= 100 * run::rcond_floor);
}

namespace {

std::string distance(double d) {
  return d < 2.0 * 5280.0 ? fmt(d, d < 10.0 ? 2 : 0) + " ft" : fmt(d / 5280.0, 1) + " miles";
}

}  // namespace

std::string conditioning_cause(const run::stations& s, double rc, double rc_centred) {
  if (!needs_cause(rc) || s.n < 2) return {};
  // The centre and the spread: the principal axes of the coordinates.
  double cx = 0.0, cy = 0.0;
  for (std::int32_t i = 0; i < s.n; ++i) cx += s.x[i], cy += s.y[i];
  cx /= s.n, cy /= s.n;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (std::int32_t i = 0; i < s.n; ++i) {
    const double dx = s.x[i] - cx, dy = s.y[i] - cy;
    sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
  }
  sxx /= s.n, syy /= s.n, sxy /= s.n;
  const double mid = 0.5 * (sxx + syy), rad = std::hypot(0.5 * (sxx - syy), sxy);
  const double major = std::sqrt(mid + rad), minor = std::sqrt(std::max(0.0, mid - rad));
  const double spread = std::sqrt(sxx + syy);
  const double off = std::hypot(cx - run::x0, cy - run::y0);

  // The closest pair against the median distance to the nearest station.
  std::vector<double> nearest(static_cast<std::size_t>(s.n),
                              std::numeric_limits<double>::infinity());
  double closest = std::numeric_limits<double>::infinity();
  std::int32_t ci = 0, cj = 0;
  for (std::int32_t i = 0; i < s.n; ++i)
    for (std::int32_t j = 0; j < i; ++j) {
      const double d = std::hypot(s.x[i] - s.x[j], s.y[i] - s.y[j]);
      nearest[i] = std::min(nearest[i], d);
      nearest[j] = std::min(nearest[j], d);
      if (d < closest) closest = d, ci = i, cj = j;
    }
  std::nth_element(nearest.begin(), nearest.begin() + s.n / 2, nearest.end());
  const double median = nearest[static_cast<std::size_t>(s.n / 2)];

  std::vector<std::string> causes;
  if (std::isfinite(rc_centred) && rc_centred >= 10.0 * rc)
    causes.push_back("the stations lie " + distance(off) + " from the drift origin, " +
                     fmt(off / spread, 0) +
                     " times their spread: with the origin at their centre the reciprocal "
                     "condition number is " +
                     fmt_g(rc_centred, 2));
  if (closest < 0.1 * median)
    causes.push_back("stations " + std::to_string(cj + 1) + " and " + std::to_string(ci + 1) +
                     " lie " + distance(closest) + " apart against a median spacing of " +
                     distance(median));
  if (minor < 0.02 * major)
    causes.push_back("the stations lie nearly on a line: " + distance(minor) + " across against " +
                     distance(major) + " along it");
  if (causes.empty())
    return "no one cause stands out: closest pair " + distance(closest) + " against a median " +
           "spacing of " + distance(median) + ", " + distance(off) +
           " from the drift origin against a spread of " + distance(spread);
  std::string out;
  for (const std::string& c : causes) out += (out.empty() ? "" : "; ") + c;
  return out;
}

}  // namespace report
